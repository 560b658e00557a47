// Extended factor-analytic terms whose specific variance is given as 0 and fixed, through codr.h.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace {

constexpr int envs = 5, gens = 50;

// y = 10 + env effect + λ_e f_g + δ_eg + e with `reps` records per genotype and environment; with one
// record δ and e are confounded and the fit drives specific variances to its boundary.
oracle::job_data make_trial(int reps) {
  oracle::seeded rng(10501);
  const double effect[envs] = {0.0, 1.0, -0.5, 2.0, 0.5};
  const double lam[envs] = {1.2, 1.0, 0.9, 1.4, 0.8};
  const double psi[envs] = {0.6, 0.5, 0.7, 0.5, 0.6};
  std::vector<std::vector<double>> rows;
  for (int g = 1; g <= gens; ++g) {
    const double f = rng.normal();
    for (int e = 1; e <= envs; ++e) {
      const double u = lam[e - 1] * f + std::sqrt(psi[e - 1]) * rng.normal();
      for (int r = 0; r < reps; ++r)
        rows.push_back(
            {10.0 + effect[e - 1] + u + 0.6 * rng.normal(), static_cast<double>(e), static_cast<double>(g)});
    }
  }
  oracle::job_data out = oracle::detail::assemble({"y", "env", "genotype"}, rows, envs, 1, envs * gens, 2,
                                                  oracle::matrix::identity(envs * gens));
  out.dataset = oracle::detail::describe(
      "trial", out.nrow,
      {R"({"name": "y"})", oracle::detail::factor("env", envs), oracle::detail::factor("genotype", gens)});
  return out;
}
const oracle::job_data &trial(int reps = 2) {
  static const oracle::job_data two = make_trial(2), one = make_trial(1);
  return reps == 2 ? two : one;
}

// A specific variance given as 0 and fixed (one environment, then all of them: ΛΛ′ alone) substitutes
// the levels by the factors; the fit of that model is not built, so the job is refused with code 4 and
// reports no likelihood and no components of another model.
TEST(XfaZeroSpecificVariance, GivenZeroIsRefusedNotFittedAsAnotherModel) {
  const std::string term = "fa(env,1):id(genotype)";
  auto psi = [&](int e) {
    return R"({"term": ")" + term + "!fa(env,1)_0_" + std::to_string(e) +
           R"(!XFA_V", "value": 0.0, "constraint": "F"})";
  };
  std::string all_zero;
  for (int e = 1; e <= envs; ++e)
    all_zero += ", " + psi(e);
  for (const std::string &zeros : {", " + psi(2), all_zero}) {
    SCOPED_TRACE(zeros);
    fit_host host;
    ASSERT_EQ(host.dataset(trial()), 0);
    const int32_t status = host.process(
        R"({"model": {"response": "y", "fixed": "mu + env", "random": "genotype + )" + term +
        R"("}, "options": {"extra": 40}, "initial_values": [{"term": "genotype", "value": 0.2, "constraint": "F"})" +
        zeros + "]}");
    EXPECT_EQ(status, 4) << host.all_messages();
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(
        std::find(m.begin(), m.end(),
                  "fits with extended factor-analytic levels substituted for zero specific variances are "
                  "not implemented yet"),
        m.end())
        << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK")) << host.all_messages();
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
}

// A specific variance the boundary rule sets to 0 during the fit is refused the same way.
TEST(XfaZeroSpecificVariance, ZeroReachedDuringTheFitIsRefused) {
  fit_host host;
  ASSERT_EQ(host.dataset(trial(1)), 0);
  const int32_t status = host.process(
      R"j({"model": {"response": "y", "fixed": "mu + env", "random": "fa(env,1):id(genotype)"}})j");
  EXPECT_EQ(status, 4) << host.all_messages();
  const std::vector<std::string> m = host.messages();
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "fits with extended factor-analytic levels substituted for zero specific variances are "
                      "not implemented yet"),
            m.end())
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

} // namespace
} // namespace ondrel::fit_testing
