// Prediction requests end to end through codr.h, on the one-way job with a covariate x (fixed mu + x,
// random gen): the "predict" statements and "pval" lines are read, and since the predictions of
// these forms are not built the job then stops with "not implemented" (code 4) before the fit; faults
// of the statements stop it with their own messages. The same object afterwards fits the job without
// them like the dense REML fit, and a "pval" line alone leaves the fit as it is.
#include "covariate_job.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_requests_job_test {
namespace {

constexpr int groups = 12;

const covariate_job &job_data() {
  static const covariate_job j =
      one_way_with_columns(groups, {{"x", [](int r) { return 0.3 * (r % 7) - 0.8 + 0.01 * r; }}});
  return j;
}

std::string job(const std::string &items = "") {
  return "{" + items + (items.empty() ? "" : ", ") +
         R"("model": {"response": "y", "fixed": "mu + x", "random": "gen"}, "options": {)" +
         converge_tightly + "}}";
}

bool has_message(fit_host &host, const std::string &text) {
  const std::vector<std::string> m = host.messages();
  return std::find(m.begin(), m.end(), text) != m.end();
}

void expect_dense_fit(fit_host &host) {
  const oracle::fit dense = oracle::reml_fit(job_data().pb);
  expect_loglik_and_components(host, dense);
  if (::testing::Test::HasFatalFailure())
    return;
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  const auto x = std::find(label.begin(), label.end(), "x");
  ASSERT_NE(x, label.end());
  EXPECT_TRUE(near_relative(effect[static_cast<std::size_t>(x - label.begin())], dense.beta[1], 1e-6));
}

TEST(prediction_requests_job, StatementsAreReadThenRefusedAndTheObjectFitsTheJobWithoutThem) {
  struct case_t {
    const char *items;
    const char *message;
    bool not_implemented;
  };
  const case_t cases[] = {
      {R"("predict": [{"classify": "gen", "options": {"sed": true, "colour": 1}}])",
       "options.colour is an unknown key", false},
      {R"("predict": [{"classify": "gen", "options": {"link": "Logit"}}])",
       "Logit is an invalid value for options.link", false},
      {R"("predict": [{"classify": "gen", "options": {"link": "logit", "turningpoints": 2}, "ignore": "x"}])",
       "the turning points of predict statement 1 is not implemented yet", true},
      {R"("pval": "!PVAL x 1:2000")",
       "\"!PVAL X k-points\" is intended to specify k (max 1000) valuesat which the covariate X is to be "
       "predicted",
       false},
      // A letter ends the list; what follows it is not dropped unread.
      {R"("pval": "!PVAL x 4 5 abc 6")",
       "\"!PVAL X k-points\" is intended to specify k (max 1000) valuesat which the covariate X is to be "
       "predicted",
       false},
  };
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.items);
    const int32_t status = host.process(job(c.items));
    if (c.not_implemented)
      EXPECT_EQ(status, 4);
    else
      EXPECT_GT(status, 0);
    EXPECT_TRUE(has_message(host, c.message)) << host.all_messages();
    // Stopped during set-up: no fit, no tables of one.
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
  ASSERT_LE(host.process(job()), 0) << host.all_messages();
  expect_dense_fit(host);
}

// Points of x for its predictions change nothing of the model fitted.
TEST(prediction_requests_job, PointsOfACovariateLeaveTheFitAsItIs) {
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  ASSERT_LE(host.process(job(R"("pval": "!PVAL x -0.5 0 0.5 1")")), 0) << host.all_messages();
  expect_dense_fit(host);
}

// A bracket in the list is passed over with its warning: the points are 1, 2 and 3, and "classify x"
// predicts mu + b x at each of them.
TEST(prediction_requests_job, ABracketInTheListIsPassedOver) {
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  ASSERT_LE(host.process(job(R"("pval": "!PVAL x 1 2 ( 3", "predict": [{"classify": "x"}])")), 0)
      << host.all_messages();
  EXPECT_TRUE(has_message(host, "illegal character '(' in predict is ignored")) << host.all_messages();
  const oracle::fit dense = oracle::reml_fit(job_data().pb);
  const std::vector<double> value = host.reals("TABLE_PREDICT_1:VALUE");
  ASSERT_EQ(value.size(), 3u) << host.all_messages();
  EXPECT_EQ(host.texts("TABLE_PREDICT_1:LABEL_1"), (std::vector<std::string>{"1", "2", "3"}));
  for (std::size_t k = 0; k < value.size(); ++k)
    EXPECT_TRUE(near_relative(value[k], dense.beta[0] + dense.beta[1] * static_cast<double>(k + 1), 1e-6));
}

} // namespace
} // namespace prediction_requests_job_test
} // namespace ondrel::fit_testing
