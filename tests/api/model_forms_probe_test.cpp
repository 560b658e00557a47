// Model forms that fitted another model than the job asked for, or dropped a job item unseen, through
// codr.h against the dense REML oracle: an mv term (given in the sparse model or by "na_action"
// {"y": "include"}) in a job of one trait.
#include "fit_host.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace model_forms_probe_test {
namespace {

// The mv term keeps the records of missing responses and estimates each of them: the fit of the records
// present is unchanged (an identity residual), and the estimate of a missing response is its fitted
// value x'b + z'u under the dense solution.
TEST(model_forms_probe, AnMvTermEstimatesTheMissingResponsesOfOneTrait) {
  const oracle::job_data &d = blocks();
  ASSERT_GT(d.missing, 0);
  const oracle::fit &dense = oracle::reml_fit(d.pb);
  // The dense fitted values of the records whose response is missing, in record order.
  std::vector<double> fitted;
  for (int r = 0; r < d.nrow; ++r) {
    if (!std::isnan(d.column(r, 0)))
      continue;
    const int trt = static_cast<int>(d.column(r, 1)), blk = static_cast<int>(d.column(r, 2));
    fitted.push_back(dense.beta[0] + (trt > 1 ? dense.beta[static_cast<std::size_t>(trt - 1)] : 0.0) +
                     dense.u[static_cast<std::size_t>(blk - 1)]);
  }
  const std::string model = R"("response": "y", "fixed": "mu + trt", "random": "blk")";
  const std::string options = R"("options": {)" + converge_tightly + "}";
  for (const std::string &job :
       {R"({"model": {)" + model + R"(, "sparse": "mv"}, )" + options + "}",
        R"({"model": {)" + model + R"(}, "na_action": {"y": "include"}, )" + options + "}"}) {
    SCOPED_TRACE(job);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), 1e-8)) << *logl;
    const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(label.size(), effect.size());
    std::vector<double> estimates;
    for (std::size_t k = 0; k < label.size(); ++k)
      if (label[k].rfind("mv_estimates_", 0) == 0)
        estimates.push_back(effect[k]);
    ASSERT_EQ(estimates.size(), fitted.size()) << host.all_messages();
    for (std::size_t k = 0; k < fitted.size(); ++k)
      EXPECT_TRUE(near_relative(estimates[k], fitted[k], 1e-6)) << k << ": " << estimates[k];
  }
}

} // namespace
} // namespace model_forms_probe_test
} // namespace ondrel::fit_testing
