// The lists of predict statements end to end through codr.h, on the one-way job with a covariate x
// observed on [2, 8] (fixed mu + x, random gen) and a variable z no term uses. The statements are read
// with their warnings, then the job fits, or stops with "not implemented" (code 4) where the predictions
// of a form are not built; faults of a list stop it with their own message. The same object then fits the
// job without them like the dense REML fit.
#include "covariate_job.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_lists_job_test {
namespace {

constexpr int groups = 12;

const covariate_job &job_data() {
  static const covariate_job j =
      one_way_with_columns(groups, {{"x", [](int r) { return 2.0 + (r * 5) % 7; }}, // 2 .. 8
                                    {"z", [](int r) { return 1.0 + r % 3; }}});
  return j;
}

std::string job(const std::string &predict = "") {
  return "{" + (predict.empty() ? std::string() : R"("predict": [)" + predict + "], ") +
         R"("model": {"response": "y", "fixed": "mu + x", "random": "gen"}, "options": {)" +
         converge_tightly + "}}";
}

TEST(prediction_lists_job, ListsAreReadWithTheirMessagesThenTheObjectFitsTheJobWithoutThem) {
  struct case_t {
    const char *predict;
    std::vector<std::string> messages; // in this order among the job's messages
    int status; // 4: read whole, then refused as not built; 0: read with its warnings, then fitted
  };
  const std::string range = " is outside the range of the data [2, 8]";
  const case_t cases[] = {
      {R"({"classify": "x", "levels": [1, 5, 9]})",
       {"predict level value of 1 for x" + range, "predict level value of 9 for x" + range},
       0},
      {R"({"classify": "z"})", {"z does not appear in the model"}, 6},
      // The two weights go to the last two groups; the others get none.
      {R"({"classify": "x", "levels": [3, 4, 5], "present": "gen", "prwts": [1, 2]})",
       {"expected 12 values supplied with the predict prwts statement, but only 2 were supplied",
        "short predict weights list has 2 values but the table has 12 nonempty cells"},
       0},
      // An averaged covariate is taken at its mean: weights for it would not be used.
      {R"({"classify": "gen", "average": {"x": [0.5]}})",
       {"averaging weights are given for the covariate x in predict statement 1, but an averaged covariate "
        "is taken at its mean; name its values with \"levels\""},
       6},
      {R"({"classify": "gen", "associate": "gen + x"})", {"invalid term x in associate statement"}, 6},
      {R"({"classify": "gen", "ignore": "x", "use": "gen"})",
       {"predict statement 1 has more than one of ignore, onlyuse, except and use; name its terms in one "
        "list"},
       6},
      {R"({"classify": "gen", "present": "gen", "average": "gen"})",
       {"gen is already in a predict average, present or via lists"},
       6},
      // A name that is not text: the JSON library's message where the present list is read.
      {R"({"classify": "x", "options": {"est": true, "nonest": true},
           "present": ["gen", {"user_facing_factor_name": 3}]})",
       {"value supplied for options.nonest has been ignored, probably due to duplicate or conflicting values "
        "being supplied",
        "the following error was thrown by the JSON library",
        R"(get_string: the integer node "user_facing_factor_name" holds no string)",
        "invalid term supplied in predict present statement,  is unknown"},
       6},
  };
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.predict);
    const int32_t status = host.process(job(c.predict));
    if (c.status == 4)
      EXPECT_EQ(status, 4);
    else if (c.status == 0)
      EXPECT_LE(status, 0);
    else
      EXPECT_GT(status, 0);
    const std::vector<std::string> m = host.messages();
    auto at = m.begin();
    for (const std::string &text : c.messages) {
      at = std::find(at, m.end(), text);
      ASSERT_NE(at, m.end()) << text << "\n" << host.all_messages();
    }
    if (c.status == 0) {
      // Predicted at each value, the ones outside the data included.
      EXPECT_EQ(host.reals("TABLE_PREDICT_1:VALUE").size(), 3u) << host.all_messages();
      continue;
    }
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
  ASSERT_LE(host.process(job()), 0) << host.all_messages();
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

} // namespace
} // namespace prediction_lists_job_test
} // namespace ondrel::fit_testing
