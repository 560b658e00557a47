// Random terms with a structure across environments crossed with independent plots, fitted through
// codr.h and checked against the dense REML computation with G = Σ ⊗ I built from the components the
// fit reports. The plots enter the fixed model (a factor met only inside an interaction would join it
// anyway), so that the job states the model the oracle fits.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace structured_random_terms_test {
namespace {

constexpr int envs = 4, plots = 40, reps = 2;

using plot_factor = double[envs][envs];

// y = 10 + env effect + u(env, plot) + e, u = C z across the environments of a plot (C lower triangular).
oracle::job_data make_env_plots(unsigned seed, const plot_factor &c) {
  const double effect[envs] = {0.0, 1.0, -0.5, 2.0};
  oracle::job_data out = oracle::env_plots_job(seed, effect, c, plots, reps);
  // Z: one column per (env, plot), env the outer index.
  out.pb.Z = oracle::matrix(out.pb.Z.rows, envs * plots);
  // X: mu, env 2..4 and plot 2..40 (a factor met only inside an interaction joins the fixed model).
  out.pb.X = oracle::matrix(out.pb.Z.rows, envs + plots - 1);
  out.pb.term_columns = {1, envs - 1, plots - 1};
  for (int r = 0; r < out.nrow; ++r) {
    const int e = static_cast<int>(out.column(r, 1)), g = static_cast<int>(out.column(r, 2));
    out.pb.Z(r, (e - 1) * plots + (g - 1)) = 1.0;
    out.pb.X(r, 0) = 1.0;
    if (e > 1)
      out.pb.X(r, e - 1) = 1.0;
    if (g > 1)
      out.pb.X(r, envs + g - 2) = 1.0;
  }
  return out;
}

// Variances 2.25, 1.25, 2.0, 0.75 around correlations near 0.5.
const oracle::job_data &env_plots() {
  static const plot_factor c = {{1.5, 0, 0, 0}, {0.6, 0.9, 0, 0}, {0.5, 0.6, 1.0, 0}, {0.2, 0.3, 0.4, 0.6}};
  static const oracle::job_data d = make_env_plots(9100, c);
  return d;
}

// V = Z (Σ ⊗ I) Z′ + σ² I, Σ given row-major.
oracle::matrix total_variance(const oracle::problem &pb, const std::vector<double> &sigma_env,
                              double sigma2) {
  const int n = pb.X.rows, q = pb.Z.cols;
  std::vector<int> cell(static_cast<std::size_t>(n), -1); // each record's column of Z
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < q; ++k)
      if (pb.Z(i, k) != 0.0)
        cell[static_cast<std::size_t>(i)] = k;
  oracle::matrix V(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int a = cell[static_cast<std::size_t>(i)], b = cell[static_cast<std::size_t>(j)];
      V(i, j) = (i == j ? sigma2 : 0.0) +
                (a % plots == b % plots ? sigma_env[static_cast<std::size_t>((a / plots) * envs + b / plots)]
                                        : 0.0);
    }
  return V;
}

struct gls {
  double loglik = 0.0;   // REML, without ½(n − p) log 2π: −½[log|V| + log|X′V⁻¹X| + y′Py]
  std::vector<double> b; // the GLS estimates
  std::vector<double> r; // V⁻¹(y − Xb), from which û = G Z′ r
};

gls dense_gls(const oracle::problem &pb, const std::vector<double> &sigma_env, double sigma2) {
  const int n = pb.X.rows;
  const oracle::cholesky v(total_variance(pb, sigma_env, sigma2));
  const oracle::matrix vx = v.solve(pb.X);
  oracle::matrix yv(n, 1);
  yv.a = pb.y;
  const oracle::matrix vy = v.solve(yv);
  const oracle::cholesky xvx(oracle::multiply(pb.X, vx, true));
  const oracle::matrix xvy = oracle::multiply(pb.X, vy, true);
  const oracle::matrix b = xvx.solve(xvy);
  double ypy = 0.0;
  for (int i = 0; i < n; ++i)
    ypy += pb.y[static_cast<std::size_t>(i)] * vy(i, 0);
  gls out;
  for (int k = 0; k < pb.X.cols; ++k) {
    ypy -= xvy(k, 0) * b(k, 0);
    out.b.push_back(b(k, 0));
  }
  out.loglik = -0.5 * (v.logdet + xvx.logdet + ypy);
  for (int i = 0; i < n; ++i) {
    double ri = vy(i, 0);
    for (int k = 0; k < pb.X.cols; ++k)
      ri -= vx(i, k) * b(k, 0);
    out.r.push_back(ri);
  }
  return out;
}

std::string job(const std::string &random) {
  return R"({"model": {"response": "y", "fixed": "mu + env + plot", "random": ")" + random +
         R"("}, "options": {)" + converge_tightly + "}}";
}

// TABLE_SLN of a diag(env):plot fit at θ = (σ²_env1..4, σ²_e): the environment contrasts env_k − env_1
// against the GLS ones and the random effects against the BLUPs.
void expect_diagonal_solutions(fit_host &host, const oracle::job_data &d, const std::vector<double> &theta) {
  // The environment contrasts env_k − env_1 of TABLE_SLN against the GLS ones.
  const std::vector<std::string> sl = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(sl.size(), effect.size());
  std::vector<double> env(envs, std::nan(""));
  for (std::size_t k = 0; k < sl.size(); ++k)
    for (int e = 1; e <= envs; ++e)
      if (sl[k] == "env_" + std::to_string(e))
        env[static_cast<std::size_t>(e - 1)] = effect[k];
  std::vector<double> s(envs * envs, 0.0);
  for (int e = 0; e < envs; ++e)
    s[static_cast<std::size_t>(e * envs + e)] = theta[static_cast<std::size_t>(e)];
  const gls dense = dense_gls(d.pb, s, theta[envs]);
  for (int e = 1; e < envs; ++e)
    EXPECT_NEAR(env[static_cast<std::size_t>(e)] - env[0], dense.b[static_cast<std::size_t>(e)], 1e-6)
        << "env " << e + 1;
  // û(e, p) = σ²_e Σ of r over the records of (e, p); labelled "diag(env):plot_<e>.<ppp>".
  std::vector<double> blup(envs * plots, 0.0);
  for (int i = 0; i < d.pb.Z.rows; ++i)
    for (int k = 0; k < d.pb.Z.cols; ++k)
      if (d.pb.Z(i, k) != 0.0)
        blup[static_cast<std::size_t>(k)] +=
            theta[static_cast<std::size_t>(k / plots)] * dense.r[static_cast<std::size_t>(i)];
  int seen = 0;
  const std::string prefix = "diag(env):plot_";
  for (std::size_t k = 0; k < sl.size(); ++k) {
    if (sl[k].rfind(prefix, 0) != 0)
      continue;
    const std::string cell = sl[k].substr(prefix.size());
    const int e = std::stoi(cell.substr(0, cell.find('.'))), p = std::stoi(cell.substr(cell.find('.') + 1));
    ASSERT_TRUE(e >= 1 && e <= envs && p >= 1 && p <= plots) << sl[k];
    EXPECT_NEAR(effect[k], blup[static_cast<std::size_t>((e - 1) * plots + p - 1)], 1e-6) << sl[k];
    ++seen;
  }
  EXPECT_EQ(seen, envs * plots);
}

// A diagonal structure across environments: the log-likelihood the fit reports is the dense REML one
// at its components, whose gradient there vanishes; its environment contrasts are the GLS ones and its
// random effects the BLUPs.
TEST(StructuredRandomTerms, DiagonalAcrossEnvironmentsMatchesTheDenseFit) {
  const oracle::job_data &d = env_plots();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int32_t status = host.process(job("diag(env):plot"));
  ASSERT_LE(status, 0) << host.all_messages();
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(label.size(), sigma.size());
  // θ = (σ²_env1..4, σ²_e)
  std::vector<double> theta(envs + 1, std::nan(""));
  for (std::size_t k = 0; k < label.size(); ++k) {
    if (label[k] == "Residual!SCA_V")
      theta[envs] = sigma[k];
    for (int e = 1; e <= envs; ++e)
      if (label[k] == "diag(env):plot!env_" + std::to_string(e) + "!DIAG_V")
        theta[static_cast<std::size_t>(e - 1)] = sigma[k];
  }
  const auto loglik = [&](const std::vector<double> &t) {
    std::vector<double> s(envs * envs, 0.0);
    for (int e = 0; e < envs; ++e)
      s[static_cast<std::size_t>(e * envs + e)] = t[static_cast<std::size_t>(e)];
    return dense_gls(d.pb, s, t[envs]).loglik;
  };
  for (double t : theta)
    ASSERT_FALSE(std::isnan(t)) << "a component is missing from TABLE_VARCOMP";
  EXPECT_TRUE(near_relative(*logl, loglik(theta), 1e-6)) << *logl;
  for (std::size_t k = 0; k < theta.size(); ++k) {
    const double h = 1e-5 * theta[k];
    std::vector<double> up = theta, down = theta;
    up[k] += h;
    down[k] -= h;
    EXPECT_LT(std::abs((loglik(up) - loglik(down)) / (2.0 * h)), 1e-4) << "component " << k + 1;
  }
  expect_diagonal_solutions(host, d, theta);
}

// The same environments with a band-1 CHOL (V = LDL′) or ANTE (V⁻¹ = L′DL) structure, L unit lower
// triangular and D diagonal, both stored row-wise in the packed lower triangle (D on the diagonal).
// The plots are a random main effect here: with plots fixed, only the contrasts of Σ across the
// environments of a plot are estimable (six of them for four environments), fewer than the seven
// parameters of either structure, and the REML surface has a flat ridge (see the test below).
std::vector<double> ldl_covariance(const std::vector<double> &packed, bool information_scale) {
  oracle::matrix l = oracle::matrix::identity(envs), dl(envs, envs);
  for (int i = 0, k = 0; i < envs; ++i)
    for (int j = 0; j <= i; ++j, ++k)
      if (i != j)
        l(i, j) = packed[static_cast<std::size_t>(k)];
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j)
      dl(i, j) = packed[static_cast<std::size_t>(i * (i + 3) / 2)] * (information_scale ? l(i, j) : l(j, i));
  // LDL′ = L (D L′), L′DL = L′ (D L).
  oracle::matrix m(envs, envs);
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j)
      for (int k = 0; k < envs; ++k)
        m(i, j) += (information_scale ? l(k, i) : l(i, k)) * dl(k, j);
  if (information_scale)
    m = oracle::cholesky(m).inverse();
  std::vector<double> out(envs * envs);
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j)
      out[static_cast<std::size_t>(i * envs + j)] = m(i, j);
  return out;
}

// The problem with the plots random: X holds mu and env 2..4 only.
const oracle::problem &plots_random() {
  static const oracle::problem pb = [] {
    oracle::problem p = env_plots().pb;
    p.X.cols = envs;
    p.X.a.resize(static_cast<std::size_t>(p.X.rows) * envs);
    p.term_columns = {1, envs - 1};
    return p;
  }();
  return pb;
}

struct ldl_case {
  const char *structure; // the term's structure, followed by ":plot"
  const char *suffix;    // of its component labels
  bool information_scale;
  int band; // sub-diagonals of L that are parameters
};

// The fit reaches the dense REML maximum. The fit is parametrised by the residual variance σ²: the
// structure's parameters γ (TABLE_VARCOMP:GAMMA) give G = σ²(V(γ) ⊗ I) and the plots σ²γ_plot. Its
// log-likelihood is the dense one there, where the dense gradient in every free parameter (band
// entries, γ_plot, σ²) vanishes, or points below 0 for a parameter held at its boundary.
TEST(StructuredRandomTerms, BandedFactorStructuresMatchTheDenseFit) {
  const ldl_case cases[] = {{"chol(env,1)", "!CHOL_U", false, 1},
                            {"ante(env,1)", "!ANTE_U", true, 1},
                            {"chol(env,2)", "!CHOL_U", false, 2},
                            {"ante(env,2)", "!ANTE_U", true, 2}};
  const int q = envs * (envs + 1) / 2;
  for (const ldl_case &c : cases) {
    SCOPED_TRACE(c.structure);
    const std::string term = std::string(c.structure) + ":plot";
    fit_host host;
    ASSERT_EQ(host.dataset(env_plots()), 0);
    // Band 2 of ANTE climbs its flatter surface slowly: the extra iterations let its gradient vanish.
    const int32_t status =
        host.process(R"({"model": {"response": "y", "fixed": "mu + env", "random": "plot + )" + term +
                     R"("}, "options": {"extra": 40}})");
    ASSERT_LE(status, 0) << host.all_messages();
    for (const std::string &m : host.messages())
      EXPECT_EQ(m.find("singularities appeared in Average Information"), std::string::npos) << m;
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> gamma = host.reals("TABLE_VARCOMP:GAMMA"),
                              sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), gamma.size());
    ASSERT_EQ(label.size(), sigma.size());
    // θ = (the packed factor, γ_plot, σ²); entries outside the band stay 0 and are not parameters.
    std::vector<double> theta(q + 2, 0.0);
    std::vector<bool> free(q + 2, false);
    for (std::size_t k = 0; k < label.size(); ++k) {
      int slot = -1;
      if (label[k] == "Residual!SCA_V")
        slot = q + 1;
      else if (label[k] == "plot!IDV_V")
        slot = q;
      for (int i = 1; i <= envs; ++i)
        for (int j = 1; j <= i; ++j)
          if (i - j <= c.band && label[k] == term + "!env," + std::to_string(c.band) + "_" +
                                                 std::to_string(i) + "_" + std::to_string(j) + c.suffix)
            slot = i * (i - 1) / 2 + j - 1;
      ASSERT_GE(slot, 0) << label[k];
      theta[static_cast<std::size_t>(slot)] = slot == q + 1 ? sigma[k] : gamma[k];
      free[static_cast<std::size_t>(slot)] = true;
    }
    // The pivots, the band's entries of L, γ_plot and σ².
    const long band_entries = (c.band * (2 * envs - c.band - 1)) / 2;
    EXPECT_EQ(std::count(free.begin(), free.end(), true), envs + band_entries + 2);
    const auto loglik = [&](const std::vector<double> &t) {
      std::vector<double> s = ldl_covariance({t.begin(), t.begin() + q}, c.information_scale);
      for (double &v : s)
        v = t[q + 1] * (v + t[q]);
      return dense_gls(plots_random(), s, t[q + 1]).loglik;
    };
    EXPECT_TRUE(near_relative(*logl, loglik(theta), 1e-6)) << *logl << " against " << loglik(theta);
    for (std::size_t k = 0; k < theta.size(); ++k) {
      if (!free[k])
        continue;
      const double h = 1e-5 * std::max(std::abs(theta[k]), 1e-2);
      std::vector<double> up = theta, down = theta;
      up[k] += h;
      down[k] -= h;
      const double slope = (loglik(up) - loglik(down)) / (2.0 * h);
      if (k == static_cast<std::size_t>(q) && theta[k] < 1e-4)
        EXPECT_LT(slope, 1e-4) << "γ_plot at its boundary: " << theta[k];
      else
        EXPECT_LT(std::abs(slope), 1e-4) << "parameter " << k + 1 << " = " << theta[k];
    }
  }
}

// With the plots fixed the band-1 structures are not identifiable: the REML likelihood sees Σ only
// through its contrasts within a plot, so Σ + t(1b′ + b1′) fits alike, and b = (1, 1, −1, −1) keeps a
// tridiagonal Σ (the CHOL band-1 form) tridiagonal. The fit must then stop on the singular
// information matrix, not report a fit of some point of the ridge as converged.
TEST(StructuredRandomTerms, BandedFactorStructureOnFixedPlotsStopsOnTheSingularity) {
  const oracle::job_data &d = env_plots();
  const std::vector<double> ridge = {2, 2, 0, 0, 2, 2, 0, 0, 0, 0, -2, -2, 0, 0, -2, -2};
  const std::vector<double> sigma =
      ldl_covariance({1.0, 0.3, 1.2, 0.0, -0.2, 1.1, 0.0, 0.0, 0.4, 0.9}, false);
  std::vector<double> moved = sigma;
  for (std::size_t k = 0; k < moved.size(); ++k)
    moved[k] += 0.1 * ridge[k];
  EXPECT_NEAR(dense_gls(d.pb, sigma, 0.7).loglik, dense_gls(d.pb, moved, 0.7).loglik, 1e-9);
  for (const char *structure : {"chol(env,1)", "ante(env,1)"}) {
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status = host.process(job(std::string(structure) + ":plot"));
    EXPECT_NE(status, 0) << structure;
    const std::string all = host.all_messages();
    EXPECT_NE(all.find("iteration aborted because of singularities in AI matrix"), std::string::npos)
        << structure << "\n"
        << all;
  }
}

// A US structure across environments, fitted with the single EM step the update falls back on by
// default, with "emflag" (iterated EM) and with "pxem" (iterated PX-EM), each from the default start
// and from a start whose covariance makes Σ indefinite. The plots' own variance is held at half the
// residual one: free, it would be confounded with Σ (Σ + c11′ is again a US matrix). The REML maximum
// is then unique: every fit reports the dense log-likelihood at its components, the dense gradient
// in Σ and σ² vanishes there, and the six fits agree.
TEST(StructuredRandomTerms, UnstructuredAcrossEnvironmentsMatchesTheDenseFit) {
  const int q = envs * (envs + 1) / 2;
  const std::string term = "us(env):plot";
  const double plot_ratio = 0.5;
  std::vector<std::vector<double>> fits;
  for (const char *options : {"", R"("emflag": 1, )", R"("pxem": 2, )"})
    for (const bool indefinite : {false, true}) {
      SCOPED_TRACE(std::string(options) + (indefinite ? " indefinite start" : " default start"));
      fit_host host;
      ASSERT_EQ(host.dataset(env_plots()), 0);
      // Σ(2,1) = 3 with variances near 2 and 1.3 is far outside the positive-definite matrices.
      const std::string start =
          R"(, "initial_values": [{"term": "plot", "value": 0.5, "constraint": "F"})" +
          std::string(indefinite ? R"(, {"term": ")" + term + R"(!env_2_1!US_V", "value": 3.0})" : "") + "]";
      const int32_t status =
          host.process(R"({"model": {"response": "y", "fixed": "mu + env", "random": "plot + )" + term +
                       R"("}, "options": {)" + options + R"("extra": 40})" + start + "}");
      ASSERT_LE(status, 0) << host.all_messages();
      const std::string all = host.all_messages();
      const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
      ASSERT_TRUE(logl);
      const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
      const std::vector<double> gamma = host.reals("TABLE_VARCOMP:GAMMA"),
                                sigma = host.reals("TABLE_VARCOMP:SIGMA");
      ASSERT_EQ(label.size(), gamma.size());
      ASSERT_EQ(label.size(), sigma.size());
      // θ = (Σ/σ² packed by rows, σ²).
      std::vector<double> theta(q + 1, std::nan(""));
      for (std::size_t k = 0; k < label.size(); ++k) {
        if (label[k] == "Residual!SCA_V")
          theta[q] = sigma[k];
        for (int i = 1; i <= envs; ++i)
          for (int j = 1; j <= i; ++j)
            if (label[k] ==
                term + "!env_" + std::to_string(i) + "_" + std::to_string(j) + (i == j ? "!US_V" : "!US_C"))
              theta[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)] = gamma[k];
      }
      std::string labels;
      for (const std::string &l : label)
        labels += l + "\n";
      for (double t : theta)
        ASSERT_FALSE(std::isnan(t)) << "a component is missing from TABLE_VARCOMP:\n" << labels;
      const auto loglik = [&](const std::vector<double> &t) {
        std::vector<double> s(envs * envs);
        for (int i = 0; i < envs; ++i)
          for (int j = 0; j < envs; ++j)
            s[static_cast<std::size_t>(i * envs + j)] =
                t[q] *
                (plot_ratio +
                 t[static_cast<std::size_t>(std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j))]);
        return dense_gls(plots_random(), s, t[q]).loglik;
      };
      EXPECT_TRUE(near_relative(*logl, loglik(theta), 1e-6)) << *logl << " against " << loglik(theta);
      oracle::expect_loglik_stationary(loglik, theta);
      fits.push_back(theta);
    }
  for (std::size_t f = 1; f < fits.size(); ++f)
    for (std::size_t k = 0; k < fits[0].size(); ++k)
      EXPECT_NEAR(fits[f][k], fits[0][k], 1e-5 * std::max(1.0, std::abs(fits[0][k])))
          << "fit " << f << ", parameter " << k + 1;
}

// The diagonal structure across environments with algebraic DenDF: each environment's variance is
// differentiated through the direct product, so the DenDF of the three fixed terms equal the dense
// Kenward-Roger DenDF at the fit's components, V_e = Z(E_ee ⊗ I)Z′ and I the derivatives. With "kadj"
// F-inc is λ times the Wald F from the adjusted covariance (V is linear in these parameters).
TEST(StructuredRandomTerms, DiagonalAcrossEnvironmentsAlgebraicDenominatorDF) {
  for (const std::string adjust : {"", R"(, "testmode": true, "kadj": 1)"}) {
    SCOPED_TRACE(adjust);
    const oracle::job_data &d = env_plots();
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string text =
        R"({"model": {"response": "y", "fixed": "mu + env + plot", "random": "diag(env):plot"},)"
        R"( "wald": {"den_df": "algebraic"}, "options": {)" +
        std::string(converge_tightly) + adjust + "}}";
    ASSERT_LE(host.process(text), 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    std::vector<double> theta(envs + 1, std::nan(""));
    for (std::size_t k = 0; k < label.size(); ++k) {
      if (label[k] == "Residual!SCA_V")
        theta[envs] = sigma[k];
      for (int e = 1; e <= envs; ++e)
        if (label[k] == "diag(env):plot!env_" + std::to_string(e) + "!DIAG_V")
          theta[static_cast<std::size_t>(e - 1)] = sigma[k];
    }
    std::vector<double> s(envs * envs, 0.0);
    std::vector<oracle::matrix> Vd;
    for (int e = 0; e < envs; ++e) {
      ASSERT_FALSE(std::isnan(theta[static_cast<std::size_t>(e)]));
      s[static_cast<std::size_t>(e * envs + e)] = theta[static_cast<std::size_t>(e)];
      std::vector<double> unit(envs * envs, 0.0);
      unit[static_cast<std::size_t>(e * envs + e)] = 1.0;
      Vd.push_back(total_variance(d.pb, unit, 0.0));
    }
    ASSERT_FALSE(std::isnan(theta[envs]));
    Vd.push_back(oracle::matrix::identity(d.pb.X.rows));
    const oracle::matrix V = total_variance(d.pb, s, theta[envs]);
    expect_kenward_roger_wald(host, d.pb, V, Vd, !adjust.empty(), 3, 1e-4);
  }
}

} // namespace
} // namespace structured_random_terms_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace structured_random_terms_test {
namespace {

// Plot effects independent across the environments, none in environment 3: the REML maximum over
// positive variances has that environment's variance on its bound.
const oracle::job_data &env_plots_one_without() {
  static const plot_factor c = {{1.2, 0, 0, 0}, {0, 1.0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0.9}};
  static const oracle::job_data d = make_env_plots(9101, c);
  return d;
}

struct diagonal_fit {
  std::vector<double> theta = std::vector<double>(envs + 1, std::nan("")); // σ²_env1..4, σ²_e
  std::vector<std::string> label, code;
  std::string messages;
  std::optional<double> logl;
};

diagonal_fit fit_diagonal(fit_host &host, const std::string &options) {
  diagonal_fit f;
  const int32_t status = host.process(
      R"({"model": {"response": "y", "fixed": "mu + env + plot", "random": "diag(env):plot"}, "options": {)" +
      converge_tightly + options + "}}");
  f.messages = host.all_messages();
  EXPECT_LE(status, 0) << f.messages;
  f.label = host.texts("TABLE_VARCOMP:LABEL");
  f.code = host.texts("TABLE_VARCOMP:BOUND");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  EXPECT_EQ(f.label.size(), sigma.size());
  for (std::size_t k = 0; k < f.label.size() && k < sigma.size(); ++k) {
    if (f.label[k] == "Residual!SCA_V")
      f.theta[envs] = sigma[k];
    for (int e = 1; e <= envs; ++e)
      if (f.label[k] == "diag(env):plot!env_" + std::to_string(e) + "!DIAG_V")
        f.theta[static_cast<std::size_t>(e - 1)] = sigma[k];
  }
  f.logl = host.real_scalar("SCALAR_LOGLIK");
  return f;
}

double diagonal_loglik(const oracle::job_data &d, const std::vector<double> &t) {
  std::vector<double> s(envs * envs, 0.0);
  for (int e = 0; e < envs; ++e)
    s[static_cast<std::size_t>(e * envs + e)] = t[static_cast<std::size_t>(e)];
  return dense_gls(d.pb, s, t[envs]).loglik;
}

// With the fit switch "drop_small_variance" on (its default), a DIAG variance held at its bound whose
// value fell tenfold is set to 0: that environment's plot effects leave the model. The fit is then the
// dense REML maximum with the variance fixed at 0: the reported log-likelihood is the dense one there, the
// other components sit where their slopes vanish, the likelihood falls into the admissible side, and the
// solutions are the dense ones (no plot effects in environment 3). Every component keeps its own label.
TEST(StructuredRandomTerms, DiagonalVarianceOnItsBoundIsSetToZero) {
  const oracle::job_data &d = env_plots_one_without();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const diagonal_fit f = fit_diagonal(host, "");
  EXPECT_NE(f.messages.find("Element of DIAG structure set to 0.0 at iteration"), std::string::npos)
      << f.messages;
  const std::vector<std::string> labels = {"Residual!SCA_V", "diag(env):plot!env_1!DIAG_V",
                                           "diag(env):plot!env_2!DIAG_V", "diag(env):plot!env_3!DIAG_V",
                                           "diag(env):plot!env_4!DIAG_V"};
  EXPECT_EQ(f.label, labels);
  ASSERT_EQ(f.code.size(), labels.size());
  EXPECT_EQ(f.code[3], "B");
  for (double t : f.theta)
    ASSERT_FALSE(std::isnan(t)) << "a component is missing from TABLE_VARCOMP";
  EXPECT_EQ(f.theta[2], 0.0);
  const auto loglik = [&](const std::vector<double> &t) { return diagonal_loglik(d, t); };
  ASSERT_TRUE(f.logl);
  EXPECT_NEAR(*f.logl, loglik(f.theta), 1e-6);
  oracle::expect_loglik_stationary(loglik, f.theta, [](std::size_t k) { return k == 2; });
  std::vector<double> inside = f.theta;
  inside[2] = 1e-4;
  EXPECT_LT(loglik(inside), loglik(f.theta));
  expect_diagonal_solutions(host, d, f.theta);
}

// With the switch off the variance is only held near its bound, as before: no element is set to 0, and
// the fit is the same maximum.
TEST(StructuredRandomTerms, DiagonalVarianceStaysPositiveWithTheSwitchOff) {
  const oracle::job_data &d = env_plots_one_without();
  fit_host on, off;
  ASSERT_EQ(on.dataset(d), 0);
  ASSERT_EQ(off.dataset(d), 0);
  const diagonal_fit zeroed = fit_diagonal(on, "");
  const diagonal_fit held = fit_diagonal(off, R"(, "drop_small_variance": false)");
  EXPECT_EQ(held.messages.find("Element of DIAG structure set to 0.0"), std::string::npos) << held.messages;
  EXPECT_EQ(held.label, zeroed.label);
  ASSERT_EQ(held.code.size(), 5u);
  EXPECT_EQ(held.code[3], "B");
  EXPECT_GT(held.theta[2], 0.0);
  EXPECT_LT(held.theta[2], 1e-4);
  ASSERT_TRUE(held.logl && zeroed.logl);
  EXPECT_NEAR(*held.logl, diagonal_loglik(d, held.theta), 1e-6);
  EXPECT_NEAR(*held.logl, *zeroed.logl, 1e-4);
  for (std::size_t k : {0u, 1u, 3u, 4u})
    EXPECT_NEAR(held.theta[k], zeroed.theta[k], 1e-5 * zeroed.theta[k]) << "component " << k + 1;
}

// Plots without any effect of their own, fitted as a random main effect beside the environments: the
// REML maximum over a positive plot variance is on its bound. With "drop_small_variance" on (its default)
// the fit drops the term once its variance is negligible: the plot variance is reported as 0 on its bound,
// the log-likelihood is the dense one there and the residual variance is where its slope vanishes. With
// the switch off the term stays in, its variance held near its bound, at the same maximum.
TEST(StructuredRandomTerms, NegligibleTermVarianceDropsTheTerm) {
  static const plot_factor none = {};
  const oracle::job_data d = make_env_plots(9102, none);
  oracle::problem pb = d.pb;
  std::vector<int> records(static_cast<std::size_t>(pb.X.rows)), mean_and_env(envs);
  for (int i = 0; i < pb.X.rows; ++i)
    records[static_cast<std::size_t>(i)] = i;
  for (int k = 0; k < envs; ++k)
    mean_and_env[static_cast<std::size_t>(k)] = k;
  pb.X = oracle::sub_block(d.pb.X, records, mean_and_env);
  // θ = (plot variance, residual variance)
  const auto loglik = [&](const std::vector<double> &t) {
    return dense_gls(pb, std::vector<double>(envs * envs, t[0]), t[1]).loglik;
  };
  std::vector<double> dropped_theta, held_theta;
  std::optional<double> dropped_logl, held_logl;
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "switch on" : "switch off");
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status =
        host.process(R"({"model": {"response": "y", "fixed": "mu + env", "random": "plot"}, "options": {)" +
                     converge_tightly + (drop ? "" : R"(, "drop_small_variance": false)") + "}}");
    const std::string messages = host.all_messages();
    ASSERT_LE(status, 0) << messages;
    EXPECT_EQ(messages.find("plot dropped from model at iteration") != std::string::npos, drop) << messages;
    EXPECT_EQ(host.texts("TABLE_VARCOMP:LABEL"), (std::vector<std::string>{"plot!IDV_V", "Residual!SCA_V"}));
    const std::vector<std::string> code = host.texts("TABLE_VARCOMP:BOUND");
    ASSERT_EQ(code.size(), 2u);
    EXPECT_EQ(code[0], "B");
    std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(theta.size(), 2u);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, loglik(theta), 1e-6);
    oracle::expect_loglik_stationary(loglik, theta, [](std::size_t k) { return k == 0; });
    (drop ? dropped_theta : held_theta) = theta;
    (drop ? dropped_logl : held_logl) = logl;
  }
  ASSERT_EQ(dropped_theta.size(), 2u);
  ASSERT_EQ(held_theta.size(), 2u);
  EXPECT_EQ(dropped_theta[0], 0.0);
  EXPECT_LT(loglik({1e-4, dropped_theta[1]}), *dropped_logl); // the likelihood falls into the admissible side
  EXPECT_GT(held_theta[0], 0.0);
  EXPECT_LT(held_theta[0], 1e-4);
  EXPECT_NEAR(*held_logl, *dropped_logl, 1e-4);
  EXPECT_NEAR(held_theta[1], dropped_theta[1], 1e-5 * dropped_theta[1]);
}

} // namespace
} // namespace structured_random_terms_test
} // namespace ondrel::fit_testing
