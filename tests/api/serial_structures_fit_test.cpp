// Random-model terms and residuals with serial and correlation structures fitted through the C interface,
// against the dense REML log-likelihood of V = Z G Z' + R built in the test from the fitted parameters.
#include "dense_projection.hpp"
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <sstream>

namespace ondrel {
namespace serial_structures_fit_test {
namespace {

using fit_testing::fit_host;

// The reported log-likelihood is the maximum of the dense REML log-likelihood of V(θ) at the reported
// components θ, and the fitted values are the dense generalised least-squares ones.
void expect_dense_fit_of_V(fit_host &host,
                           const std::function<oracle::matrix(const std::vector<double> &)> &V,
                           const oracle::matrix &X, const std::vector<double> &y,
                           const std::vector<double> &theta, const std::vector<std::string> &label) {
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  const oracle::reml_at_v at = oracle::expect_reml_maximum(*logl, V, X, y, theta, label);
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), y.size());
  const oracle::matrix xb = oracle::multiply(X, at.b);
  for (std::size_t i = 0; i < y.size(); ++i)
    EXPECT_NEAR(yhat[i], xb(static_cast<int>(i), 0), 1e-6) << "record " << i;
}

constexpr int subjects = 40, times = 6;

// 40 subjects measured at 6 times, `reps` records a time: y = 10 + a subject's serially correlated path +
// noise. Records are subject-major, then time, then replicate.
oracle::job_data longitudinal(double amp = 1.5, double phi = 0.6, int reps = 1) {
  oracle::seeded rng(99);
  oracle::job_data d;
  d.names = {"y", "time", "subject"};
  d.nrow = subjects * times * reps;
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  for (int s = 0; s < subjects; ++s) {
    double u = rng.normal();
    for (int t = 0; t < times; ++t) {
      if (t > 0)
        u = phi * u + std::sqrt(1 - phi * phi) * rng.normal();
      for (int k = 0; k < reps; ++k) {
        const int r = (s * times + t) * reps + k;
        d.data[static_cast<std::size_t>(r)] = 10.0 + amp * u + rng.normal();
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

// The mean with the time margin and, unless `subject_fixed` is false, the subject margin the jobs fix beside
// the term (levels 2.. of each).
oracle::matrix fixed_design(int n, bool subject_fixed = true) {
  oracle::matrix X(n, 1 + (times - 1) + (subject_fixed ? subjects - 1 : 0));
  for (int i = 0; i < n; ++i) {
    const int cell = i / (n / (subjects * times)), s = cell / times, t = cell % times;
    X(i, 0) = 1.0;
    if (t > 0)
      X(i, t) = 1.0;
    if (s > 0 && subject_fixed)
      X(i, times - 1 + s) = 1.0;
  }
  return X;
}

// The REML log-likelihood without ½(n − p)·log 2π.
double reml_loglik(const oracle::matrix &V, const std::vector<double> &y, bool subject_fixed = true) {
  return oracle::reml_at(V, fixed_design(V.rows, subject_fixed), y).loglik;
}

// V of the records (subject-major, time-minor) from the 6 x 6 G of a subject and the residual variance.
oracle::matrix records_V(const oracle::matrix &G, double residual, int reps = 1) {
  const int n = subjects * times * reps;
  oracle::matrix V(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      if (a / (times * reps) == b / (times * reps))
        V(a, b) = G(a / reps % times, b / reps % times);
  for (int i = 0; i < n; ++i)
    V(i, i) += residual;
  return V;
}

// Autocorrelations at lags 0..n-1 of x_t = Σ φ_i x_{t-i} + e_t − Σ θ_j e_{t-j}, from the weights ψ of x as a
// moving average of the e (ψ_0 = 1, ψ_k = Σ φ_i ψ_{k-i} − θ_k), summed until they vanish.
std::vector<double> arma_autocorrelations(const std::vector<double> &phi, const std::vector<double> &theta,
                                          int n) {
  constexpr int terms = 5000;
  std::vector<double> psi(terms, 0.0);
  for (int k = 0; k < terms; ++k) {
    double v = k == 0 ? 1.0 : 0.0;
    if (k >= 1 && k <= static_cast<int>(theta.size()))
      v -= theta[static_cast<std::size_t>(k - 1)];
    for (int i = 1; i <= static_cast<int>(phi.size()) && i <= k; ++i)
      v += phi[static_cast<std::size_t>(i - 1)] * psi[static_cast<std::size_t>(k - i)];
    psi[static_cast<std::size_t>(k)] = v;
  }
  std::vector<double> gamma(static_cast<std::size_t>(n), 0.0);
  for (int lag = 0; lag < n; ++lag)
    for (int j = 0; j + lag < terms; ++j)
      gamma[static_cast<std::size_t>(lag)] +=
          psi[static_cast<std::size_t>(j)] * psi[static_cast<std::size_t>(j + lag)];
  for (int lag = n - 1; lag >= 0; --lag)
    gamma[static_cast<std::size_t>(lag)] /= gamma[0];
  return gamma;
}

// The correlation matrix over n positions of a residual structure term from its parameters.
oracle::matrix term_correlation(const std::string &fn, const std::vector<double> &g, int n) {
  std::vector<double> t(static_cast<std::size_t>(n), 0.0);
  t[0] = 1.0;
  if (fn.rfind("ar", 0) == 0 && fn != "arma") { // AR of order 1 to 3 by its coefficients
    t = arma_autocorrelations(g, {}, n);
  } else if (fn == "sar") { // (1 − φB/2)² x = e
    t = arma_autocorrelations({g[0], -g[0] * g[0] / 4}, {}, n);
  } else if (fn == "sar2") {
    t = arma_autocorrelations({g[0] + 2 * g[1], -(g[1] * g[1] + 2 * g[0] * g[1]), g[0] * g[1] * g[1]}, {}, n);
  } else if (fn.rfind("ma", 0) == 0) {
    t = arma_autocorrelations({}, g, n);
  } else if (fn == "arma") {
    t = arma_autocorrelations({g[0]}, {g[1]}, n);
  } else if (fn == "cor") {
    for (int k = 1; k < n; ++k)
      t[static_cast<std::size_t>(k)] = g[0];
  } else if (fn == "corb") { // one correlation per lag up to the band
    for (std::size_t k = 1; k <= g.size(); ++k)
      t[k] = g[k - 1];
  }
  oracle::matrix m(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      m(i, j) = t[static_cast<std::size_t>(std::abs(i - j))];
  if (fn == "corg") // row by row below the diagonal
    for (int i = 1, k = 0; i < n; ++i)
      for (int j = 0; j < i; ++j, ++k)
        m(i, j) = m(j, i) = g[static_cast<std::size_t>(k)];
  return m;
}

// The correlation matrix of a subject's six times for a structure of the job (its name without the
// variance letter), from its fitted correlation parameters (in the order of TABLE_VARCOMP).
oracle::matrix correlation(const std::string &form, const std::vector<double> &r) {
  return term_correlation(form.substr(0, form.size() - 1), r, times);
}

// Fits y with the `fixed` model (by default the mean and the time and subject margins) and `term` random.
// `options` are further members of the job's options.
int fit_random_term(fit_host &host, const std::string &term, const std::string &fixed = "mu + time + subject",
                    const std::string &options = "") {
  return host.process(R"j({"model": {"response": "y", "fixed": ")j" + fixed + R"j(", "random": ")j" + term +
                      R"j("}, "options": {"extra": 10)j" + options + "}}");
}

struct serial_case {
  const char *form;
  std::size_t correlations, variances;
  int reps = 1; // with replicates every parameter is identified: the fit is at the dense maximum
  int band = 0; // the band written as the structure's second argument (0: none)
};

// Fits `form`(time):id(subject) with the subject margin fixed or not and checks that the log-likelihood the
// fit reports is the dense REML log-likelihood of the model asked for, at the parameters it reports; with
// `at_maximum` also that the fit ended at the dense maximum (every central-difference slope below
// `slope`) without singularities of the AI matrix or parameters held for little information.
void check_fit(const serial_case &c, bool subject_fixed, bool at_maximum, double slope) {
  SCOPED_TRACE(c.form);
  const oracle::job_data d = longitudinal(1.5, 0.6, c.reps);
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const std::string term =
      std::string(c.form) + "(time" + (c.band > 0 ? ", " + std::to_string(c.band) : "") + "):id(subject)";
  const int status = fit_random_term(host, term, subject_fixed ? "mu + time + subject" : "mu + time");
  const std::string messages = host.all_messages();
  ASSERT_GE(status, -3) << messages;
  if (at_maximum) {
    EXPECT_EQ(messages.find("singularities in AI matrix"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("little information"), std::string::npos) << messages;
  }
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(label.size(), sigma.size());
  const auto is_correlation = [](const std::string &l) {
    return l.size() > 2 && l.compare(l.size() - 2, 2, "_R") == 0;
  };
  std::vector<double> corr, var;
  double residual = 0.0;
  for (std::size_t k = 0; k < label.size(); ++k) {
    if (label[k].rfind("Residual", 0) == 0)
      residual = sigma[k];
    else if (is_correlation(label[k]))
      corr.push_back(sigma[k]);
    else
      var.push_back(sigma[k]);
  }
  ASSERT_EQ(corr.size(), c.correlations) << messages;
  ASSERT_EQ(var.size(), c.variances);
  // The dense log-likelihood with the parameter `k` of the table moved by `h`.
  const auto dense = [&](std::size_t k, double h) {
    std::vector<double> cr = corr, vr = var;
    double res = residual;
    for (std::size_t i = 0, nc = 0, nv = 0; i < label.size(); ++i) {
      const double add = i == k ? h : 0.0;
      if (label[i].rfind("Residual", 0) == 0)
        res += add;
      else if (is_correlation(label[i]))
        cr[nc++] += add;
      else
        vr[nv++] += add;
    }
    oracle::matrix G = correlation(c.form, cr);
    for (int i = 0; i < times; ++i)
      for (int j = 0; j < times; ++j)
        G(i, j) *= vr.size() == 1
                       ? vr[0]
                       : std::sqrt(vr[static_cast<std::size_t>(i)] * vr[static_cast<std::size_t>(j)]);
    return reml_loglik(records_V(G, res, c.reps), y, subject_fixed);
  };
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, dense(0, 0.0), 1e-6);
  if (c.reps > 1 || at_maximum)
    for (std::size_t k = 0; k < sigma.size(); ++k) {
      const double h = 1e-5 * std::max(1.0, std::abs(sigma[k]));
      EXPECT_NEAR((dense(k, h) - dense(k, -h)) / (2 * h), 0.0, slope) << label[k];
    }
}

// Each structure in the place of the random term, beside the fixed subject margin.
TEST(SerialStructureFits, LogLikelihoodIsTheDenseOneOfTheModelAsked) {
  // With the subject margin fixed, a uniform correlation is not identified (nor are the MA,
  // ARMA and general-correlation variances without replicates): those fits stop on singularities of the
  // AI matrix, which is the right answer; the identified ones are checked at the dense maximum below.
  const serial_case cases[] = {{"ar1v", 1, 1},        {"ar3v", 3, 1},        {"sarv", 1, 1},
                               {"sar2v", 2, 1},       {"ar2v", 2, 1, 2},     {"ma1v", 1, 1, 2},
                               {"ma2v", 2, 1, 2},     {"armav", 2, 1, 2},    {"ar2h", 2, times, 2},
                               {"ma1h", 1, times, 2}, {"armah", 2, times, 2}};
  for (const serial_case &c : cases)
    check_fit(c, true, false, 1e-3);
}

// The correlation models with variances of their own. Beside a fixed subject margin a uniform part of the
// correlation is a second subject effect, so the subject margin is left to the term: every parameter is
// identified and the fit must reach the dense maximum.
TEST(SerialStructureFits, CorrelationsWithOwnVariancesReachTheDenseMaximum) {
  const serial_case cases[] = {
      {"corv", 1, 1, 2},     {"corbv", times - 1, 1, 2},     {"corgv", times * (times - 1) / 2, 1, 2},
      {"corh", 1, times, 2}, {"corbh", times - 1, times, 2}, {"corgh", times * (times - 1) / 2, times, 2}};
  for (const serial_case &c : cases)
    check_fit(c, false, true, 1e-4);
}

// A banded correlation with its band written keeps that many lag correlations, the later lags zero: the
// fit is at the dense maximum of that model, not of the one with every lag's correlation.
TEST(SerialStructureFits, BandedCorrelationWithItsBandReachesTheDenseMaximum) {
  const serial_case cases[] = {{"corbv", 1, 1, 2, 1},
                               {"corbv", 2, 1, 2, 2},
                               {"corbh", 3, times, 2, 3},
                               {"corbh", 1, times, 2, 1},
                               {"corbv", times - 1, 1, 2, 9}};
  for (const serial_case &c : cases)
    check_fit(c, false, true, 1e-4);

  const oracle::job_data d = longitudinal(1.5, 0.6, 2);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int status = fit_random_term(host, "corbv(time, 2):id(subject)", "mu + time");
  ASSERT_GE(status, -3) << host.all_messages();
  const std::string t = "corbv(time,2):id(subject)!time,2_";
  const std::vector<std::string> expected = {"Residual!SCA_V", t + "1!COR_R", t + "2!COR_R", t + "1!COR_V"};
  EXPECT_EQ(host.texts("TABLE_VARCOMP:LABEL"), expected);
}

// Each parameter of a general correlation with one variance has a label of its own: the correlations
// numbered 1.. in the order of the fitted parameters, as a general correlation with a variance a level
// numbers them, then the variance as the first of its variances.
TEST(SerialStructureFits, GeneralCorrelationWithOneVarianceLabelsEachParameter) {
  const oracle::job_data d = longitudinal(1.5, 0.6, 2);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int status = fit_random_term(host, "corgv(time):id(subject)", "mu + time");
  ASSERT_GE(status, -3) << host.all_messages();
  const std::string t = "corgv(time):id(subject)!time_";
  const std::vector<std::string> expected = {
      "Residual!SCA_V", t + "1!COR_R",  t + "2!COR_R",  t + "3!COR_R",  t + "4!COR_R",  t + "5!COR_R",
      t + "6!COR_R",    t + "7!COR_R",  t + "8!COR_R",  t + "9!COR_R",  t + "10!COR_R", t + "11!COR_R",
      t + "12!COR_R",   t + "13!COR_R", t + "14!COR_R", t + "15!COR_R", t + "1!COR_V"};
  EXPECT_EQ(host.texts("TABLE_VARCOMP:LABEL"), expected);

  // The correlations are labelled as those of the same structure with a variance a level.
  fit_host heterogeneous;
  ASSERT_EQ(heterogeneous.dataset(d), 0);
  ASSERT_GE(fit_random_term(heterogeneous, "corgh(time):id(subject)", "mu + time"), -3)
      << heterogeneous.all_messages();
  const std::vector<std::string> h = heterogeneous.texts("TABLE_VARCOMP:LABEL");
  ASSERT_EQ(h.size(), 1u + 15u + times);
  for (std::size_t k = 1; k <= 15; ++k) {
    std::string own = h[k];
    own.replace(0, 5, "corgv");
    EXPECT_EQ(own, expected[k]);
  }
}

// One factor of `levels` levels, two records each.
oracle::job_data one_factor(int levels) {
  oracle::seeded rng(7);
  oracle::job_data d;
  d.names = {"y", "f"};
  d.nrow = 2 * levels;
  d.data.resize(2 * static_cast<std::size_t>(d.nrow));
  for (int r = 0; r < d.nrow; ++r) {
    d.data[static_cast<std::size_t>(r)] = rng.normal();
    d.data[static_cast<std::size_t>(d.nrow + r)] = r % levels + 1;
  }
  d.dataset =
      oracle::detail::describe("f", d.nrow, {R"({"name": "y"})", oracle::detail::factor("f", levels)});
  return d;
}

// Structures the evaluation would serve as another model are refused with the term named, before the
// fit starts.
TEST(SerialStructureFits, OrdersTheStructuresCannotServeAreRefused) {
  const struct {
    const char *term;
    int levels;
    const char *message;
  } cases[] = {
      {"corg(f)", 89,
       "corg(f): the CORR structure of order 89 is larger than its class can serve (at most 88)"},
      {"corb(f)", 102,
       "corb(f): the CORR structure of order 102 is larger than its class can serve (at most 101)"},
      {"ar2v(f)", 2, "ar2v(f): too few levels for this AR structure"},
      {"ar3(f)", 2, "ar3(f): too few levels for this AR structure"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.term);
    fit_host host;
    const oracle::job_data d = one_factor(c.levels); // the host keeps its data alive
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" +
                                    std::string(c.term) + R"j("}})j");
    EXPECT_GT(status, 0);
    EXPECT_NE(host.all_messages().find(c.message), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

// Over four times, a band of two lags with a variance a time has six parameters, as many as the general
// correlation: the fit is still of the banded model, the lag-3 correlation zero.
TEST(SerialStructureFits, BandedCorrelationWithAsManyParametersAsTheGeneralOneIsBanded) {
  constexpr int four = 4, reps = 2;
  oracle::seeded rng(5);
  oracle::job_data d;
  d.names = {"y", "time", "subject"};
  d.nrow = subjects * four * reps;
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  for (int s = 0; s < subjects; ++s) {
    double u = rng.normal();
    for (int t = 0; t < four; ++t) {
      if (t > 0)
        u = 0.6 * u + 0.8 * rng.normal();
      for (int k = 0; k < reps; ++k) {
        const std::size_t r = static_cast<std::size_t>((s * four + t) * reps + k);
        d.data[r] = 10.0 + 1.5 * (1 + t) * u + rng.normal();
        d.data[static_cast<std::size_t>(d.nrow) + r] = t + 1;
        d.data[2 * static_cast<std::size_t>(d.nrow) + r] = s + 1;
      }
    }
  }
  d.dataset = oracle::detail::describe("long4", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("time", four),
                                        oracle::detail::factor("subject", subjects)});
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int status = fit_random_term(host, "corbh(time,2):id(subject)", "mu + time");
  ASSERT_GE(status, -3) << host.all_messages();
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(label.size(), sigma.size());
  std::vector<double> corr, var;
  double residual = 0.0;
  for (std::size_t k = 0; k < label.size(); ++k) {
    if (label[k].rfind("Residual", 0) == 0)
      residual = sigma[k];
    else if (label[k].size() > 2 && label[k].compare(label[k].size() - 2, 2, "_R") == 0)
      corr.push_back(sigma[k]);
    else
      var.push_back(sigma[k]);
  }
  ASSERT_EQ(corr.size(), 2u) << host.all_messages();
  ASSERT_EQ(var.size(), 4u);
  const oracle::matrix C = term_correlation("corb", corr, four);
  oracle::matrix V(d.nrow, d.nrow), X(d.nrow, four);
  for (int a = 0; a < d.nrow; ++a) {
    const int sa = a / (four * reps), ta = a / reps % four;
    X(a, 0) = 1.0;
    if (ta > 0)
      X(a, ta) = 1.0;
    for (int b = 0; b < d.nrow; ++b) {
      const int sb = b / (four * reps), tb = b / reps % four;
      const double g =
          sa == sb
              ? std::sqrt(var[static_cast<std::size_t>(ta)] * var[static_cast<std::size_t>(tb)]) * C(ta, tb)
              : 0.0;
      V(a, b) = g + (a == b ? residual : 0.0);
    }
  }
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, oracle::reml_at(V, X, y).loglik, 1e-6) << host.all_messages();
}

} // namespace
} // namespace serial_structures_fit_test
} // namespace ondrel

namespace ondrel {
namespace serial_structures_fit_test {
namespace {

// The dense REML log-likelihood at (residual, subject variance, correlation).
double model_loglik(const std::string &form, const std::vector<double> &y, int reps,
                    const double (&theta)[3]) {
  oracle::matrix G = correlation(form, {theta[2]});
  for (double &e : G.a)
    e *= theta[1];
  return reml_loglik(records_V(G, theta[0], reps), y);
}

// The fit estimates the correlation with the variances, where the data identify them: the job fixes the
// time and subject margins, so a structure is identified only through its pattern
// within a subject (a uniform correlation never is; an MA1 variance separates from the residual only with
// replicate records). The reported parameters are the maximum of the dense REML log-likelihood and the
// solutions are the dense mixed-model ones.
TEST(SerialStructureFits, CorrelationIsEstimatedAtTheDenseMaximum) {
  const struct {
    const char *form;
    double amp, phi;
    int reps;
  } cases[] = {{"ar1v", 3.0, 0.6, 1}, {"ma1v", 3.0, 0.6, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.form);
    const oracle::job_data d = longitudinal(c.amp, c.phi, c.reps);
    const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string term = std::string(c.form) + "(time):id(subject)";
    const int status = fit_random_term(host, term);
    ASSERT_GE(status, -3) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("little information"), std::string::npos) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities in AI matrix"), std::string::npos)
        << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), 3u);
    ASSERT_EQ(sigma.size(), 3u);
    double theta[3] = {0.0, 0.0, 0.0}; // residual, subject variance, correlation
    for (std::size_t k = 0; k < label.size(); ++k) {
      const bool corr = label[k].size() > 2 && label[k].compare(label[k].size() - 2, 2, "_R") == 0;
      theta[label[k].rfind("Residual", 0) == 0 ? 0 : corr ? 2 : 1] = sigma[k];
    }
    ASSERT_GT(theta[0], 0.0);
    ASSERT_GT(theta[1], 0.0);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, model_loglik(c.form, y, c.reps, theta), 1e-6);
    for (int k = 0; k < 3; ++k) {
      const double h = 1e-5 * std::max(1.0, std::abs(theta[k]));
      double up[3] = {theta[0], theta[1], theta[2]}, down[3] = {theta[0], theta[1], theta[2]};
      up[k] += h;
      down[k] -= h;
      EXPECT_NEAR((model_loglik(c.form, y, c.reps, up) - model_loglik(c.form, y, c.reps, down)) / (2 * h),
                  0.0, 1e-4)
          << "parameter " << k;
    }
    // The subjects' paths (time slowest, subject fastest in the table) equal G Z' P y of the dense model.
    oracle::matrix G = correlation(c.form, {theta[2]});
    for (double &e : G.a)
      e *= theta[1];
    const oracle::matrix V = records_V(G, theta[0], c.reps);
    const int n = V.rows;
    const oracle::matrix X = fixed_design(n);
    const oracle::matrix py = oracle::projected_y(V, X, y);
    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sln.size(), effect.size());
    std::size_t first = 0;
    while (first < sln.size() && sln[first].rfind(term + "_", 0) != 0)
      ++first;
    ASSERT_EQ(sln.size() - first, static_cast<std::size_t>(subjects * times));
    for (int t = 0; t < times; ++t)
      for (int s = 0; s < subjects; ++s) {
        double u = 0.0;
        for (int k = 0; k < times; ++k)
          for (int q = 0; q < c.reps; ++q)
            u += G(t, k) * py((s * times + k) * c.reps + q, 0);
        const std::size_t e = first + static_cast<std::size_t>(t * subjects + s);
        EXPECT_NEAR(effect[e], u, 1e-6) << sln[e];
      }
  }
}

} // namespace
} // namespace serial_structures_fit_test
} // namespace ondrel

namespace ondrel {
namespace serial_structures_fit_test {
namespace {

// A field trial of 6 rows by 8 columns, each row holding the 4 treatments twice in a random order, with
// errors correlated along rows and columns (AR1 0.5 down the rows, 0.4 across the columns). The records
// come row by row, column by column: the order of a residual over Row then Column.
constexpr int trial_rows = 6, trial_columns = 8, trial_treatments = 4;

oracle::job_data spatial_trial() {
  oracle::seeded rng(4093);
  const double effect[trial_treatments] = {0.0, 1.5, -1.0, 2.0};
  std::vector<double> err(trial_rows * trial_columns);
  for (double &e : err)
    e = rng.normal();
  // An AR1 filter along each row, then along each column, gives the covariance C_row ⊗ C_column.
  const auto filter = [&](double rho, int count, int stride, int lines, int line_stride) {
    for (int l = 0; l < lines; ++l)
      for (int k = 1; k < count; ++k) {
        double &e = err[static_cast<std::size_t>(l * line_stride + k * stride)];
        e = rho * err[static_cast<std::size_t>(l * line_stride + (k - 1) * stride)] +
            std::sqrt(1 - rho * rho) * e;
      }
  };
  filter(0.4, trial_columns, 1, trial_rows, trial_columns);
  filter(0.5, trial_rows, trial_columns, trial_columns, 1);
  oracle::job_data d;
  d.names = {"y", "treatment", "Row", "Column"};
  d.nrow = trial_rows * trial_columns;
  d.data.resize(4 * static_cast<std::size_t>(d.nrow));
  for (int r = 0; r < trial_rows; ++r) {
    int t[trial_columns] = {1, 2, 3, 4, 1, 2, 3, 4};
    for (int k = trial_columns - 1; k > 0; --k)
      std::swap(t[k], t[rng.integer(0, k)]);
    for (int c = 0; c < trial_columns; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * trial_columns + c);
      d.data[i] = 20.0 + effect[t[c] - 1] + 1.3 * err[i];
      d.data[d.nrow + i] = t[c];
      d.data[2 * d.nrow + i] = r + 1;
      d.data[3 * d.nrow + i] = c + 1;
    }
  }
  d.dataset = oracle::detail::describe(
      "trial", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("treatment", trial_treatments),
       oracle::detail::factor("Row", trial_rows), oracle::detail::factor("Column", trial_columns)});
  return d;
}

struct residual_case {
  const char *residual;
  const char *row, *column; // the functions over Row and over Column
  std::size_t row_parameters, column_parameters;
};

// θ = (σ², row parameters…, column parameters…): V = σ²(C_row ⊗ C_column) on the records' order.
oracle::matrix residual_V(const residual_case &c, const std::vector<double> &theta) {
  const std::vector<double> gr(theta.begin() + 1, theta.begin() + 1 + static_cast<long>(c.row_parameters));
  const std::vector<double> gc(theta.begin() + 1 + static_cast<long>(c.row_parameters), theta.end());
  const oracle::matrix R = term_correlation(c.row, gr, trial_rows),
                       C = term_correlation(c.column, gc, trial_columns);
  const int n = trial_rows * trial_columns;
  oracle::matrix V(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      V(a, b) = theta[0] * R(a / trial_columns, b / trial_columns) * C(a % trial_columns, b % trial_columns);
  return V;
}

oracle::matrix trial_X(const oracle::job_data &d) {
  oracle::matrix X(d.nrow, trial_treatments);
  for (int i = 0; i < d.nrow; ++i) {
    X(i, 0) = 1.0;
    const int t = static_cast<int>(d.data[static_cast<std::size_t>(d.nrow + i)]);
    if (t > 1)
      X(i, t - 1) = 1.0;
  }
  return X;
}

// A residual given as serial or correlation structures over the rows and columns of a field trial: the
// fit reaches the maximum of the dense REML log-likelihood of V = σ²(C_row ⊗ C_column), with its value,
// and the fitted values, in the residual's row and column order, are the dense generalised least-squares
// ones there.
TEST(SerialStructureFits, ResidualOverRowsAndColumnsIsTheDenseFit) {
  const residual_case cases[] = {
      {"ar1(Row):ar1(Column)", "ar1", "ar1", 1, 1},
      {"id(Row):ar1(Column)", "id", "ar1", 0, 1},
      {"ar1(Row):id(Column)", "ar1", "id", 1, 0},
      {"id(Row):ar2(Column)", "id", "ar2", 0, 2},
      {"id(Row):ar3(Column)", "id", "ar3", 0, 3},
      {"id(Row):sar(Column)", "id", "sar", 0, 1},
      {"id(Row):sar2(Column)", "id", "sar2", 0, 2},
      {"id(Row):ma1(Column)", "id", "ma1", 0, 1},
      {"id(Row):ma2(Column)", "id", "ma2", 0, 2},
      {"id(Row):cor(Column)", "id", "cor", 0, 1},
      {"id(Row):corb(Column)", "id", "corb", 0, 7},
      {"id(Row):corb(Column,3)", "id", "corb", 0, 3},
      // The one term of a residual in its "v" form leaves its variance to the residual's scale.
      {"id(Row):ar1v(Column)", "id", "ar1", 0, 1},
      {"idv(Row):ar1v(Column)", "id", "ar1", 0, 1},
  };
  const oracle::job_data d = spatial_trial();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = trial_X(d);
  // The host hands the plots over in a shuffled order; the fit sorts them into the residual's.
  oracle::job_data shuffled = d;
  {
    std::vector<int> order(static_cast<std::size_t>(d.nrow));
    for (int i = 0; i < d.nrow; ++i)
      order[static_cast<std::size_t>(i)] = i;
    oracle::seeded rng(31);
    for (int k = d.nrow - 1; k > 0; --k)
      std::swap(order[static_cast<std::size_t>(k)], order[static_cast<std::size_t>(rng.integer(0, k))]);
    for (int v = 0; v < 4; ++v)
      for (int i = 0; i < d.nrow; ++i)
        shuffled.data[static_cast<std::size_t>(v * d.nrow + i)] =
            d.data[static_cast<std::size_t>(v * d.nrow + order[static_cast<std::size_t>(i)])];
  }
  for (const residual_case &c : cases) {
    const std::string residual = c.residual;
    SCOPED_TRACE(residual);
    fit_host host;
    ASSERT_EQ(host.dataset(shuffled), 0);
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" + residual +
                     R"j("}, "options": {"extra": 30}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities in AI matrix"), std::string::npos)
        << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 1 + c.row_parameters + c.column_parameters) << host.all_messages();
    // The scale first, then the row term's parameters, then the column term's.
    std::vector<double> theta = sigma;
    expect_dense_fit_of_V(
        host, [&](const std::vector<double> &t) { return residual_V(c, t); }, X, y, theta, label);
  }
}

// A residual whose structure carries variances of its own, with the sigma scale asked for ("varscale"):
// the residual variance is held at 1 and the structure's variances stand for it. The fit reaches the
// maximum of the dense REML log-likelihood of V = I ⊗ (S C S), S the square roots of the variances (one
// for the "v" form, one per level for the "h" form), and its fitted values are the dense generalised
// least-squares ones. Over the trial's columns and over the six times of the longitudinal records.
TEST(SerialStructureFits, ResidualWithVariancesOfItsOwnIsTheDenseFit) {
  const struct {
    const char *residual, *function; // the function of the second factor, without its variance form
    std::size_t correlations, variances;
    bool trial; // over the trial's Row and Column, else over the subjects and times
  } cases[] = {{"id(Row):ar1v(Column)", "ar1", 1, 1, true},
               {"id(Row):ar1h(Column)", "ar1", 1, trial_columns, true},
               {"id(Row):corh(Column)", "cor", 1, trial_columns, true},
               {"id(Row):exph(Column)", "ar1", 1, trial_columns, true}, // equally spaced: φ^|i − j|
               {"id(subject):corgv(time)", "corg", times * (times - 1) / 2, 1, false},
               {"id(subject):corgh(time)", "corg", times * (times - 1) / 2, times, false},
               {"id(subject):ar1h(time)", "ar1", 1, times, false}};
  const oracle::job_data trial = spatial_trial(), records = longitudinal(3.0, 0.6);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.residual);
    const oracle::job_data &d = c.trial ? trial : records;
    const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
    const oracle::matrix X = c.trial ? trial_X(d) : fixed_design(d.nrow, false);
    const int n = c.trial ? trial_columns : times;
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": ")j" +
                     std::string(c.trial ? "mu + treatment" : "mu + time") + R"j(", "residual": ")j" +
                     c.residual + R"j("}, "options": {"extra": 30, "varscale": 1}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities in AI matrix"), std::string::npos)
        << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    // The correlations, then the variances; the residual variance held at 1 is no parameter.
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(theta.size(), c.correlations + c.variances) << host.all_messages();
    const auto V = [&](const std::vector<double> &t) {
      const auto at = t.begin() + static_cast<long>(c.correlations);
      const oracle::matrix C = term_correlation(c.function, std::vector<double>(t.begin(), at), n);
      const std::vector<double> v(at, t.end());
      const auto sd = [&](int i) { return std::sqrt(v[v.size() == 1 ? 0 : static_cast<std::size_t>(i)]); };
      oracle::matrix m(d.nrow, d.nrow);
      for (int a = 0; a < d.nrow; ++a)
        for (int b = 0; b < d.nrow; ++b)
          if (a / n == b / n)
            m(a, b) = sd(a % n) * C(a % n, b % n) * sd(b % n);
      return m;
    };
    expect_dense_fit_of_V(host, V, X, y, theta, label);
  }
}

// Variances of a residual structure that another variance of the section would share are refused before
// the fit, the structure named: beside the free residual variance (no sigma scale asked for), and beside
// the variances of the section's other structure.
TEST(SerialStructureFits, ResidualVariancesThatConfoundEachOtherAreRefused) {
  const struct {
    const char *residual, *options, *message;
  } cases[] = {
      {"id(Row):ar1h(Column)", "",
       "ar1h(Column) has variances of its own beside the residual variance, which confounds them"},
      {"id(Row):corgh(Column)", "",
       "corgh(Column) has variances of its own beside the residual variance, which confounds them"},
      {"idv(Row):ar1v(Column)", R"j(, "varscale": 1)j",
       "ar1v(Column) has variances of its own beside those of idv(Row), which confounds them"},
  };
  const oracle::job_data d = spatial_trial();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.residual);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" +
                     std::string(c.residual) + R"j("}, "options": {"extra": 30)j" + c.options + "}}");
    EXPECT_EQ(status, 4) << host.all_messages();
    EXPECT_NE(host.all_messages().find(c.message), std::string::npos) << host.all_messages();
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
}

// Newton steps on the dense REML log-likelihood of the trial's residual, derivatives by central
// differences, from a start near the maximum.
std::vector<double> dense_residual_maximum(const residual_case &c, const oracle::matrix &X,
                                           const std::vector<double> &y, std::vector<double> t) {
  const auto L = [&](const std::vector<double> &x) { return oracle::reml_at(residual_V(c, x), X, y).loglik; };
  const int m = static_cast<int>(t.size());
  const double h = 1e-4;
  for (int step = 0; step < 8; ++step) {
    oracle::matrix g(m, 1), H(m, m); // H: minus the Hessian
    for (int i = 0; i < m; ++i) {
      std::vector<double> up = t, down = t;
      up[static_cast<std::size_t>(i)] += h;
      down[static_cast<std::size_t>(i)] -= h;
      g(i, 0) = (L(up) - L(down)) / (2 * h);
      for (int j = 0; j < m; ++j) {
        std::vector<double> pp = t, pm = t, mp = t, mm = t;
        const auto i_ = static_cast<std::size_t>(i), j_ = static_cast<std::size_t>(j);
        pp[i_] += h;
        pp[j_] += h;
        pm[i_] += h;
        pm[j_] -= h;
        mp[i_] -= h;
        mp[j_] += h;
        mm[i_] -= h;
        mm[j_] -= h;
        H(i, j) = -(L(pp) - L(pm) - L(mp) + L(mm)) / (4 * h * h);
      }
    }
    const oracle::matrix d = oracle::cholesky(H).solve(g);
    for (int i = 0; i < m; ++i)
      t[static_cast<std::size_t>(i)] += d(i, 0);
  }
  return t;
}

// An ARMA residual across the columns of the trial. Here the ARMA is nearly the AR1 the data came from,
// and along that ridge the average information is not the curvature: from its own start the fit's steps
// overshoot and it stops within 2e-6 of the maximum log-likelihood, slopes about 0.01. Started at the
// dense maximum the fit stays there: its scores vanish where the dense ones do, and its log-likelihood
// and fitted values are the dense ones.
TEST(SerialStructureFits, ArmaResidualOverColumnsHoldsTheDenseMaximum) {
  const residual_case c{"id(Row):arma(Column)", "id", "arma", 0, 2};
  const oracle::job_data d = spatial_trial();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = trial_X(d);
  // Extra iterations past convergence only carry a fit started at the maximum away from it again.
  const auto model = [&](int extra) {
    return R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" +
           std::string(c.residual) + R"j("}, "options": {"extra": )j" + std::to_string(extra) + "}";
  };
  std::vector<std::string> label;
  std::vector<double> start;
  {
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(model(30) + "}");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    label = host.texts("TABLE_VARCOMP:LABEL");
    start = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(start.size(), 3u) << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, oracle::reml_at(residual_V(c, start), X, y).loglik, 1e-6);
  }
  const std::vector<double> best = dense_residual_maximum(c, X, y, start);
  ASSERT_NEAR(oracle::reml_at(residual_V(c, best), X, y).loglik,
              oracle::reml_at(residual_V(c, start), X, y).loglik, 1e-5);
  std::ostringstream init;
  init << std::setprecision(17) << R"j(, "initial_values": [)j";
  for (std::size_t k = 0; k < best.size(); ++k)
    init << (k ? ", " : "") << R"j({"term": ")j" << label[k] << R"j(", "value": )j" << best[k] << "}";
  init << "]}";
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int status = host.process(model(1) + init.str());
  ASSERT_GE(status, -3) << host.all_messages();
  ASSERT_LE(status, 0) << host.all_messages();
  const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(theta.size(), 3u) << host.all_messages();
  for (std::size_t k = 0; k < theta.size(); ++k)
    EXPECT_NEAR(theta[k], best[k], 1e-7) << label[k];
  expect_dense_fit_of_V(
      host, [&](const std::vector<double> &t) { return residual_V(c, t); }, X, y, theta, label);
}

} // namespace
} // namespace serial_structures_fit_test
} // namespace ondrel

namespace ondrel {
namespace serial_structures_fit_test {
namespace {

// 40 plots in one line of a field, 8 blocks of 5 plots, 4 treatments, errors AR1 0.4 along the line
// plus a block effect; the records come in plot order, the first 20 plots in half 1.
constexpr int line_plots = 40, line_blocks = 8, line_treatments = 4;

oracle::job_data plot_line(double block_sd = 2.0) {
  oracle::seeded rng(2711);
  oracle::job_data d;
  d.names = {"y", "treatment", "block", "plot", "half"};
  d.nrow = line_plots;
  d.data.resize(5 * static_cast<std::size_t>(d.nrow));
  double e = rng.normal(), block = 0.0;
  for (int p = 0; p < line_plots; ++p) {
    if (p > 0)
      e = 0.4 * e + std::sqrt(1 - 0.16) * rng.normal();
    if (p % (line_plots / line_blocks) == 0)
      block = block_sd * rng.normal();
    const int t = (p * 3 + p / 4) % line_treatments + 1;
    d.data[static_cast<std::size_t>(p)] = 12.0 + 0.7 * t + block + 1.2 * e;
    d.data[static_cast<std::size_t>(d.nrow + p)] = t;
    d.data[static_cast<std::size_t>(2 * d.nrow + p)] = p / (line_plots / line_blocks) + 1;
    d.data[static_cast<std::size_t>(3 * d.nrow + p)] = p + 1;
    d.data[static_cast<std::size_t>(4 * d.nrow + p)] = p < line_plots / 2 ? 1 : 2;
  }
  d.dataset = oracle::detail::describe(
      "line", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("treatment", line_treatments),
       oracle::detail::factor("block", line_blocks), oracle::detail::factor("plot", line_plots),
       oracle::detail::factor("half", 2)});
  return d;
}

oracle::matrix line_X(const oracle::job_data &d) {
  oracle::matrix X(d.nrow, line_treatments);
  for (int i = 0; i < d.nrow; ++i) {
    X(i, 0) = 1.0;
    if (const int t = static_cast<int>(d.column(i, 1)); t > 1)
      X(i, t - 1) = 1.0;
  }
  return X;
}

// The records in an order of their own, as a host may hand them over.
oracle::job_data shuffled_records(const oracle::job_data &d, unsigned seed) {
  oracle::job_data out = d;
  std::vector<int> order(static_cast<std::size_t>(d.nrow));
  for (int i = 0; i < d.nrow; ++i)
    order[static_cast<std::size_t>(i)] = i;
  oracle::seeded rng(seed);
  for (int k = d.nrow - 1; k > 0; --k)
    std::swap(order[static_cast<std::size_t>(k)], order[static_cast<std::size_t>(rng.integer(0, k))]);
  const int fields = static_cast<int>(d.data.size()) / d.nrow;
  for (int v = 0; v < fields; ++v)
    for (int i = 0; i < d.nrow; ++i)
      out.data[static_cast<std::size_t>(v * d.nrow + i)] =
          d.data[static_cast<std::size_t>(v * d.nrow + order[static_cast<std::size_t>(i)])];
  return out;
}

// A residual of one correlation structure over all the records, with and without a random block: the fit
// moves the correlation to the maximum of the dense REML log-likelihood of V = σ²C(φ) + σ_b²ZZ' and reports
// that log-likelihood there. The host hands the plots over shuffled; the structure runs over the plots.
TEST(SerialStructureFits, LoneResidualStructureIsTheDenseFit) {
  const struct {
    const char *residual, *function; // exp and lvr at the plot numbers as coordinates
    std::size_t correlations;
    bool block;
  } cases[] = {{"ar1(plot)", "ar1", 1, false},   {"ar1(plot)", "ar1", 1, true},
               {"ar2(plot)", "ar2", 2, false},   {"ar3(plot)", "ar3", 3, false},
               {"ma1(plot)", "ma1", 1, true},    {"sar(plot)", "sar", 1, true},
               {"exp(plot)", "exp", 1, true},    {"lvr(plot)", "lvr", 1, false},
               {"arma(plot)", "arma", 2, false}, {"arma(plot)", "arma", 2, true}};
  const oracle::job_data d = plot_line(), shuffled = shuffled_records(d, 53);
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = line_X(d);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.residual) + (c.block ? " + block" : ""));
    fit_host host;
    ASSERT_EQ(host.dataset(shuffled), 0);
    const std::string random = c.block ? R"j(, "random": "block")j" : "";
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment")j" + random +
                     R"j(, "residual": ")j" + c.residual + R"j("}, "options": {"extra": 30}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities in AI matrix"), std::string::npos)
        << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    // θ = (σ_b² when fitted, σ², φ…) in the order of the table: the block, then the residual's scale and
    // its correlations.
    ASSERT_EQ(sigma.size(), (c.block ? 2 : 1) + c.correlations) << host.all_messages();
    const auto dense_V = [&](const std::vector<double> &theta) {
      const std::size_t at = c.block ? 1 : 0;
      const std::string fn = c.function;
      oracle::matrix C = term_correlation(
          fn, std::vector<double>(theta.begin() + static_cast<long>(at) + 1, theta.end()), line_plots);
      for (int a = 0; a < d.nrow; ++a)
        for (int b = 0; b < d.nrow; ++b) {
          const double dist = std::abs(a - b), t = theta[at + 1];
          if (fn == "exp")
            C(a, b) = std::pow(t, dist);
          else if (fn == "lvr") // linear variance with range t
            C(a, b) = dist < t ? 1.0 - dist / t : 0.0;
        }
      oracle::matrix V(d.nrow, d.nrow);
      for (int a = 0; a < d.nrow; ++a)
        for (int b = 0; b < d.nrow; ++b)
          V(a, b) = theta[at] * C(a, b) + (c.block && a / 5 == b / 5 ? theta[0] : 0.0);
      return V;
    };
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    const oracle::reml_at_v at = oracle::reml_at(dense_V(sigma), X, y);
    EXPECT_NEAR(*logl, at.loglik, 1e-6);
    // The fixed effects are the dense generalised least-squares ones: the fitted values, plot by plot.
    const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
    ASSERT_EQ(yhat.size(), static_cast<std::size_t>(d.nrow));
    const oracle::matrix xb = oracle::multiply(X, at.b);
    if (!c.block) {
      for (int i = 0; i < d.nrow; ++i)
        EXPECT_NEAR(yhat[static_cast<std::size_t>(i)], xb(i, 0), 1e-6) << "plot " << i;
    }
    oracle::expect_reml_stationary(dense_V, X, y, sigma, label);
  }
}

// The same structure in each half of the line, with a scale and a correlation of its own: the fit is at
// the maximum of the dense REML log-likelihood of V = diag(σ₁²C(φ₁), σ₂²C(φ₂)). Written in its "v" form
// each section's structure carries the scale: the sections' residual variances are held at 1 and the same
// maximum is reached.
TEST(SerialStructureFits, SectionsOfOneResidualStructureAreTheDenseFit) {
  const oracle::job_data d = plot_line(0.0), shuffled = shuffled_records(d, 71);
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = line_X(d);
  const struct {
    const char *residual;
    std::size_t scale, correlation; // their places among a section's two parameters
  } cases[] = {{"at(half):ar1(plot)", 0, 1}, {"at(half):ar1v(plot)", 1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.residual);
    fit_host host;
    ASSERT_EQ(host.dataset(shuffled), 0);
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" +
                     std::string(c.residual) + R"j("}, "options": {"extra": 30}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA"); // by section: σ², φ or φ, σ²
    ASSERT_EQ(theta.size(), 4u) << host.all_messages();
    const auto V = [&](const std::vector<double> &t) {
      oracle::matrix v(d.nrow, d.nrow);
      const int half = line_plots / 2;
      for (int a = 0; a < d.nrow; ++a)
        for (int b = 0; b < d.nrow; ++b)
          if (a / half == b / half) {
            const std::size_t s = static_cast<std::size_t>(2 * (a / half));
            v(a, b) = t[s + c.scale] * std::pow(t[s + c.correlation], std::abs(a - b));
          }
      return v;
    };
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    oracle::expect_reml_maximum(*logl, V, X, y, theta, label);
  }
}

// A lone ar1 residual over the plots, with and without a random block, and algebraic DenDF: the
// residual's rows of the derivative workspace carry its correlation, so the DenDF of both terms equal
// the dense Kenward-Roger DenDF at the fit's components, V = σ_b²ZZ′ + σ²C(φ), its derivatives by
// central differences. With "kadj" F-inc is λ times the Wald F from the first-order adjusted
// covariance (the second derivatives of V left out, as the adjustment's formula does).
TEST(SerialStructureFits, LoneResidualStructureAlgebraicDenominatorDF) {
  const oracle::job_data d = plot_line(), shuffled = shuffled_records(d, 53);
  oracle::problem pb;
  pb.X = line_X(d);
  pb.y.assign(d.data.begin(), d.data.begin() + d.nrow);
  pb.term_columns = {1, line_treatments - 1};
  for (const bool block : {false, true})
    for (const std::string adjust : {"", R"j(, "testmode": true, "kadj": 1)j"}) {
      SCOPED_TRACE(block ? "ar1(plot) + block" : "ar1(plot)");
      SCOPED_TRACE(adjust);
      fit_host host;
      ASSERT_EQ(host.dataset(shuffled), 0);
      const std::string random = block ? R"j(, "random": "block")j" : "";
      const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment")j" + random +
                                      R"j(, "residual": "ar1(plot)"}, "wald": {"den_df": "algebraic"},)j"
                                      R"j( "options": {"extra": 30)j" +
                                      adjust + "}}");
      ASSERT_LE(status, 0) << host.all_messages();
      EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
      // θ = (σ_b² when fitted, σ², φ) in the order of the table.
      std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
      ASSERT_EQ(theta.size(), block ? 3u : 2u) << host.all_messages();
      if (!block)
        theta.insert(theta.begin(), 0.0);
      const auto dense_V = [&](const std::vector<double> &t) {
        oracle::matrix V(d.nrow, d.nrow);
        for (int a = 0; a < d.nrow; ++a)
          for (int b = 0; b < d.nrow; ++b)
            V(a, b) = t[1] * std::pow(t[2], std::abs(a - b)) + (a / 5 == b / 5 ? t[0] : 0.0);
        return V;
      };
      std::vector<oracle::matrix> Vd;
      for (std::size_t k = block ? 0 : 1; k < 3; ++k) {
        const double h = 1e-6 * std::max(1.0, std::abs(theta[k]));
        std::vector<double> up = theta, down = theta;
        up[k] += h;
        down[k] -= h;
        oracle::matrix D = dense_V(up);
        const oracle::matrix lower = dense_V(down);
        for (std::size_t e = 0; e < D.a.size(); ++e)
          D.a[e] = (D.a[e] - lower.a[e]) / (2 * h);
        Vd.push_back(D);
      }
      fit_testing::expect_kenward_roger_wald(host, pb, dense_V(theta), Vd, !adjust.empty(), 2, 1e-4);
    }
}

// The same over the rows and columns of the field trial, ar1(Row):ar1(Column): a residual of two
// components, each correlation differentiated with the other component as its factor; with "kadj" the
// adjusted F as above.
TEST(SerialStructureFits, ResidualOverRowsAndColumnsAlgebraicDenominatorDF) {
  const residual_case c{"ar1(Row):ar1(Column)", "ar1", "ar1", 1, 1};
  const oracle::job_data d = spatial_trial();
  oracle::problem pb;
  pb.X = trial_X(d);
  pb.y.assign(d.data.begin(), d.data.begin() + d.nrow);
  pb.term_columns = {1, trial_treatments - 1};
  for (const std::string adjust : {"", R"j(, "testmode": true, "kadj": 1)j"}) {
    SCOPED_TRACE(adjust);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    ASSERT_LE(host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" +
                           std::string(c.residual) +
                           R"j("}, "wald": {"den_df": "algebraic"}, "options": {"extra": 30)j" + adjust +
                           "}}"),
              0)
        << host.all_messages();
    EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA"); // σ², φ_row, φ_column
    ASSERT_EQ(theta.size(), 3u) << host.all_messages();
    std::vector<oracle::matrix> Vd;
    for (std::size_t k = 0; k < 3; ++k) {
      const double h = 1e-6 * std::max(1.0, std::abs(theta[k]));
      std::vector<double> up = theta, down = theta;
      up[k] += h;
      down[k] -= h;
      oracle::matrix D = residual_V(c, up);
      const oracle::matrix lower = residual_V(c, down);
      for (std::size_t e = 0; e < D.a.size(); ++e)
        D.a[e] = (D.a[e] - lower.a[e]) / (2 * h);
      Vd.push_back(D);
    }
    fit_testing::expect_kenward_roger_wald(host, pb, residual_V(c, theta), Vd, !adjust.empty(), 2, 1e-4);
  }
}

// A general correlation over the six times within each subject as the residual, V = σ²(I ⊗ C), C of 15
// correlations: the fit reaches the maximum of the dense REML log-likelihood, and its fitted values are
// the dense generalised least-squares ones. The host hands the records over shuffled.
TEST(SerialStructureFits, GeneralCorrelationResidualIsTheDenseFit) {
  const oracle::job_data d = longitudinal(3.0, 0.6), shuffled = shuffled_records(d, 17);
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = fixed_design(d.nrow, false);
  fit_host host;
  ASSERT_EQ(host.dataset(shuffled), 0);
  const int status = host.process(
      R"j({"model": {"response": "y", "fixed": "mu + time", "residual": "id(subject):corg(time)"},)j"
      R"j( "options": {"extra": 30}})j");
  ASSERT_GE(status, -3) << host.all_messages();
  ASSERT_LE(status, 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("CORG structure modified"), std::string::npos) << host.all_messages();
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA"); // σ², then C row by row
  ASSERT_EQ(theta.size(), 1u + times * (times - 1) / 2) << host.all_messages();
  const auto V = [&](const std::vector<double> &t) {
    const oracle::matrix C = term_correlation("corg", std::vector<double>(t.begin() + 1, t.end()), times);
    oracle::matrix v(d.nrow, d.nrow);
    for (int a = 0; a < d.nrow; ++a)
      for (int b = 0; b < d.nrow; ++b)
        if (a / times == b / times)
          v(a, b) = t[0] * C(a % times, b % times);
    return v;
  };
  expect_dense_fit_of_V(host, V, X, y, theta, label);
}

} // namespace
} // namespace serial_structures_fit_test
} // namespace ondrel

namespace ondrel {
namespace serial_structures_fit_test {
namespace {

// An AR1 fit of the longitudinal data: its residual, the term's variance and its correlation from
// TABLE_VARCOMP, the correlation's bound code, and the log-likelihood it reports.
struct ar1_fit {
  int status = 0;
  double theta[3] = {0.0, 0.0, 0.0}; // residual, subject variance, correlation
  std::string correlation_code;
  std::optional<double> logl;
  std::vector<double> sigma;
};

ar1_fit fit_ar1(const oracle::job_data &d, const std::string &options) {
  fit_host host;
  ar1_fit f;
  if (host.dataset(d) != 0) {
    ADD_FAILURE() << "data refused";
    return f;
  }
  f.status = fit_random_term(host, "ar1v(time):id(subject)", "mu + time + subject", options);
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<std::string> code = host.texts("TABLE_VARCOMP:BOUND");
  f.sigma = host.reals("TABLE_VARCOMP:SIGMA");
  f.logl = host.real_scalar("SCALAR_LOGLIK");
  EXPECT_EQ(label.size(), 3u) << host.all_messages();
  EXPECT_EQ(f.sigma.size(), label.size());
  EXPECT_EQ(code.size(), label.size());
  for (std::size_t k = 0; k < std::min({label.size(), f.sigma.size(), code.size()}); ++k) {
    const bool corr = label[k].size() > 2 && label[k].compare(label[k].size() - 2, 2, "_R") == 0;
    const int at = label[k].rfind("Residual", 0) == 0 ? 0 : corr ? 2 : 1;
    f.theta[at] = f.sigma[k];
    if (corr)
      f.correlation_code = code[k];
  }
  return f;
}

// The option "arlimit" bounds the magnitude of an AR1 correlation. A job whose estimate lies beyond the bound
// ends at the constrained maximum of the dense REML log-likelihood: the correlation at ± the bound with the
// code B, the log-likelihood the dense one there, the variances where their dense slopes vanish, and the
// likelihood still rising beyond the bound (so the bound is what holds it). Without a value the bound is
// 0.75.
TEST(SerialStructureFits, ArLimitHoldsTheCorrelationAtTheConstrainedMaximum) {
  const struct {
    double phi;
    int reps;
    const char *limit;
    double bound;
  } cases[] = {{0.6, 2, "0.3", 0.3},
               {0.6, 2, "0.5", 0.5},
               {-0.6, 2, "0.4", 0.4},
               {0.6, 1, "0.5", 0.5},
               {0.6, 1, "\"NoValueSupplied\"", 0.75}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("phi ") + std::to_string(c.phi) + ", arlimit " + c.limit);
    const oracle::job_data d = longitudinal(3.0, c.phi, c.reps);
    const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
    const ar1_fit free = fit_ar1(d, "");
    const ar1_fit held = fit_ar1(d, std::string(R"(, "arlimit": )") + c.limit);
    ASSERT_GE(held.status, -3);
    ASSERT_GT(std::abs(free.theta[2]), c.bound); // the estimate without the bound passes it
    EXPECT_NEAR(held.theta[2], std::copysign(c.bound, c.phi), 1e-12);
    EXPECT_EQ(held.correlation_code, "B");
    const auto dense = [&](const std::vector<double> &t) {
      const double theta[3] = {t[0], t[1], t[2]};
      return model_loglik("ar1v", y, c.reps, theta);
    };
    const std::vector<double> theta(held.theta, held.theta + 3);
    ASSERT_TRUE(held.logl);
    EXPECT_NEAR(*held.logl, dense(theta), 1e-6);
    EXPECT_LT(*held.logl, *free.logl);
    oracle::expect_loglik_stationary(dense, theta, [](std::size_t k) { return k == 2; });
    std::vector<double> out = theta, in = theta;
    out[2] += std::copysign(1e-4, c.phi);
    in[2] -= std::copysign(1e-4, c.phi);
    EXPECT_GT((dense(out) - dense(in)) / 2e-4, 0.1);
  }
}

// A bound the estimate stays within changes nothing: the fit is the one without the option.
TEST(SerialStructureFits, ArLimitNotReachedLeavesTheFitAsWithout) {
  for (const double phi : {0.6, -0.6}) {
    SCOPED_TRACE(phi);
    const oracle::job_data d = longitudinal(3.0, phi, 2);
    const ar1_fit free = fit_ar1(d, "");
    ASSERT_GE(free.status, -3);
    ASSERT_LT(std::abs(free.theta[2]), 0.62);
    for (const char *limit : {"0.62", "0.9"}) {
      const ar1_fit bounded = fit_ar1(d, std::string(R"(, "arlimit": )") + limit);
      ASSERT_EQ(bounded.sigma.size(), free.sigma.size());
      for (std::size_t k = 0; k < free.sigma.size(); ++k)
        EXPECT_NEAR(bounded.sigma[k], free.sigma[k], 1e-8 * std::abs(free.sigma[k])) << limit;
      EXPECT_NE(bounded.correlation_code, "B");
      ASSERT_TRUE(bounded.logl && free.logl);
      EXPECT_NEAR(*bounded.logl, *free.logl, 1e-8 * std::abs(*free.logl));
    }
  }
}

} // namespace
} // namespace serial_structures_fit_test
} // namespace ondrel
namespace ondrel {
namespace serial_structures_fit_test {
namespace {

// Two subjects at four times, one record a time: a banded correlation with its own variance beside the
// residual enters the within-subject covariance only through sigma2 (1 + gamma), sigma2 gamma rho1 and
// sigma2 gamma rho2, so four parameters meet three identified quantities and the AI matrix is singular.
// The fit must stop on that singularity, never report a maximum.
TEST(SerialStructureFits, BandedCorrelationTheRecordsCannotIdentifyStopsOnTheSingularity) {
  oracle::job_data d;
  d.names = {"y", "time", "subject"};
  d.nrow = 8;
  const double y[8] = {10.3, 11.9, 9.2, 12.4, 8.1, 10.7, 11.5, 9.8};
  d.data.resize(24);
  for (std::size_t r = 0; r < 8; ++r) {
    d.data[r] = y[r];
    d.data[8 + r] = static_cast<double>(r % 4 + 1);
    d.data[16 + r] = static_cast<double>(r / 4 + 1);
  }
  d.dataset = oracle::detail::describe(
      "small", 8,
      {R"({"name": "y"})", oracle::detail::factor("time", 4), oracle::detail::factor("subject", 2)});
  for (const char *fixed : {"mu", "mu + time"}) {
    SCOPED_TRACE(fixed);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = fit_random_term(host, "corbv(time,2):id(subject)", fixed);
    const std::string messages = host.all_messages();
    EXPECT_NE(status, 0) << messages;
    EXPECT_NE(messages.find("iteration aborted because of singularities in AI matrix"), std::string::npos)
        << messages;
  }
}

} // namespace
} // namespace serial_structures_fit_test
} // namespace ondrel
