// Jobs of several responses through the C interface. A bivariate fit with an unstructured trait
// residual is checked against a dense multivariate REML computation written here: V = Z((c11′ + Σ_G) ⊗ I)Z′ + R
// over the stacked observed responses, R = blockdiag(Σ_R restricted to the traits each record holds).
// Forms not checked that way answer "not implemented" (code 4) rather than fitting another model.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

extern "C" {
int openblas_get_num_threads();
void openblas_set_num_threads(int);
}

namespace ondrel::fit_testing {
namespace {

constexpr int units = 48, blocks = 4, groups = 8;
// The groups' variance common to both traits, held: free, it would be confounded with Σ_G.
constexpr double group_variance = 0.5;

// Two traits on 48 units in four blocks and eight groups; records 3, 11, 20, 33 miss y1, records
// 6, 15, 27, 40, 44 miss y2 and record 30 misses both (it is dropped).
oracle::job_data two_traits() {
  oracle::seeded rng(1041);
  oracle::job_data d;
  d.names = {"y1", "y2", "blk", "group"};
  d.nrow = units;
  d.data.assign(static_cast<std::size_t>(4 * units), 0.0);
  double ug[groups][2];
  for (auto &u : ug) {
    const double a = rng.normal(), b = rng.normal();
    u[0] = 1.5 * a;
    u[1] = 0.9 * a + 0.8 * b;
  }
  const auto missing = [](int u, int t) {
    const std::vector<int> first = {3, 11, 20, 30, 33}, second = {6, 15, 27, 30, 40, 44};
    const std::vector<int> &m = t == 0 ? first : second;
    return std::find(m.begin(), m.end(), u) != m.end();
  };
  for (int u = 0; u < units; ++u) {
    const int b = u % blocks + 1, g = (u / 6) % groups + 1;
    const double e1 = rng.normal(), e2 = rng.normal();
    const double y[2] = {10.0 + 0.7 * b + ug[g - 1][0] + 1.1 * e1,
                         20.0 - 0.4 * b + ug[g - 1][1] + 0.6 * e1 + 0.9 * e2};
    for (int t = 0; t < 2; ++t)
      d.data[static_cast<std::size_t>(t * units + u)] = missing(u, t) ? std::nan("") : y[t];
    d.data[static_cast<std::size_t>(2 * units + u)] = b;
    d.data[static_cast<std::size_t>(3 * units + u)] = g;
  }
  d.dataset = R"({"dataset": {"name": "traits", "number_of_observations": 48, "number_of_variables": 4,
    "variables": [{"name": "y1"}, {"name": "y2"},
                  {"name": "blk", "field_type": "vt_integer_factor", "number_of_levels": 4},
                  {"name": "group", "field_type": "vt_integer_factor", "number_of_levels": 8}]}})";
  return d;
}

// The stacked observed responses (records in order, trait fastest) with their record, trait, block and
// group, and X: each trait's mean and its blocks 2..4.
struct stacked {
  std::vector<double> y;
  std::vector<int> record, trait, group;
  oracle::matrix X;
};

stacked stack(const oracle::job_data &d) {
  stacked s;
  for (int u = 0; u < d.nrow; ++u)
    for (int t = 0; t < 2; ++t)
      if (!std::isnan(d.column(u, t))) {
        s.y.push_back(d.column(u, t));
        s.record.push_back(u);
        s.trait.push_back(t);
        s.group.push_back(static_cast<int>(d.column(u, 3)) - 1);
      }
  const int n = static_cast<int>(s.y.size());
  s.X = oracle::matrix(n, 2 * blocks);
  for (int i = 0; i < n; ++i) {
    const int t = s.trait[static_cast<std::size_t>(i)], b = static_cast<int>(d.column(s.record[static_cast<std::size_t>(i)], 2));
    s.X(i, t * blocks) = 1.0;
    if (b > 1)
      s.X(i, t * blocks + b - 1) = 1.0;
  }
  return s;
}

// θ = (Σ_G packed by rows: g11, g21, g22; Σ_R: r11, r21, r22).
using theta_t = std::vector<double>;

double packed(const theta_t &th, int offset, int i, int j) {
  const int a = std::max(i, j), b = std::min(i, j);
  return th[static_cast<std::size_t>(offset + a * (a + 1) / 2 + b)];
}

oracle::matrix v_matrix(const stacked &s, const theta_t &th) {
  const int n = static_cast<int>(s.y.size());
  oracle::matrix V(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const std::size_t a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
      double v = 0.0;
      if (s.group[a] == s.group[b])
        v += group_variance + packed(th, 0, s.trait[a], s.trait[b]);
      if (s.record[a] == s.record[b])
        v += packed(th, 3, s.trait[a], s.trait[b]);
      V(i, j) = v;
    }
  return V;
}

double dense_loglik(const stacked &s, const theta_t &th) {
  return oracle::reml_at(v_matrix(s, th), s.X, s.y).loglik;
}

// The central-difference gradient of the dense log-likelihood in the free parameters.
theta_t dense_gradient(const stacked &s, const theta_t &th, const std::vector<std::size_t> &free) {
  theta_t g(free.size());
  for (std::size_t f = 0; f < free.size(); ++f) {
    const std::size_t k = free[f];
    const double h = 1e-5 * std::max(std::abs(th[k]), 1e-1);
    theta_t up = th, down = th;
    up[k] += h;
    down[k] -= h;
    g[f] = (dense_loglik(s, up) - dense_loglik(s, down)) / (2.0 * h);
  }
  return g;
}

// The Newton step from θ to the dense REML maximum, from the finite-difference Hessian of the gradient;
// the Hessian must be negative definite there (a maximum, not a saddle).
theta_t newton_step(const stacked &s, const theta_t &th, const std::vector<std::size_t> &free) {
  const int q = static_cast<int>(free.size());
  const theta_t g = dense_gradient(s, th, free);
  oracle::matrix H(q, q);
  for (int k = 0; k < q; ++k) {
    const std::size_t p = free[static_cast<std::size_t>(k)];
    const double h = 1e-4 * std::max(std::abs(th[p]), 1e-1);
    theta_t up = th, down = th;
    up[p] += h;
    down[p] -= h;
    const theta_t gu = dense_gradient(s, up, free), gd = dense_gradient(s, down, free);
    for (int j = 0; j < q; ++j)
      H(j, k) = -(gu[static_cast<std::size_t>(j)] - gd[static_cast<std::size_t>(j)]) / (2.0 * h);
  }
  for (int k = 0; k < q; ++k)
    for (int j = 0; j < k; ++j)
      H(j, k) = H(k, j) = 0.5 * (H(j, k) + H(k, j));
  oracle::matrix gm(q, 1);
  gm.a = g;
  return oracle::cholesky(H).solve(gm).a;
}

// The dense matrices are small: BLAS threads would only wait for each other and for the fit's threads.
struct one_blas_thread {
  int threads = openblas_get_num_threads();
  one_blas_thread() { openblas_set_num_threads(1); }
  ~one_blas_thread() { openblas_set_num_threads(threads); }
  one_blas_thread(const one_blas_thread &) = delete;
  one_blas_thread &operator=(const one_blas_thread &) = delete;
};

std::string labels_of(const std::vector<std::string> &label) {
  std::string all;
  for (const std::string &l : label)
    all += l + "\n";
  return all;
}

// The fit's solutions against the dense ones at θ: each observed value's fixed part Xb (free of how the
// aliased columns are chosen) and the BLUPs of the groups, c·Σ(Py) and Σ_G Z′Py by trait.
void expect_dense_solutions(fit_host &host, const oracle::job_data &d, const stacked &s, const theta_t &th) {
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(label.size(), effect.size());
  const auto find = [&](const std::string &name) {
    const auto at = std::find(label.begin(), label.end(), name);
    return at == label.end() ? std::nan("") : effect[static_cast<std::size_t>(at - label.begin())];
  };
  const int n = static_cast<int>(s.y.size());
  const oracle::matrix V = v_matrix(s, th);
  const oracle::reml_at_v r = oracle::reml_at(V, s.X, s.y);
  const oracle::matrix xb = oracle::multiply(s.X, r.b);
  oracle::matrix resid(n, 1);
  for (int i = 0; i < n; ++i)
    resid(i, 0) = s.y[static_cast<std::size_t>(i)] - xb(i, 0);
  const oracle::matrix py = oracle::cholesky(V).solve(resid);
  const auto level = [](int k) {
    const std::string digits = std::to_string(k);
    return std::string(3 - digits.size(), '0') + digits;
  };
  for (int i = 0; i < n; ++i) {
    const int t = s.trait[static_cast<std::size_t>(i)] + 1;
    const int b = static_cast<int>(d.column(s.record[static_cast<std::size_t>(i)], 2));
    const double fitted = find("trait_" + std::to_string(t)) + find("blk_" + std::to_string(b)) +
                          find("trait:blk_" + std::to_string(t) + "." + level(b));
    EXPECT_NEAR(fitted, xb(i, 0), 1e-5 * std::max(std::abs(xb(i, 0)), 1.0)) << "observation " << i + 1;
  }
  double zpy[groups][2] = {};
  for (int i = 0; i < n; ++i)
    zpy[s.group[static_cast<std::size_t>(i)]][s.trait[static_cast<std::size_t>(i)]] += py(i, 0);
  for (int g = 0; g < groups; ++g) {
    EXPECT_NEAR(find("group_" + std::to_string(g + 1)), group_variance * (zpy[g][0] + zpy[g][1]), 1e-5)
        << "group " << g + 1;
    for (int t = 0; t < 2; ++t) {
      const double u = packed(th, 0, t, 0) * zpy[g][0] + packed(th, 0, t, 1) * zpy[g][1];
      EXPECT_NEAR(find("us(trait):id(group)_" + std::to_string(t + 1) + "." + level(g + 1)), u, 1e-5)
          << "trait " << t + 1 << ", group " << g + 1;
    }
  }
}

struct bivariate_case {
  const char *what;
  const char *random;   // the trait-specific random term of the group factor
  const char *residual; // the model's "residual" member, empty for the default
};

// The bivariate fit reaches the dense REML maximum: its log-likelihood is the dense one at its reported
// components, the dense gradient vanishes there, and the components are the dense maximum's.
TEST(SeveralTraitsJob, BivariateFitMatchesTheDenseMultivariateReml) {
  const oracle::job_data d = two_traits();
  const stacked s = stack(d);
  const std::vector<bivariate_case> cases = {
      {"unstructured residual given", "us(trait):id(group)", R"j(, "residual": "id(units):us(trait)")j"},
      {"default residual", "us(trait):id(group)", ""},
  };
  for (const bivariate_case &c : cases) {
    SCOPED_TRACE(c.what);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = std::string(R"({"model": {"response": ["y1", "y2"], "fixed": "trait + trait:blk", )") +
                            R"("random": "group + )" + c.random + R"(")" + c.residual +
                            R"(}, "options": {"extra": 5}, "initial_values": [{"term": "group", "value": 0.5, "constraint": "F"}]})";
    const int32_t status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
    // The record without either response is dropped; the others keep what they hold.
    EXPECT_NE(host.all_messages().find("1 records dropped because all traits are missing"), std::string::npos);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    theta_t th(6, std::nan(""));
    for (std::size_t k = 0; k < label.size(); ++k)
      for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= i; ++j) {
          const std::string cell = "!trait_" + std::to_string(i) + "_" + std::to_string(j) + (i == j ? "!US_V" : "!US_C");
          const std::size_t at = static_cast<std::size_t>(i * (i - 1) / 2 + j - 1);
          if (label[k] == std::string(c.random) + cell)
            th[at] = sigma[k];
          // The default residual's trait structure is labelled by its levels alone.
          if (label[k] == "Residual" + cell || label[k] == "Residual!" + cell.substr(6))
            th[3 + at] = sigma[k];
        }
    for (double t : th)
      ASSERT_FALSE(std::isnan(t)) << "a component is missing from TABLE_VARCOMP:\n" << labels_of(label);
    const one_blas_thread blas;
    EXPECT_NEAR(*logl, dense_loglik(s, th), 1e-6) << labels_of(label);
    const std::vector<std::size_t> free = {0, 1, 2, 3, 4, 5};
    const theta_t g = dense_gradient(s, th, free);
    for (std::size_t f = 0; f < free.size(); ++f)
      EXPECT_LT(std::abs(g[f]), 1e-4) << "component " << free[f] + 1 << " = " << th[free[f]];
    const theta_t step = newton_step(s, th, free);
    for (std::size_t f = 0; f < free.size(); ++f)
      EXPECT_LT(std::abs(step[f]), 1e-5 * std::max(std::abs(th[free[f]]), 1.0))
          << "component " << free[f] + 1 << " = " << th[free[f]] << " is " << step[f] << " from the dense maximum";
    expect_dense_solutions(host, d, s, th);
  }
}

// Three traits with missing values in several patterns: forms whose fit was not checked against the
// dense computation stay refused.
oracle::job_data three_traits() {
  oracle::job_data d;
  d.names = {"y1", "y2", "y3", "group"};
  d.nrow = 60;
  d.data.assign(static_cast<std::size_t>(4 * d.nrow), 0.0);
  for (int u = 0; u < d.nrow; ++u) {
    const int g = u % 6 + 1;
    for (int t = 0; t < 3; ++t) {
      const bool missing = (u * 7 + t * 3) % 5 == 0;
      d.data[static_cast<std::size_t>(t * d.nrow + u)] =
          missing ? std::nan("") : 10.0 + 2.0 * t + 0.8 * ((g * 7 + t) % 5) + 0.1 * ((u * 13 + t) % 11);
    }
    d.data[static_cast<std::size_t>(3 * d.nrow + u)] = g;
  }
  d.dataset = R"({"dataset": {"name": "traits", "number_of_observations": 60, "number_of_variables": 4,
    "variables": [{"name": "y1"}, {"name": "y2"}, {"name": "y3"},
                  {"name": "group", "field_type": "vt_integer_factor", "number_of_levels": 6}]}})";
  return d;
}

TEST(SeveralTraitsJob, UncheckedFormsAreRefusedAsNotImplemented) {
  const oracle::job_data d = three_traits();
  const std::vector<std::pair<const char *, const char *>> forms = {
      {"us(trait):id(group)", R"j(, "residual": "id(units):diag(trait)")j"},
      {"diag(trait):id(group)", R"j(, "residual": "id(units):us(trait)")j"},
      {"diag(trait):id(group)", ""},
  };
  for (const auto &[random, residual] : forms) {
    SCOPED_TRACE(std::string(random) + residual);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = std::string(R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": "trait",)j") +
                            R"j( "random": ")j" + random + "\"" + residual + "}}";
    EXPECT_EQ(host.process(job), 4) << host.all_messages();
    EXPECT_NE(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace ondrel::fit_testing
