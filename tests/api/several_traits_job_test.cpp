// Jobs of several responses through the C interface, as several traits or as one stacked trait ("asuv",
// or an mv term). Fits are checked against a dense multivariate REML computation written here:
// V = Z((c11′ + Σ_G) ⊗ I)Z′ + R over the stacked observed responses, R = blockdiag(Σ_R restricted to the
// traits each record holds), Σ_G and Σ_R from each trait structure's own parameters.
// Forms not checked that way answer "not implemented" (code 4) rather than fitting another model.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
int openblas_get_num_threads();
void openblas_set_num_threads(int);
}

namespace ondrel::fit_testing {
namespace several_traits_job_test {
namespace {

constexpr int units = 48, blocks = 4, groups = 8;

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
// group, and X: each trait's mean and, with blocks, its blocks 2..4.
struct stacked {
  int traits = 2;
  double group_variance = 0.0; // the held variance of a group term common to all traits, 0 without one
  bool blocks = false;         // the data has a block column: the fixed model is trait + trait:blk
  std::vector<double> y;
  std::vector<int> record, trait, group;
  oracle::matrix X;
  // Where Σ_R starts in θ.
  int residual_offset() const { return traits * (traits + 1) / 2; }
};

// The data's columns are the traits, then the block (when there is one) and the group.
stacked stack(const oracle::job_data &d, int traits, double group_variance) {
  stacked s;
  s.traits = traits;
  s.group_variance = group_variance;
  s.blocks = static_cast<int>(d.names.size()) == traits + 2;
  const int group_column = static_cast<int>(d.names.size()) - 1, levels = s.blocks ? blocks : 1;
  for (int u = 0; u < d.nrow; ++u)
    for (int t = 0; t < traits; ++t)
      if (!std::isnan(d.column(u, t))) {
        s.y.push_back(d.column(u, t));
        s.record.push_back(u);
        s.trait.push_back(t);
        s.group.push_back(static_cast<int>(d.column(u, group_column)) - 1);
      }
  const int n = static_cast<int>(s.y.size());
  s.X = oracle::matrix(n, traits * levels);
  for (int i = 0; i < n; ++i) {
    const int t = s.trait[static_cast<std::size_t>(i)];
    s.X(i, t * levels) = 1.0;
    const int b = s.blocks ? static_cast<int>(d.column(s.record[static_cast<std::size_t>(i)], traits)) : 1;
    if (b > 1)
      s.X(i, t * levels + b - 1) = 1.0;
  }
  return s;
}

// θ = (Σ_G packed by rows: g11, g21, g22, ...; then Σ_R packed the same way).
using theta_t = std::vector<double>;

double packed(const theta_t &th, int offset, int i, int j) {
  const int a = std::max(i, j), b = std::min(i, j);
  return th[static_cast<std::size_t>(offset + a * (a + 1) / 2 + b)];
}

void form_v(oracle::matrix &V, const stacked &s, const theta_t &th) {
  oracle::stacked_traits_v(V, s.record, s.trait, s.group, s.group_variance, th.data(),
                           th.data() + s.residual_offset());
}

oracle::matrix v_matrix(const stacked &s, const theta_t &th) {
  oracle::matrix V;
  form_v(V, s, th);
  return V;
}

double dense_loglik(const stacked &s, const theta_t &th) {
  // One V for the whole sweep: a new one each time was most of the sanitized run.
  thread_local oracle::matrix V;
  form_v(V, s, th);
  return oracle::reml_at_in_place(V, s.X, s.y).loglik;
}

// The dense log-likelihood as a function of the parameters of a fit, which may map them onto θ.
using loglik_fn = std::function<double(const theta_t &)>;

loglik_fn dense_loglik_of(const stacked &s) {
  return [&s](const theta_t &th) { return dense_loglik(s, th); };
}

// The central-difference gradient of the dense log-likelihood in the free parameters.
theta_t dense_gradient(const loglik_fn &loglik, const theta_t &th, const std::vector<std::size_t> &free) {
  theta_t g(free.size());
  for (std::size_t f = 0; f < free.size(); ++f) {
    const std::size_t k = free[f];
    const double h = 1e-5 * std::max(std::abs(th[k]), 1e-1);
    theta_t up = th, down = th;
    up[k] += h;
    down[k] -= h;
    g[f] = (loglik(up) - loglik(down)) / (2.0 * h);
  }
  return g;
}

// The Newton step from θ to the dense REML maximum, from the finite-difference Hessian of the gradient;
// the Hessian must be negative definite there (a maximum, not a saddle).
theta_t newton_step(const loglik_fn &loglik, const theta_t &th, const std::vector<std::size_t> &free) {
  const int q = static_cast<int>(free.size());
  const theta_t g = dense_gradient(loglik, th, free);
  oracle::matrix H(q, q);
  for (int k = 0; k < q; ++k) {
    const std::size_t p = free[static_cast<std::size_t>(k)];
    const double h = 1e-4 * std::max(std::abs(th[p]), 1e-1);
    theta_t up = th, down = th;
    up[p] += h;
    down[p] -= h;
    const theta_t gu = dense_gradient(loglik, up, free), gd = dense_gradient(loglik, down, free);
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
// aliased columns are chosen) and the BLUPs of the groups, c·Σ(Py) and Σ_G Z′Py by trait (labelled by
// the trait-specific term `random`).
void expect_dense_solutions(fit_host &host, const oracle::job_data &d, const stacked &s, const theta_t &th,
                            const std::string &random) {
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
    double fitted = find("trait_" + std::to_string(t));
    if (s.blocks) {
      const int b = static_cast<int>(d.column(s.record[static_cast<std::size_t>(i)], s.traits));
      fitted += find("blk_" + std::to_string(b)) + find("trait:blk_" + std::to_string(t) + "." + level(b));
    }
    EXPECT_NEAR(fitted, xb(i, 0), 1e-5 * std::max(std::abs(xb(i, 0)), 1.0)) << "observation " << i + 1;
  }
  const int levels = 1 + *std::max_element(s.group.begin(), s.group.end());
  std::vector<std::vector<double>> zpy(static_cast<std::size_t>(levels),
                                       std::vector<double>(static_cast<std::size_t>(s.traits), 0.0));
  for (int i = 0; i < n; ++i)
    zpy[static_cast<std::size_t>(s.group[static_cast<std::size_t>(i)])]
       [static_cast<std::size_t>(s.trait[static_cast<std::size_t>(i)])] += py(i, 0);
  for (int g = 0; g < levels; ++g) {
    const std::vector<double> &z = zpy[static_cast<std::size_t>(g)];
    double all = 0.0;
    for (double v : z)
      all += v;
    if (s.group_variance > 0.0) {
      EXPECT_NEAR(find("group_" + std::to_string(g + 1)), s.group_variance * all, 1e-5) << "group " << g + 1;
    }
    for (int t = 0; t < s.traits; ++t) {
      double u = 0.0;
      for (int k = 0; k < s.traits; ++k)
        u += packed(th, 0, t, k) * z[static_cast<std::size_t>(k)];
      EXPECT_NEAR(find(random + "_" + std::to_string(t + 1) + "." + level(g + 1)), u, 1e-5)
          << "trait " << t + 1 << ", group " << g + 1;
    }
  }
}

// θ from TABLE_VARCOMP for the trait-specific term `random` (us or diag of the traits; a diagonal Σ_G
// keeps its covariances at 0) and the trait residual, given or default; NaN where a component is missing.
// `bound` flags the components the fit holds at their bound.
theta_t components(fit_host &host, const std::string &random, int traits, std::vector<bool> &bound,
                   bool diagonal_residual = false) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  const std::vector<std::string> constraint = host.texts("TABLE_VARCOMP:BOUND");
  EXPECT_EQ(label.size(), sigma.size());
  EXPECT_EQ(label.size(), constraint.size());
  const bool diagonal = random.rfind("diag(", 0) == 0;
  const int r = traits * (traits + 1) / 2;
  theta_t th(static_cast<std::size_t>(2 * r), std::nan(""));
  bound.assign(th.size(), false);
  for (std::size_t k = 0; k < label.size() && k < sigma.size() && k < constraint.size(); ++k)
    for (int i = 1; i <= traits; ++i)
      for (int j = 1; j <= i; ++j) {
        const std::size_t at = static_cast<std::size_t>(i * (i - 1) / 2 + j - 1);
        const std::string cell =
            "!trait_" + std::to_string(i) + "_" + std::to_string(j) + (i == j ? "!US_V" : "!US_C");
        const std::string diag_cell = "!trait_" + std::to_string(i) + "!DIAG_V";
        if (diagonal ? (i == j && label[k] == random + diag_cell) : label[k] == random + cell) {
          th[at] = sigma[k];
          bound[at] = constraint[k].rfind("B", 0) == 0;
        }
        if (diagonal && i != j)
          th[at] = 0.0;
        if (diagonal_residual && i != j)
          th[static_cast<std::size_t>(r) + at] = 0.0;
        // The default residual's trait structure may be labelled by its levels alone.
        if (diagonal_residual ? i == j && label[k] == "Residual" + diag_cell
                              : label[k] == "Residual" + cell || label[k] == "Residual!" + cell.substr(6)) {
          th[static_cast<std::size_t>(r) + at] = sigma[k];
          bound[static_cast<std::size_t>(r) + at] = constraint[k].rfind("B", 0) == 0;
        }
      }
  return th;
}

// The fit reached the dense REML maximum over the positive variances: its log-likelihood is the dense
// one at its reported parameters φ, the dense gradient vanishes in the parameters `params` not at a bound
// and the Newton step in them is negligible, and a variance at its bound is near 0 with the likelihood
// falling into the admissible side. Returns the number of parameters at their bound.
int expect_dense_maximum(fit_host &host, const loglik_fn &loglik, const theta_t &phi,
                         const std::vector<std::size_t> &params, const std::vector<bool> &bound) {
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  EXPECT_TRUE(logl) << host.all_messages();
  const std::string labels = labels_of(host.texts("TABLE_VARCOMP:LABEL"));
  for (double t : phi)
    if (std::isnan(t)) {
      ADD_FAILURE() << "a component is missing from TABLE_VARCOMP:\n" << labels;
      return 0;
    }
  if (!logl)
    return 0;
  const one_blas_thread blas;
  EXPECT_NEAR(*logl, loglik(phi), 1e-6) << labels;
  std::vector<std::size_t> free, held;
  for (std::size_t at : params)
    (bound[at] ? held : free).push_back(at);
  const theta_t g = dense_gradient(loglik, phi, free);
  for (std::size_t f = 0; f < free.size(); ++f)
    EXPECT_LT(std::abs(g[f]), 1e-4) << "parameter " << free[f] + 1 << " = " << phi[free[f]];
  const theta_t step = newton_step(loglik, phi, free);
  for (std::size_t f = 0; f < free.size(); ++f)
    EXPECT_LT(std::abs(step[f]), 1e-5 * std::max(std::abs(phi[free[f]]), 1.0))
        << "parameter " << free[f] + 1 << " = " << phi[free[f]] << " is " << step[f]
        << " from the dense maximum";
  if (!held.empty()) {
    const theta_t gh = dense_gradient(loglik, phi, held);
    for (std::size_t f = 0; f < held.size(); ++f) {
      EXPECT_LT(std::abs(phi[held[f]]), 1e-4) << "parameter " << held[f] + 1 << " at its bound";
      EXPECT_LT(gh[f], 0.0) << "parameter " << held[f] + 1 << " held at its bound while the likelihood rises";
    }
  }
  return static_cast<int>(held.size());
}

// The same for θ itself: every element of Σ_R and of Σ_G (their variances alone when diagonal) is free.
int expect_dense_maximum(fit_host &host, const stacked &s, const std::string &random, const theta_t &th,
                         const std::vector<bool> &bound, bool diagonal_residual = false) {
  const bool diagonal = random.rfind("diag(", 0) == 0;
  std::vector<std::size_t> params;
  for (int part = 0; part < 2; ++part)
    for (int i = 0; i < s.traits; ++i)
      for (int j = 0; j <= i; ++j)
        if (i == j || (part == 0 ? !diagonal : !diagonal_residual))
          params.push_back(static_cast<std::size_t>(part * s.residual_offset() + i * (i + 1) / 2 + j));
  return expect_dense_maximum(host, dense_loglik_of(s), th, params, bound);
}

struct bivariate_case {
  const char *what;
  const char *random;   // the trait-specific random term of the group factor
  const char *residual; // the model's "residual" member, empty for the default
  double group_variance;
  int at_bound; // the components the dense maximum over positive variances has at 0
  int extra;    // iterations after convergence
};

// The bivariate fit reaches the dense REML maximum, its solutions are the dense ones there. With the
// groups' common variance held at 0.5 the diagonal Σ_G's second variance has its maximum on the bound.
// With a diagonal Σ_G the average-information steps close in only linearly (about a tenth of the distance
// per iteration, as the same steps formed densely do), so those fits run longer past convergence.
TEST(SeveralTraitsJob, BivariateFitMatchesTheDenseMultivariateReml) {
  const oracle::job_data d = two_traits();
  const std::vector<bivariate_case> cases = {
      {"unstructured residual given", "us(trait):id(group)", R"j(, "residual": "id(units):us(trait)")j", 0.5,
       0, 5},
      {"default residual", "us(trait):id(group)", "", 0.5, 0, 5},
      {"diagonal trait variances", "diag(trait):id(group)", R"j(, "residual": "id(units):us(trait)")j", 0.1,
       0, 10},
      {"diagonal, a variance on its bound", "diag(trait):id(group)", "", 0.5, 1, 10},
  };
  for (const bivariate_case &c : cases) {
    SCOPED_TRACE(c.what);
    const stacked s = stack(d, 2, c.group_variance);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job =
        std::string(R"({"model": {"response": ["y1", "y2"], "fixed": "trait + trait:blk", )") +
        R"("random": "group + )" + c.random + R"(")" + c.residual + R"(}, "options": {"extra": )" +
        std::to_string(c.extra) + R"(}, "initial_values": [{"term": "group", "value": )" +
        std::to_string(c.group_variance) + R"(, "constraint": "F"}]})";
    const int32_t status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
    // The record without either response is dropped; the others keep what they hold.
    EXPECT_NE(host.all_messages().find("1 records dropped because all traits are missing"),
              std::string::npos);
    std::vector<bool> bound;
    const theta_t th = components(host, c.random, 2, bound);
    EXPECT_EQ(expect_dense_maximum(host, s, c.random, th, bound), c.at_bound);
    if (HasFailure())
      return;
    expect_dense_solutions(host, d, s, th, c.random);
  }
}

void predictions_of_two_traits(bool groups);

// Predictions of a bivariate fit with an unstructured trait residual: each trait's row x_p over the
// columns of X (its mean, its blocks 2..4) gives VALUE = x_p′b̂ and SE = √(x_p′(X′V⁻¹X)⁻¹x_p), b̂ the
// generalised least-squares estimate at the fit's components. "trait:blk" has a row per trait and
// block, "trait" averages the blocks with equal weights. A random group term common to the traits (its
// variance held at 0.5) is left out of the rows, the groups being averaged, and enters through V.
TEST(SeveralTraitsJob, PredictionsAreTheGeneralisedLeastSquaresOnesOfEachTrait) {
  for (const bool groups : {false, true}) {
    SCOPED_TRACE(groups ? "random groups" : "no random term");
    predictions_of_two_traits(groups);
  }
}

void predictions_of_two_traits(bool groups) {
  const oracle::job_data d = two_traits();
  const stacked s = stack(d, 2, groups ? 0.5 : 0.0);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LE(
      host.process(
          std::string(R"j({"model": {"response": ["y1", "y2"], "fixed": "trait + trait:blk",)j") +
          (groups ? R"j( "random": "group",)j" : "") +
          R"j( "residual": "id(units):us(trait)"}, "options": {"extra": 5}, "predict":)j"
          R"j( [{"classify": "trait:blk"}, {"classify": "trait"}])j" +
          (groups ? R"j(, "initial_values": [{"term": "group", "value": 0.5, "constraint": "F"}])j" : "") +
          "}"),
      0)
      << host.all_messages();
  std::vector<bool> bound;
  theta_t th = components(host, "us(trait):id(group)", 2, bound);
  for (int k = 0; k < s.residual_offset(); ++k) // no random term
    th[static_cast<std::size_t>(k)] = 0.0;
  const oracle::matrix V = v_matrix(s, th);
  const oracle::cholesky cv(V);
  const oracle::matrix vx = cv.solve(s.X);
  oracle::matrix vy(static_cast<int>(s.y.size()), 1);
  for (std::size_t i = 0; i < s.y.size(); ++i)
    vy(static_cast<int>(i), 0) = s.y[i];
  vy = cv.solve(vy);
  const oracle::matrix xvx_inv = oracle::cholesky(oracle::multiply(s.X, vx, true)).inverse();
  const oracle::matrix b = oracle::multiply(xvx_inv, oracle::multiply(s.X, vy, true));
  const auto predict = [&](const std::vector<double> &xp) {
    double v = 0.0, q = 0.0;
    for (int i = 0; i < s.X.cols; ++i) {
      v += xp[static_cast<std::size_t>(i)] * b(i, 0);
      for (int j = 0; j < s.X.cols; ++j)
        q += xp[static_cast<std::size_t>(i)] * xvx_inv(i, j) * xp[static_cast<std::size_t>(j)];
    }
    return std::pair<double, double>{v, std::sqrt(q)};
  };
  // The row of trait t (from 0) with block weights w (blocks 1..4).
  const auto row = [&](int t, const std::vector<double> &w) {
    std::vector<double> xp(static_cast<std::size_t>(s.X.cols), 0.0);
    xp[static_cast<std::size_t>(t * blocks)] = 1.0;
    for (int k = 1; k < blocks; ++k)
      xp[static_cast<std::size_t>(t * blocks + k)] = w[static_cast<std::size_t>(k)];
    return xp;
  };
  const auto expect_row = [&](const std::string &table, std::size_t i, const std::vector<double> &xp) {
    const std::vector<double> value = host.reals(table + ":VALUE"), se = host.reals(table + ":SE");
    ASSERT_LT(i, value.size()) << host.all_messages();
    ASSERT_LT(i, se.size());
    const auto [v, e] = predict(xp);
    EXPECT_TRUE(near_relative(value[i], v, 1e-8)) << table << " row " << i << ": " << value[i] << " vs " << v;
    EXPECT_TRUE(near_relative(se[i], e, 1e-8)) << table << " row " << i << ": " << se[i] << " vs " << e;
  };
  // The table steps the traits fastest: LABEL_1 the block, LABEL_2 the trait's name.
  const std::vector<std::string> traits{"y1", "y2"};
  const std::vector<std::string> block_label = host.texts("TABLE_PREDICT_1:LABEL_1"),
                                 trait_label = host.texts("TABLE_PREDICT_1:LABEL_2");
  ASSERT_EQ(trait_label.size(), static_cast<std::size_t>(2 * blocks)) << host.all_messages();
  ASSERT_EQ(block_label.size(), trait_label.size());
  for (std::size_t i = 0; i < trait_label.size(); ++i) {
    const auto t = std::find(traits.begin(), traits.end(), trait_label[i]);
    ASSERT_NE(t, traits.end()) << trait_label[i];
    const int k = std::stoi(block_label[i]);
    ASSERT_TRUE(k >= 1 && k <= blocks) << block_label[i];
    std::vector<double> w(blocks, 0.0);
    w[static_cast<std::size_t>(k - 1)] = 1.0;
    expect_row("TABLE_PREDICT_1", i, row(static_cast<int>(t - traits.begin()), w));
  }
  const std::vector<std::string> averaged = host.texts("TABLE_PREDICT_2:LABEL_1");
  ASSERT_EQ(averaged, traits) << host.all_messages();
  for (int t = 0; t < 2; ++t)
    expect_row("TABLE_PREDICT_2", static_cast<std::size_t>(t), row(t, std::vector<double>(blocks, 0.25)));
}

// Three traits on 60 units in six groups, each of y1, y2, y3 missing on a fifth of the records in a
// pattern of its own: (0, 1, 1), (1, 0, 1), (1, 1, 0) and complete records.
oracle::job_data three_traits(bool holes = true) {
  oracle::job_data d;
  d.names = {"y1", "y2", "y3", "group"};
  d.nrow = 60;
  d.data.assign(static_cast<std::size_t>(4 * d.nrow), 0.0);
  for (int u = 0; u < d.nrow; ++u) {
    const int g = u % 6 + 1;
    for (int t = 0; t < 3; ++t) {
      const bool missing = holes && (u * 7 + t * 3) % 5 == 0;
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

// Three traits with a 3 × 3 trait residual over the records' presence patterns: the fit reaches the
// dense REML maximum and its solutions are the dense ones.
TEST(SeveralTraitsJob, ThreeTraitFitMatchesTheDenseMultivariateReml) {
  const oracle::job_data d = three_traits();
  const stacked s = stack(d, 3, 0.0);
  const std::vector<std::pair<const char *, const char *>> forms = {
      {"us(trait):id(group)", ""},
      {"diag(trait):id(group)", R"j(, "residual": "id(units):us(trait)")j"},
  };
  for (const auto &[random, residual] : forms) {
    SCOPED_TRACE(std::string(random) + residual);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = std::string(R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": "trait",)j") +
                            R"j( "random": ")j" + random + "\"" + residual +
                            R"j(}, "options": {"extra": 5}})j";
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    std::vector<bool> bound;
    const theta_t th = components(host, random, 3, bound);
    EXPECT_EQ(expect_dense_maximum(host, s, random, th, bound), 0);
    if (HasFailure())
      return;
    expect_dense_solutions(host, d, s, th, random);
  }
}

// Forms not checked against the dense computation are refused with code 4 and no likelihood: a diagonal
// trait residual asks for the univariate analysis of the stacked traits ("asuv"); there, missing values
// without the mv term would be dropped and leave records without their rows, which the residual does
// not fit; other variance models of the trait factor are not fitted as several traits.
TEST(SeveralTraitsJob, UncheckedFormsAreRefusedAsNotImplemented) {
  const oracle::job_data d = three_traits();
  struct refused {
    const char *random, *residual, *options, *message;
  };
  const std::vector<refused> forms = {
      {"us(trait):id(group)", R"j(, "residual": "id(units):diag(trait)")j", "",
       "must be set since the multivariate residual is not"},
      {"us(trait):id(group)", R"j(, "residual": "id(units):diag(trait)")j", R"j(, "options": {"asuv": 1})j",
       "a residual model on records that do not each give one design row is not implemented yet"},
      {"facv(trait):id(group)", "", "", "not implemented"},
      {"us(trait):id(group)", R"j(, "residual": "id(units):corh(trait)")j", R"j(, "options": {"asuv": 1})j",
       "not implemented"},
      {"us(trait):id(group)", R"j(, "residual": "id(units):fa(trait,1)")j", R"j(, "options": {"asuv": 1})j",
       "not implemented"},
      {"corgh(trait):ar1(group)", "", "", "not implemented"},
      {"diag(trait):ar1(group)", "", "", "not implemented"},
  };
  for (const refused &f : forms) {
    SCOPED_TRACE(std::string(f.random) + f.residual + f.options);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = std::string(R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": "trait",)j") +
                            R"j( "random": ")j" + f.random + "\"" + f.residual + "}" + f.options + "}";
    EXPECT_EQ(host.process(job), 4) << host.all_messages();
    EXPECT_NE(host.all_messages().find(f.message), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

// A one-factor covariance of three traits, G = λλ′ + diag ψ, fitted with the default trait residual:
// the fit reaches the dense REML maximum in (λ, ψ, Σ_R) and its solutions are the dense ones.
TEST(SeveralTraitsJob, FactorCovarianceOfThreeTraitsMatchesTheDenseReml) {
  const oracle::job_data d = three_traits();
  const stacked s = stack(d, 3, 0.0);
  const std::string random = "facv(trait,1):id(group)";
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LE(host.process(R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": "trait", "random": ")j" +
                         random + R"j("}, "options": {"extra": 10}})j"),
            0)
      << host.all_messages();
  // φ = (λ1..3, ψ1..3, Σ_R packed); the residual as the other fits label it.
  std::vector<bool> residual_bound;
  const theta_t th = components(host, random, 3, residual_bound);
  theta_t phi(12, std::nan(""));
  std::vector<bool> bound(12, false);
  for (std::size_t k = 0; k < 6; ++k) {
    phi[6 + k] = th[6 + k];
    bound[6 + k] = residual_bound[6 + k];
  }
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  const std::vector<std::string> constraint = host.texts("TABLE_VARCOMP:BOUND");
  ASSERT_EQ(label.size(), sigma.size());
  ASSERT_EQ(label.size(), constraint.size());
  // "<term>!trait,1_<factor>_<trait>!FACV_L", factor 0 for the specific variances (FACV_V).
  const std::string prefix = random + "!trait,1_";
  for (std::size_t k = 0; k < label.size(); ++k) {
    if (label[k].rfind(prefix, 0) != 0)
      continue;
    const std::string mid = label[k].substr(prefix.size(), label[k].rfind('!') - prefix.size());
    const std::size_t u = mid.find('_');
    ASSERT_NE(u, std::string::npos) << label[k];
    const int f = std::stoi(mid.substr(0, u)), i = std::stoi(mid.substr(u + 1));
    ASSERT_TRUE((f == 0 || f == 1) && i >= 1 && i <= 3) << label[k];
    const std::size_t at = static_cast<std::size_t>((f == 1 ? 0 : 3) + i - 1);
    phi[at] = sigma[k];
    bound[at] = constraint[k].rfind("B", 0) == 0;
  }
  const auto theta_of = [](const theta_t &p) {
    theta_t t(12, 0.0);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j)
        t[static_cast<std::size_t>(i * (i + 1) / 2 + j)] =
            p[static_cast<std::size_t>(i)] * p[static_cast<std::size_t>(j)] +
            (i == j ? p[static_cast<std::size_t>(3 + i)] : 0.0);
    for (std::size_t k = 6; k < 12; ++k)
      t[k] = p[k];
    return t;
  };
  const loglik_fn loglik = [&](const theta_t &p) { return dense_loglik(s, theta_of(p)); };
  std::vector<std::size_t> params(12);
  for (std::size_t k = 0; k < params.size(); ++k)
    params[k] = k;
  // The data put the third trait's specific variance on its bound.
  EXPECT_EQ(expect_dense_maximum(host, loglik, phi, params, bound), 1);
  if (HasFailure())
    return;
  expect_dense_solutions(host, d, s, theta_of(phi), random);
}

// Four or five traits on 120 units in 24 groups with a one- or two-factor trait covariance of the groups
// G = ΛΛ′ + diag ψ and correlated residuals; every tenth trait value is missing, in patterns of its own.
oracle::job_data factor_traits(int traits, int factors) {
  oracle::seeded rng(traits == 5 ? 1045 : 1043);
  oracle::job_data d;
  d.nrow = 120;
  d.data.assign(static_cast<std::size_t>((traits + 1) * d.nrow), 0.0);
  constexpr double loading[2][5] = {{1.2, 0.9, -0.7, 0.6, 0.8}, {0.0, 0.7, 0.6, -0.8, 0.5}};
  constexpr double specific[5] = {0.5, 0.4, 0.6, 0.5, 0.45};
  double u[24][5];
  for (auto &g : u) {
    const double f1 = rng.normal(), f2 = rng.normal();
    for (int t = 0; t < traits; ++t)
      g[t] = loading[0][t] * f1 + (factors > 1 ? loading[1][t] * f2 : 0.0) +
             std::sqrt(specific[t]) * rng.normal();
  }
  for (int r = 0; r < d.nrow; ++r) {
    const int g = r % 24;
    const double common = rng.normal();
    for (int t = 0; t < traits; ++t) {
      const bool missing = (r * 3 + t * 7) % 10 == 0;
      const double y = 5.0 * (t + 1) + u[g][t] + 0.4 * common + 0.5 * rng.normal();
      d.data[static_cast<std::size_t>(t * d.nrow + r)] = missing ? std::nan("") : y;
    }
    d.data[static_cast<std::size_t>(traits * d.nrow + r)] = g + 1;
  }
  std::string variables;
  for (int t = 1; t <= traits; ++t) {
    d.names.push_back("y" + std::to_string(t));
    variables += R"({"name": "y)" + std::to_string(t) + R"("}, )";
  }
  d.names.push_back("group");
  d.dataset = R"({"dataset": {"name": "traits", "number_of_observations": 120, "number_of_variables": )" +
              std::to_string(traits + 1) + R"(, "variables": [)" + variables +
              R"({"name": "group", "field_type": "vt_integer_factor", "number_of_levels": 24}]}})";
  return d;
}

// The parameters of a fit as TABLE_VARCOMP reports them, each with the structure it belongs to (the
// trait term's or the residual's), its kind (the text after the last "!") and the numbers that end
// its name (trait, or factor and trait, or the position of a correlation).
struct reported_parameter {
  bool residual = false;
  std::string kind;
  std::vector<int> index;
  double value = 0.0;
  bool bound = false;
};

std::vector<reported_parameter> reported_parameters(fit_host &host, const std::string &random) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  const std::vector<std::string> constraint = host.texts("TABLE_VARCOMP:BOUND");
  EXPECT_EQ(label.size(), sigma.size());
  EXPECT_EQ(label.size(), constraint.size());
  std::vector<reported_parameter> out;
  for (std::size_t k = 0; k < label.size() && k < sigma.size() && k < constraint.size(); ++k) {
    reported_parameter p;
    std::string rest;
    if (label[k].rfind(random + "!", 0) == 0) {
      rest = label[k].substr(random.size() + 1);
    } else if (label[k].rfind("Residual!", 0) == 0) {
      p.residual = true;
      rest = label[k].substr(9);
    } else {
      continue;
    }
    const std::size_t bang = rest.rfind('!');
    if (bang == std::string::npos)
      continue;
    p.kind = rest.substr(bang + 1);
    std::string name = rest.substr(0, bang);
    // Every "_" after the structure's own name starts a number.
    for (std::size_t at = name.rfind('_'); at != std::string::npos; at = name.rfind('_')) {
      p.index.insert(p.index.begin(), std::stoi(name.substr(at + 1)));
      name.resize(at);
    }
    p.value = sigma[k];
    p.bound = constraint[k].rfind("B", 0) == 0;
    out.push_back(p);
  }
  return out;
}

// θ = (Σ_G, Σ_R packed) from the reported parameters φ (in the order of `params`), by each structure's
// parameterisation: a SCA_V variance common to the traits; US_V/US_C and DIAG_V elements; COR_V variances
// with COR_R correlations, one for all pairs or one per pair in the order (2,1), (3,1), (3,2), (4,1), ...;
// FACV_L/XFA_L loadings (factor, trait) with FACV_V/XFA_V specific variances (0, trait).
theta_t theta_of(const std::vector<reported_parameter> &params, const theta_t &phi, int traits) {
  const int r = traits * (traits + 1) / 2;
  theta_t th(static_cast<std::size_t>(2 * r), 0.0);
  for (int part = 0; part < 2; ++part) {
    const std::size_t base = static_cast<std::size_t>(part * r);
    const auto at = [&](int i, int j) { // 1-based traits
      const int a = std::max(i, j) - 1, b = std::min(i, j) - 1;
      return base + static_cast<std::size_t>(a * (a + 1) / 2 + b);
    };
    std::vector<double> sd(static_cast<std::size_t>(traits), 0.0), corr;
    bool correlations = false;
    for (std::size_t k = 0; k < params.size(); ++k) {
      const reported_parameter &p = params[k];
      if (p.residual != (part == 1))
        continue;
      const double v = phi[k];
      const std::vector<int> &x = p.index;
      if (p.kind == "SCA_V" && x.empty()) // one variance of every trait
        for (int i = 1; i <= traits; ++i)
          th[at(i, i)] = v;
      else if (p.kind == "US_V" || p.kind == "US_C")
        th[at(x[0], x[1])] = v;
      else if (p.kind == "DIAG_V")
        th[at(x[0], x[0])] = v;
      else if (p.kind == "COR_V")
        sd[static_cast<std::size_t>(x[0] - 1)] = std::sqrt(std::max(v, 0.0));
      else if (p.kind == "COR_R") {
        correlations = true;
        corr.push_back(v);
      } else if ((p.kind == "FACV_V" || p.kind == "XFA_V") && x[0] == 0)
        th[at(x[1], x[1])] += v;
      else if (p.kind == "FACV_L" || p.kind == "XFA_L") {
        for (std::size_t m = 0; m < params.size(); ++m)
          if (params[m].residual == p.residual && params[m].kind == p.kind && params[m].index[0] == x[0] &&
              params[m].index[1] <= x[1])
            th[at(x[1], params[m].index[1])] += v * phi[m];
      } else {
        ADD_FAILURE() << "parameter of kind " << p.kind;
      }
    }
    if (correlations) {
      std::size_t next = 0;
      for (int i = 2; i <= traits; ++i)
        for (int j = 1; j < i; ++j) {
          const double rho = corr.size() == 1 ? corr[0] : corr[std::min(next++, corr.size() - 1)];
          th[at(i, j)] = rho * sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)];
        }
      for (int i = 1; i <= traits; ++i)
        th[at(i, i)] = sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(i - 1)];
    }
  }
  return th;
}

// The fit's log-likelihood is the dense REML one at its reported parameters, the dense gradient in the
// free parameters vanishes, a parameter at its bound has the likelihood falling (or flat) into the
// admissible side, and the solutions are the dense ones. The Newton step is not asked for: the factor
// forms of more factors than the traits identify are not unique (rotations, flat directions).
void expect_dense_stationary_point(fit_host &host, const oracle::job_data &d, int traits,
                                   const std::string &random, bool identified) {
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl) << host.all_messages();
  const std::vector<reported_parameter> params = reported_parameters(host, random);
  ASSERT_FALSE(params.empty());
  const stacked s = stack(d, traits, 0.0);
  theta_t phi;
  std::vector<std::size_t> all;
  std::vector<bool> bound;
  for (const reported_parameter &p : params) {
    all.push_back(phi.size());
    phi.push_back(p.value);
    bound.push_back(p.bound);
  }
  const loglik_fn loglik = [&](const theta_t &f) { return dense_loglik(s, theta_of(params, f, traits)); };
  if (identified) {
    expect_dense_maximum(host, loglik, phi, all, bound);
  } else {
    const one_blas_thread blas;
    EXPECT_NEAR(*logl, loglik(phi), 1e-6) << labels_of(host.texts("TABLE_VARCOMP:LABEL"));
    const theta_t g = dense_gradient(loglik, phi, all);
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (bound[k]) {
        EXPECT_LT(std::abs(phi[k]), 1e-3) << "parameter " << k + 1 << " at its bound";
        EXPECT_LT(g[k], 1e-4) << "parameter " << k + 1 << " held at its bound while the likelihood rises";
      } else {
        EXPECT_LT(std::abs(g[k]), 1e-4) << "parameter " << k + 1 << " = " << phi[k];
      }
    }
  }
  if (::testing::Test::HasFailure())
    return;
  expect_dense_solutions(host, d, s, theta_of(params, phi, traits), random);
}

struct trait_form_case {
  const char *random;
  int traits, factors; // the three-trait data (0 factors), or the factor data of 4 or 5 traits
  bool identified;     // the parameters are unique at the maximum
};

// The correlation and factor-analytic models of the trait factor as the trait covariance of a random
// term, with the default unstructured trait residual: each fit is a stationary point of the dense REML
// likelihood of its own parameterisation, at the maximum where the parameters are unique.
// One case a test, so that the fits spread over the test programs' shards.
class TraitForms : public testing::TestWithParam<trait_form_case> {};

TEST_P(TraitForms, MatchTheDenseReml) {
  const trait_form_case &c = GetParam();
  SCOPED_TRACE(std::string(c.random) + ", " + std::to_string(c.traits) + " traits, " +
               std::to_string(c.factors) + " factors");
  const oracle::job_data d = c.factors == 0 ? three_traits() : factor_traits(c.traits, c.factors);
  const int traits = c.traits;
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  std::string responses;
  for (int t = 1; t <= traits; ++t)
    responses += std::string(t > 1 ? ", " : "") + "\"y" + std::to_string(t) + "\"";
  const std::string job = R"j({"model": {"response": [)j" + responses +
                          R"j(], "fixed": "trait", "random": ")j" + c.random +
                          R"j("}, "options": {"extra": 30}})j";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  expect_dense_stationary_point(host, d, traits, c.random, c.identified);
}

INSTANTIATE_TEST_SUITE_P(CorrelationAndFactorModels, TraitForms,
                         testing::Values(trait_form_case{"corh(trait):id(group)", 3, 0, true},
                                         trait_form_case{"corgh(trait):id(group)", 3, 0, true},
                                         trait_form_case{"facv(trait,2):id(group)", 3, 0, false},
                                         trait_form_case{"fa(trait,1):id(group)", 4, 1, true},
                                         trait_form_case{"facv(trait,1):id(group)", 4, 1, true},
                                         trait_form_case{"facv(trait,1):id(group)", 4, 2, true},
                                         trait_form_case{"facv(trait,2):id(group)", 4, 2, false},
                                         trait_form_case{"fa(trait,2):id(group)", 5, 2, false}));

// The univariate analysis of the stacked traits ("asuv"): one design row per record and trait, the
// residual a direct product of the records and a trait structure of its own, diagonal or unstructured,
// with its section scale held at 1. A missing trait value gets its own equation from the model's mv
// term, which leaves the REML likelihood that of the values present: the fit reaches the dense REML
// maximum of the observed values with R = blockdiag(Σ_R restricted to the traits present).
TEST(SeveralTraitsJob, StackedTraitsWithTheirOwnResidualMatchTheDenseReml) {
  struct stacked_case {
    const char *what;
    bool holes;        // a fifth of each trait's values missing
    const char *fixed; // with the mv term when values are missing
    const char *residual;
  };
  const std::vector<stacked_case> cases = {
      {"complete records, diagonal residual", false, "trait", "id(units):diag(trait)"},
      {"missing values fitted by mv, diagonal residual", true, "trait + mv", "id(units):diag(trait)"},
      {"missing values fitted by mv, unstructured residual", true, "trait + mv", "id(units):us(trait)"},
      {"missing values fitted by mv, units written alone", true, "trait + mv", "units:diag(trait)"},
  };
  const std::string random = "diag(trait):id(group)";
  for (const stacked_case &c : cases) {
    SCOPED_TRACE(c.what);
    const oracle::job_data d = three_traits(c.holes);
    const stacked s = stack(d, 3, 0.0);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = std::string(R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": ")j") +
                            c.fixed + R"j(", "random": ")j" + random + R"j(", "residual": ")j" + c.residual +
                            R"j("}, "options": {"asuv": 1, "extra": 5}})j";
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    const bool diagonal = std::string(c.residual).find("diag(") != std::string::npos;
    // The non-unstructured trait residual is a notice once the stacked analysis is asked for.
    EXPECT_EQ(host.all_messages().find("must be set since the multivariate residual is not") !=
                  std::string::npos,
              diagonal)
        << host.all_messages();
    std::vector<bool> bound;
    const theta_t th = components(host, random, 3, bound, diagonal);
    EXPECT_EQ(expect_dense_maximum(host, s, random, th, bound, diagonal), 0);
    if (HasFailure())
      return;
    expect_dense_solutions(host, d, s, th, random);
  }
  // The three traits with the mv term, the residual member and the rest of the job as given.
  const auto mv_job = [](const std::string &random_term, const std::string &residual,
                         const std::string &rest) {
    return R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": "trait + mv", "random": ")j" +
           random_term + "\"" + residual + "}" + rest + "}";
  };
  // One residual variance common to the stacked traits, the correlation and factor models of the traits
  // as their residual, and an unstructured trait covariance of the groups: each parameterisation against
  // the dense likelihood of its own parameters.
  const std::vector<std::pair<std::string, const char *>> forms = {
      {random, "id(units):id(trait)"},
      {random, "id(units):corgh(trait)"},
      {random, "id(units):facv(trait,1)"},
      {"us(trait):id(group)", "id(units):diag(trait)"}};
  for (const auto &[random_term, residual] : forms) {
    SCOPED_TRACE(random_term + ", " + residual);
    const oracle::job_data d = three_traits();
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    ASSERT_LE(host.process(mv_job(random_term, R"j(, "residual": ")j" + std::string(residual) + "\"",
                                  R"j(, "options": {"extra": 5})j")),
              0)
        << host.all_messages();
    expect_dense_stationary_point(host, d, 3, random_term, true);
  }
  // The trait structure written first would pair a row with another record's trait, and the default
  // residual of several traits would count the mv term's missing values twice: refused, no likelihood.
  for (const char *residual :
       {R"j(, "residual": "diag(trait):id(units)")j", R"j(, "residual": "us(trait):units")j", ""}) {
    SCOPED_TRACE(residual);
    const oracle::job_data d = three_traits();
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    EXPECT_EQ(host.process(mv_job(random, residual, "")), 4) << host.all_messages();
    EXPECT_NE(
        host.all_messages().find("analysed as one stacked trait (asuv or an mv term) other than the records "
                                 "crossed with a trait structure is not implemented yet"),
        std::string::npos)
        << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace several_traits_job_test
} // namespace ondrel::fit_testing
