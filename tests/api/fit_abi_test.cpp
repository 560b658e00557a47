// REML fits through codr.h alone: the log-likelihood, residual variance and DF scalars against the
// dense oracle, the trace table against the monitor's trace messages, and bad input that leaves the
// object able to fit the corrected job.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_abi_test {
namespace {

struct oracle_case {
  const char *name;
  const oracle::job_data &data;
  const oracle::fit &expected;
  std::string job;
};

// The scalars of a fit that succeeded, against the dense REML fit of the same records.
TEST(fit_abi, ScalarsMatchTheDenseReml) {
  const oracle_case cases[] = {
      {"one-way", one_way(), one_way_fit(), one_way_text(converge_tightly)},
      {"blocks", blocks(), blocks_fit(), blocks_text(converge_tightly)},
  };
  for (const oracle_case &c : cases) {
    SCOPED_TRACE(c.name);
    const oracle::job_data &d = c.data;
    const oracle::fit &f = c.expected;
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0) << host.all_messages();
    const int32_t status = host.process(c.job);
    ASSERT_LE(status, 0) << host.all_messages();
    // The final pass asks for the residual diagnostics, which are built.
    const std::vector<std::string> m = host.messages();
    EXPECT_EQ(std::find(m.begin(), m.end(), "K7VRIE is not implemented yet"), m.end()) << host.all_messages();
    const int n = d.pb.X.rows, p = d.pb.X.cols;
    ASSERT_EQ(host.integer_scalar("SCALAR_DF"), n - p);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    const std::optional<double> sigma2 = host.real_scalar("SCALAR_SIGMA2");
    ASSERT_TRUE(logl && sigma2) << host.all_messages();
    // The fit's LogL leaves out the ½(n − p)·log 2π of the REML log-likelihood.
    EXPECT_TRUE(near_relative(*logl, f.loglik + 0.5 * (n - p) * std::log(2.0 * std::numbers::pi), 1e-6));
    EXPECT_TRUE(near_relative(*sigma2, f.sigma2, 1e-6));
  }
}

// A missing response is dropped by the default action, with its warning.
TEST(fit_abi, MissingResponsesAreDroppedWithAWarning) {
  const oracle::job_data &d = blocks();
  ASSERT_GT(d.missing, 0);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LT(host.process(blocks_text()), 0);
  const std::vector<std::string> m = host.messages();
  const std::string said =
      std::to_string(d.missing) + " observations were dropped due to missing values in response variables";
  EXPECT_NE(std::find(m.begin(), m.end(), said), m.end()) << host.all_messages();
}

// One TABLE_TRACE row per iteration, one monitor trace message per row, in step.
TEST(fit_abi, TraceRowsAndMonitorMessagesAgree) {
  const oracle::job_data &d = one_way();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_EQ(host.monitor(), 0);
  ASSERT_LE(host.process(one_way_text()), 0) << host.all_messages();
  const std::vector<int32_t> iteration = host.integers("TABLE_TRACE:ITER");
  const std::vector<double> logl = host.reals("TABLE_TRACE:LOGL");
  ASSERT_GE(iteration.size(), 2u);
  ASSERT_EQ(logl.size(), iteration.size());
  for (std::size_t k = 0; k < iteration.size(); ++k)
    EXPECT_EQ(iteration[k], static_cast<int32_t>(k + 1));

  std::vector<std::int64_t> traced;
  std::vector<double> traced_logl;
  for (const std::string &text : monitor_texts()) {
    json_core json;
    json_tree root(json.parse(text));
    ASSERT_TRUE(root) << text;
    std::string type;
    const json_value *kind = root.get()->member("moninfo_type");
    ASSERT_NE(kind, nullptr) << text;
    json.get_string(kind, type);
    if (type != "trace")
      continue;
    std::int64_t it = 0;
    double l = 0;
    ASSERT_TRUE(json.get_integer(root.get()->member("iteration"), it)) << text;
    ASSERT_TRUE(json.get_real(root.get()->member("logl"), l)) << text;
    traced.push_back(it);
    traced_logl.push_back(l);
  }
  ASSERT_EQ(traced.size(), iteration.size());
  for (std::size_t k = 0; k < traced.size(); ++k)
    EXPECT_EQ(traced[k], iteration[k]);
  EXPECT_DOUBLE_EQ(traced_logl.back(), logl.back());
  EXPECT_DOUBLE_EQ(logl.back(), *host.real_scalar("SCALAR_LOGLIK"));
}

// Bad input: a non-zero status, a message that says what is wrong, nothing the object held is lost,
// and the corrected job then fits as the dense oracle does.
class bad_input : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(host.monitor(), 0); }
  bool said(const std::string &text) {
    const std::vector<std::string> m = host.messages();
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  void fits_the_one_way_job() {
    ASSERT_LE(host.process(one_way_text(converge_tightly)), 0) << host.all_messages();
    const std::optional<double> sigma2 = host.real_scalar("SCALAR_SIGMA2");
    ASSERT_TRUE(sigma2);
    EXPECT_TRUE(near_relative(*sigma2, one_way_fit().sigma2, 1e-6));
    EXPECT_EQ(host.integer_scalar("SCALAR_DF"), d.pb.X.rows - 1);
    EXPECT_FALSE(monitor_texts().empty()); // the monitor registered at the start still follows the fit
  }
  const oracle::job_data &d = one_way();
  fit_host host;
};

TEST_F(bad_input, AResponseThatNamesNoVariable) {
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_GT(host.process(R"({"model": {"response": "yield", "fixed": "mu", "random": "gen"}})"), 0);
  EXPECT_TRUE(said("the response variable, yield, is unknown")) << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  // The data set given before is still there: the corrected job names the right response.
  fits_the_one_way_job();
}

TEST_F(bad_input, ADataSetWithTheWrongNumberOfColumns) {
  EXPECT_GT(host.dataset(d, 1), 0); // the description has two variables
  EXPECT_TRUE(said("supplied data is too small, it is (" + std::to_string(d.nrow) +
                   " x 1), was expecting at least (" + std::to_string(d.nrow) + " x 2)"))
      << host.all_messages();
  // A refused data set is not kept: the object has no data, and a job on it stops.
  EXPECT_GT(host.process(one_way_text()), 0);
  EXPECT_FALSE(said("the first data set was not added successfully, its data cannot be read"))
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  // The corrected array goes to the same object, which fits as if the refused one had never come.
  ASSERT_EQ(host.dataset(d), 0) << host.all_messages();
  fits_the_one_way_job();
}

} // namespace
} // namespace fit_abi_test
} // namespace ondrel::fit_testing
