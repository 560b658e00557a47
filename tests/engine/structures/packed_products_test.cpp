/*
 * Compares the packed lower-triangle product kernels with dense reference products and pins down
 * the packed index arithmetic. The fixture draws X and Y from a generator seeded by the case,
 * packs them and keeps X Y and X Y X as references; the parameterised tests then hand the packed
 * copies and a work array W with leading dimension ld to the kernels. In those references small
 * elements of X count as zero while Y enters unaltered. The remaining tests use fixed small
 * inputs, order zero and the symmetrised update.
 */
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace packed_products_test {
namespace {

using test::at;
using test::dense;

// X with the elements |x| < 1e-12 made zero: what the kernels must treat X as.
dense without_negligible(dense x) {
  for (double &v : x)
    if (std::fabs(v) < 1e-12)
      v = 0.0;
  return x;
}

struct product_case {
  std::string name;
  iwb n;
  iwb band;      // X's elements with i - j > band are zero (n: dense)
  bool sprinkle; // some elements of X and Y of size 1e-13, and some empty rows of X
  iwb ld;        // leading dimension of W (at least n)
};

void PrintTo(const product_case &c, std::ostream *os) {
  *os << c.name;
}

class PackedProducts : public ::testing::TestWithParam<product_case> {
protected:
  void SetUp() override {
    const product_case &c = GetParam();
    n = c.n;
    // The seed depends on order and band alone, so "dense" and "dense_wide_ld" both get 7 * 9 + 9
    // = 72 and start from the same draws; they differ in the sprinkled elements and in ld.
    std::mt19937 rng(static_cast<unsigned>(7 * n + c.band));
    x = test::random_matrix(rng, n, true);
    y = test::random_matrix(rng, n, true);
    for (iwb j = 1; j <= n; ++j)
      for (iwb i = 1; i <= n; ++i)
        if (std::abs(i - j) > c.band)
          at(x, n, i, j) = 0.0;
    // Comes after the band cut, so row and column 3 can hold 9e-13 outside the band, still below
    // the 1e-12 cutoff. With n >= 4 the element (n, n) stays clear of row 3, which is overwritten
    // last.
    if (c.sprinkle && n >= 4) {
      at(x, n, 2, 1) = at(x, n, 1, 2) = 1e-13;
      at(x, n, n, n) = -5e-13;
      at(y, n, 3, 2) = at(y, n, 2, 3) = 1e-13;
      for (iwb j = 1; j <= n; ++j) // row 3 of X negligible throughout
        at(x, n, 3, j) = at(x, n, j, 3) = (j % 2 ? 9e-13 : 0.0);
    }
    xp = test::pack_lower(x, n);
    yp = test::pack_lower(y, n);
    xy = test::multiply(without_negligible(x), y, n);
    xyx = test::multiply(xy, without_negligible(x), n);
  }
  // W with its leading dimension and guard values past row n.
  std::vector<double> work() const {
    return std::vector<double>(static_cast<std::size_t>(GetParam().ld * n), 9.0);
  }
  fspan2<wp> view(std::vector<double> &w) const { return fspan2<wp>(w.data(), 1, n, 1, n, GetParam().ld); }
  // Steps through W by ld but writes with stride n, so the padding rows drop out and the result
  // can be compared with the dense references.
  dense dense_of(const std::vector<double> &w) const {
    dense d(static_cast<std::size_t>(n * n));
    for (iwb j = 1; j <= n; ++j)
      for (iwb i = 1; i <= n; ++i)
        at(d, n, i, j) = w[static_cast<std::size_t>((i - 1) + (j - 1) * GetParam().ld)];
    return d;
  }

  iwb n = 0;
  dense x, y, xy, xyx;
  std::vector<double> xp, yp;
};

TEST_P(PackedProducts, CongruenceAndDenseStepMatchDenseProducts) {
  // The 123.0 fill exposes a kernel that adds to C instead of overwriting it.
  std::vector<double> c(xp.size(), 123.0), w = work();
  k7vvaa(c, xp, yp, view(w), n);
  EXPECT_LT(test::max_abs_diff(c, test::pack_lower(xyx, n)), 1e-13);
  EXPECT_LT(test::max_abs_diff(dense_of(w), xy), 1e-13);
  for (iwb j = 1; j <= n; ++j) // rows of W's storage beyond n untouched
    for (iwb i = n + 1; i <= GetParam().ld; ++i)
      EXPECT_EQ(w[static_cast<std::size_t>((i - 1) + (j - 1) * GetParam().ld)], 9.0);

  // B goes in as packed Y and must come out as X Y X. Equality is exact here, not within a
  // tolerance, and comparing the whole of W covers its padding rows too.
  std::vector<double> b = yp, w2 = work();
  k7vvaa_inplace(b, xp, view(w2), n);
  EXPECT_EQ(b, c);
  EXPECT_EQ(w2, w);

  // This kernel does the dense step alone, so W must hold the same X Y that the full congruence
  // left behind.
  std::vector<double> w3 = work();
  k7vvab(view(w3), xp, yp, n);
  EXPECT_EQ(w3, w);
}

TEST_P(PackedProducts, CompletionIsTheLowerTriangleOfAnyWTimesX) {
  std::mt19937 rng(99);
  const dense wd = test::random_matrix(rng, n, false);
  std::vector<double> w = work();
  // W is filled with random values instead of X Y, so W X need not be symmetric and it matters
  // that the lower triangle is the one returned.
  for (iwb j = 1; j <= n; ++j)
    for (iwb i = 1; i <= n; ++i)
      w[static_cast<std::size_t>((i - 1) + (j - 1) * GetParam().ld)] = at(wd, n, i, j);
  std::vector<double> c(xp.size(), std::numeric_limits<double>::quiet_NaN()); // overwritten whole
  k7vvaa_aba(c, xp, fspan2<const wp>(view(w)), n);
  EXPECT_LT(test::max_abs_diff(c, test::pack_lower(test::multiply(wd, without_negligible(x), n), n)), 1e-13);
}

// A band equal to n cuts nothing, because |i - j| is at most n - 1.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PackedProducts,
    ::testing::Values(product_case{"order1", 1, 1, false, 1}, product_case{"order2", 2, 2, false, 3},
                      product_case{"dense", 9, 9, false, 9}, product_case{"dense_wide_ld", 9, 9, true, 12},
                      product_case{"banded", 40, 2, true, 40}, product_case{"dense_blocks", 30, 30, true, 31},
                      product_case{"tridiagonal", 33, 1, false, 35}),
    [](const auto &info) { return info.param.name; });

TEST(PackedProducts, NegligibleOnlyInTheLeftFactor) {
  // X = I apart from a 1e-13 pair, Y zero apart from a 1e-13 pair: X Y X must be Y exactly.
  std::vector<double> xp{1.0, 1e-13, 1.0}, yp{0.0, 1e-13, 0.0}, c(3), w(4);
  // Keeping X's 1e-13 would make c(1,1) equal 2 * 1e-13 * 1e-13 = 2e-26 instead of 0, and dropping
  // Y's would turn the middle element into 0. The exact comparison rejects both.
  k7vvaa(c, xp, yp, fspan2<wp>(w.data(), 1, 2, 1, 2), 2);
  EXPECT_EQ(c, (std::vector<double>{0.0, 1e-13, 0.0}));
}

TEST(PackedProducts, OrderZeroTouchesNothing) {
  std::vector<double> c{5.0}, x{2.0}, y{3.0}, w{7.0};
  fspan2<wp> wv(w.data(), 1, 1, 1, 1);
  k7vvaa(c, x, y, wv, 0);
  k7vvaa_inplace(c, x, wv, 0);
  k7vvab(wv, x, y, 0);
  k7vvaa_aba(c, x, fspan2<const wp>(wv), 0);
  k7vvas(c, 1.0, y, fspan2<const wp>(wv), 0);
  EXPECT_EQ(c[0], 5.0);
  EXPECT_EQ(w[0], 7.0);
}

TEST(PackedProducts, SymmetrisedUpdate) {
  const iwb n = 7;
  std::mt19937 rng(3);
  const dense a = test::random_matrix(rng, n, false), b = test::random_matrix(rng, n, true);
  const dense c0 = test::random_matrix(rng, n, true);
  const std::vector<double> bp = test::pack_lower(b, n), start = test::pack_lower(c0, n);
  const dense ab = test::multiply(a, b, n);
  dense expected = c0;
  const double s = -0.7;
  // The update adds s * (A B + (A B)^T), so a diagonal element gains twice its A B value.
  for (iwb j = 1; j <= n; ++j)
    for (iwb i = 1; i <= n; ++i)
      at(expected, n, i, j) += s * (at(ab, n, i, j) + at(ab, n, j, i));
  std::vector<double> c = start;
  k7vvas(c, s, bp, fspan2<const wp>(a.data(), 1, n, 1, n), n);
  EXPECT_LT(test::max_abs_diff(c, test::pack_lower(expected, n)), 1e-13);

  c = start;
  // A zero factor must leave C bit for bit as it was.
  k7vvas(c, 0.0, bp, fspan2<const wp>(a.data(), 1, n, 1, n), n);
  EXPECT_EQ(c, start);

  std::vector<double> one{1.5}, bb{2.0}, aa{3.0};
  k7vvas(one, 0.25, bb, fspan2<const wp>(aa.data(), 1, 1, 1, 1), 1);
  EXPECT_DOUBLE_EQ(one[0], 1.5 + 2 * 0.25 * 3.0 * 2.0);
}

TEST(PackedTriangle, IndexRule) {
  EXPECT_EQ(packed_index(1, 1), 1);
  // Rows 1 and 2 take 3 elements, so (3,2) is at 3 + 2 = 5; the symmetric form gives (2,3) the
  // same place.
  EXPECT_EQ(packed_index(3, 2), 5);
  EXPECT_EQ(packed_index_sym(2, 3), 5);
  EXPECT_EQ(packed_index(4, 4), 10);
  // At n = 123456 the triangle has 7620753696 elements, more than 32 bits can count, and the order
  // must still be recovered exactly.
  for (iwb n : {0, 1, 2, 17, 1000, 123456})
    EXPECT_EQ(packed_order(packed_length(n)), n);
  std::vector<double> p{1, 2, 3, 4, 5, 6};
  // The view is indexed from 0, yet row and column still count from 1: (3,1) is the fourth
  // element.
  EXPECT_EQ(l_aij(fspan1<const wp>(p.data(), 0, 5), 3, 1), 4.0);
}

} // namespace
} // namespace packed_products_test
} // namespace ondrel
