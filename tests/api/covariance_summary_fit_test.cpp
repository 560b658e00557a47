// Random terms structured across environments crossed with plots, fitted through codr.h by a run that
// writes its report files (in a scratch folder): each fit is the dense REML fit, and the ".res" file holds
// the covariance summary of a diagonal term's predicted effects, or the variogram of an autoregressive
// term's effects, both computed here from the dense predictions.
#include "fit_host.hpp"

#include "../foundation/scratch_dir.hpp"
#include "api/handle_type.hpp"
#include "api/odr_object.hpp"
#include "foundation/fortran_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel::fit_testing {
namespace {

constexpr int envs = 3, plots = 30, reps = 2;

// y = 10 + env effect + u(env, plot) + e, u correlated across environments within a plot.
oracle::job_data env_plots() {
  oracle::seeded rng(5150);
  const double effect[envs] = {0.0, 1.0, -0.5};
  const double c[envs][envs] = {{1.4, 0, 0}, {0.6, 0.9, 0}, {0.5, 0.6, 1.1}};
  std::vector<std::vector<double>> rows;
  for (int g = 1; g <= plots; ++g) {
    double z[envs], u[envs] = {0, 0, 0};
    for (double &v : z)
      v = rng.normal();
    for (int i = 0; i < envs; ++i)
      for (int k = 0; k <= i; ++k)
        u[i] += c[i][k] * z[k];
    for (int e = 1; e <= envs; ++e)
      for (int r = 0; r < reps; ++r)
        rows.push_back({10.0 + effect[e - 1] + u[e - 1] + 0.8 * rng.normal(), static_cast<double>(e),
                        static_cast<double>(g)});
  }
  oracle::job_data out = oracle::detail::assemble({"y", "env", "plot"}, rows, envs, 1, envs * plots, 2,
                                                  oracle::matrix::identity(envs * plots));
  out.dataset = oracle::detail::describe(
      "env_plots", out.nrow,
      {R"({"name": "y"})", oracle::detail::factor("env", envs), oracle::detail::factor("plot", plots)});
  return out;
}

class covariance_summary_fit : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_), 0);
    ScratchDir::TearDown();
  }
  char old_[4096] = {};
};

TEST_F(covariance_summary_fit, diagonal_term_summary_holds_the_effects_covariance) {
  const oracle::job_data d = env_plots();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  error_handler eh;
  i8b type = 0;
  odr_object *o = nullptr;
  handle_to_object(eh, host.h, type, &o);
  ASSERT_NE(o, nullptr);
  o->ct.output_to_file = true;
  o->options.tmp_file_root = "envs";
  const int status = host.process(R"({"model": {"response": "y", "fixed": "mu + env + plot", "random": )"
                                  R"("diag(env):plot"}, "options": {)" +
                                  converge_tightly + "}}");
  ASSERT_LE(status, 0) << host.all_messages();
  const std::string all = host.all_messages();
  EXPECT_EQ(all.find("aiduus"), std::string::npos) << all;

  // The components: Σ = diag(D_1..D_3) across environments, σ² the residual; the parameters (GAMMA)
  // are what the summary rescales to.
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"),
                            gamma = host.reals("TABLE_VARCOMP:GAMMA");
  double D[envs] = {NAN, NAN, NAN}, G[envs] = {NAN, NAN, NAN}, s2 = NAN;
  for (std::size_t k = 0; k < label.size(); ++k) {
    if (label[k] == "Residual!SCA_V")
      s2 = sigma[k];
    for (int e = 1; e <= envs; ++e)
      if (label[k] == "diag(env):plot!env_" + std::to_string(e) + "!DIAG_V") {
        D[e - 1] = sigma[k];
        G[e - 1] = gamma[k];
      }
  }
  for (int e = 0; e < envs; ++e)
    ASSERT_FALSE(std::isnan(D[e])) << all;
  ASSERT_FALSE(std::isnan(s2)) << all;

  // The dense model: V = Z(Σ ⊗ I)Z′ + σ²I, X = mu, env 2.., plot 2..; û(e, g) = D_e Σ_r∈(e,g) V⁻¹(y − Xb).
  const int n = d.nrow;
  const auto env_of = [&](int r) { return static_cast<int>(d.data[static_cast<std::size_t>(n + r)]); };
  const auto plot_of = [&](int r) { return static_cast<int>(d.data[static_cast<std::size_t>(2 * n + r)]); };
  oracle::matrix V(n, n), X(n, envs + plots - 1);
  std::vector<double> y(d.data.begin(), d.data.begin() + n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b)
      V(a, b) =
          (a == b ? s2 : 0.0) + (env_of(a) == env_of(b) && plot_of(a) == plot_of(b) ? D[env_of(a) - 1] : 0.0);
    X(a, 0) = 1.0;
    if (env_of(a) > 1)
      X(a, env_of(a) - 1) = 1.0;
    if (plot_of(a) > 1)
      X(a, envs + plot_of(a) - 2) = 1.0;
  }
  const oracle::reml_at_v at = oracle::reml_at(V, X, y);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, at.loglik, 1e-6);
  oracle::matrix resid(n, 1);
  const oracle::matrix xb = oracle::multiply(X, at.b);
  for (int a = 0; a < n; ++a)
    resid(a, 0) = y[static_cast<std::size_t>(a)] - xb(a, 0);
  const oracle::matrix r = oracle::cholesky(V).solve(resid);
  std::vector<double> u(envs * plots, 0.0); // environment outer, as the term's equations
  for (int a = 0; a < n; ++a)
    u[static_cast<std::size_t>((env_of(a) - 1) * plots + plot_of(a) - 1)] += D[env_of(a) - 1] * r(a, 0);
  // The table holds the same effects.
  const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  std::size_t first = 0;
  while (first < sln.size() && sln[first].rfind("diag(env):plot", 0) != 0)
    ++first;
  ASSERT_EQ(sln.size() - first, u.size());
  for (std::size_t k = 0; k < u.size(); ++k)
    EXPECT_NEAR(effect[first + k], u[k], 1e-6) << sln[first + k];

  // The summary: the uncentred covariance of the dense effects over the plots, with correlations, then
  // rescaled to the fitted parameters.
  double S[envs][envs];
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j) {
      double sum = 0.0;
      for (int g = 0; g < plots; ++g)
        sum += u[static_cast<std::size_t>(i * plots + g)] * u[static_cast<std::size_t>(j * plots + g)];
      S[i][j] = sum / (plots - 1);
    }
  std::string name = "diag(env):plot";
  name.resize(48, ' ');
  std::string want = "\n Covariance \\\\ Variance \\\\ Correlation matrix from " + name + "[BLUPS]\n";
  for (int i = 0; i < envs; ++i) {
    std::vector<double> row;
    for (int j = 0; j <= i; ++j)
      row.push_back(S[i][j]);
    for (int j = i + 1; j < envs; ++j)
      row.push_back(S[j][i] / std::sqrt(S[i][i] * S[j][j]));
    want += format_text("(8(1X,G10.3))", row) + "\n";
  }
  want += "\n Rescaled Covariance \\\\ Variance matrix from " + name + "\n";
  for (int i = 0; i < envs; ++i) {
    std::vector<double> row;
    for (int j = 0; j <= i; ++j)
      row.push_back(S[i][j] / std::sqrt(S[i][i] * S[j][j]) * std::sqrt(G[i] * G[j]));
    want += format_text("(6(1X,G13.5))", row) + "\n";
  }
  const std::string res = scratch_read(dir_ + "/envs.res");
  EXPECT_NE(res.find(want), std::string::npos) << want << "\n----\n" << res;
}

// The class of a column distance below 38, as the variogram groups them.
int distance_class(int d) {
  if (d <= 8)
    return d + 1;
  return d == 9 ? 9 : d <= 13 ? 10 : d <= 19 ? 11 : d <= 27 ? 12 : 13;
}

TEST_F(covariance_summary_fit, autoregressive_term_draws_the_variogram_of_its_effects) {
  const oracle::job_data d = env_plots();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  error_handler eh;
  i8b type = 0;
  odr_object *o = nullptr;
  handle_to_object(eh, host.h, type, &o);
  ASSERT_NE(o, nullptr);
  o->ct.output_to_file = true;
  o->options.tmp_file_root = "envs";
  const int status = host.process(R"({"model": {"response": "y", "fixed": "mu + env + plot", "random": )"
                                  R"("ar1(env):plot"}, "options": {)" +
                                  converge_tightly + "}}");
  ASSERT_LE(status, 0) << host.all_messages();
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  double s2 = NAN, su = NAN, rho = NAN;
  for (std::size_t k = 0; k < label.size(); ++k) {
    if (label[k] == "Residual!SCA_V")
      s2 = sigma[k];
    if (label[k] == "ar1(env):plot!env!AR_V")
      su = sigma[k];
    if (label[k] == "ar1(env):plot!env!AR_R")
      rho = sigma[k];
  }
  ASSERT_FALSE(std::isnan(s2) || std::isnan(su) || std::isnan(rho)) << host.all_messages();

  // The dense model: V = Z(σ²_u C_ρ ⊗ I)Z′ + σ²I; û(e, g) = σ²_u Σ_b ρ^|e − e_b| [g_b = g] V⁻¹(y − Xb).
  const int n = d.nrow;
  const auto env_of = [&](int r) { return static_cast<int>(d.data[static_cast<std::size_t>(n + r)]); };
  const auto plot_of = [&](int r) { return static_cast<int>(d.data[static_cast<std::size_t>(2 * n + r)]); };
  oracle::matrix V(n, n), X(n, envs + plots - 1);
  const std::vector<double> y(d.data.begin(), d.data.begin() + n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b)
      V(a, b) = (a == b ? s2 : 0.0) +
                (plot_of(a) == plot_of(b) ? su * std::pow(rho, std::abs(env_of(a) - env_of(b))) : 0.0);
    X(a, 0) = 1.0;
    if (env_of(a) > 1)
      X(a, env_of(a) - 1) = 1.0;
    if (plot_of(a) > 1)
      X(a, envs + plot_of(a) - 2) = 1.0;
  }
  const oracle::reml_at_v at = oracle::reml_at(V, X, y);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, at.loglik, 1e-6);
  oracle::matrix resid(n, 1);
  const oracle::matrix xb = oracle::multiply(X, at.b);
  for (int a = 0; a < n; ++a)
    resid(a, 0) = y[static_cast<std::size_t>(a)] - xb(a, 0);
  const oracle::matrix r = oracle::cholesky(V).solve(resid);
  std::vector<double> u(envs * plots, 0.0); // rows the environments, columns the plots
  for (int e = 1; e <= envs; ++e)
    for (int b = 0; b < n; ++b)
      u[static_cast<std::size_t>((e - 1) * plots + plot_of(b) - 1)] +=
          su * std::pow(rho, std::abs(e - env_of(b))) * r(b, 0);

  // Half the mean squared difference of the effects by row distance 0, 1 and column class 1..12.
  double sum[2][13] = {}, count[2][13] = {};
  for (int i = 1; i <= envs; ++i)
    for (int i2 = std::max(1, i - 1); i2 <= i; ++i2)
      for (int j = 1; j <= plots; ++j)
        for (int j2 = 1; j2 <= plots; ++j2) {
          const int k = distance_class(std::abs(j - j2));
          if (k > 12 || (i == i2 && j == j2))
            continue;
          const double diff = u[static_cast<std::size_t>((i - 1) * plots + j - 1)] -
                              u[static_cast<std::size_t>((i2 - 1) * plots + j2 - 1)];
          sum[i - i2][k] += diff * diff;
          count[i - i2][k] += 1.0;
        }
  double v[2][13] = {}, vmin = 1e12, vmax = -1e12;
  for (int rc = 0; rc < 2; ++rc)
    for (int k = 1; k <= 12; ++k) {
      v[rc][k] = count[rc][k] > 0.0 ? 0.5 * sum[rc][k] / count[rc][k] : 0.0;
      if (count[rc][k] > 5.0) {
        vmin = std::min(vmin, v[rc][k]);
        vmax = std::max(vmax, v[rc][k]);
      }
    }
  const double F = vmax > 1.0 && vmax < 10.0 ? 1.0 : 2.0 / (vmin + vmax);
  std::string want = format_text("(' Variogram values (times ',G11.4,')')", {F}) + "\n";
  for (int rc = 0; rc < 2; ++rc) {
    want += " Lag" + format_text("I3", {rc});
    for (int k = 1; k <= 12; ++k)
      want += format_text("F5.2", {v[rc][k] * F});
    want += "\n";
  }
  const std::string res = scratch_read(dir_ + "/envs.res");
  EXPECT_NE(res.find(" Abbreviated Variogram of ar1(env):plot;\n"), std::string::npos) << res;
  EXPECT_NE(res.find(want), std::string::npos) << want << "----\n" << res;
  EXPECT_EQ(res.find("[BLUPS]"), std::string::npos);
}

} // namespace
} // namespace ondrel::fit_testing
