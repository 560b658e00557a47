// Random-model terms with serial and correlation structures fitted through the C interface, against the
// dense REML log-likelihood of V = Z G Z' + σ²I built in the test from the fitted parameters.
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ondrel {
namespace {

using fit_testing::fit_host;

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

// The mean with the time and subject margins the fit adds for the interaction (levels 2.. of each).
oracle::matrix fixed_design(int n) {
  oracle::matrix X(n, 1 + (times - 1) + (subjects - 1));
  for (int i = 0; i < n; ++i) {
    const int cell = i / (n / (subjects * times)), s = cell / times, t = cell % times;
    X(i, 0) = 1.0;
    if (t > 0)
      X(i, t) = 1.0;
    if (s > 0)
      X(i, times - 1 + s) = 1.0;
  }
  return X;
}

// The REML log-likelihood without ½(n − p)·log 2π: −½[log|V| + log|X′V⁻¹X| + y′Py].
double reml_loglik(const oracle::matrix &V, const std::vector<double> &y) {
  const int n = V.rows, p = 1 + (times - 1) + (subjects - 1);
  const oracle::cholesky c(V);
  const oracle::matrix X = fixed_design(n);
  oracle::matrix yv(n, 1);
  yv.a = y;
  const oracle::matrix vx = c.solve(X), vy = c.solve(yv);
  const oracle::cholesky xvx(oracle::multiply(X, vx, true));
  const oracle::matrix xvy = oracle::multiply(X, vy, true), b = xvx.solve(xvy);
  double q = 0.0;
  for (int i = 0; i < n; ++i)
    q += y[static_cast<std::size_t>(i)] * vy(i, 0);
  for (int k = 0; k < p; ++k)
    q -= xvy(k, 0) * b(k, 0);
  return -0.5 * (c.logdet + xvx.logdet + q);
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

oracle::matrix toeplitz(const std::vector<double> &t) {
  oracle::matrix m(times, times);
  for (int i = 0; i < times; ++i)
    for (int j = 0; j < times; ++j)
      m(i, j) = t[static_cast<std::size_t>(std::abs(i - j))];
  return m;
}

// The correlation matrix of a subject's six times for a structure of the job, from its fitted
// correlation parameters (in the order of TABLE_VARCOMP).
oracle::matrix correlation(const std::string &form, const std::vector<double> &r) {
  std::vector<double> t(times, 0.0);
  t[0] = 1.0;
  if (form == "ar1v") {
    for (int k = 1; k < times; ++k)
      t[static_cast<std::size_t>(k)] = std::pow(r[0], k);
  } else if (form == "ma1v") { // x_t = e_t - θ e_{t-1}
    t[1] = -r[0] / (1.0 + r[0] * r[0]);
  } else { // uniform
    for (int k = 1; k < times; ++k)
      t[static_cast<std::size_t>(k)] = r[0];
  }
  return toeplitz(t);
}

// Fits y with the mean fixed and `term` random.
int fit_random_term(fit_host &host, const std::string &term) {
  return host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" + term +
                      R"j("}, "options": {"extra": 10}})j");
}

struct serial_case {
  const char *form;
  std::size_t correlations, variances;
};

// Each structure in the place of the random term: the log-likelihood the fit reports is the dense REML
// log-likelihood of the model asked for, at the parameters it reports.
TEST(SerialStructureFits, LogLikelihoodIsTheDenseOneOfTheModelAsked) {
  const oracle::job_data d = longitudinal();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  // With the subject margin fitted as fixed, a uniform correlation is not identified (nor are the MA,
  // ARMA and general-correlation variances without replicates): those fits stop on singularities of the
  // AI matrix, which is the right answer; the identified ones are checked at the dense maximum below.
  const serial_case cases[] = {{"ar1v", 1, 1}, {"corv", 1, 1}};
  for (const serial_case &c : cases) {
    SCOPED_TRACE(c.form);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string term = std::string(c.form) + "(time):id(subject)";
    const int status = fit_random_term(host, term);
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
    ASSERT_EQ(corr.size(), c.correlations) << host.all_messages();
    ASSERT_EQ(var.size(), c.variances);
    oracle::matrix G = correlation(c.form, corr);
    for (int i = 0; i < times; ++i)
      for (int j = 0; j < times; ++j)
        G(i, j) *= var.size() == 1 ? var[0]
                                   : std::sqrt(var[static_cast<std::size_t>(i)] * var[static_cast<std::size_t>(j)]);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, reml_loglik(records_V(G, residual), y), 1e-6);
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
  d.dataset = oracle::detail::describe("f", d.nrow, {R"({"name": "y"})", oracle::detail::factor("f", levels)});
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
      {"corg(f)", 89, "corg(f): the CORR structure of order 89 is larger than its class can serve (at most 88)"},
      {"corb(f)", 102, "corb(f): the CORR structure of order 102 is larger than its class can serve (at most 101)"},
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

} // namespace
} // namespace ondrel

namespace ondrel {
namespace {

// The dense REML log-likelihood at (residual, subject variance, correlation).
double model_loglik(const std::string &form, const std::vector<double> &y, int reps, const double (&theta)[3]) {
  oracle::matrix G = correlation(form, {theta[2]});
  for (double &e : G.a)
    e *= theta[1];
  return reml_loglik(records_V(G, theta[0], reps), y);
}

// The fit estimates the correlation with the variances, where the data identify them: the job fits the
// time and subject margins as fixed effects, so a structure is identified only through its pattern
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
    EXPECT_EQ(host.all_messages().find("singularities in AI matrix"), std::string::npos) << host.all_messages();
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
      EXPECT_NEAR((model_loglik(c.form, y, c.reps, up) - model_loglik(c.form, y, c.reps, down)) / (2 * h), 0.0, 1e-4)
          << "parameter " << k;
    }
    // The subjects' paths (time slowest, subject fastest in the table) equal G Z' P y of the dense model.
    oracle::matrix G = correlation(c.form, {theta[2]});
    for (double &e : G.a)
      e *= theta[1];
    const oracle::matrix V = records_V(G, theta[0], c.reps);
    const int n = V.rows;
    const oracle::matrix X = fixed_design(n);
    oracle::matrix yv(n, 1);
    yv.a = y;
    const oracle::cholesky ch(V);
    const oracle::matrix vx = ch.solve(X), vy = ch.solve(yv);
    const oracle::matrix b = oracle::cholesky(oracle::multiply(X, vx, true)).solve(oracle::multiply(X, vy, true));
    const oracle::matrix xb = oracle::multiply(X, b);
    oracle::matrix r(n, 1);
    for (int i = 0; i < n; ++i)
      r(i, 0) = y[static_cast<std::size_t>(i)] - xb(i, 0);
    const oracle::matrix py = ch.solve(r);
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
} // namespace ondrel
