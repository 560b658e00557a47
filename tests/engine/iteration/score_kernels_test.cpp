#include "engine/iteration/score_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ondrel {
namespace score_kernels_test {
namespace {

// A packed 4 x 4 matrix with distinct elements: A(i,j) = 10 i + j (j <= i).
farray1<wp> packed4() {
  farray1<wp> a(1, 10);
  for (iwb i = 1; i <= 4; ++i)
    for (iwb j = 1; j <= i; ++j)
      a(i * (i - 1) / 2 + j) = 10.0 * i + j;
  return a;
}

TEST(ScoreKernelK7vsct, HalfQuadraticFormOfTheBlockAgainstTheFullSum) {
  const farray1<wp> a = packed4();
  farray1<wp> v(1, 4);
  v(1) = 100.0; // outside the block: must not be read
  v(2) = 1.5;
  v(3) = -2.0;
  v(4) = 0.25;
  double full = 0.0; // v'Av over rows and columns 2..4, both halves of every off-diagonal element
  for (iwb i = 2; i <= 4; ++i)
    for (iwb j = 2; j <= 4; ++j) {
      const iwb hi = std::max(i, j), lo = std::min(i, j);
      full += v(i) * (10.0 * hi + lo) * v(j);
    }
  wp r = -1.0;
  k7vsct(r, v, a, 2, 4);
  EXPECT_NEAR(r, full / 2, 1e-12);
}

TEST(ScoreKernelK7vsct, OneElementAndEmptyBlocks) {
  const farray1<wp> a = packed4();
  farray1<wp> v;
  v.allocate(1, 4, 3.0);
  wp r = -1.0;
  k7vsct(r, v, a, 3, 3);
  EXPECT_DOUBLE_EQ(r, 33.0 * 9.0 / 2);
  k7vsct(r, v, a, 3, 2);
  EXPECT_EQ(r, 0.0);
}

} // namespace
} // namespace score_kernels_test
} // namespace ondrel
