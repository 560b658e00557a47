// Threshold (cumulative multinomial) models fitted through codr.h against a dense penalised
// quasi-likelihood computation written here. A record of category c gives J values, the cumulative
// indicators y_j = [c <= j], with P_j the cumulative probability of threshold j; the working variate is
// z_j = eta_j + (y_j - P_j)/d_j (d_j = dP_j/deta_j) and the record's weight block is D Cov^-1 D, Cov the
// covariance of the cumulative indicators (P_min(j,k) - P_j P_k), inverted by LU here. The random-
// intercept variance maximises the REML likelihood of the working model, the mixed-model equations
// give the new linear predictor, and so on until nothing changes.
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

extern "C" void dgesv_(const int *n, const int *nrhs, double *a, const int *lda, int *ipiv, double *b,
                       const int *ldb, int *info);

namespace ondrel::fit_testing {
namespace glmm_threshold_fit_test {
namespace {

using oracle::cholesky;
using oracle::matrix;

struct ordinal_data {
  int groups = 30, per_group = 8, J = 2;
  std::vector<int> category; // 1..J+1
  // Several trials per record: the record's count in each category (J+1 per record; a count that is
  // not a number is missing, which leaves the record out).
  std::vector<double> counts;
  std::vector<double> x;
  std::vector<int> group; // 0-based
  std::string dataset;
  std::vector<double> host; // column-major y (or its J+1 count columns), x, grp
  int rows() const { return static_cast<int>(x.size()); }
  int columns() const { return counts.empty() ? 3 : J + 3; }
  double count(int i, int c) const { return counts[static_cast<std::size_t>(i * (J + 1) + c - 1)]; }
  // The record's number of trials (not a number when a count is missing) and its observed cumulative
  // proportion up to category j.
  double total(int i) const {
    double t = 0.0;
    for (int c = 1; c <= J + 1 && !counts.empty(); ++c)
      t += count(i, c);
    return counts.empty() ? 1.0 : t;
  }
  // Proportions given without their totals: one trial's worth of weight per record.
  bool proportions = false;
  double dispersion = 1.0; // the residual scale held: the weight blocks divided by it
  // An offset of every threshold of a record (empty: none).
  std::vector<double> off;
  double offset(int i) const { return off.empty() ? 0.0 : off[static_cast<std::size_t>(i)]; }
  double trials(int i) const { return proportions && !std::isnan(total(i)) ? 1.0 : total(i); }
  double cumulative(int i, int j) const {
    if (counts.empty())
      return category[static_cast<std::size_t>(i)] <= j ? 1.0 : 0.0;
    double s = 0.0;
    for (int c = 1; c <= j; ++c)
      s += count(i, c);
    return s / total(i);
  }
};

struct link_functions {
  std::function<double(double)> P, d; // cumulative probability and its derivative
};

link_functions logit() {
  auto p = [](double e) { return 1.0 / (1.0 + std::exp(-e)); };
  return {p, [p](double e) { return p(e) * (1.0 - p(e)); }};
}
link_functions cloglog() {
  auto p = [](double e) { return 1.0 - std::exp(-std::exp(e)); };
  return {p, [p](double e) { return (1.0 - p(e)) * std::exp(e); }};
}
link_functions probit() {
  return {[](double e) { return 0.5 * std::erfc(-e / std::numbers::sqrt2); },
          [](double e) { return std::exp(-0.5 * e * e) / std::sqrt(2.0 * std::numbers::pi); }};
}

// Categories drawn from the cumulative model P(c <= j) = P(theta_j + beta x + u): one per record, or with
// `trials` > 0 the counts of 1..trials draws per record, given as the J+1 columns of the grouped variable
// y (the record's count in each category).
ordinal_data simulate(const std::vector<double> &theta, const link_functions &f, std::uint64_t seed,
                      int trials = 0) {
  oracle::seeded rng(seed);
  ordinal_data d;
  d.J = static_cast<int>(theta.size());
  const double beta = 0.6, sigma_u = 0.8;
  for (int g = 0; g < d.groups; ++g) {
    const double u = sigma_u * rng.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double x = rng.normal();
      const int draws = trials > 0 ? rng.integer(1, trials) : 1;
      std::vector<double> counts(static_cast<std::size_t>(d.J + 1), 0.0);
      for (int t = 0; t < draws; ++t) {
        const double v = rng.uniform();
        int c = d.J + 1;
        for (int j = d.J; j >= 1; --j)
          if (v <= f.P(theta[static_cast<std::size_t>(j - 1)] + beta * x + u))
            c = j;
        counts[static_cast<std::size_t>(c - 1)] += 1.0;
        if (trials == 0)
          d.category.push_back(c);
      }
      if (trials > 0)
        d.counts.insert(d.counts.end(), counts.begin(), counts.end());
      d.x.push_back(x);
      d.group.push_back(g);
    }
  }
  const int n = d.rows(), y_columns = d.columns() - 2;
  d.host.resize(static_cast<std::size_t>(d.columns() * n));
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    for (int c = 1; c <= y_columns; ++c)
      d.host[k + static_cast<std::size_t>((c - 1) * n)] = trials > 0 ? d.count(i, c) : d.category[k];
    d.host[k + static_cast<std::size_t>(y_columns * n)] = d.x[k];
    d.host[k + static_cast<std::size_t>((y_columns + 1) * n)] = d.group[k] + 1.0;
  }
  if (trials == 0) {
    d.dataset = oracle::detail::describe(
        "ordinal", n,
        {oracle::detail::factor("y", d.J + 1), R"({"name": "x"})", oracle::detail::factor("grp", d.groups)});
    return d;
  }
  std::vector<std::string> variables;
  std::string members;
  for (int c = 1; c <= y_columns; ++c) {
    variables.push_back(R"({"name": "c)" + std::to_string(c) + R"("})");
    members += (c > 1 ? ", " : "") + std::string("\"c") + std::to_string(c) + "\"";
  }
  variables.push_back(R"({"name": "x"})");
  variables.push_back(oracle::detail::factor("grp", d.groups));
  const std::string text = oracle::detail::describe("counts", n, variables);
  d.dataset = text.substr(0, text.size() - 2) + R"(, "group": {"y": [)" + members + "]}}}";
  return d;
}

struct threshold_fit {
  double sigma2_u = 0.0;
  std::vector<double> theta, u;
  double beta = 0.0;
};

// The working model z = X b + Z u + e, e ~ N(0, W^-1) with W block diagonal by record, u ~ N(0, s I):
// its mixed-model equations C(s) [b; u] = r in the columns theta_1..theta_J, beta, u_1..u_q. REML as a
// function of s (constant terms dropped): -1/2 [q log s + log|C(s)| + z'Wz - [b; u]'r].
struct working_equations {
  matrix base, rhs; // X'WX etc. without the 1/s of the random effects
  double zwz = 0.0;
  int fixed = 0, q = 0;
  struct solution {
    double loglik, score;
    matrix sol;
  };
  solution at(double s) const {
    matrix c = base;
    for (int g = 0; g < q; ++g)
      c(fixed + g, fixed + g) += 1.0 / s;
    const cholesky ch(c);
    const matrix sol = ch.solve(rhs), cinv = ch.inverse();
    double quad = 0.0, uu = 0.0, tr = 0.0;
    for (int k = 0; k < c.rows; ++k)
      quad += sol(k, 0) * rhs(k, 0);
    for (int g = 0; g < q; ++g) {
      uu += sol(fixed + g, 0) * sol(fixed + g, 0);
      tr += cinv(fixed + g, fixed + g);
    }
    return {-0.5 * (q * std::log(s) + ch.logdet + zwz - quad), -0.5 * (q / s - tr / (s * s) - uu / (s * s)),
            sol};
  }
};

threshold_fit dense_pql(const ordinal_data &d, const link_functions &f) {
  const int n = d.rows(), J = d.J, q = d.groups, fixed = J + 1, m = fixed + q;
  threshold_fit out;
  out.theta.resize(static_cast<std::size_t>(J));
  for (int j = 1; j <= J; ++j) {
    const double p = static_cast<double>(j) / (J + 1);
    out.theta[static_cast<std::size_t>(j - 1)] = std::log(p / (1.0 - p));
  }
  out.u.assign(static_cast<std::size_t>(q), 0.0);
  double s = 0.1;
  for (int outer = 0; outer < 300; ++outer) {
    working_equations we{matrix(m, m), matrix(m, 1), 0.0, fixed, q};
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      std::vector<double> eta(static_cast<std::size_t>(J)), P(eta.size()), dv(eta.size()), z(eta.size());
      for (int j = 0; j < J; ++j) {
        const std::size_t a = static_cast<std::size_t>(j);
        eta[a] = out.theta[a] + out.beta * d.x[k] + out.u[static_cast<std::size_t>(d.group[k])] + d.offset(i);
        P[a] = f.P(eta[a]);
        dv[a] = f.d(eta[a]);
        z[a] = eta[a] - d.offset(i) + (d.cumulative(i, j + 1) - P[a]) / dv[a];
      }
      // A record with a missing count has no proportions: it adds nothing.
      const double trials = d.trials(i);
      if (std::isnan(trials))
        continue;
      // W = D Cov^-1 D by LU.
      std::vector<double> cov(static_cast<std::size_t>(J * J)), w(cov.size(), 0.0);
      std::vector<int> piv(static_cast<std::size_t>(J));
      for (int a = 0; a < J; ++a)
        for (int b = 0; b < J; ++b) {
          const std::size_t ab = static_cast<std::size_t>(b * J + a);
          cov[ab] = P[static_cast<std::size_t>(std::min(a, b))] -
                    P[static_cast<std::size_t>(a)] * P[static_cast<std::size_t>(b)];
          w[ab] = a == b ? dv[static_cast<std::size_t>(a)] : 0.0;
        }
      int info = 0;
      dgesv_(&J, &J, cov.data(), &J, piv.data(), w.data(), &J, &info); // Cov^-1 D
      EXPECT_EQ(info, 0);
      for (int a = 0; a < J; ++a)
        for (int b = 0; b < J; ++b)
          w[static_cast<std::size_t>(b * J + a)] *= dv[static_cast<std::size_t>(a)] * trials / d.dispersion;
      // Columns of value (i, j): theta_j, beta (x_i), u_g.
      const auto columns = [&](int j, std::vector<std::pair<int, double>> &cols) {
        cols = {{j, 1.0}, {J, d.x[k]}, {fixed + d.group[k], 1.0}};
      };
      std::vector<std::pair<int, double>> ca, cb;
      for (int a = 0; a < J; ++a) {
        columns(a, ca);
        for (int b = 0; b < J; ++b) {
          columns(b, cb);
          const double wab = w[static_cast<std::size_t>(b * J + a)];
          we.zwz += z[static_cast<std::size_t>(a)] * wab * z[static_cast<std::size_t>(b)];
          for (const auto &[r, xr] : ca) {
            we.rhs(r, 0) += xr * wab * z[static_cast<std::size_t>(b)];
            for (const auto &[c, xc] : cb)
              we.base(r, c) += xr * wab * xc;
          }
        }
      }
    }
    // The variance: a coarse search, then Newton on the score with its numerical derivative.
    double s_new = std::exp(
        oracle::golden_maximum([&](double ls) { return we.at(std::exp(ls)).loglik; }, -12.0, 4.0, 1e-6));
    for (int step = 0; step < 30; ++step) {
      const double h = 1e-5 * s_new, g = we.at(s_new).score;
      const double gp = (we.at(s_new + h).score - we.at(s_new - h).score) / (2.0 * h);
      const double next = s_new - g / gp;
      if (!(next > 0.0) || std::abs(next - s_new) < 1e-15 * s_new)
        break;
      s_new = next;
    }
    const matrix sol = we.at(s_new).sol;
    double change = std::abs(s_new - s) / s_new;
    for (int j = 0; j < J; ++j) {
      change = std::max(change, std::abs(sol(j, 0) - out.theta[static_cast<std::size_t>(j)]));
      out.theta[static_cast<std::size_t>(j)] = sol(j, 0);
    }
    change = std::max(change, std::abs(sol(J, 0) - out.beta));
    out.beta = sol(J, 0);
    for (int g = 0; g < q; ++g)
      out.u[static_cast<std::size_t>(g)] = sol(fixed + g, 0);
    s = s_new;
    if (change < 1e-13 && outer > 2)
      break;
  }
  out.sigma2_u = s;
  return out;
}

// How the counts of a record reach the job: the J+1 columns of the grouped variable y (the record's total
// their sum); with the total tot of the family, the J+1 or only the first J columns of y, or the list of
// the J variables c1..cJ; without a total, the J proportions p1..pJ of the grouped variable y.
enum class count_layout { summed, columns_total, first_columns_total, list_total, proportions };

// The host columns c1..c(J+1), p1..pJ, tot, x, grp, off, and the job's response and family members for
// `layout`.
struct laid_out {
  std::string response, total;
  int columns = 0;
};
laid_out lay_out(ordinal_data &d, count_layout layout) {
  const int n = d.rows(), J = d.J;
  d.host.clear();
  for (int c = 1; c <= J + 1; ++c)
    for (int i = 0; i < n; ++i)
      d.host.push_back(d.count(i, c));
  for (int c = 1; c <= J; ++c)
    for (int i = 0; i < n; ++i)
      d.host.push_back(d.count(i, c) / d.total(i));
  for (int i = 0; i < n; ++i)
    d.host.push_back(d.total(i));
  d.host.insert(d.host.end(), d.x.begin(), d.x.end());
  for (const int g : d.group)
    d.host.push_back(g + 1.0);
  for (int i = 0; i < n; ++i)
    d.host.push_back(0.8 * std::sin(i + 1.0));
  std::vector<std::string> variables;
  for (int c = 1; c <= J + 1; ++c)
    variables.push_back(R"({"name": "c)" + std::to_string(c) + R"("})");
  for (int c = 1; c <= J; ++c)
    variables.push_back(R"({"name": "p)" + std::to_string(c) + R"("})");
  variables.insert(variables.end(), {R"({"name": "tot"})", R"({"name": "x"})",
                                     oracle::detail::factor("grp", d.groups), R"({"name": "off"})"});
  const auto names = [&](const char *stem, int upto) {
    std::string out;
    for (int c = 1; c <= upto; ++c)
      out += (c > 1 ? ", " : "") + std::string("\"") + stem + std::to_string(c) + "\"";
    return out;
  };
  laid_out out{.response = R"("y")", .total = R"(, "total": "tot")", .columns = 2 * J + 5};
  std::string group;
  switch (layout) {
  case count_layout::summed:
    group = names("c", J + 1);
    out.total.clear();
    break;
  case count_layout::columns_total:
    group = names("c", J + 1);
    break;
  case count_layout::first_columns_total:
    group = names("c", J);
    break;
  case count_layout::list_total:
    out.response = "[" + names("c", J) + "]";
    break;
  case count_layout::proportions:
    group = names("p", J);
    out.total.clear();
    d.proportions = true;
    break;
  }
  const std::string text = oracle::detail::describe("counts", n, variables);
  d.dataset =
      group.empty() ? text : text.substr(0, text.size() - 2) + R"(, "group": {"y": [)" + group + "]}}}";
  return out;
}

struct threshold_case {
  const char *name;
  std::vector<double> theta;
  std::string family_json;
  link_functions f;
  std::uint64_t seed;
  double shown_up_to = 1e300; // the fitted-values table shows the cloglog link's values up to eta = 2.5
  int trials = 0;             // > 0: counts of up to this many trials per record, one column per category
  int missing_count = 0;      // > 0: this record's second count is missing
  // The categories read through a group definition over a factor of two levels per category (category c
  // from level 2c - 1 or 2c).
  bool grouped = false;
  count_layout layout = count_layout::summed; // of counts (trials > 0)
  bool offset = false;                        // the offset off of the counts' layout
};

class glmm_threshold_fit : public ::testing::TestWithParam<threshold_case> {};

TEST_P(glmm_threshold_fit, component_thresholds_and_effects_equal_the_dense_pql) {
  const threshold_case &c = GetParam();
  ordinal_data d = simulate(c.theta, c.f, c.seed, c.trials);
  if (c.missing_count > 0)
    d.counts[static_cast<std::size_t>((c.missing_count - 1) * (d.J + 1) + 1)] = std::nan("");
  std::string contrast, response = R"("y")", total;
  int columns = d.columns();
  if (c.trials > 0) {
    const laid_out l = lay_out(d, c.layout);
    response = l.response;
    total = l.total;
    columns = l.columns;
    for (int i = 0; i < d.rows() && c.offset; ++i)
      d.off.push_back(d.host[static_cast<std::size_t>((columns - 1) * d.rows() + i)]);
  }
  if (c.grouped) {
    contrast = R"("contrast": "!GROUP G y)";
    for (int k = 1; k <= d.J + 1; ++k)
      contrast += " " + std::to_string(k) + " " + std::to_string(k);
    contrast += R"(", )";
    response = R"("G")";
    for (int i = 0; i < d.rows(); ++i)
      d.host[static_cast<std::size_t>(i)] = 2.0 * d.category[static_cast<std::size_t>(i)] - (i % 2);
    d.dataset = oracle::detail::describe("ordinal", d.rows(),
                                         {oracle::detail::factor("y", 2 * (d.J + 1)), R"({"name": "x"})",
                                          oracle::detail::factor("grp", d.groups)});
  }
  if (c.family_json.find("dispersion") != std::string::npos)
    d.dispersion = 2.0;
  const threshold_fit dense = dense_pql(d, c.f);
  ASSERT_GT(dense.sigma2_u, 1e-3); // the case has a variance away from its bound
  fit_host host;
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), columns);
  ASSERT_EQ(status, 0);
  const std::string job = "{" + contrast + R"J("model": {"response": )J" + response +
                          R"J(, "fixed": "trait + x", "random": "grp", "family": )J" +
                          c.family_json.substr(0, c.family_json.size() - 1) + total +
                          R"J(}, "residual": "units:mthr(trait)")J" +
                          (c.offset ? R"J(, "options": {"offset": "off"})J" : "") +
                          R"J(}, "options": {"extra": 10, "maxiterations": 80}})J";
  // A generalised model always warns that its log-likelihood does not compare models.
  ASSERT_EQ(host.process(job), -3) << host.all_messages();

  ASSERT_NO_FATAL_FAILURE(expect_component_near(host, "grp", dense.sigma2_u, 1e-6));

  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
  ASSERT_EQ(effect.size(), sln.size());
  ASSERT_EQ(effect.size(), dense.theta.size() + 1 + dense.u.size()) << host.all_messages();
  for (std::size_t k = 0; k < effect.size(); ++k) {
    SCOPED_TRACE(sln[k]);
    double expected = dense.beta;
    if (sln[k].rfind("trait_", 0) == 0)
      expected = dense.theta[static_cast<std::size_t>(std::stoi(sln[k].substr(6)) - 1)];
    else if (sln[k].rfind("grp_", 0) == 0)
      expected = dense.u[static_cast<std::size_t>(std::stoi(sln[k].substr(4)) - 1)];
    else
      ASSERT_EQ(sln[k], "x");
    EXPECT_NEAR(effect[k], expected, 1e-6 * std::max(1.0, std::abs(expected)));
  }

  // A record's rows in the fitted-values table: its first threshold's cumulative probability P_1 (where
  // the table does not clamp the linear predictor), then the linear predictors of the later thresholds.
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), static_cast<std::size_t>(d.rows() * d.J)) << host.all_messages();
  for (int i = 0; i < d.rows(); ++i)
    for (int j = 0; j < d.J; ++j) {
      const std::size_t k = static_cast<std::size_t>(i);
      const double eta = dense.theta[static_cast<std::size_t>(j)] + dense.beta * d.x[k] +
                         dense.u[static_cast<std::size_t>(d.group[k])] + d.offset(i);
      if ((eta <= c.shown_up_to || j > 0) && i + 1 != c.missing_count) {
        EXPECT_NEAR(yhat[static_cast<std::size_t>(i * d.J + j)], j == 0 ? c.f.P(eta) : eta,
                    1e-6 * std::max(1.0, std::abs(eta)))
            << "record " << i + 1 << ", threshold " << j + 1;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    links, glmm_threshold_fit,
    ::testing::Values(
        threshold_case{"logit_two_thresholds", {-0.5, 0.7}, R"({"name": "multinomial"})", logit(), 31},
        threshold_case{
            "logit_three_thresholds", {-1.0, 0.1, 1.2}, R"({"name": "multinomial", "k": 3})", logit(), 32},
        threshold_case{"probit_two_thresholds",
                       {-0.3, 0.5},
                       R"({"name": "multinomial", "link": "probit"})",
                       probit(),
                       33},
        threshold_case{"cloglog_two_thresholds",
                       {-1.6, -0.7},
                       R"({"name": "multinomial", "link": "cloglog"})",
                       cloglog(),
                       34,
                       2.5},
        // Counts per category in the columns of a grouped variable; one record with a missing count.
        threshold_case{"logit_counts", {-0.5, 0.7}, R"({"name": "multinomial"})", logit(), 35, 1e300, 6, 5},
        threshold_case{"probit_counts_three_thresholds",
                       {-1.0, 0.1, 1.2},
                       R"({"name": "multinomial", "k": 3, "link": "probit"})",
                       probit(),
                       36,
                       1e300,
                       4},
        // With the family's total: the J+1 count columns, only the first J, or a list of J variables;
        // without one, J columns of proportions (one trial's weight per record).
        threshold_case{.name = "logit_columns_with_a_total",
                       .theta = {-0.5, 0.7},
                       .family_json = R"({"name": "multinomial"})",
                       .f = logit(),
                       .seed = 38,
                       .trials = 6,
                       .missing_count = 5,
                       .layout = count_layout::columns_total},
        threshold_case{.name = "probit_first_columns_with_a_total",
                       .theta = {-1.0, 0.1, 1.2},
                       .family_json = R"({"name": "multinomial", "k": 3, "link": "probit"})",
                       .f = probit(),
                       .seed = 39,
                       .trials = 5,
                       .layout = count_layout::first_columns_total},
        threshold_case{.name = "logit_list_with_a_total",
                       .theta = {-1.0, 0.1, 1.2},
                       .family_json = R"({"name": "multinomial", "k": 3})",
                       .f = logit(),
                       .seed = 40,
                       .trials = 5,
                       .missing_count = 7,
                       .layout = count_layout::list_total},
        threshold_case{.name = "logit_counts_with_an_offset",
                       .theta = {-0.5, 0.7},
                       .family_json = R"({"name": "multinomial"})",
                       .f = logit(),
                       .seed = 45,
                       .trials = 6,
                       .offset = true},
        // The residual scale of the linearised model held at the family's dispersion: W / 2.
        threshold_case{.name = "logit_dispersion_held",
                       .theta = {-0.5, 0.7},
                       .family_json = R"({"name": "multinomial", "dispersion": 2})",
                       .f = logit(),
                       .seed = 46,
                       .trials = 6},
        threshold_case{.name = "logit_proportions",
                       .theta = {-0.5, 0.7},
                       .family_json = R"({"name": "multinomial"})",
                       .f = logit(),
                       .seed = 44,
                       .trials = 6,
                       .layout = count_layout::proportions},
        threshold_case{.name = "logit_grouped_levels",
                       .theta = {-1.0, 0.1, 1.2},
                       .family_json = R"({"name": "multinomial", "k": 3})",
                       .f = logit(),
                       .seed = 37,
                       .grouped = true}),
    [](const ::testing::TestParamInfo<threshold_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace glmm_threshold_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace glmm_threshold_fit_test {
namespace {

// The job ends with an error that names its reason, and no table of a fit; its messages.
std::string expect_refused(fit_host &h, const std::string &job, const std::string &message) {
  EXPECT_EQ(h.process(job), 4) << h.all_messages();
  const std::string messages = h.all_messages();
  EXPECT_NE(messages.find(message), std::string::npos) << messages;
  EXPECT_TRUE(h.reals("TABLE_SLN:EFFECT").empty());
  EXPECT_TRUE(h.reals("TABLE_VARCOMP:SIGMA").empty());
  return messages;
}

// The thresholds' residual is their weight blocks, which only units:mthr(trait) names: a job without a
// residual is told how to write it, one with another trait matrix is refused, and so are the identity
// link, which gives no cumulative probabilities, and a dispersion to estimate; none is fitted.
TEST(glmm_threshold_jobs, that_cannot_be_fitted_are_not) {
  const ordinal_data d = simulate({-0.5, 0.7}, logit(), 41);
  struct refused {
    const char *family, *residual, *message, *fixed = "trait + x";
  };
  const refused cases[] = {
      {R"({"name": "multinomial"})", "", "For multinomial write \"residual units.mthr(Trait)\""},
      {R"({"name": "multinomial"})", "units:us(trait)",
       "the residual model units:us(trait) is not implemented yet"},
      {R"({"name": "multinomial"})", "units:diag(trait)",
       "the residual model units:diag(trait) is not implemented yet"},
      {R"({"name": "multinomial"})", "units:mthr(trait)",
       "the model term trait:x of a threshold model is not implemented yet", "trait + trait:x"},
      {R"({"name": "multinomial", "link": "identity"})", "units:mthr(trait)",
       "the identity link of threshold models is not implemented yet"},
      {R"({"name": "multinomial", "dispersion": "NoValueSupplied"})", "units:mthr(trait)",
       "the estimated dispersion of the family of a threshold model is not implemented yet"}};
  for (const refused &c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.residual);
    fit_host h;
    int32_t status = -12345;
    codr_input_real_2d(&status, &h.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), 3);
    ASSERT_EQ(status, 0);
    const std::string residual =
        *c.residual != '\0' ? R"(, "residual": ")" + std::string(c.residual) + "\"" : "";
    const std::string job = R"({"model": {"response": "y", "fixed": ")" + std::string(c.fixed) +
                            R"(", "random": "grp", "family": )" + std::string(c.family) + residual + "}}";
    expect_refused(h, job, c.message);
  }
}

} // namespace
} // namespace glmm_threshold_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace glmm_threshold_fit_test {
namespace {

// Categories read through a group definition must each be one of the model's J+1: a level the definition
// leaves out is named as invalid data and ends the run, never counted as the last category. The indicator
// of one value gives every threshold the same value and is refused.
TEST(glmm_threshold_jobs, with_grouped_or_coded_categories_that_do_not_fit_are_not_fitted) {
  const ordinal_data d = simulate({-0.5, 0.7}, logit(), 43);
  const auto first_of = [&](int category) {
    return static_cast<int>(std::find(d.category.begin(), d.category.end(), category) - d.category.begin()) +
           1;
  };
  const int left_out = static_cast<int>(std::count(d.category.begin(), d.category.end(), 3));
  ASSERT_GT(left_out, 0);
  struct refused {
    const char *contrast, *response;
    std::string message;
  };
  const refused cases[] = {
      {R"("contrast": "!GROUP G y 1 2", )", "G",
       "invalid Binomial/multinomial proportion 3/1 in record " + std::to_string(first_of(3))},
      {R"("contrast": "!GROUP G y 1 2", )", "G",
       std::to_string(left_out) + " invalid data values for GLMM\nNB. Express binomial data as proportions."},
      {"", "at(y, 2)",
       "a threshold model of a response coded as the indicator of one value is not implemented yet"}};
  for (const refused &c : cases) {
    SCOPED_TRACE(c.message);
    fit_host h;
    int32_t status = -12345;
    codr_input_real_2d(&status, &h.h, d.dataset.data(), len(d.dataset), d.host.data(), d.rows(), 3);
    ASSERT_EQ(status, 0);
    expect_refused(h,
                   std::string("{") + c.contrast + R"J("model": {"response": ")J" + c.response +
                       R"J(", "fixed": "trait + x", "random": "grp", "residual": "units:mthr(trait)", )J"
                       R"J("family": {"name": "multinomial"}}})J",
                   c.message);
  }
}

// Categories are read from columns, or a list of variables, one per threshold at least: fewer columns or
// variables than thresholds, or a variable of several columns in a list, are refused, never read past
// the variable. The blocks of the thresholds weigh one section of the records crossed with the traits: a
// residual of several sections ends the job there.
TEST(glmm_threshold_jobs, other_readings_of_several_columns_are_refused) {
  const ordinal_data d = simulate({-0.5, 0.7}, logit(), 42, 4);
  const std::string three = d.dataset;
  std::string two = three, plain = three;
  two.replace(two.find(R"("y": ["c1", "c2", "c3"])"), 23, R"("y": ["c1", "c2"])");
  plain.replace(plain.find(R"(, "group": {"y": ["c1", "c2", "c3"]})"), 36, "");
  struct refused {
    const std::string *dataset;
    const char *response, *family, *message, *residual = "units:mthr(trait)";
  };
  const refused cases[] = {
      {&two, R"("y")", R"({"name": "multinomial", "k": 3})",
       "a threshold response of fewer count columns than thresholds is not implemented yet"},
      {&plain, R"(["c1", "c2"])", R"({"name": "multinomial", "k": 3})",
       "a threshold model of fewer response variables than thresholds is not implemented yet"},
      {&two, R"(["y", "c3"])", R"({"name": "multinomial"})",
       "a response variable of several columns in the list of a threshold model is not implemented yet"},
      {&three, R"("y")", R"({"name": "multinomial"})",
       "Sorry. Multiple threshold model not allowed in this R structure", "at(grp):units:mthr(trait)"}};
  for (const refused &c : cases) {
    SCOPED_TRACE(std::string(c.response) + " " + c.family);
    fit_host h;
    int32_t status = -12345;
    codr_input_real_2d(&status, &h.h, c.dataset->data(), len(*c.dataset), d.host.data(), d.rows(),
                       d.columns());
    ASSERT_EQ(status, 0);
    const std::string job = std::string(R"J({"model": {"response": )J") + c.response +
                            R"J(, "fixed": "trait + x", "random": "grp", "residual": ")J" + c.residual +
                            R"J(", "family": )J" + c.family + "}}";
    const std::string messages = expect_refused(h, job, c.message);
    // The sections' error ends the job: it runs on into no later set-up.
    if (std::string(c.message).rfind("Sorry", 0) == 0)
      EXPECT_EQ(messages.find("is not implemented yet"), std::string::npos) << messages;
  }
}

} // namespace
} // namespace glmm_threshold_fit_test
} // namespace ondrel::fit_testing
