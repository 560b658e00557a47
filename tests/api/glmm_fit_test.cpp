// Generalised linear mixed models fitted through codr.h against a dense penalised quasi-likelihood
// computation written here: the working variate and weights of the family are formed from the
// current linear predictor, the random-intercept variance maximises the REML likelihood of the
// working model (residual variance fixed at 1), the mixed-model equations give the new linear
// predictor, and so on until nothing changes.
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {
namespace glmm_fit_test {
namespace {

using oracle::cholesky;
using oracle::matrix;
using oracle::multiply;

struct glmm_data {
  int groups = 30, per_group = 8;
  std::vector<double> y, n; // responses (proportions for the binomial) and totals
  std::vector<double> w;    // a prior weight per record (of 1 to 4), and a log-exposure offset
  std::vector<double> off;
  std::vector<int> group; // 0-based
  std::string dataset;
  std::vector<double> host; // column-major y, n, grp, off, w
  int rows() const { return static_cast<int>(y.size()); }
  static constexpr int columns = 5;
};

// family 2: y = successes/n with n of 1 to 12 trials; family 3: Poisson counts (n = 1) of exposure
// exp(off) and `offset` times the log exposure in the mean. A prior weight w stands for w such records:
// their mean count is drawn.
glmm_data simulate(int family, std::uint64_t seed, double offset = 0.0) {
  oracle::seeded rng(seed);
  glmm_data d;
  const double mean = family == 2 ? -0.4 : 0.8, sigma_u = 0.7;
  for (int g = 0; g < d.groups; ++g) {
    const double u = sigma_u * rng.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double o = offset * (rng.uniform() - 0.5), w = rng.integer(1, 4);
      const double eta = mean + u + o;
      double y = 0.0, n = 1.0;
      if (family == 2) {
        n = rng.integer(1, 12);
        const double p = 1.0 / (1.0 + std::exp(-eta));
        for (int t = 0; t < n; ++t)
          y += rng.uniform() < p ? 1.0 : 0.0;
        y /= n;
      } else {
        // Poisson by counting unit-rate arrivals, w of them averaged.
        const double lambda = std::exp(eta);
        for (int c = 0; c < w; ++c) {
          double s = -std::log(rng.uniform());
          while (s < lambda) {
            y += 1.0;
            s -= std::log(rng.uniform());
          }
        }
        y /= w;
      }
      d.y.push_back(y);
      d.n.push_back(n);
      d.w.push_back(w);
      d.off.push_back(o);
      d.group.push_back(g);
    }
  }
  const int rows = d.rows();
  for (const std::vector<double> *c : {&d.y, &d.n})
    d.host.insert(d.host.end(), c->begin(), c->end());
  for (const int g : d.group)
    d.host.push_back(g + 1.0);
  for (const std::vector<double> *c : {&d.off, &d.w})
    d.host.insert(d.host.end(), c->begin(), c->end());
  d.dataset = oracle::detail::describe("glmm", rows,
                                       {R"({"name": "y"})", R"({"name": "n"})",
                                        oracle::detail::factor("grp", d.groups), R"({"name": "off"})",
                                        R"({"name": "w"})"});
  return d;
}

// Inverse link, its derivative and the variance function of the test's families and links.
struct family_link {
  std::function<double(double)> mean, derivative;
  std::function<double(double)> variance;
};

family_link binomial_logit() {
  auto m = [](double e) { return 1.0 / (1.0 + std::exp(-e)); };
  return {m, [m](double e) { return m(e) * (1.0 - m(e)); }, [](double mu) { return mu * (1.0 - mu); }};
}
family_link binomial_probit() {
  auto m = [](double e) { return 0.5 * std::erfc(-e / std::numbers::sqrt2); };
  return {m, [](double e) { return std::exp(-0.5 * e * e) / std::sqrt(2.0 * std::numbers::pi); },
          [](double mu) { return mu * (1.0 - mu); }};
}
family_link poisson_log() {
  auto m = [](double e) { return std::exp(e); };
  return {m, m, [](double mu) { return mu; }};
}

// The linearised model of a fit: its prior weights (binomial trials, or the Poisson weights w), whether
// the offset enters the linear predictor, and its residual scale: held at `dispersion`, or estimated.
struct pql_settings {
  enum class weights { trials, prior, none } prior = weights::trials;
  bool offset = false;
  double dispersion = 1.0;
  bool estimated = false;
};

struct pql_fit {
  double sigma2_u = 0.0, sigma2_e = 1.0;
  std::vector<double> beta_u; // mu, then the group effects
  std::vector<double> eta;    // the linear predictor, offset included
  double loglik = 0.0;        // the REML log-likelihood of the last linearised model (no 2 pi term)
};

// REML of z = 1 b + Z u + e, u ~ N(0, s I), e ~ N(0, d W^-1): the pieces of the log-likelihood and of
// its score in s. V is block diagonal by group; each block is factorised in full.
struct working_model {
  const std::vector<double> &z, &w;
  const std::vector<int> &group;
  int groups;
  double d = 1.0;
  struct value {
    double logdet, xvx, zpz; // log|V|, 1'V^-1 1, z'Pz
    double quadratic, trace; // (Z'Pz)'(Z'Pz) and tr(Z'PZ): the score is their half difference
  };
  value at(double s) const {
    const int n = static_cast<int>(z.size());
    double logdet = 0.0, xvx = 0.0, xvz = 0.0, zvz = 0.0;
    std::vector<double> vz(static_cast<std::size_t>(n)), vx(static_cast<std::size_t>(n));
    for (int g = 0; g < groups; ++g) {
      std::vector<int> rows;
      for (int i = 0; i < n; ++i)
        if (group[static_cast<std::size_t>(i)] == g)
          rows.push_back(i);
      const int m = static_cast<int>(rows.size());
      matrix v(m, m);
      for (int a = 0; a < m; ++a) {
        for (int b = 0; b < m; ++b)
          v(a, b) = s;
        v(a, a) += d / w[static_cast<std::size_t>(rows[static_cast<std::size_t>(a)])];
      }
      const cholesky cv(v);
      logdet += cv.logdet;
      const matrix vinv = cv.inverse();
      for (int a = 0; a < m; ++a) {
        const std::size_t i = static_cast<std::size_t>(rows[static_cast<std::size_t>(a)]);
        for (int b = 0; b < m; ++b) {
          const std::size_t j = static_cast<std::size_t>(rows[static_cast<std::size_t>(b)]);
          vz[i] += vinv(a, b) * z[j];
          vx[i] += vinv(a, b);
        }
      }
    }
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      xvx += vx[k];
      xvz += vz[k];
      zvz += z[k] * vz[k];
    }
    // dV/ds = Z Z': P = V^-1 - V^-1 1 1'V^-1/(1'V^-1 1).
    std::vector<double> zpzg(static_cast<std::size_t>(groups), 0.0),
        zv1(static_cast<std::size_t>(groups), 0.0);
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i), g = static_cast<std::size_t>(group[k]);
      zpzg[g] += vz[k] - vx[k] * xvz / xvx;
      zv1[g] += vx[k];
    }
    double quadratic = 0.0, trace = 0.0;
    for (int g = 0; g < groups; ++g) {
      const std::size_t k = static_cast<std::size_t>(g);
      quadratic += zpzg[k] * zpzg[k];
      trace += zv1[k] - zv1[k] * zv1[k] / xvx;
    }
    return {logdet, xvx, zvz - xvz * xvz / xvx, quadratic, trace};
  }
  // With the residual scale held at d: the log-likelihood in s and its score. Estimated: V = s2 (g ZZ' +
  // W^-1), the scale s2 profiled out at z'P_H z/(n - 1) (d is 1 then), the log-likelihood in g.
  double loglik(double s, bool estimated) const {
    const value v = at(s);
    if (!estimated)
      return -0.5 * (v.logdet + std::log(v.xvx) + v.zpz);
    const double m = static_cast<double>(z.size()) - 1.0;
    return -0.5 * (v.logdet + std::log(v.xvx) + m * std::log(v.zpz / m) + m);
  }
  double score(double s, bool estimated) const {
    const value v = at(s);
    const double s2 = estimated ? v.zpz / (static_cast<double>(z.size()) - 1.0) : 1.0;
    return 0.5 * (v.quadratic / s2 - v.trace);
  }
};

pql_fit dense_pql(const glmm_data &d, const family_link &f, const pql_settings &set = {}) {
  const int n = d.rows(), q = d.groups;
  pql_fit out;
  out.eta.assign(static_cast<std::size_t>(n), 0.0);
  const auto offset = [&](std::size_t k) { return set.offset ? d.off[k] : 0.0; };
  const auto prior = [&](std::size_t k) {
    return set.prior == pql_settings::weights::trials  ? d.n[k]
           : set.prior == pql_settings::weights::prior ? d.w[k]
                                                       : 1.0;
  };
  for (int i = 0; i < n; ++i)
    out.eta[static_cast<std::size_t>(i)] = offset(static_cast<std::size_t>(i));
  std::vector<double> z(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
  double s = 0.1;
  const double scale = set.estimated ? 1.0 : set.dispersion;
  for (int outer = 0; outer < 200; ++outer) {
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const double mu = f.mean(out.eta[k]), dmu = f.derivative(out.eta[k]);
      z[k] = out.eta[k] - offset(k) + (d.y[k] - mu) / dmu;
      w[k] = prior(k) * dmu * dmu / f.variance(mu);
    }
    const working_model wm{z, w, d.group, q, scale};
    const double t = oracle::golden_maximum([&](double ls) { return wm.loglik(std::exp(ls), set.estimated); },
                                            -10.0, 5.0, 1e-10);
    double s_new = std::exp(t);
    for (int step = 0; step < 20; ++step) { // Newton on the score with a numerical second derivative
      const double h = 1e-6 * s_new, g = wm.score(s_new, set.estimated);
      const double gp = (wm.score(s_new + h, set.estimated) - wm.score(s_new - h, set.estimated)) / (2.0 * h);
      const double next = s_new - g / gp;
      if (!(next > 0.0) || std::abs(next - s_new) < 1e-14 * s_new)
        break;
      s_new = next;
    }
    // Mixed-model equations [1'W1 1'WZ; Z'W1 Z'WZ + d I/s] [b; u] = [1'Wz; Z'Wz] (d = 1 when the scale is
    // estimated: s is then the ratio to it).
    matrix c(q + 1, q + 1), r(q + 1, 1);
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const int g = d.group[k] + 1;
      c(0, 0) += w[k];
      c(0, g) += w[k];
      c(g, 0) += w[k];
      c(g, g) += w[k];
      r(0, 0) += w[k] * z[k];
      r(g, 0) += w[k] * z[k];
    }
    for (int g = 1; g <= q; ++g)
      c(g, g) += scale / s_new;
    const matrix sol = cholesky(c).solve(r);
    out.beta_u.assign(sol.a.begin(), sol.a.end());
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      out.eta[k] = sol(0, 0) + sol(d.group[k] + 1, 0) + offset(k);
    }
    const bool done = std::abs(s_new - s) < 1e-13 * s_new;
    s = s_new;
    out.loglik = wm.loglik(s, set.estimated);
    const working_model::value v = wm.at(s);
    out.sigma2_e = set.estimated ? v.zpz / (n - 1.0) : set.dispersion;
    if (done && outer > 2)
      break;
  }
  out.sigma2_u = set.estimated ? s * out.sigma2_e : s;
  return out;
}

struct glmm_case {
  const char *name;
  int family;
  std::string family_json;
  family_link f;
  std::uint64_t seed;
  pql_settings set = {};
  std::string model = "";    // members added to the model
  std::string options = "";  // the model's options
  double log_exposure = 0.0; // the offset's spread in the simulated data
  std::string message = "";  // one of the set-up's messages
};

class glmm_fit : public ::testing::TestWithParam<glmm_case> {};

// The components (the residual scale held or estimated), solutions, fitted values and log-likelihood of
// the linearised model.
TEST_P(glmm_fit, components_solutions_and_fitted_values_equal_the_dense_pql) {
  const glmm_case &c = GetParam();
  const glmm_data d = simulate(c.family, c.seed, c.log_exposure);
  const pql_fit dense = dense_pql(d, c.f, c.set);
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(),
                     glmm_data::columns);
  ASSERT_EQ(status, 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu", "random": "grp", "family": )" +
                          c.family_json + c.model +
                          (c.options.empty() ? "" : R"(, "options": {)" + c.options + "}") +
                          R"(}, "options": {"extra": 10, "maxiterations": 60}})";
  // A generalised model always warns that its log-likelihood does not compare models.
  ASSERT_EQ(host.process(job), -3) << host.all_messages();
  EXPECT_NE(host.all_messages().find(c.message), std::string::npos) << host.all_messages();

  ASSERT_NO_FATAL_FAILURE(expect_component_near(host, "grp", dense.sigma2_u, 1e-6));
  ASSERT_NO_FATAL_FAILURE(expect_component_near(host, "Residual", dense.sigma2_e, 1e-6));
  // The residual scale is shown held (F) or estimated.
  const std::vector<std::string> bound = host.texts("TABLE_VARCOMP:BOUND");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1] == "F", !c.set.estimated) << bound[1];
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
  ASSERT_EQ(effect.size(), dense.beta_u.size());
  for (std::size_t k = 0; k < effect.size(); ++k) {
    SCOPED_TRACE(sln[k]);
    const std::size_t j = sln[k] == "mu" ? 0 : static_cast<std::size_t>(std::stoi(sln[k].substr(4)));
    EXPECT_NEAR(effect[k], dense.beta_u[j], 1e-6 * std::max(1.0, std::abs(dense.beta_u[j])));
  }
  const std::optional<double> loglik = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(loglik);
  EXPECT_NEAR(*loglik, dense.loglik, 1e-6 * std::abs(dense.loglik));

  // The fitted values, the offset added back to the linear predictor.
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), static_cast<std::size_t>(d.rows())) << host.all_messages();
  for (int i = 0; i < d.rows(); ++i)
    EXPECT_NEAR(yhat[static_cast<std::size_t>(i)], c.f.mean(dense.eta[static_cast<std::size_t>(i)]), 1e-6)
        << "record " << i + 1;
}

using weights = pql_settings::weights;

INSTANTIATE_TEST_SUITE_P(
    families, glmm_fit,
    ::testing::Values(
        glmm_case{"binomial_logit", 2, R"({"name": "binomial", "total": "n"})", binomial_logit(), 11},
        glmm_case{"binomial_probit", 2, R"({"name": "binomial", "link": "probit", "total": "n"})",
                  binomial_probit(), 12},
        glmm_case{"poisson_log", 3, R"({"name": "poisson"})", poisson_log(), 13, {.prior = weights::none}},
        glmm_case{.name = "binomial_logit_offset",
                  .family = 2,
                  .family_json = R"({"name": "binomial", "total": "n"})",
                  .f = binomial_logit(),
                  .seed = 14,
                  .set = {.offset = true},
                  .options = R"("offset": "off")",
                  .log_exposure = 2.0},
        // A prior weight of the Poisson family and a log-exposure offset: the weights as the family's
        // total or as the model's weights are the same model.
        glmm_case{.name = "poisson_log_total_offset",
                  .family = 3,
                  .family_json = R"({"name": "poisson", "total": "w"})",
                  .f = poisson_log(),
                  .seed = 15,
                  .set = {.prior = weights::prior, .offset = true},
                  .options = R"("offset": "off")",
                  .log_exposure = 3.0},
        glmm_case{.name = "poisson_log_weights_offset",
                  .family = 3,
                  .family_json = R"({"name": "poisson"})",
                  .f = poisson_log(),
                  .seed = 15,
                  .set = {.prior = weights::prior, .offset = true},
                  .model = R"(, "weights": "w")",
                  .options = R"("offset": "off")",
                  .log_exposure = 3.0},
        // The residual scale of the linearised model held at the dispersion (V = ZGZ' + 2 W^-1), or
        // estimated.
        glmm_case{.name = "poisson_dispersion_held",
                  .family = 3,
                  .family_json = R"({"name": "poisson", "dispersion": 2})",
                  .f = poisson_log(),
                  .seed = 16,
                  .set = {.prior = weights::none, .dispersion = 2.0},
                  .message = "using Overdispersion factor of 2.0000"},
        glmm_case{.name = "binomial_dispersion_estimated",
                  .family = 2,
                  .family_json = R"({"name": "binomial", "total": "n", "dispersion": "NoValueSupplied"})",
                  .f = binomial_logit(),
                  .seed = 17,
                  .set = {.estimated = true}}),
    [](const ::testing::TestParamInfo<glmm_case> &i) { return std::string(i.param.name); });

// "glmm" sets the working-variate passes of each iteration: three passes per iteration still end at the
// dense PQL fit, and two iterations of them leave another estimate than two iterations of one pass.
TEST(glmm_passes, MorePassesPerIterationReachTheSameFit) {
  const glmm_data d = simulate(2, 11);
  const pql_fit dense = dense_pql(d, binomial_logit());
  const auto fitted = [&](const std::string &options, bool converged) -> std::optional<double> {
    fit_host host;
    int32_t status = -12345;
    codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(),
                       glmm_data::columns);
    EXPECT_EQ(status, 0);
    status = host.process(R"({"model": {"response": "y", "fixed": "mu", "random": "grp", "family": )"
                          R"({"name": "binomial", "total": "n"}}, "options": {)" +
                          options + "}}");
    EXPECT_LE(status, 0) << host.all_messages();
    if (converged)
      expect_component_near(host, "grp", dense.sigma2_u, 1e-6);
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    return sigma.empty() ? std::nullopt : std::optional<double>(sigma.front());
  };
  EXPECT_TRUE(fitted(R"("glmm": 3, "extra": 10, "maxiterations": 60)", true));
  const std::optional<double> one = fitted(R"("maxiterations": 2)", false);
  const std::optional<double> three = fitted(R"("glmm": 3, "maxiterations": 2)", false);
  ASSERT_TRUE(one && three);
  EXPECT_GT(std::abs(*one - *three), 1e-8 * std::abs(*one));
}

// TABLE_YHT of a complementary log-log fit whose linear predictors pass 2.5 (a steep trend in w, of 1 to
// 4): on the linear-predictor scale each record's mu + w b + group effect (of TABLE_SLN) as it is, on the
// response scale the mean at the predictor clamped to 2.5.
TEST(glmm_fitted_values, of_a_cloglog_fit_show_the_predictor_and_the_clamped_mean) {
  glmm_data d = simulate(2, 18);
  oracle::seeded rng(19);
  for (int i = 0; i < d.rows(); ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    const double eta = -2.5 + 1.5 * d.w[k] + 0.3 * (d.group[k] % 3 - 1);
    double y = 0.0;
    for (int t = 0; t < d.n[k]; ++t)
      y += rng.uniform() < 1.0 - std::exp(-std::exp(eta)) ? 1.0 : 0.0;
    d.host[k] = y / d.n[k];
  }
  const auto fitted = [&](const std::string &scale, std::vector<double> &effect,
                          std::vector<std::string> &label) {
    fit_host host;
    int32_t status = -12345;
    codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(),
                       glmm_data::columns);
    EXPECT_EQ(status, 0);
    EXPECT_LE(host.process(R"({"model": {"response": "y", "fixed": "mu + w", "random": "grp", "family": )"
                           R"({"name": "binomial", "link": "cloglog", "total": "n"}, "options": )"
                           R"({"fitted_values_scale": ")" +
                           scale + R"("}}, "options": {"extra": 10, "maxiterations": 60}})"),
              0)
        << host.all_messages();
    effect = host.reals("TABLE_SLN:EFFECT");
    label = host.texts("TABLE_SLN:LABEL");
    return host.reals("TABLE_YHT:YHAT");
  };
  std::vector<double> effect, again;
  std::vector<std::string> label, same;
  const std::vector<double> eta = fitted("linear_predictor", effect, label);
  const std::vector<double> mean = fitted("response", again, same);
  ASSERT_EQ(eta.size(), static_cast<std::size_t>(d.rows()));
  ASSERT_EQ(mean.size(), eta.size());
  ASSERT_EQ(label.size(), static_cast<std::size_t>(d.groups + 2));
  // The dense block lists the fixed terms last written first.
  ASSERT_EQ(label[0], "w");
  ASSERT_EQ(label[1], "mu");
  int beyond = 0;
  for (int i = 0; i < d.rows(); ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    const double e = effect[1] + effect[0] * d.w[k] + effect[static_cast<std::size_t>(d.group[k] + 2)];
    EXPECT_NEAR(eta[k], e, 1e-9 * std::max(1.0, std::abs(e))) << "record " << i + 1;
    EXPECT_NEAR(mean[k], 1.0 - std::exp(-std::exp(std::min(e, 2.5))), 1e-9) << "record " << i + 1;
    beyond += e > 2.5 ? 1 : 0;
  }
  EXPECT_GT(beyond, 0);
}

// A BLUP run ("blup") of a generalised model stops after its first iteration, whose first pass starts the
// fit from the family's start values as any run does: its solutions are those of a run of one iteration.
// It does not estimate the variance parameters: it shows the starting component its solutions were formed
// with (0.1 for the group term, the residual variance held at 1), where the run of one iteration shows the
// updated one.
TEST(glmm_passes, BlupRunIsTheFirstIteration) {
  const glmm_data d = simulate(3, 13);
  const auto tables = [&](const std::string &options) {
    fit_host host;
    int32_t status = -12345;
    codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(),
                       glmm_data::columns);
    EXPECT_EQ(status, 0);
    EXPECT_LE(host.process(R"({"model": {"response": "y", "fixed": "mu", "random": "grp", "family": )"
                           R"({"name": "poisson"}}, "options": {)" +
                           options + "}}"),
              0)
        << host.all_messages();
    return std::pair(host.reals("TABLE_SLN:EFFECT"), host.reals("TABLE_VARCOMP:SIGMA"));
  };
  const auto [one, one_sigma] = tables(R"("maxiterations": 1)");
  ASSERT_EQ(one.size(), static_cast<std::size_t>(d.groups + 1));
  ASSERT_EQ(one_sigma.size(), 2u);
  EXPECT_GT(std::abs(one_sigma[0] - 0.1), 1e-3);
  for (const char *blup : {"1", "4"}) {
    SCOPED_TRACE(blup);
    const auto [run, sigma] = tables(std::string(R"("blup": )") + blup);
    ASSERT_EQ(run.size(), one.size());
    for (std::size_t k = 0; k < one.size(); ++k)
      EXPECT_NEAR(run[k], one[k], 1e-12 * std::max(1.0, std::abs(one[k]))) << k;
    ASSERT_EQ(sigma.size(), 2u);
    EXPECT_NEAR(sigma[0], 0.1, 1e-7);
    EXPECT_NEAR(sigma[1], 1.0, 1e-12);
  }
}

// A binary response read from a factor: through a group definition whose list maps its levels to
// category 1 or 0, or as the indicator of one of its levels ("at"). Either is the binomial response
// [category = 1] of the dense fit; a record whose factor is missing takes no part, never counted as a
// category.
struct coded_case {
  const char *name;
  const char *contrast; // the group definition, or none
  const char *response;
  std::function<bool(int)> success; // of the level 1..4
};

class glmm_coded_response : public ::testing::TestWithParam<coded_case> {};

TEST_P(glmm_coded_response, is_the_binomial_of_its_categories) {
  const coded_case &c = GetParam();
  oracle::seeded rng(71);
  const int groups = 30, per_group = 8, rows = groups * per_group, missing = 5; // record 5 has no level
  std::vector<double> host(2 * static_cast<std::size_t>(rows));
  glmm_data d; // the records with a level, as the dense fit sees them
  d.groups = groups;
  for (int g = 0; g < groups; ++g) {
    const double u = 0.8 * rng.normal();
    for (int k = 0; k < per_group; ++k) {
      const int i = g * per_group + k;
      const int level =
          rng.uniform() < 1.0 / (1.0 + std::exp(-(0.3 + u))) ? rng.integer(1, 2) : rng.integer(3, 4);
      host[static_cast<std::size_t>(i)] = i + 1 == missing ? std::nan("") : level;
      host[static_cast<std::size_t>(rows + i)] = g + 1.0;
      if (i + 1 == missing)
        continue;
      d.y.push_back(c.success(level) ? 1.0 : 0.0);
      d.n.push_back(1.0);
      d.group.push_back(g);
    }
  }
  const pql_fit dense = dense_pql(d, binomial_logit());
  const std::string dataset = oracle::detail::describe(
      "coded", rows, {oracle::detail::factor("lev", 4), oracle::detail::factor("grp", groups)});
  fit_host h;
  int32_t status = -12345;
  codr_input_real_2d(&status, &h.h, dataset.data(), len(dataset), host.data(), rows, 2);
  ASSERT_EQ(status, 0);
  const std::string contrast =
      c.contrast != nullptr ? R"("contrast": ")" + std::string(c.contrast) + R"(", )" : "";
  ASSERT_EQ(h.process("{" + contrast + R"("model": {"response": ")" + c.response +
                      R"(", "fixed": "mu", "random": "grp", "family": {"name": "binomial"}}, )"
                      R"("options": {"extra": 10, "maxiterations": 60}})"),
            -3)
      << h.all_messages();
  ASSERT_NO_FATAL_FAILURE(expect_component_near(h, "grp", dense.sigma2_u, 1e-6));
  const std::vector<double> effect = h.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(effect.size(), dense.beta_u.size());
  for (std::size_t k = 0; k < effect.size(); ++k)
    EXPECT_NEAR(effect[k], dense.beta_u[k], 1e-6 * std::max(1.0, std::abs(dense.beta_u[k]))) << k;
  // The record without a level is left out of the data.
  const std::vector<double> yhat = h.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), d.y.size()) << h.all_messages();
  for (std::size_t i = 0; i < yhat.size(); ++i)
    EXPECT_NEAR(yhat[i], binomial_logit().mean(dense.eta[i]), 1e-6) << "record " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    codings, glmm_coded_response,
    ::testing::Values(coded_case{"grouped", "!GROUP G lev 1 1 0 0", "G", [](int l) { return l <= 2; }},
                      coded_case{"indicator_of_a_level", nullptr, "at(lev, 2)",
                                 [](int l) { return l == 2; }}),
    [](const ::testing::TestParamInfo<coded_case> &i) { return std::string(i.param.name); });

// A group definition of several categories read as the response of a family other than the threshold
// family would give one value per category, all but the first fitted by another family: it is refused.
TEST(glmm_responses, OfSeveralGroupedCategoriesAreRefused) {
  const glmm_data d = simulate(2, 11);
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(),
                     glmm_data::columns);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(host.process(R"({"contrast": "!GROUP G grp 1 1 2", "model": {"response": "G", "fixed": "mu", )"
                         R"("family": {"name": "binomial"}}})"),
            4)
      << host.all_messages();
  EXPECT_NE(host.all_messages().find("the grouped response G of several categories of a generalised model "
                                     "other than a threshold model is not implemented yet"),
            std::string::npos)
      << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_SLN:EFFECT").empty());
}

} // namespace
} // namespace glmm_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace glmm_fit_test {
namespace {

// Responses the family cannot have end the run after the first pass, each named, never fitted.
struct bad_case {
  const char *name;
  int family;
  std::string family_json;
  bool counts; // binomial responses given as counts of successes
  int record;  // 1-based record made impossible
  double y;    // its response
  std::string warning;
};

class glmm_bad_data : public ::testing::TestWithParam<bad_case> {};

TEST_P(glmm_bad_data, is_named_and_ends_the_run) {
  const bad_case &c = GetParam();
  glmm_data d = simulate(c.family, 21);
  const int rows = d.rows();
  if (c.counts)
    for (int i = 0; i < rows; ++i)
      d.host[static_cast<std::size_t>(i)] *= d.n[static_cast<std::size_t>(i)];
  d.host[static_cast<std::size_t>(c.record - 1)] = c.y;
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), rows,
                     glmm_data::columns);
  ASSERT_EQ(status, 0);
  const std::string job =
      R"({"model": {"response": "y", "fixed": "mu", "random": "grp", "family": )" + c.family_json + "}}";
  EXPECT_EQ(host.process(job), 4) << host.all_messages(); // failed with an error
  const std::string all = host.all_messages();
  EXPECT_NE(all.find(c.warning), std::string::npos) << all;
  EXPECT_NE(all.find("1 invalid data values for GLMM\nNB. Express binomial data as proportions."),
            std::string::npos)
      << all;
  EXPECT_TRUE(host.reals("TABLE_SLN:EFFECT").empty());
}

INSTANTIATE_TEST_SUITE_P(
    responses, glmm_bad_data,
    ::testing::Values(bad_case{"negative_count", 3, R"({"name": "poisson"})", false, 5, -1.0,
                               "invalid Poisson data value-1 in record 5"},
                      bad_case{"negative_proportion", 2, R"({"name": "binomial", "total": "n"})", false, 7,
                               -0.25, "invalid Binomial/multinomial proportion -0.25/"},
                      // Counts: the first count above 1 makes every response a count over its total; one
                      // count above its total is then a proportion above 1.
                      bad_case{"count_above_total", 2, R"({"name": "binomial", "total": "n"})", true, 9, 40.0,
                               " in record 9"}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace glmm_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace glmm_fit_test {
namespace {

// Two responses of their own families on the same records: trait 1 Poisson (log) or binomial (logit, a
// total n), trait 2 normal or Poisson (one family object: both Poisson); a group effect per trait
// (diag(trait):id(grp)) and an unstructured residual between the traits. The weights of the working model
// scale each record's residual block: R_r = W_r^-1/2 Σ W_r^-1/2. The fit is a fixed point of penalised
// quasi-likelihood: the working variates and weights formed here from the reported solutions give a working
// model whose dense REML likelihood is stationary at the reported components, and whose BLUE and BLUP there
// are the reported solutions, and TABLE_YHT shows each trait's mean by its own link.
// A record's offset enters both linear predictors; a missing value is left out of the working model by its
// mv equation (the record's other value stays in); a binary response may be the indicator of a level of
// the factor lev, at either position.
struct two_response_data {
  int groups = 15, per_group = 6;
  std::vector<double> y1, y2, n, off;
  std::vector<int> group, level;
  std::string dataset;
  std::vector<double> host; // column-major y1, y2, n, grp, off, lev
  int records() const { return static_cast<int>(group.size()); }
  static constexpr int columns = 6;
};

// The trait `coded` (1 or 2; 0 none) is binomial of one trial: its value is [lev = 2], level 2 drawn with
// the trait's probability and another level otherwise.
two_response_data simulate_two(int family1, int family2, std::uint64_t seed, double offset = 0.0,
                               int coded = 0) {
  oracle::seeded rng(seed);
  two_response_data d;
  auto poisson = [&](double eta) {
    double y = 0.0, s = -std::log(rng.uniform());
    while (s < std::exp(eta)) {
      y += 1.0;
      s -= std::log(rng.uniform());
    }
    return y;
  };
  const auto chance = [&](double eta) { return rng.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0; };
  for (int g = 0; g < d.groups; ++g) {
    const double u1 = 0.6 * rng.normal(), u2 = 0.5 * rng.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double e = rng.normal(), o = offset * (rng.uniform() - 0.5);
      const double eta1 = (family1 == 2 ? -0.3 : 0.7) + u1 + 0.3 * e + o;
      double y1 = 0.0, n = 1.0, y2 = 0.0;
      if (coded == 1) {
        y1 = chance(eta1);
      } else if (family1 == 2) {
        n = rng.integer(1, 10);
        for (int t = 0; t < n; ++t)
          y1 += chance(eta1);
        y1 /= n;
      } else {
        y1 = poisson(eta1);
      }
      if (family2 == 1)
        y2 = 5.0 + u2 + 0.8 * e + 0.6 * rng.normal();
      else if (coded == 2)
        y2 = chance(0.2 + u2 + 0.3 * e + o);
      else
        y2 = poisson(0.4 + u2 + 0.3 * e + o);
      const double binary = coded == 1 ? y1 : y2;
      int level = rng.integer(1, 3);
      if (coded != 0 && binary == 1.0)
        level = 2;
      else if (level == 2)
        level = 4;
      d.y1.push_back(y1);
      d.y2.push_back(y2);
      d.n.push_back(n);
      d.off.push_back(o);
      d.group.push_back(g);
      d.level.push_back(level);
    }
  }
  const int r = d.records();
  for (const std::vector<double> *c : {&d.y1, &d.y2, &d.n})
    d.host.insert(d.host.end(), c->begin(), c->end());
  for (const int g : d.group)
    d.host.push_back(g + 1.0);
  d.host.insert(d.host.end(), d.off.begin(), d.off.end());
  for (const int l : d.level)
    d.host.push_back(l);
  d.dataset = oracle::detail::describe("two", r,
                                       {R"({"name": "y1"})", R"({"name": "y2"})", R"({"name": "n"})",
                                        oracle::detail::factor("grp", d.groups), R"({"name": "off"})",
                                        oracle::detail::factor("lev", 4)});
  return d;
}

family_link normal_identity() {
  return {[](double e) { return e; }, [](double) { return 1.0; }, [](double) { return 1.0; }};
}

struct two_response_case {
  const char *name;
  int family1, family2;
  std::string families;
  family_link f1, f2;
  std::uint64_t seed;
  std::string responses = R"(["y1", "y2"])";
  std::string fixed = "trait";
  bool offset = false;
  std::vector<std::pair<int, int>> missing = {}; // (record, trait), both from 1
  std::string contrast = "";                     // the job's "contrast"
  int coded = 0;                                 // the trait read as the indicator of level 2 of lev
};

class glmm_two_responses : public ::testing::TestWithParam<two_response_case> {};

TEST_P(glmm_two_responses, are_a_fixed_point_of_the_dense_pql) {
  const two_response_case &c = GetParam();
  two_response_data d = simulate_two(c.family1, c.family2, c.seed, c.offset ? 2.0 : 0.0, c.coded);
  const int r = d.records(), q = d.groups;
  std::vector<bool> absent(static_cast<std::size_t>(2 * r), false);
  for (const auto &[record, trait] : c.missing) {
    d.host[static_cast<std::size_t>((trait - 1) * r + record - 1)] = std::nan("");
    absent[static_cast<std::size_t>(2 * (record - 1) + trait - 1)] = true;
  }
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), r,
                     two_response_data::columns);
  ASSERT_EQ(status, 0);
  const std::string job =
      "{" + c.contrast + R"J("model": {"response": )J" + c.responses + R"J(, "fixed": ")J" + c.fixed +
      R"J(", "random": "diag(trait):id(grp)", "residual": "id(units):us(trait)", "family": )J" + c.families +
      (c.offset ? R"J(, "options": {"offset": "off"})J" : "") +
      R"J(}, "options": {"extra": 10, "maxiterations": 60}})J";
  ASSERT_EQ(host.process(job), -3) << host.all_messages();

  // θ = (Σ11, Σ21, Σ22, σ²_g1, σ²_g2) in the order of TABLE_VARCOMP.
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
  const std::vector<std::string> want = {"Residual!trait_1_1!US_V", "Residual!trait_2_1!US_C",
                                         "Residual!trait_2_2!US_V", "diag(trait):id(grp)!trait_1!DIAG_V",
                                         "diag(trait):id(grp)!trait_2!DIAG_V"};
  ASSERT_EQ(label, want) << host.all_messages();
  // The solutions: trait_1, trait_2, an mv term's estimates, then the group effects of trait 1 and of
  // trait 2.
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
  const int mv = static_cast<int>(
      std::count_if(sln.begin(), sln.end(), [](const std::string &l) { return l.rfind("mv_", 0) == 0; }));
  ASSERT_EQ(mv, c.fixed == "trait" ? 0 : static_cast<int>(c.missing.size())) << host.all_messages();
  ASSERT_EQ(effect.size(), static_cast<std::size_t>(2 + mv + 2 * q));
  const auto at = [&](int k) { return effect[static_cast<std::size_t>(k < 2 ? k : k + mv)]; };

  // The working model of the reported solutions: the values present, record by record, trait fastest.
  std::vector<int> value; // 2 (record) + trait of each value present
  for (int v = 0; v < 2 * r; ++v)
    if (!absent[static_cast<std::size_t>(v)])
      value.push_back(v);
  const int n = static_cast<int>(value.size());
  std::vector<double> z(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
  const auto eta_of = [&](int record, int t) {
    const std::size_t k = static_cast<std::size_t>(record);
    return at(t) + at(2 + t * q + d.group[k]) + (c.offset ? d.off[k] : 0.0);
  };
  for (int a = 0; a < n; ++a) {
    const int record = value[static_cast<std::size_t>(a)] / 2, t = value[static_cast<std::size_t>(a)] % 2;
    const std::size_t k = static_cast<std::size_t>(record);
    const family_link &f = t == 0 ? c.f1 : c.f2;
    const double eta = eta_of(record, t), y = t == 0 ? d.y1[k] : d.y2[k];
    const double mu = f.mean(eta), dmu = f.derivative(eta), trials = t == 0 ? d.n[k] : 1.0;
    z[static_cast<std::size_t>(a)] = eta - (c.offset ? d.off[k] : 0.0) + (y - mu) / dmu;
    w[static_cast<std::size_t>(a)] = trials * dmu * dmu / f.variance(mu);
  }
  matrix X(n, 2);
  for (int a = 0; a < n; ++a)
    X(a, value[static_cast<std::size_t>(a)] % 2) = 1.0;
  const auto V = [&](const std::vector<double> &th) {
    matrix m(n, n);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        const int va = value[static_cast<std::size_t>(a)], vb = value[static_cast<std::size_t>(b)];
        const int ta = va % 2, tb = vb % 2, ra = va / 2, rb = vb / 2;
        if (ta == tb && d.group[static_cast<std::size_t>(ra)] == d.group[static_cast<std::size_t>(rb)])
          m(a, b) += th[static_cast<std::size_t>(3 + ta)];
        if (ra == rb)
          m(a, b) += th[static_cast<std::size_t>(ta + tb)] /
                     std::sqrt(w[static_cast<std::size_t>(a)] * w[static_cast<std::size_t>(b)]);
      }
    return m;
  };
  oracle::expect_loglik_stationary(
      [&](const std::vector<double> &th) { return oracle::reml_at(V(th), X, z).loglik; }, theta, {},
      host.all_messages());

  // The BLUE and BLUP there: b = (X'V^-1X)^-1 X'V^-1 z, u = G Z'V^-1 (z - Xb).
  const matrix v = V(theta);
  const oracle::reml_at_v dense = oracle::reml_at(v, X, z);
  matrix residual(n, 1);
  for (int a = 0; a < n; ++a)
    residual(a, 0) = z[static_cast<std::size_t>(a)] - dense.b(value[static_cast<std::size_t>(a)] % 2, 0);
  const matrix py = cholesky(v).solve(residual);
  for (int t = 0; t < 2; ++t)
    EXPECT_NEAR(at(t), dense.b(t, 0), 1e-6 * std::max(1.0, std::abs(dense.b(t, 0)))) << "trait_" << t + 1;
  for (int t = 0; t < 2; ++t)
    for (int g = 0; g < q; ++g) {
      double u = 0.0;
      for (int a = 0; a < n; ++a) {
        const int va = value[static_cast<std::size_t>(a)];
        if (va % 2 == t && d.group[static_cast<std::size_t>(va / 2)] == g)
          u += theta[static_cast<std::size_t>(3 + t)] * py(a, 0);
      }
      EXPECT_NEAR(at(2 + t * q + g), u, 1e-6) << "trait " << t + 1 << ", group " << g + 1;
    }

  // The fitted values of each trait on the scale of its own response, the offset in its linear predictor;
  // a missing value has none.
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), static_cast<std::size_t>(2 * r)) << host.all_messages();
  for (int i = 0; i < r; ++i)
    for (int t = 0; t < 2; ++t) {
      const std::size_t v2 = static_cast<std::size_t>(2 * i + t);
      if (absent[v2])
        EXPECT_EQ(yhat[v2], -1e-37) << "record " << i + 1 << ", trait " << t + 1;
      else
        EXPECT_NEAR(yhat[v2], (t == 0 ? c.f1 : c.f2).mean(eta_of(i, t)), 1e-6)
            << "record " << i + 1 << ", trait " << t + 1;
    }
}

// Missing values in records 3, 8 and 20 (trait 2) and 5 and 11 (trait 1): records 5 and 11 keep their
// second value though their first is missing.
const std::vector<std::pair<int, int>> some_missing = {{3, 2}, {5, 1}, {8, 2}, {11, 1}, {20, 2}};

INSTANTIATE_TEST_SUITE_P(
    families, glmm_two_responses,
    ::testing::Values(
        two_response_case{"poisson_and_normal", 3, 1, R"([{"name": "poisson"}, {"name": "gaussian"}])",
                          poisson_log(), normal_identity(), 51},
        two_response_case{"binomial_and_poisson", 2, 3,
                          R"([{"name": "binomial", "total": "n"}, {"name": "poisson"}])", binomial_logit(),
                          poisson_log(), 52},
        // One family object serves both responses.
        two_response_case{"one_poisson_family", 3, 3, R"({"name": "poisson"})", poisson_log(), poisson_log(),
                          53},
        two_response_case{.name = "one_poisson_family_offset",
                          .family1 = 3,
                          .family2 = 3,
                          .families = R"({"name": "poisson"})",
                          .f1 = poisson_log(),
                          .f2 = poisson_log(),
                          .seed = 54,
                          .offset = true},
        two_response_case{.name = "missing_values_with_mv",
                          .family1 = 2,
                          .family2 = 3,
                          .families = R"([{"name": "binomial", "total": "n"}, {"name": "poisson"}])",
                          .f1 = binomial_logit(),
                          .f2 = poisson_log(),
                          .seed = 55,
                          .fixed = "trait + mv",
                          .missing = some_missing},
        // A binary response read as the indicator of a level, or through a group definition of one
        // category, each position by its own variable.
        two_response_case{.name = "coded_second_response",
                          .family1 = 3,
                          .family2 = 2,
                          .families = R"([{"name": "poisson"}, {"name": "binomial"}])",
                          .f1 = poisson_log(),
                          .f2 = binomial_logit(),
                          .seed = 56,
                          .responses = R"J(["y1", "at(lev, 2)"])J",
                          .coded = 2},
        two_response_case{.name = "grouped_first_response",
                          .family1 = 2,
                          .family2 = 3,
                          .families = R"([{"name": "binomial"}, {"name": "poisson"}])",
                          .f1 = binomial_logit(),
                          .f2 = poisson_log(),
                          .seed = 57,
                          .responses = R"(["G", "y2"])",
                          .contrast = R"("contrast": "!GROUP G lev 0 1 0 0", )",
                          .coded = 1}),
    [](const ::testing::TestParamInfo<two_response_case> &i) { return std::string(i.param.name); });

// What the generalised passes do not fit ends the job before the fit, with its reason: several responses
// whose missing values have no mv term to take them out (the stacked residual would read them as values),
// an offset beside a normal response (no pass applies it), prior weights given twice, a dispersion of
// several traits, a grouped response of several categories in a list.
TEST(glmm_jobs, that_are_not_fitted_are_refused_before_the_fit) {
  two_response_data d = simulate_two(2, 3, 55);
  d.host[static_cast<std::size_t>(d.records() + 2)] = std::nan(""); // record 3 has no second response
  struct refused {
    std::string model, message;
  };
  const std::string two = R"J("response": ["y1", "y2"], "fixed": "trait", "random": "diag(trait):id(grp)", )J"
                          R"J("residual": "id(units):us(trait)", )J";
  const refused cases[] = {
      {two + R"J("family": [{"name": "binomial", "total": "n"}, {"name": "poisson"}])J",
       "several responses of a generalised model with missing values and no mv term is not implemented yet"},
      {two + R"J("family": [{"name": "poisson"}, {"name": "gaussian"}], "options": {"offset": "off"})J",
       "the offset off of a normal response with the identity link is not implemented yet"},
      {R"J("response": "y2", "fixed": "mu", "random": "grp", "options": {"offset": "off"})J",
       "the offset off of a normal response with the identity link is not implemented yet"},
      {R"J("response": "y1", "fixed": "mu", "random": "grp", "weights": "y2", )J"
       R"J("family": {"name": "binomial", "total": "n"})J",
       "the weight variable y2 beside the total n of the family is not implemented yet"},
      {two + R"J("family": {"name": "poisson", "dispersion": 2})J",
       "the dispersion of the family with several traits is not implemented yet"},
      {R"J("response": ["y1", "G"], "fixed": "trait", "random": "diag(trait):id(grp)", )J"
       R"J("residual": "id(units):us(trait)", "family": [{"name": "poisson"}, {"name": "binomial"}])J",
       "the grouped response G of several categories of a generalised model other than a threshold model is "
       "not "
       "implemented yet"}};
  for (const refused &c : cases) {
    SCOPED_TRACE(c.model);
    fit_host host;
    int32_t status = -12345;
    codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.records(),
                       two_response_data::columns);
    ASSERT_EQ(status, 0);
    expect_job_refused(host, R"J({"contrast": "!GROUP G lev 1 2 1 2", "model": {)J" + c.model + "}}",
                       c.message);
  }
}

} // namespace
} // namespace glmm_fit_test
} // namespace ondrel::fit_testing
