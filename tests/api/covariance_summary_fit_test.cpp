// Random terms structured across environments crossed with plots, fitted through codr.h by a run that
// writes its report files (in a scratch folder): each fit is the dense REML fit, and the ".res" file holds
// the covariance summary of a diagonal term's predicted effects, or the variogram of an autoregressive
// term's effects, both computed here from the dense predictions.
#include "report_files_host.hpp"

#include "foundation/fortran_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace covariance_summary_fit_test {
namespace {

constexpr int envs = 3, plots = 30, reps = 2;

// y = 10 + env effect + u(env, plot) + e, u correlated across environments within a plot.
oracle::job_data env_plots() {
  const double effect[envs] = {0.0, 1.0, -0.5};
  const double c[envs][envs] = {{1.4, 0, 0}, {0.6, 0.9, 0}, {0.5, 0.6, 1.1}};
  return oracle::env_plots_job(5150, effect, c, plots, reps);
}

class covariance_summary_fit : public scratch_cwd {
protected:
  // The job on `host` with the report files written as "envs.*" in the scratch folder.
  int32_t run(fit_host &host, const oracle::job_data &d, const std::string &fixed, const std::string &random,
              const std::string &options) {
    EXPECT_EQ(host.dataset(d), 0);
    EXPECT_TRUE(write_report_files(host, "envs"));
    return host.process(R"({"model": {"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random +
                        R"("}, "options": {)" + options + "}}");
  }
  std::string res() const { return scratch_read(dir_ + "/envs.res"); }
};

// The value of a TABLE_VARCOMP column on the row of `label` (NaN when there is none).
double component(fit_host &host, const std::string &column, const std::string &label) {
  const std::vector<std::string> labels = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> values = host.reals("TABLE_VARCOMP:" + column);
  for (std::size_t k = 0; k < labels.size() && k < values.size(); ++k)
    if (labels[k] == label)
      return values[k];
  return NAN;
}

// The dense fit of y = Xb + u + e with cov(u(e, g), u(e', g')) = [g = g'] Σ(e, e') and X the mean, the
// environments 2.. and (with fixed_plot) the plots 2..: its REML log-likelihood and the predictions
// û = G Z′V⁻¹(y − Xb), environment outer.
struct dense_fit {
  double loglik = 0.0;
  std::vector<double> u;
};
template <class Sigma>
dense_fit dense(const oracle::job_data &d, Sigma sigma_env, double s2, bool fixed_plot) {
  const int n = d.nrow;
  const auto env_of = [&](int r) { return static_cast<int>(d.data[static_cast<std::size_t>(n + r)]); };
  const auto plot_of = [&](int r) { return static_cast<int>(d.data[static_cast<std::size_t>(2 * n + r)]); };
  oracle::matrix V(n, n), X(n, envs + (fixed_plot ? plots - 1 : 0));
  const std::vector<double> y(d.data.begin(), d.data.begin() + n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b)
      V(a, b) = (a == b ? s2 : 0.0) + (plot_of(a) == plot_of(b) ? sigma_env(env_of(a), env_of(b)) : 0.0);
    X(a, 0) = 1.0;
    if (env_of(a) > 1)
      X(a, env_of(a) - 1) = 1.0;
    if (fixed_plot && plot_of(a) > 1)
      X(a, envs + plot_of(a) - 2) = 1.0;
  }
  const oracle::reml_at_v at = oracle::reml_at(V, X, y);
  oracle::matrix resid(n, 1);
  const oracle::matrix xb = oracle::multiply(X, at.b);
  for (int a = 0; a < n; ++a)
    resid(a, 0) = y[static_cast<std::size_t>(a)] - xb(a, 0);
  const oracle::matrix r = oracle::cholesky(V).solve(resid);
  dense_fit f{at.loglik, std::vector<double>(envs * plots, 0.0)};
  for (int e = 1; e <= envs; ++e)
    for (int b = 0; b < n; ++b)
      f.u[static_cast<std::size_t>((e - 1) * plots + plot_of(b) - 1)] += sigma_env(e, env_of(b)) * r(b, 0);
  return f;
}

std::string name48(std::string name) {
  name.resize(48, ' ');
  return name;
}

// The empirical block of term `name`: the uncentred covariance of the effects over the plots (over
// plots - 1), with correlations, then rescaled to the variances `scale`.
std::string summary_text(const std::string &name, const std::vector<double> &u, const double (&scale)[envs]) {
  double S[envs][envs];
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j) {
      double sum = 0.0;
      for (int g = 0; g < plots; ++g)
        sum += u[static_cast<std::size_t>(i * plots + g)] * u[static_cast<std::size_t>(j * plots + g)];
      S[i][j] = sum / (plots - 1);
    }
  std::string want = "\n Covariance \\\\ Variance \\\\ Correlation matrix from " + name48(name) + "[BLUPS]\n";
  for (int i = 0; i < envs; ++i) {
    std::vector<double> row;
    for (int j = 0; j <= i; ++j)
      row.push_back(S[i][j]);
    for (int j = i + 1; j < envs; ++j)
      row.push_back(S[j][i] / std::sqrt(S[i][i] * S[j][j]));
    want += format_text("(8(1X,G10.3))", row) + "\n";
  }
  want += "\n Rescaled Covariance \\\\ Variance matrix from " + name48(name) + "\n";
  for (int i = 0; i < envs; ++i) {
    std::vector<double> row;
    for (int j = 0; j <= i; ++j)
      row.push_back(S[i][j] / std::sqrt(S[i][i] * S[j][j]) * std::sqrt(scale[i] * scale[j]));
    want += format_text("(6(1X,G13.5))", row) + "\n";
  }
  return want;
}

// The term's rows of TABLE_SLN equal the dense predictions.
void expect_dense_effects(fit_host &host, const std::string &term, const std::vector<double> &u) {
  const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  std::size_t first = 0;
  while (first < sln.size() && sln[first].rfind(term, 0) != 0)
    ++first;
  ASSERT_EQ(sln.size() - first, u.size());
  for (std::size_t k = 0; k < u.size(); ++k)
    EXPECT_NEAR(effect[first + k], u[k], 1e-6) << sln[first + k];
}

TEST_F(covariance_summary_fit, diagonal_term_summary_holds_the_effects_covariance) {
  const oracle::job_data d = env_plots();
  fit_host host;
  ASSERT_LE(run(host, d, "mu + env + plot", "diag(env):plot", converge_tightly), 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("aiduus"), std::string::npos) << host.all_messages();
  // Σ = diag(D_1..D_3) across environments; the parameters (GAMMA) are what the summary rescales to.
  double D[envs], G[envs];
  for (int e = 1; e <= envs; ++e) {
    const std::string label = "diag(env):plot!env_" + std::to_string(e) + "!DIAG_V";
    D[e - 1] = component(host, "SIGMA", label);
    G[e - 1] = component(host, "GAMMA", label);
    ASSERT_FALSE(std::isnan(D[e - 1])) << host.all_messages();
  }
  const double s2 = component(host, "SIGMA", "Residual!SCA_V");
  const dense_fit f = dense(
      d, [&](int a, int b) { return a == b ? D[a - 1] : 0.0; }, s2, true);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, f.loglik, 1e-6);
  expect_dense_effects(host, "diag(env):plot", f.u);
  const std::string text = res();
  EXPECT_NE(text.find(summary_text("diag(env):plot", f.u, G)), std::string::npos) << text;
  EXPECT_EQ(text.find("[FITTED]"), std::string::npos);
}

// An unstructured term (no plot effects besides it): the fitted matrix of its parameters first, with
// their correlations, then the summary rescaled to the fitted variances.
TEST_F(covariance_summary_fit, unstructured_term_shows_its_fitted_matrix_first) {
  const oracle::job_data d = env_plots();
  fit_host host;
  ASSERT_LE(run(host, d, "mu + env", "us(env):plot", R"("extra": 40)"), 0) << host.all_messages();
  double S[envs][envs], G[envs][envs];
  for (int i = 1; i <= envs; ++i)
    for (int j = 1; j <= i; ++j) {
      const std::string label =
          "us(env):plot!env_" + std::to_string(i) + "_" + std::to_string(j) + (i == j ? "!US_V" : "!US_C");
      S[i - 1][j - 1] = S[j - 1][i - 1] = component(host, "SIGMA", label);
      G[i - 1][j - 1] = G[j - 1][i - 1] = component(host, "GAMMA", label);
      ASSERT_FALSE(std::isnan(S[i - 1][j - 1])) << host.all_messages();
    }
  const double s2 = component(host, "SIGMA", "Residual!SCA_V");
  const dense_fit f = dense(
      d, [&](int a, int b) { return S[a - 1][b - 1]; }, s2, false);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, f.loglik, 1e-6);
  expect_dense_effects(host, "us(env):plot", f.u);
  std::string want =
      "\n Covariance \\\\ Variance \\\\ Correlation matrix from " + name48("us(env):plot") + "[FITTED]\n";
  for (int i = 0; i < envs; ++i) {
    std::vector<double> row;
    for (int j = 0; j <= i; ++j)
      row.push_back(G[i][j]);
    for (int j = i + 1; j < envs; ++j)
      row.push_back(G[j][i] / std::sqrt(G[i][i] * G[j][j]));
    want += format_text("(8(1X,G10.3))", row) + "\n";
  }
  const double variances[envs] = {G[0][0], G[1][1], G[2][2]};
  want += summary_text("us(env):plot", f.u, variances);
  const std::string text = res();
  EXPECT_NE(text.find(want), std::string::npos) << want << "----\n" << text;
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
  ASSERT_LE(run(host, d, "mu + env + plot", "ar1(env):plot", converge_tightly), 0) << host.all_messages();
  const double s2 = component(host, "SIGMA", "Residual!SCA_V"),
               su = component(host, "SIGMA", "ar1(env):plot!env!AR_V"),
               rho = component(host, "SIGMA", "ar1(env):plot!env!AR_R");
  ASSERT_FALSE(std::isnan(s2) || std::isnan(su) || std::isnan(rho)) << host.all_messages();
  const dense_fit f = dense(
      d, [&](int a, int b) { return su * std::pow(rho, std::abs(a - b)); }, s2, true);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, f.loglik, 1e-6);
  const std::vector<double> &u = f.u; // rows the environments, columns the plots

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
  const std::string text = res();
  EXPECT_NE(text.find(" Abbreviated Variogram of ar1(env):plot;\n"), std::string::npos) << text;
  EXPECT_NE(text.find(want), std::string::npos) << want << "----\n" << text;
  EXPECT_EQ(text.find("[BLUPS]"), std::string::npos);
}

} // namespace
} // namespace covariance_summary_fit_test
} // namespace ondrel::fit_testing
