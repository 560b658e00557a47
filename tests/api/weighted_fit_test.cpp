// Record weights of a normal model ("weights": a variate) and a fixed dispersion of its family, through
// codr.h on the blocks job, against the dense REML fit with R = σ²W⁻¹: a record of weight w has residual
// variance σ²/w, a record of weight 0 or with its weight missing leaves the fit, and a fixed dispersion
// holds σ² at its value.
#include "fit_host.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace weighted_fit_test {
namespace {

// The blocks job with a weight column "w" (`weight` of record r from 0; NaN is missing), after y, trt and
// blk or, with `first`, before them; and the dense problem of the records that have a response and a
// weight other than 0, with their weights.
struct weighted_job {
  oracle::job_data host;
  oracle::problem pb;
  std::vector<double> weights;  // of the records of pb
  std::vector<int> design_rows; // the records with a response and a weight that is not 0
};

weighted_job blocks_weighted(const std::function<double(int)> &weight, bool first = false) {
  const oracle::job_data &base = blocks();
  const int n = base.nrow;
  weighted_job j;
  j.host.nrow = n;
  std::vector<double> w(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r)
    w[static_cast<std::size_t>(r)] = weight(r);
  std::vector<std::string> described{R"({"name": "y"})", oracle::detail::factor("trt", 4),
                                     oracle::detail::factor("blk", base.pb.Z.cols)};
  j.host.names = base.names;
  j.host.data = base.data;
  if (first) {
    j.host.names.insert(j.host.names.begin(), "w");
    j.host.data.insert(j.host.data.begin(), w.begin(), w.end());
    described.insert(described.begin(), R"({"name": "w"})");
  } else {
    j.host.names.push_back("w");
    j.host.data.insert(j.host.data.end(), w.begin(), w.end());
    described.push_back(R"({"name": "w"})");
  }
  j.host.dataset = oracle::detail::describe("blocks", n, described);
  std::vector<int> kept;
  for (int r = 0; r < n; ++r) {
    const double wr = w[static_cast<std::size_t>(r)];
    if (std::isnan(base.column(r, 0)) || wr == 0.0)
      continue;
    j.design_rows.push_back(r);
    if (!std::isnan(wr))
      kept.push_back(r);
  }
  const int m = static_cast<int>(kept.size());
  j.pb.X = oracle::matrix(m, base.pb.X.cols);
  j.pb.Z = oracle::matrix(m, base.pb.Z.cols);
  j.pb.G = base.pb.G;
  j.pb.term_columns = base.pb.term_columns;
  for (int i = 0; i < m; ++i) {
    const int r = kept[static_cast<std::size_t>(i)];
    j.pb.y.push_back(base.column(r, 0));
    j.weights.push_back(w[static_cast<std::size_t>(r)]);
    j.pb.X(i, 0) = 1.0;
    if (const int level = static_cast<int>(base.column(r, 1)); level > 1)
      j.pb.X(i, level - 1) = 1.0;
    j.pb.Z(i, static_cast<int>(base.column(r, 2)) - 1) = 1.0;
  }
  return j;
}

// V(θ) = θ₁ZZ′ + θ₂W⁻¹, or θ₁W⁻¹ with one parameter.
oracle::matrix weighted_v(const weighted_job &j, const std::vector<double> &theta) {
  const int n = j.pb.X.rows;
  const double residual = theta.back(), random = theta.size() > 1 ? theta[0] : 0.0;
  oracle::matrix v(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double s = 0.0;
      for (int k = 0; k < j.pb.Z.cols; ++k)
        s += j.pb.Z(a, k) * j.pb.Z(b, k);
      v(a, b) = random * s + (a == b ? residual / j.weights[static_cast<std::size_t>(a)] : 0.0);
    }
  return v;
}

// The same REML fit as an unweighted one: the rows of y, X and Z scaled by √w make R = σ²I, which changes
// log|V| by Σ log w and nothing else.
struct scaled_fit {
  oracle::fit f;
  double loglik = 0.0; // of the weighted records, without the constant
};
scaled_fit fit_by_scaling(const weighted_job &j) {
  oracle::problem pb = j.pb;
  double log_weights = 0.0;
  for (int i = 0; i < pb.X.rows; ++i) {
    const double w = j.weights[static_cast<std::size_t>(i)], s = std::sqrt(w);
    log_weights += std::log(w);
    pb.y[static_cast<std::size_t>(i)] *= s;
    for (int k = 0; k < pb.X.cols; ++k)
      pb.X(i, k) *= s;
    for (int k = 0; k < pb.Z.cols; ++k)
      pb.Z(i, k) *= s;
  }
  scaled_fit out{oracle::reml_fit(pb), 0.0};
  out.loglik = out.f.loglik_without_constant() + 0.5 * log_weights;
  return out;
}

// The blocks model with `random` (none when empty), the weights variable `weights` (none when empty) and
// `family` (a JSON value; none when empty).
std::string weighted_text(const std::string &weights, const std::string &random = "blk",
                          const std::string &family = "") {
  return R"({"model": {"response": "y", "fixed": "mu + trt")" +
         (random.empty() ? std::string() : R"(, "random": ")" + random + R"(")") +
         (weights.empty() ? std::string() : R"(, "weights": ")" + weights + R"(")") +
         (family.empty() ? std::string() : R"(, "family": )" + family) + R"(}, "options": {)" +
         converge_tightly + "}}";
}

// The weighted blocks fit equals the dense weighted REML fit: the log-likelihood at the reported
// components is the dense one and a stationary point of it; the components, their standard errors, the
// residual DF, the block effects and every fitted value are those of the dense fit. Weights of 0 and
// missing weights take their records out; a weights column first in the data weighs as any other.
TEST(WeightedFits, EachRecordHasTheResidualVarianceOfItsWeight) {
  const struct {
    const char *name;
    std::function<double(int)> weight;
    bool first;
  } cases[] = {
      {"weights 0.5 to 2", [](int r) { return 0.5 + 0.5 * (r % 4); }, false},
      {"weights of 0 and missing weights",
       [](int r) { return r % 7 == 3    ? 0.0
                          : r % 11 == 5 ? std::nan("")
                                        : 0.25 + 0.75 * (r % 3); }, false},
      {"the weights in the first column", [](int r) { return 3.0 - 0.4 * (r % 5); }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const weighted_job j = blocks_weighted(c.weight, c.first);
    const scaled_fit dense = fit_by_scaling(j);
    fit_host host;
    ASSERT_EQ(host.dataset(j.host), 0);
    ASSERT_LE(host.process(weighted_text("w")), 0) << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << host.all_messages();
    EXPECT_EQ(host.integer_scalar("SCALAR_DF"), j.pb.X.rows - j.pb.X.cols);

    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"), se = host.reals("TABLE_VARCOMP:SE");
    ASSERT_EQ(label, (std::vector<std::string>{"blk!IDV_V", "Residual!Weight_V"}));
    ASSERT_EQ(sigma.size(), 2u);
    ASSERT_EQ(se.size(), 2u);
    oracle::expect_reml_maximum(
        *logl, [&](const std::vector<double> &t) { return weighted_v(j, t); }, j.pb.X, j.pb.y, sigma, label);
    EXPECT_TRUE(near_relative(*logl, dense.loglik, 1e-9));
    EXPECT_TRUE(near_relative(sigma[0], dense.f.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma[1], dense.f.sigma2, 1e-6));
    EXPECT_TRUE(near_relative(se[0], dense.f.se_sigma2_u, 1e-6));
    EXPECT_TRUE(near_relative(se[1], dense.f.se_sigma2_e, 1e-6));
    // The sequential Wald F of the treatments runs 5e-5 (relative) from the dense one in the unweighted
    // blocks fit as well; an unweighted statistic would be off by percents.
    const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), dense.f.wald_f.size()) << host.all_messages();
    for (std::size_t k = 0; k < finc.size(); ++k)
      EXPECT_TRUE(near_relative(finc[k], dense.f.wald_f[k], 2e-4)) << "term " << k + 1;

    // The block effects, and the fitted value Xb + Zu of every record left in the design (a record with
    // a missing weight is fitted, though it weighs nothing).
    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sln.size(), effect.size());
    int blocks_seen = 0;
    for (std::size_t k = 0; k < sln.size(); ++k)
      if (sln[k].rfind("blk_", 0) == 0) {
        const double u = dense.f.u[static_cast<std::size_t>(std::stoi(sln[k].substr(4)) - 1)];
        EXPECT_NEAR(effect[k], u, 1e-6 * std::max(1.0, std::abs(u))) << sln[k];
        ++blocks_seen;
      }
    EXPECT_EQ(blocks_seen, j.pb.Z.cols);
    const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
    ASSERT_EQ(yhat.size(), j.design_rows.size());
    const oracle::job_data &base = blocks();
    for (std::size_t i = 0; i < yhat.size(); ++i) {
      const int r = j.design_rows[i], level = static_cast<int>(base.column(r, 1));
      const double f = dense.f.beta[0] +
                       (level > 1 ? dense.f.beta[static_cast<std::size_t>(level - 1)] : 0.0) +
                       dense.f.u[static_cast<std::size_t>(base.column(r, 2)) - 1];
      EXPECT_NEAR(yhat[i], f, 1e-6 * std::max(1.0, std::abs(f))) << "record " << r + 1;
    }
  }
}

// Weights without a random term: V = σ²W⁻¹, the one component at the dense REML maximum.
TEST(WeightedFits, AFixedModelIsWeightedLeastSquares) {
  const weighted_job j = blocks_weighted([](int r) { return 1.0 + 0.3 * (r % 6); });
  fit_host host;
  ASSERT_EQ(host.dataset(j.host), 0);
  ASSERT_LE(host.process(weighted_text("w", "")), 0) << host.all_messages();
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl) << host.all_messages();
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 1u) << host.all_messages();
  EXPECT_EQ(host.texts("TABLE_VARCOMP:LABEL"), std::vector<std::string>{"Residual!Weight_V"});
  oracle::expect_reml_maximum(
      *logl, [&](const std::vector<double> &t) { return weighted_v(j, t); }, j.pb.X, j.pb.y, sigma);
}

// A fixed dispersion of the gaussian family holds the residual variance, with and without weights: the
// block variance is at the dense REML maximum with σ² at the dispersion. "NoValueSupplied" leaves σ²
// free: the unweighted blocks fit.
TEST(WeightedFits, AFixedDispersionHoldsTheResidualVariance) {
  const weighted_job j = blocks_weighted([](int r) { return 0.4 + 0.3 * (r % 5); });
  weighted_job unit = blocks_weighted([](int) { return 1.0; });
  const struct {
    const char *name;
    const weighted_job &job;
    std::string weights;
  } cases[] = {{"unweighted", unit, ""}, {"weighted", j, "w"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fit_host host;
    ASSERT_EQ(host.dataset(c.job.host), 0);
    ASSERT_LE(host.process(weighted_text(c.weights, "blk", R"({"name": "gaussian", "dispersion": 2.5})")), 0)
        << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << host.all_messages();
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    EXPECT_EQ(sigma[1], 2.5);
    oracle::expect_reml_maximum(*logl,
                                [&](const std::vector<double> &t) {
                                  return weighted_v(c.job, {t[0], 2.5});
                                },
                                c.job.pb.X, c.job.pb.y, {sigma[0]});
  }
  fit_host host;
  ASSERT_EQ(host.dataset(unit.host), 0);
  ASSERT_LE(
      host.process(weighted_text("", "blk", R"({"name": "gaussian", "dispersion": "NoValueSupplied"})")), 0)
      << host.all_messages();
  expect_loglik_and_components(host, blocks_fit());
}

// Weights and dispersions the fit cannot use stop the job before any fit: a variable the data set does
// not have, weights of several traits, weights of a generalised model beside its family's total (one field
// holds the prior weights), and a fixed dispersion of several traits.
TEST(WeightedFits, WeightsAndDispersionsTheFitCannotUseAreRefused) {
  const weighted_job j = blocks_weighted([](int r) { return 1.0 + (r % 2); });
  const struct {
    std::string job, message;
  } cases[] = {
      {weighted_text("wt"), "the weight variable, wt, is unknown"},
      {R"j({"model": {"response": ["y", "trt"], "fixed": "trait", "random": "blk", "weights": "w"}})j",
       "the weight variable w with several traits is not implemented yet"},
      {R"j({"model": {"response": "y", "fixed": "mu", "random": "blk", "family": "poisson(total = w)", )j"
       R"j("weights": "trt"}})j",
       "the weight variable trt beside the total w of the family is not implemented yet"},
      {R"j({"model": {"response": ["y", "trt"], "fixed": "trait", "random": "blk", "family": [{"name": )j"
       R"j("gaussian", "dispersion": 2}, {"name": "gaussian", "dispersion": 2}]}})j",
       "the dispersion of the family with several traits is not implemented yet"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.job);
    fit_host host;
    ASSERT_EQ(host.dataset(j.host), 0);
    EXPECT_GT(host.process(c.job), 0);
    EXPECT_NE(host.all_messages().find(c.message), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

// A negative weight is refused before the fit: it would give its record a negative residual variance.
TEST(WeightedFits, ANegativeWeightIsRefused) {
  const weighted_job j = blocks_weighted([](int r) { return r == 5 || r == 9 ? -1.0 : 1.0; });
  fit_host host;
  ASSERT_EQ(host.dataset(j.host), 0);
  EXPECT_GT(host.process(weighted_text("w")), 0);
  EXPECT_NE(host.all_messages().find(
                "the weight variable w holds 2 negative value(s); a record's weight must be 0 or more"),
            std::string::npos)
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

} // namespace
} // namespace weighted_fit_test
} // namespace ondrel::fit_testing
