// The dense REML oracle that the fits through the C interface are checked against, itself checked
// where the answer is known in closed form.
#include "dense_reml_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel::oracle {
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

  // The search sees function values only, so the maximiser is good to about the square root of
  // the machine precision: ample for fits checked to 1e-6.
  const fit f = reml_fit(pb);
  EXPECT_NEAR(f.sigma2, msw, 1e-7 * msw);
  EXPECT_NEAR(f.gamma * f.sigma2, (msb - msw) / r, 1e-7 * msb);
  EXPECT_EQ(f.df, n - 1);
  EXPECT_NEAR(f.beta[0], grand, 1e-9);
  ASSERT_EQ(f.wald_f.size(), 1u);
  EXPECT_NEAR(f.wald_f[0], r * k * grand * grand / msb, 1e-6 * f.wald_f[0]);
  EXPECT_NEAR(f.se_beta[0], std::sqrt(msb / n), 1e-7);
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
} // namespace ondrel::oracle
