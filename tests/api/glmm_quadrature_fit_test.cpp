// A binomial random-intercept model whose group effects are integrated out by Gauss-Hermite
// quadrature ("quadgf"), fitted through codr.h and checked against the maximum of the marginal
// likelihood that the test integrates with its own Gauss-Hermite rule (Golub-Welsch by dsyev).
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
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
  std::vector<double> host; // column-major y, n, grp, one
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
  d.dataset = oracle::detail::describe("glmmq", rows,
                                       {R"({"name": "y"})", R"({"name": "n"})",
                                        oracle::detail::factor("grp", d.groups), R"({"name": "one"})"});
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
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), 4);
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
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), 4);
  ASSERT_EQ(status, 0);
  const std::string job = R"({"model": {"response": ")" + c.response +
                          R"(", "fixed": "one + mu", "family": )" + c.family +
                          R"(, "options": {"quadgf": "grp")" + c.options + "}}" + c.run_options + "}";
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
        // The quadrature pass makes the response binomial with the logit link: a job that asked for
        // another family or link would be fitted as another model.
        refused_case{"poisson_family", "", 0, 0.0, 0.0,
                     "the GLMM quadrature pass of the poisson family is not implemented yet",
                     R"({"name": "poisson"})"},
        refused_case{
            "probit_link", "", 0, 0.0, 0.0,
            "the GLMM quadrature pass of the binomial family with the probit link is not implemented yet",
            R"({"name": "binomial", "link": "probit", "total": "n"})"},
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

} // namespace
} // namespace glmm_quadrature_fit_test
} // namespace ondrel::fit_testing
