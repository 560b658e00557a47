// A binomial random-intercept model whose group effects are integrated out by Gauss-Hermite
// quadrature ("quadgf"), fitted through codr.h and checked against the maximum of the marginal
// likelihood that the test integrates with its own Gauss-Hermite rule (Golub-Welsch by dsyev).
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
void dsyev_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda, double *w,
            double *work, const int *lwork, int *info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace ondrel::fit_testing {
namespace glmm_quadrature_fit_test {
namespace {

struct binomial_groups {
  int groups = 30, per_group = 8;
  std::vector<double> y, n; // proportions and totals
  std::vector<int> group;   // 0-based, records of a group together
  std::string dataset;
  std::vector<double> host; // column-major y, n, grp, one, trt
  int rows() const { return static_cast<int>(y.size()); }
};

binomial_groups simulate(std::uint64_t seed) {
  oracle::seeded rng(seed);
  binomial_groups d;
  for (int g = 0; g < d.groups; ++g) {
    const double u = 0.8 * rng.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double n = rng.integer(1, 6), p = 1.0 / (1.0 + std::exp(-(-0.3 + u)));
      double y = 0.0;
      for (int t = 0; t < n; ++t)
        y += rng.uniform() < p ? 1.0 : 0.0;
      d.y.push_back(y / n);
      d.n.push_back(n);
      d.group.push_back(g);
    }
  }
  const int rows = d.rows();
  for (const std::vector<double> *c : {&d.y, &d.n})
    d.host.insert(d.host.end(), c->begin(), c->end());
  for (int i = 0; i < rows; ++i)
    d.host.push_back(d.group[static_cast<std::size_t>(i)] + 1.0);
  d.host.insert(d.host.end(), static_cast<std::size_t>(rows), 1.0);
  for (int i = 0; i < rows; ++i)
    d.host.push_back(i % 3 + 1.0);
  d.dataset = oracle::detail::describe("glmmq", rows,
                                       {R"({"name": "y"})", R"({"name": "n"})",
                                        oracle::detail::factor("grp", d.groups), R"({"name": "one"})",
                                        oracle::detail::factor("trt", 3)});
  return d;
}

// The n-point rule of the standard normal density: nodes the eigenvalues of the Jacobi matrix of the
// probabilists' Hermite polynomials, weights the squared first components of the eigenvectors.
void normal_rule(int n, std::vector<double> &node, std::vector<double> &weight) {
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0), w(static_cast<std::size_t>(n));
  for (int k = 1; k < n; ++k)
    a[static_cast<std::size_t>(k * n + k - 1)] = a[static_cast<std::size_t>((k - 1) * n + k)] = std::sqrt(k);
  int lwork = 8 * n, info = 0;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  node = w;
  weight.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k)
    weight[static_cast<std::size_t>(k)] =
        a[static_cast<std::size_t>(k * n)] * a[static_cast<std::size_t>(k * n)];
}

// log of prod over groups of the integral over u ~ N(0, s^2) of prod of mu^(n y) (1 - mu)^(n - n y).
double marginal_loglik(const binomial_groups &d, const std::vector<double> &node,
                       const std::vector<double> &weight, double beta, double s) {
  double total = 0.0;
  std::vector<double> l(node.size());
  for (int g = 0, i = 0; g < d.groups; ++g) {
    const int first = i;
    while (i < d.rows() && d.group[static_cast<std::size_t>(i)] == g)
      ++i;
    for (std::size_t k = 0; k < node.size(); ++k) {
      double sum = std::log(weight[k]);
      for (int r = first; r < i; ++r) {
        const std::size_t x = static_cast<std::size_t>(r);
        const double eta = beta + s * node[k], mu = 1.0 / (1.0 + std::exp(-eta));
        sum += d.n[x] * d.y[x] * std::log(mu) + d.n[x] * (1.0 - d.y[x]) * std::log(1.0 - mu);
      }
      l[k] = sum;
    }
    const double top = *std::max_element(l.begin(), l.end());
    double s_exp = 0.0;
    for (const double v : l)
      s_exp += std::exp(v - top);
    total += top + std::log(s_exp);
  }
  return total;
}

struct marginal_max {
  double beta, sigma;
};

marginal_max maximise(const binomial_groups &d, int points) {
  std::vector<double> node, weight;
  normal_rule(points, node, weight);
  auto best_beta = [&](double s) {
    return oracle::golden_maximum([&](double b) { return marginal_loglik(d, node, weight, b, s); }, -4.0, 4.0,
                                  1e-9);
  };
  const double s = oracle::golden_maximum(
      [&](double sg) { return marginal_loglik(d, node, weight, best_beta(sg), sg); }, 0.01, 4.0, 1e-9);
  return {best_beta(s), s};
}

class quadrature_fit : public ::testing::TestWithParam<int> {};

// "mu", first in equation order, carries the group effect's covariate (1); "one" the intercept. The
// solution of mu is the effect's standard deviation, that of one the intercept.
TEST_P(quadrature_fit, reaches_the_maximum_of_the_marginal_likelihood) {
  const int nqp = GetParam();
  const binomial_groups d = simulate(31);
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), 5);
  ASSERT_EQ(status, 0);
  const std::string job =
      R"({"model": {"response": "y", "fixed": "one + mu", )"
      R"("family": {"name": "binomial", "total": "n"}, "options": {"quadgf": "grp", "nqp": )" +
      std::to_string(nqp) + R"(}}, "options": {"maxiterations": 60, "extra": 20}})";
  const int32_t code = host.process(job);
  ASSERT_GE(code, -3) << host.all_messages();
  ASSERT_LE(code, 0) << host.all_messages();
  const std::string all = host.all_messages();
  EXPECT_NE(all.find("using " + std::to_string(nqp) + " point Quadrature"), std::string::npos) << all;
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(label.size(), 2u) << all;
  ASSERT_EQ(effect.size(), 2u);
  const double sigma = std::abs(effect[label[0] == "mu" ? 0 : 1]), beta = effect[label[0] == "one" ? 0 : 1];

  // Approximately the maximum of the likelihood integrated with many points...
  // (ten points, not centred on each group, miss the variance by some 7 per cent here).
  const marginal_max wide = maximise(d, 40);
  const double few = nqp == 10 ? 0.1 : 0.03;
  EXPECT_TRUE(near_relative(sigma * sigma, wide.sigma * wide.sigma, few)) << sigma << " " << wide.sigma;
  EXPECT_TRUE(near_relative(beta, wide.beta, few)) << beta << " " << wide.beta;
  // ... and closely that of the rule the fit integrates with (its stored tables hold six digits).
  const marginal_max own = maximise(d, nqp);
  EXPECT_NEAR(sigma, own.sigma, 1e-4);
  EXPECT_NEAR(beta, own.beta, 1e-4);
  // One fitted value per record (the groups' extra design rows are none): the inverse logit of the
  // intercept plus the effect's standard deviation times the record's quadrature column, the point
  // mean under the group's posterior weights and the record's iterative weights n mu (1 - mu).
  std::vector<double> node, weight;
  normal_rule(nqp, node, weight);
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), static_cast<std::size_t>(d.rows()));
  const double theta = effect[label[0] == "mu" ? 0 : 1];
  auto inv_logit = [](double e) { return 1.0 / (1.0 + std::exp(-e)); };
  for (int g = 0, i = 0; g < d.groups; ++g) {
    const int first = i;
    while (i < d.rows() && d.group[static_cast<std::size_t>(i)] == g)
      ++i;
    std::vector<double> l(node.size());
    for (std::size_t k = 0; k < node.size(); ++k) {
      l[k] = std::log(weight[k]);
      for (int r = first; r < i; ++r) {
        const std::size_t x = static_cast<std::size_t>(r);
        const double mu = inv_logit(beta + theta * node[k]);
        l[k] += d.n[x] * d.y[x] * std::log(mu) + d.n[x] * (1.0 - d.y[x]) * std::log(1.0 - mu);
      }
    }
    const double top = *std::max_element(l.begin(), l.end());
    for (int r = first; r < i; ++r) {
      double sw = 0.0, swz = 0.0;
      for (std::size_t k = 0; k < node.size(); ++k) {
        const double mu = inv_logit(beta + theta * node[k]);
        const double pw = std::exp(l[k] - top) * d.n[static_cast<std::size_t>(r)] * mu * (1.0 - mu);
        sw += pw;
        swz += pw * node[k];
      }
      EXPECT_NEAR(yhat[static_cast<std::size_t>(r)], inv_logit(beta + theta * swz / sw), 1e-4)
          << "record " << r + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(points, quadrature_fit, ::testing::Values(10, 20),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return "nqp" + std::to_string(i.param);
                         });

// What the quadrature pass cannot integrate ends the run with its reason, never with a fit.
struct refused_case {
  const char *name;
  std::string options; // the model's options after "quadgf"
  int record;          // 1-based record whose response or group is changed (0: none)
  double y, group;     // its new response and group (0: unchanged)
  std::string message;
  std::string family = R"({"name": "binomial", "total": "n"})";
  std::string run_options = ""; // the job's options
  std::string response = "y";
  std::string fixed = "one + mu";
};

class quadrature_refusal : public ::testing::TestWithParam<refused_case> {};

TEST_P(quadrature_refusal, ends_the_run_with_its_message) {
  const refused_case &c = GetParam();
  binomial_groups d = simulate(32);
  const std::size_t rows = static_cast<std::size_t>(d.rows());
  if (c.record > 0) {
    const std::size_t r = static_cast<std::size_t>(c.record - 1);
    if (c.y != 0.0)
      d.host[r] = c.y;
    if (c.group != 0.0)
      d.host[2 * rows + r] = c.group;
  }
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), 5);
  ASSERT_EQ(status, 0);
  const std::string response = c.response.front() == '[' ? c.response : "\"" + c.response + "\"";
  const std::string job = R"({"model": {"response": )" + response + R"(, "fixed": ")" + c.fixed +
                          R"(", "family": )" + c.family + R"(, "options": {"quadgf": "grp")" + c.options +
                          "}}" + c.run_options + "}";
  EXPECT_EQ(host.process(job), 4) << host.all_messages();
  const std::string all = host.all_messages();
  EXPECT_NE(all.find(c.message), std::string::npos) << all;
  EXPECT_TRUE(host.reals("TABLE_SLN:EFFECT").empty());
}

INSTANTIATE_TEST_SUITE_P(
    cases, quadrature_refusal,
    ::testing::Values(
        // Record 100 (group 13) put into group 1: groups 13's run is split in three, 32 runs for 30 levels.
        refused_case{"levels_not_together", "", 100, 0.0, 1.0, "Quadrature grouping factor invalid"},
        refused_case{"two_dimensions_over_one_level", R"(, "zcol": 2)", 0, 0.0, 0.0,
                     "unable to preform quadrature, mu may not be correct for quadrature"},
        refused_case{"negative_proportion", "", 3, -0.5, 0.0,
                     "1 invalid data values for GLMM \n(NB: Express binomial data as proportions)"},
        // The quadrature pass integrates binomial and Poisson responses, and takes no prior weights but a
        // binomial's trials and no dispersion.
        refused_case{"gamma_family", "", 0, 0.0, 0.0,
                     "the GLMM quadrature pass of the gamma family is not implemented yet",
                     R"({"name": "gamma"})"},
        refused_case{"poisson_total", "", 0, 0.0, 0.0,
                     "the total n of the poisson family of a quadrature model is not implemented yet",
                     R"({"name": "poisson", "total": "n"})"},
        refused_case{"dispersion", "", 0, 0.0, 0.0,
                     "the dispersion of the family of a quadrature model is not implemented yet",
                     R"({"name": "binomial", "total": "n", "dispersion": 2})"},
        refused_case{"two_responses", "", 0, 0.0, 0.0, "multivariate not permitted with quadrature",
                     R"({"name": "poisson"})", "", R"(["y", "n"])"},
        // The first equations (the last fixed term written) hold the effect's covariate.
        refused_case{"factor_written_last", "", 0, 0.0, 0.0,
                     "the last fixed term written, trt, has 3 levels where 1 dimension needs 1 (a random "
                     "intercept: a one-level term such as mu, written last)",
                     R"({"name": "binomial", "total": "n"})", "", "y", "mu + trt"},
        // From pass 556 the groups' extra rows take weights: a fit held on for more iterations than that
        // by "extra" reaches it.
        refused_case{
            "pass_556_and_on", "", 0, 0.0, 0.0,
            "the weighted extra rows of the GLMM quadrature pass (pass 556 and on) is not implemented yet",
            R"({"name": "binomial", "total": "n"})", R"(, "options": {"extra": 600, "maxiterations": 600})"},
        // The pass reads the response field as it stands: the indicator of one level would be fitted as
        // the levels themselves.
        refused_case{"coded_response", "", 0, 0.0, 0.0,
                     "the GLMM quadrature pass of a grouped or coded response is not implemented yet",
                     R"({"name": "binomial"})", "", "at(grp, 2)"}),
    [](const ::testing::TestParamInfo<refused_case> &i) { return std::string(i.param.name); });

// Quadrature jobs of other forms: the last fixed term written holds the effect's covariates (a factor,
// 0/1 covariates or a Legendre basis of two dimensions, zero at x = 0, beside it), an offset, a Poisson
// response. Each is checked at the maximum of its marginal likelihood under its own rule (15 points, by
// Golub-Welsch here too), and its log-likelihood against the REML log-likelihood of the last pass's
// linearised model formed here from the reported solutions: the posterior weights of each group, each
// record's working variate z-bar, weight W and quadrature columns x-bar, and the block the iteration adds
// to the dense part of the equations, scale 1.
using oracle::cholesky;
using oracle::matrix;

struct record_set {
  int groups = 30, per_group = 8;
  std::vector<double> y, n, off, x, d2, d3;
  std::vector<int> trt, group; // 1-based levels; groups 0-based, each group's records together
  std::string dataset;
  std::vector<double> host; // column-major y, n, grp, one, off, trt, d2, d3, x
  int rows() const { return static_cast<int>(y.size()); }
  static constexpr int columns = 9;
};

// Binomial proportions of 1 to 6 trials, or Poisson counts; x of -2..2 (zero in a fifth of the records).
record_set simulate_records(int family, std::uint64_t seed) {
  oracle::seeded rng(seed);
  record_set d;
  for (int g = 0; g < d.groups; ++g) {
    const double u1 = 0.8 * rng.normal(), u2 = 0.4 * rng.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double x = rng.integer(-2, 2), o = rng.uniform() - 0.5;
      const int trt = rng.integer(1, 3);
      const double d2 = rng.integer(0, 1), d3 = rng.integer(0, 1);
      const double eta =
          (family == 2 ? -0.3 : 0.6) + 0.2 * (trt - 2) + 0.3 * d2 + 0.2 * x + o + u1 + u2 * x / 2;
      double y = 0.0, n = 1.0;
      if (family == 2) {
        n = rng.integer(1, 6);
        for (int t = 0; t < n; ++t)
          y += rng.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        y /= n;
      } else {
        for (double s = -std::log(rng.uniform()); s < std::exp(eta); s -= std::log(rng.uniform()))
          y += 1.0;
      }
      d.y.push_back(y);
      d.n.push_back(n);
      d.off.push_back(o);
      d.x.push_back(x);
      d.d2.push_back(d2);
      d.d3.push_back(d3);
      d.trt.push_back(trt);
      d.group.push_back(g);
    }
  }
  const auto add = [&](const auto &column) { d.host.insert(d.host.end(), column.begin(), column.end()); };
  add(d.y);
  add(d.n);
  for (const int g : d.group)
    d.host.push_back(g + 1.0);
  d.host.insert(d.host.end(), d.y.size(), 1.0);
  add(d.off);
  add(d.trt);
  add(d.d2);
  add(d.d3);
  add(d.x);
  d.dataset = oracle::detail::describe("records", d.rows(),
                                       {R"({"name": "y"})", R"({"name": "n"})",
                                        oracle::detail::factor("grp", d.groups), R"({"name": "one"})",
                                        R"({"name": "off"})", oracle::detail::factor("trt", 3),
                                        R"({"name": "d2"})", R"({"name": "d3"})", R"({"name": "x"})"});
  return d;
}

using record_column = std::function<double(const record_set &, int)>;

struct quadrature_case {
  const char *name;
  int family; // 2 binomial-logit, 3 Poisson-log
  std::string fixed, options;
  // The fixed effects as TABLE_SLN labels them with their columns (an aliased one left out), and the q
  // covariates of the effect, the columns of the term whose solutions are the factor elements.
  std::vector<std::pair<std::string, record_column>> beta;
  std::string term; // its label, or the stem of its labels term_1, term_2, ...
  std::vector<record_column> D;
  bool offset = false;
};

// The rule's points: the first coordinate fastest; weights multiplied.
struct tensor_rule {
  std::vector<std::vector<double>> z; // per point, q coordinates
  std::vector<double> v;
  tensor_rule(int n, int q) {
    std::vector<double> node, weight;
    normal_rule(n, node, weight);
    const int points = q == 1 ? n : n * n;
    for (int k = 0; k < points; ++k) {
      z.push_back({node[static_cast<std::size_t>(k % n)]});
      v.push_back(weight[static_cast<std::size_t>(k % n)]);
      if (q == 2) {
        z.back().push_back(node[static_cast<std::size_t>(k / n)]);
        v.back() *= weight[static_cast<std::size_t>(k / n)];
      }
    }
  }
};

// The model at parameters p = (fixed effects, factor elements of L packed by rows).
struct quadrature_model {
  const record_set &d;
  const quadrature_case &c;
  const tensor_rule &rule;
  int q() const { return static_cast<int>(c.D.size()); }
  int m() const { return q() * (q() + 1) / 2; }
  int p() const { return static_cast<int>(c.beta.size()); }
  // The fixed part without the offset, and eta at point k.
  double fixed(const std::vector<double> &par, int i) const {
    double f = 0.0;
    for (int j = 0; j < p(); ++j)
      f += par[static_cast<std::size_t>(j)] * c.beta[static_cast<std::size_t>(j)].second(d, i);
    return f;
  }
  double offset(int i) const { return c.offset ? d.off[static_cast<std::size_t>(i)] : 0.0; }
  // Quadrature column l, D(a, i) Z(b, k) of element (a, b) of L.
  double column(int l, int i, int k) const {
    static constexpr int a[] = {0, 1, 1}, b[] = {0, 0, 1};
    return c.D[static_cast<std::size_t>(a[l])](d, i) *
           rule.z[static_cast<std::size_t>(k)][static_cast<std::size_t>(b[l])];
  }
  double eta(const std::vector<double> &par, int i, int k) const {
    double e = fixed(par, i) + offset(i);
    for (int l = 0; l < m(); ++l)
      e += par[static_cast<std::size_t>(p() + l)] * column(l, i, k);
    return e;
  }
  double mean(double e) const { return c.family == 2 ? 1.0 / (1.0 + std::exp(-e)) : std::exp(e); }
  double log_probability(int i, double e) const {
    const std::size_t r = static_cast<std::size_t>(i);
    const double mu = mean(e);
    if (c.family == 3)
      return d.y[r] * e - mu;
    return d.n[r] * (d.y[r] * std::log(mu) + (1.0 - d.y[r]) * std::log(1.0 - mu));
  }
  // Each group's log of its likelihood at every point (the rule's weight in), for groups in order.
  std::vector<std::vector<double>> point_logliks(const std::vector<double> &par) const {
    std::vector<std::vector<double>> out(static_cast<std::size_t>(d.groups));
    for (int g = 0; g < d.groups; ++g)
      for (std::size_t k = 0; k < rule.v.size(); ++k) {
        double l = std::log(rule.v[k]);
        for (int i = g * d.per_group; i < (g + 1) * d.per_group; ++i)
          l += log_probability(i, eta(par, i, static_cast<int>(k)));
        out[static_cast<std::size_t>(g)].push_back(l);
      }
    return out;
  }
  double marginal(const std::vector<double> &par) const {
    double total = 0.0;
    for (const std::vector<double> &l : point_logliks(par)) {
      const double top = *std::max_element(l.begin(), l.end());
      double s = 0.0;
      for (const double x : l)
        s += std::exp(x - top);
      total += top + std::log(s);
    }
    return total;
  }
};

// One step of Newton's method on the marginal log-likelihood from `par` (gradient and Hessian by central
// differences): near the maximum its step is the distance to it, to second order.
std::vector<double> newton_step(const quadrature_model &qm, std::vector<double> par) {
  const int n = static_cast<int>(par.size());
  {
    const auto at = [&](int a, double ha, int b, double hb) {
      std::vector<double> x = par;
      x[static_cast<std::size_t>(a)] += ha;
      x[static_cast<std::size_t>(b)] += hb;
      return qm.marginal(x);
    };
    matrix H(n, n), g(n, 1);
    const double h = 1e-4;
    for (int a = 0; a < n; ++a) {
      g(a, 0) = (at(a, h, a, 0.0) - at(a, -h, a, 0.0)) / (2.0 * h);
      for (int b = 0; b <= a; ++b)
        H(a, b) = H(b, a) =
            -(at(a, h, b, h) - at(a, h, b, -h) - at(a, -h, b, h) + at(a, -h, b, -h)) / (4.0 * h * h);
    }
    const matrix delta = cholesky(H).solve(g);
    for (int a = 0; a < n; ++a)
      par[static_cast<std::size_t>(a)] += delta(a, 0);
  }
  return par;
}

class quadrature_forms : public ::testing::TestWithParam<quadrature_case> {};

TEST_P(quadrature_forms, reach_the_marginal_maximum_of_their_rule) {
  const quadrature_case &c = GetParam();
  const record_set d = simulate_records(c.family, 61);
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(),
                     record_set::columns);
  ASSERT_EQ(status, 0);
  const std::string family =
      c.family == 2 ? R"({"name": "binomial", "total": "n"})" : R"({"name": "poisson"})";
  const std::string job = R"({"model": {"response": "y", "fixed": ")" + c.fixed + R"(", "family": )" +
                          family + R"(, "options": {"quadgf": "grp", "nqp": 15)" + c.options +
                          R"(}}, "options": {"maxiterations": 80, "extra": 20}})";
  const int32_t code = host.process(job);
  ASSERT_LE(code, 0) << host.all_messages();
  const std::string messages = host.all_messages();
  const std::string term = c.D.size() == 1 ? c.term : c.term + "_";
  EXPECT_NE(messages.find("quadrature of grp over the columns of " + c.term), std::string::npos) << messages;

  // The reported parameters: the fixed effects, then the factor elements, the term's solutions.
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(label.size(), effect.size()) << messages;
  const auto solution = [&](const std::string &l) {
    const auto at = std::find(label.begin(), label.end(), l);
    EXPECT_NE(at, label.end()) << l;
    return at == label.end() ? 0.0 : effect[static_cast<std::size_t>(at - label.begin())];
  };
  const tensor_rule rule(15, static_cast<int>(c.D.size()));
  const quadrature_model qm{d, c, rule};
  std::vector<double> par;
  for (const auto &[l, column] : c.beta)
    par.push_back(solution(l));
  for (int l = 1; l <= qm.m(); ++l)
    par.push_back(solution(qm.m() == 1 ? c.term : c.term + "_" + std::to_string(l)));
  const std::vector<double> best = newton_step(qm, par);
  for (std::size_t k = 0; k < par.size(); ++k)
    EXPECT_NEAR(par[k], best[k], 1e-5) << "parameter " << k + 1;

  // The last pass's linearised model at the reported parameters.
  const int p = qm.p(), m = qm.m(), cols = m + p;
  const std::vector<std::vector<double>> l = qm.point_logliks(par);
  matrix C(cols, cols), r(cols, 1);
  double zwz = 0.0, log_w = 0.0;
  std::vector<double> linear(static_cast<std::size_t>(d.rows()));
  for (int g = 0; g < d.groups; ++g) {
    const std::vector<double> &lg = l[static_cast<std::size_t>(g)];
    const double top = *std::max_element(lg.begin(), lg.end());
    std::vector<double> post;
    double S = 0.0;
    for (const double x : lg)
      S += post.emplace_back(std::exp(x - top));
    for (double &x : post)
      x /= S;
    for (int i = g * d.per_group; i < (g + 1) * d.per_group; ++i) {
      const std::size_t ri = static_cast<std::size_t>(i);
      // Sums over the points of P w u u' with u = (z, the quadrature columns).
      std::vector<double> su(static_cast<std::size_t>(m + 1), 0.0);
      matrix suu(m + 1, m + 1);
      double W = 0.0;
      for (std::size_t k = 0; k < post.size(); ++k) {
        const double e = qm.eta(par, i, static_cast<int>(k)), mu = qm.mean(e);
        const double w = c.family == 2 ? d.n[ri] * mu * (1.0 - mu) : mu;
        const double z = e + (d.y[ri] - mu) / (c.family == 2 ? mu * (1.0 - mu) : mu);
        std::vector<double> u{z};
        for (int a = 0; a < m; ++a)
          u.push_back(qm.column(a, i, static_cast<int>(k)));
        W += post[k] * w;
        for (int a = 0; a <= m; ++a) {
          su[static_cast<std::size_t>(a)] += post[k] * w * u[static_cast<std::size_t>(a)];
          for (int b = 0; b <= m; ++b)
            suu(a, b) += post[k] * w * u[static_cast<std::size_t>(a)] * u[static_cast<std::size_t>(b)];
        }
      }
      // The record's row: z-bar less the offset, x-bar and the fixed columns, weight W; the block adds
      // what the points' products exceed the row's.
      std::vector<double> row(static_cast<std::size_t>(cols));
      for (int a = 0; a < m; ++a)
        row[static_cast<std::size_t>(a)] = su[static_cast<std::size_t>(a + 1)] / W;
      for (int j = 0; j < p; ++j)
        row[static_cast<std::size_t>(m + j)] = c.beta[static_cast<std::size_t>(j)].second(d, i);
      const double zbar = su[0] / W - qm.offset(i);
      log_w += std::log(W);
      zwz += W * zbar * zbar + suu(0, 0) - su[0] * su[0] / W;
      for (int a = 0; a < cols; ++a) {
        r(a, 0) += W * row[static_cast<std::size_t>(a)] * zbar;
        for (int b = 0; b < cols; ++b)
          C(a, b) += W * row[static_cast<std::size_t>(a)] * row[static_cast<std::size_t>(b)];
      }
      for (int a = 0; a < m; ++a) {
        r(a, 0) += suu(a + 1, 0) - su[static_cast<std::size_t>(a + 1)] * su[0] / W;
        for (int b = 0; b < m; ++b)
          C(a, b) += suu(a + 1, b + 1) -
                     su[static_cast<std::size_t>(a + 1)] * su[static_cast<std::size_t>(b + 1)] / W;
      }
      double eta = qm.fixed(par, i) + qm.offset(i);
      for (int a = 0; a < m; ++a)
        eta += par[static_cast<std::size_t>(p + a)] * row[static_cast<std::size_t>(a)];
      linear[ri] = eta;
    }
  }
  const cholesky cc(C);
  const matrix b = cc.solve(r);
  double rcr = 0.0;
  for (int a = 0; a < cols; ++a)
    rcr += r(a, 0) * b(a, 0);
  const double linearised = -0.5 * (-log_w + cc.logdet + zwz - rcr);
  const std::optional<double> loglik = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(loglik);
  EXPECT_NEAR(*loglik, linearised, 1e-6 * std::abs(linearised));

  // The fitted values: the mean at the fixed part, the offset and the factor elements times x-bar.
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), static_cast<std::size_t>(d.rows()));
  for (int i = 0; i < d.rows(); ++i)
    EXPECT_NEAR(yhat[static_cast<std::size_t>(i)], qm.mean(linear[static_cast<std::size_t>(i)]), 1e-6)
        << "record " << i + 1;
}

double one(const record_set &, int) {
  return 1.0;
}
record_column field(std::vector<double> record_set::*v) {
  return [v](const record_set &d, int i) { return (d.*v)[static_cast<std::size_t>(i)]; };
}
record_column level(int t) {
  return [t](const record_set &d, int i) { return d.trt[static_cast<std::size_t>(i)] == t ? 1.0 : 0.0; };
}
// The Legendre columns of x over its range -2..2: sqrt(d + 1/2) P_d(x/2).
record_column legendre(int degree) {
  return [degree](const record_set &d, int i) {
    const double t = d.x[static_cast<std::size_t>(i)] / 2.0;
    return std::sqrt(degree + 0.5) * (degree == 0 ? 1.0 : degree == 1 ? t : (3.0 * t * t - 1.0) / 2.0);
  };
}

INSTANTIATE_TEST_SUITE_P(
    forms, quadrature_forms,
    ::testing::Values(quadrature_case{"intercept_with_an_offset",
                                      2,
                                      "one + mu",
                                      R"(, "offset": "off")",
                                      {{"one", one}},
                                      "mu",
                                      {one},
                                      true},
                      quadrature_case{"factor_beside",
                                      2,
                                      "trt + mu",
                                      "",
                                      {{"trt_1", level(1)}, {"trt_2", level(2)}, {"trt_3", level(3)}},
                                      "mu",
                                      {one}},
                      // mu and one are the same column: one is aliased, its solution 0.
                      quadrature_case{"zero_one_covariates",
                                      2,
                                      "mu + one + d2 + d3",
                                      "",
                                      {{"mu", one}, {"d2", field(&record_set::d2)}},
                                      "d3",
                                      {field(&record_set::d3)}},
                      quadrature_case{"legendre_in_two_dimensions",
                                      2,
                                      "one + x + leg(x,2)",
                                      R"(, "zcol": 2)",
                                      {{"mu", one}, {"x", field(&record_set::x)}},
                                      "leg(x,2)",
                                      {legendre(0), legendre(1)}},
                      quadrature_case{"poisson_with_an_offset",
                                      3,
                                      "one + mu",
                                      R"(, "offset": "off")",
                                      {{"one", one}},
                                      "mu",
                                      {one},
                                      true}),
    [](const ::testing::TestParamInfo<quadrature_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace glmm_quadrature_fit_test
} // namespace ondrel::fit_testing
