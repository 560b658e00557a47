// A random term whose time structure is computed by a user program (own()), fitted through the C
// interface: the same fit as the built-in structure it mirrors, and the log-likelihood the dense REML
// computation gives at its parameters; the exchange files live in the job's folder.
#include "../foundation/scratch_dir.hpp"
#include "../support/own_exchange_program.hpp"
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace own_structure_fit_test {
namespace {

using fit_testing::fit_host;

constexpr int subjects = 20, times = 6, reps = 2;

// Subjects measured twice at six times: y = 10 + a subject's AR(1) path + noise; records subject-major,
// then time, then replicate.
oracle::job_data longitudinal() {
  oracle::seeded rng(31);
  oracle::job_data d;
  d.names = {"y", "time", "subject"};
  d.nrow = subjects * times * reps;
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  for (int s = 0; s < subjects; ++s) {
    double u = rng.normal();
    for (int t = 0; t < times; ++t) {
      if (t > 0)
        u = 0.6 * u + 0.8 * rng.normal();
      for (int k = 0; k < reps; ++k) {
        const int r = (s * times + t) * reps + k;
        d.data[static_cast<std::size_t>(r)] = 10.0 + 1.5 * u + rng.normal();
        d.data[static_cast<std::size_t>(d.nrow + r)] = t + 1;
        d.data[static_cast<std::size_t>(2 * d.nrow + r)] = s + 1;
      }
    }
  }
  d.dataset = oracle::detail::describe("long", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("time", times),
                                        oracle::detail::factor("subject", subjects)});
  return d;
}

// The dense REML log-likelihood (without ½(n − p)·log 2π) with fixed mu + time, the subject x time
// term of covariance σ²·ρ^|i−j| and the residual variance.
double dense_loglik(const std::vector<double> &y, double s2, double rho, double residual) {
  const int n = subjects * times * reps;
  oracle::matrix V(n, n), X(n, times);
  for (int a = 0; a < n; ++a) {
    const int ta = a / reps % times;
    X(a, 0) = 1.0;
    if (ta > 0)
      X(a, ta) = 1.0;
    for (int b = 0; b < n; ++b)
      if (a / (times * reps) == b / (times * reps))
        V(a, b) = s2 * std::pow(rho, std::abs(ta - b / reps % times));
    V(a, a) += residual;
  }
  return oracle::reml_at(std::move(V), X, y).loglik;
}

struct fitted {
  double logl = std::nan("");
  std::vector<double> sigma;
};

class own_fit : public ScratchDir {
protected:
  oracle::job_data d = longitudinal();

  fitted fit(const std::string &term, const std::string &options) {
    fit_host host;
    EXPECT_EQ(host.dataset(d), 0);
    const int status =
        host.process(R"({"model": {"response": "y", "fixed": "mu + time", "random": ")" + term +
                     R"("}, "options": {)" + fit_testing::converge_tightly + options + "}}");
    EXPECT_LE(status, 0) << host.all_messages();
    fitted f;
    f.sigma = host.reals("TABLE_VARCOMP:SIGMA");
    f.logl = host.real_scalar("SCALAR_LOGLIK").value_or(std::nan(""));
    return f;
  }
  std::string own_options() const {
    return R"(, "outfolder": ")" + dir_ + R"(", "own_program": ")" + own_exchange_program() + R"( --unused")";
  }
};

TEST_F(own_fit, TheUsersStructureFitsAsTheBuiltInOne) {
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const struct {
    const char *mode, *own, *builtin;
  } cases[] = {
      {"identity", "own(time, 1):id(subject)", "time:subject"},
      {"ar1 0", "own(time, 2):id(subject)", "ar1v(time):id(subject)"},
      {"ar1 6", "own(time, 2):id(subject)", "ar1v(time):id(subject)"},  // Toeplitz form
      {"ar1 -1", "own(time, 2):id(subject)", "ar1v(time):id(subject)"}, // R^-1 given, sparse form
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    file("own_mode", c.mode);
    const fitted own = fit(c.own, own_options());
    const fitted builtin = fit(c.builtin, "");
    ASSERT_EQ(own.sigma.size(), builtin.sigma.size());
    EXPECT_NEAR(own.logl, builtin.logl, 1e-6);
    // The table lists the residual variance first, then the parameters of own(); they are variances
    // relative to the residual one, reported multiplied by it (ρ too). The built-in structures list
    // σ² and the residual (identity), or the residual, ρ and σ² (AR1).
    const bool ar1 = own.sigma.size() == 3;
    const double residual = own.sigma[0], s2 = own.sigma[1], rho = ar1 ? own.sigma[2] / residual : 0.0;
    const std::vector<double> got =
        ar1 ? std::vector<double>{residual, rho, s2} : std::vector<double>{s2, residual};
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], builtin.sigma[k], 1e-6 * std::max(1.0, std::abs(builtin.sigma[k])));
    EXPECT_NEAR(own.logl, dense_loglik(y, s2, rho, residual), 1e-6);
  }
  // The exchange files are the job's, in its folder; the program ran there.
  EXPECT_TRUE(scratch_exists(dir_ + "/TEMP_SOMETHINGB.own"));
  EXPECT_TRUE(scratch_exists(dir_ + "/TEMP_SOMETHINGB.gdg"));
  EXPECT_TRUE(scratch_exists(dir_ + "/own_calls.log"));
  EXPECT_FALSE(scratch_exists("TEMP_SOMETHINGB.own"));
}

TEST_F(own_fit, WithoutAProgramTheFitStopsBeforeWritingAnything) {
  for (const std::string program : {"", R"(, "own_program": "   ")"}) {
    SCOPED_TRACE(program);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu + time", "random": )j"
                                    R"j("own(time, 2):id(subject)"}, "options": {"outfolder": ")j" +
                                    dir_ + "\"" + program + "}}");
    EXPECT_GT(status, 0);
    EXPECT_NE(host.all_messages().find("no program named for the OWN structure"), std::string::npos)
        << host.all_messages();
    EXPECT_FALSE(scratch_exists(dir_ + "/TEMP_SOMETHINGB.own"));
  }
}

} // namespace
} // namespace own_structure_fit_test
} // namespace ondrel
