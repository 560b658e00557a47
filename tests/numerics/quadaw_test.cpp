// The stored Gauss-Hermite rules for the standard normal density.
#include "numerics/quadaw.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace quadaw_test {

using namespace ondrel;

namespace {

// Running sums over one rule: the total of its weights, and the weighted sum of squared nodes,
// which is the rule's value for the variance.
struct moments {
  wp weights = 0, second = 0;
};

// Rule elements first .. last (1-based, as the fit's quadrature set-up addresses them).
moments rule_moments(std::size_t first, std::size_t last) {
  moments m;
  for (std::size_t i = first; i <= last; ++i) {
    m.weights += quadaw::quw[i - 1];
    m.second += quadaw::quw[i - 1] * quadaw::qua[i - 1] * quadaw::qua[i - 1];
  }
  return m;
}

TEST(GaussHermite, MomentsOfTheStoredRules) {
  const moments ten = rule_moments(1, 10), twenty = rule_moments(11, 30);
  // These are the sums the stored digits give, not the ideal 1. The tolerance is tighter than the
  // distance from 1 (1.33e-5 here), so exact weights would fail too.
  EXPECT_NEAR(ten.weights, 0.9999867, 5e-8);
  EXPECT_NEAR(twenty.weights, 1.0000000069, 5e-11);
  EXPECT_NEAR(twenty.second, 0.9999999385, 5e-11);
}

TEST(GaussHermite, MirroredPairsShareTheirWeight) {
  for (auto [first, n] : {std::pair<std::size_t, std::size_t>{1, 10}, {11, 20}}) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = first + k, j = first + n - 1 - k;
      EXPECT_EQ(quadaw::qua[i - 1], -quadaw::qua[j - 1]) << i;
      EXPECT_EQ(quadaw::quw[i - 1], quadaw::quw[j - 1]) << i;
      // qua[i] is the element after i. Without this guard k = 9 of the first rule would compare
      // element 10 with element 11, where the next rule starts.
      if (k + 1 < n) {
        EXPECT_LT(quadaw::qua[i - 1], quadaw::qua[i]) << i;
      }
    }
  }
}

} // namespace

} // namespace quadaw_test
