// The dense REML oracle that the fits through the C interface are checked against, itself checked
// where the answer is known in closed form.
#include "dense_reml_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace ondrel::oracle {
namespace dense_reml_oracle_test {
namespace {

// Balanced one-way data: REML equals the analysis of variance when the between-group mean square
// is the larger, and the mean's F is r k ȳ² / MSB.
TEST(dense_reml_oracle, BalancedOneWayGivesTheAnalysisOfVarianceEstimates) {
  const int k = 6, r = 4, n = k * r;
  problem pb{matrix(n, 1), matrix(n, k), matrix(k, k), {}, {1}};
  const double effects[k] = {1.3, -0.8, 2.1, -1.7, 0.4, -0.2};
  const double noise[r] = {0.5, -0.3, -0.6, 0.4};
  for (int g = 0; g < k; ++g) {
    pb.G(g, g) = 1.0;
    for (int j = 0; j < r; ++j) {
      const int i = g * r + j;
      pb.X(i, 0) = 1.0;
      pb.Z(i, g) = 1.0;
      pb.y.push_back(10.0 + effects[g] + noise[(j + g) % r] * (1.0 + 0.1 * g));
    }
  }
  double grand = 0.0, ssw = 0.0, ssb = 0.0;
  for (const double v : pb.y)
    grand += v / n;
  for (int g = 0; g < k; ++g) {
    double mean = 0.0;
    for (int j = 0; j < r; ++j)
      mean += pb.y[static_cast<std::size_t>(g * r + j)] / r;
    ssb += r * (mean - grand) * (mean - grand);
    for (int j = 0; j < r; ++j)
      ssw += std::pow(pb.y[static_cast<std::size_t>(g * r + j)] - mean, 2);
  }
  const double msw = ssw / (n - k), msb = ssb / (k - 1);
  ASSERT_GT(msb, msw);

  // The search ends on the root of the score, so the estimates are good to rounding.
  const fit f = reml_fit(pb);
  EXPECT_NEAR(f.sigma2, msw, 1e-11 * msw);
  EXPECT_NEAR(f.gamma * f.sigma2, (msb - msw) / r, 1e-11 * msb);
  EXPECT_EQ(f.df, n - 1);
  EXPECT_NEAR(f.beta[0], grand, 1e-9);
  ASSERT_EQ(f.wald_f.size(), 1u);
  EXPECT_NEAR(f.wald_f[0], r * k * grand * grand / msb, 1e-6 * f.wald_f[0]);
  EXPECT_NEAR(f.se_beta[0], std::sqrt(msb / n), 1e-7);
}

// A randomised complete block design with random blocks, one record per cell: the treatments are
// estimated within blocks, so Kenward–Roger gives the exact test, λ = 1 and (b−1)(t−1) DF with the
// ANOVA F; the mean is estimated in the block stratum, b−1 DF.
TEST(dense_reml_oracle, CompleteBlocksGiveTheExactTreatmentTest) {
  const int b = 8, t = 4, n = b * t;
  problem pb{matrix(n, t), matrix(n, b), matrix::identity(b), {}, {1, t - 1}};
  const double block[b] = {2.2, -1.4, 0.3, 3.1, -2.6, 0.9, -0.5, -1.8};
  const double treatment[t] = {0.0, 1.1, -0.7, 2.0};
  for (int i = 0; i < b; ++i)
    for (int j = 0; j < t; ++j) {
      const int r = i * t + j;
      pb.X(r, 0) = 1.0;
      if (j > 0)
        pb.X(r, j) = 1.0;
      pb.Z(r, i) = 1.0;
      pb.y.push_back(20.0 + block[i] + treatment[j] + 0.6 * std::sin(1.7 * r + 0.3) -
                     0.2 * ((r * 7) % 5 - 2));
    }
  double grand = 0.0, block_mean[b] = {}, trt_mean[t] = {};
  for (int i = 0; i < b; ++i)
    for (int j = 0; j < t; ++j) {
      const double v = pb.y[static_cast<std::size_t>(i * t + j)];
      grand += v / n;
      block_mean[i] += v / t;
      trt_mean[j] += v / b;
    }
  double ss_blk = 0.0, ss_trt = 0.0, ss_e = 0.0;
  for (int i = 0; i < b; ++i)
    ss_blk += t * std::pow(block_mean[i] - grand, 2);
  for (int j = 0; j < t; ++j)
    ss_trt += b * std::pow(trt_mean[j] - grand, 2);
  for (int i = 0; i < b; ++i)
    for (int j = 0; j < t; ++j)
      ss_e += std::pow(pb.y[static_cast<std::size_t>(i * t + j)] - block_mean[i] - trt_mean[j] + grand, 2);
  const int df_e = (b - 1) * (t - 1);
  const double ms_e = ss_e / df_e, ms_blk = ss_blk / (b - 1);
  ASSERT_GT(ms_blk, ms_e);

  const fit f = reml_fit(pb);
  EXPECT_NEAR(f.sigma2, ms_e, 1e-7 * ms_e);
  EXPECT_NEAR(f.sigma2_u(), (ms_blk - ms_e) / t, 1e-7 * ms_blk);
  ASSERT_EQ(f.wald_f.size(), 2u);
  EXPECT_EQ(f.wald_df[1], t - 1);
  EXPECT_NEAR(f.wald_f[1], ss_trt / (t - 1) / ms_e, 1e-7 * f.wald_f[1]);
  EXPECT_NEAR(f.wald_f[0], n * grand * grand / ms_blk, 1e-7 * f.wald_f[0]);

  const std::vector<kr_test> kr = kenward_roger(pb, f);
  ASSERT_EQ(kr.size(), 2u);
  EXPECT_NEAR(kr[1].dendf, df_e, 1e-6 * df_e);
  EXPECT_NEAR(kr[1].lambda, 1.0, 1e-7);
  EXPECT_NEAR(kr[0].dendf, b - 1, 1e-6 * b);
  EXPECT_NEAR(kr[0].lambda, 1.0, 1e-7);
}

// The edge rules of the adjustment on hand-made sums.
TEST(dense_reml_oracle, KenwardRogerEdgeRules) {
  struct row {
    double a1, a2, l, residual_df;
    kr_test want;
  };
  const row rows[] = {
      {0.0, 0.0, 2, 50, {1.0, 48.0}},                  // no information on the variance: the fall-back DF
      {0.1, 0.1, 1, 50, {1.0, 20.0}},                  // one DF: DenDF = 2/A2 and λ = 1
      {0.01, 0.01, 1, 50, {0.99 * 50.0 / 48.0, 50.0}}, // capped at the residual DF; λ from the capped DF
  };
  for (const row &r : rows) {
    const kr_test k = kr_adjust(r.a1, r.a2, r.l, r.residual_df, 2);
    EXPECT_NEAR(k.dendf, r.want.dendf, 1e-9 * r.want.dendf) << r.a2;
    EXPECT_NEAR(k.lambda, r.want.lambda, 1e-12) << r.a2;
  }
}

// The F tail against its closed forms: two numerator DF, (1 + 2f/d2)^(−d2/2) for any d2; one and
// one, 1 − (2/π)·atan √f.
TEST(dense_reml_oracle, FTailMatchesClosedForms) {
  struct row {
    double f, d1, d2, want;
  };
  const double pi = std::numbers::pi;
  const row rows[] = {
      {3.7, 2, 13.618, std::pow(1 + 2 * 3.7 / 13.618, -13.618 / 2)},
      {0.2, 2, 63.6, std::pow(1 + 2 * 0.2 / 63.6, -63.6 / 2)},
      {40.0, 2, 5.5, std::pow(1 + 2 * 40.0 / 5.5, -5.5 / 2)},
      {0.5, 1, 1, 1 - 2 / pi * std::atan(std::sqrt(0.5))},
      {250.0, 1, 1, 1 - 2 / pi * std::atan(std::sqrt(250.0))},
      {0.0, 3, 20, 1.0},
  };
  for (const row &r : rows)
    EXPECT_NEAR(f_upper_tail(r.f, r.d1, r.d2), r.want, 1e-12 * r.want) << r.f << " " << r.d1 << " " << r.d2;
}

TEST(dense_reml_oracle, TabularRelationshipMatrixCarriesInbreeding) {
  // a, b founders; c = a x b; d = a x c (inbred through a).
  const matrix a = relationship_matrix({0, 0, 1, 1}, {0, 0, 2, 3});
  EXPECT_DOUBLE_EQ(a(2, 2), 1.0);
  EXPECT_DOUBLE_EQ(a(3, 3), 1.25);
  EXPECT_DOUBLE_EQ(a(2, 3), 0.75);
  EXPECT_DOUBLE_EQ(a(0, 3), 0.75);
  EXPECT_DOUBLE_EQ(a(1, 3), 0.25);
}

} // namespace
} // namespace dense_reml_oracle_test
} // namespace ondrel::oracle
