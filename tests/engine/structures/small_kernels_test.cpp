/*
 * Checks the small packed-triangle kernels against dense linear algebra: the trace of a product,
 * the conversions from an LDL' factor to V and to its inverse, and the inverse of a tridiagonal
 * Toeplitz matrix. Symmetric matrices reach the kernels as lower triangles packed row by row, and
 * the conversions work in place on such arrays. Inputs come from fixed seeds or are small enough
 * to work out by hand, with one long order to test scaling.
 */
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/small_structure_kernels.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace small_kernels_test {
namespace {

using test::at;
using test::dense;

TEST(TraceOfProduct, SumsAllElementProducts) {
  for (iwb n : {1, 4, 9}) {
    std::vector<double> id(static_cast<std::size_t>(packed_length(n)), 0.0);
    for (iwb i = 1; i <= n; ++i)
      id[static_cast<std::size_t>(packed_index(i, i) - 1)] = 1.0;
    EXPECT_DOUBLE_EQ(k7vvtr(id, id, n), static_cast<double>(n));
  }
  // For symmetric matrices the trace of AB equals the sum of all products of matching elements. A
  // packed triangle stores each off-diagonal pair once, so those products must count twice, which
  // the identity matrices above cannot show.
  std::mt19937 rng(11);
  const iwb n = 6;
  const dense a = test::random_matrix(rng, n, true), b = test::random_matrix(rng, n, true);
  const dense ab = test::multiply(a, b, n);
  double trace = 0.0;
  for (iwb i = 1; i <= n; ++i)
    trace += at(ab, n, i, i);
  EXPECT_NEAR(k7vvtr(test::pack_lower(a, n), test::pack_lower(b, n), n), trace, 1e-13);
  EXPECT_EQ(k7vvtr(std::vector<double>{}, std::vector<double>{}, 0), 0.0);
}

// A random unit lower L with D (one pivot negative) packed together, and V = L D L' formed densely.
struct ldl_fixture {
  iwb n;
  std::vector<double> factor;
  dense v;
  double log_det = 0.0;
};
ldl_fixture make_ldl(iwb n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  dense l(static_cast<std::size_t>(n * n), 0.0), d(static_cast<std::size_t>(n * n), 0.0);
  ldl_fixture f{n, {}, {}, 0.0};
  for (iwb i = 1; i <= n; ++i) {
    at(l, n, i, i) = 1.0;
    for (iwb j = 1; j < i; ++j)
      at(l, n, i, j) = u(rng);
    // Pivots lie between 0.5 and 1.5 in size, which keeps V well conditioned. The second is
    // negative from order 2 on, so V is indefinite and f.log_det sums the logarithms of absolute
    // values.
    at(d, n, i, i) = (i == 2 ? -1.0 : 1.0) * (0.5 + std::fabs(u(rng)));
    f.log_det += std::log(std::fabs(at(d, n, i, i)));
  }
  // D takes the diagonal places of the packed factor, as the unit diagonal of L need not be
  // stored.
  for (iwb i = 1; i <= n; ++i)
    for (iwb j = 1; j <= i; ++j)
      f.factor.push_back(i == j ? at(d, n, i, i) : at(l, n, i, j));
  dense lt(static_cast<std::size_t>(n * n));
  for (iwb i = 1; i <= n; ++i)
    for (iwb j = 1; j <= n; ++j)
      at(lt, n, i, j) = at(l, n, j, i);
  f.v = test::multiply(test::multiply(l, d, n), lt, n);
  return f;
}

TEST(LdlConversions, VarianceAndInverseFromOneFactor) {
  for (iwb n : {1, 2, 7, 12}) {
    SCOPED_TRACE(n);
    const ldl_fixture f = make_ldl(n, static_cast<unsigned>(n));
    // The kernels overwrite their argument, so each conversion gets its own copy. The inverse
    // takes two steps in this order: k7vldi inverts L and the pivots and returns log|V|, then
    // k7vudu multiplies them out to V^-1.
    std::vector<double> v = f.factor, vinv = f.factor;
    k7vldl(v, n);
    EXPECT_LT(test::max_abs_diff(v, test::pack_lower(f.v, n)), 1e-12);
    wp log_det = 0.0;
    k7vldi(vinv, log_det, n);
    k7vudu(vinv, n);
    EXPECT_NEAR(log_det, f.log_det, 1e-12);
    EXPECT_NEAR(log_det, test::log_abs_det(f.v, n), 1e-10);
    EXPECT_LT(test::max_abs_diff(vinv, test::pack_lower(test::inverse(f.v, n), n)), 1e-10);
    const dense prod = test::multiply(test::unpack(v, n), test::unpack(vinv, n), n);
    for (iwb i = 1; i <= n; ++i)
      for (iwb j = 1; j <= n; ++j)
        EXPECT_NEAR(at(prod, n, i, j), i == j ? 1.0 : 0.0, 1e-10);
  }
}

TEST(LdlConversions, TinyPivotIsKeptAndNotCounted) {
  // Diagonal 2, 1e-21, 4 with L(2,1) = 0.5, L(3,1) = 0.25, L(3,2) = -1.
  std::vector<double> f{2.0, 0.5, 1e-21, 0.25, -1.0, 4.0};
  // Only pivots 2 and 4 enter the log-determinant, giving log(8), and only they are replaced by
  // reciprocals, 0.5 and 0.25. The pivot 1e-21 stays as it is.
  wp log_det = 0.0;
  k7vldi(f, log_det, 3);
  EXPECT_DOUBLE_EQ(log_det, std::log(8.0));
  EXPECT_EQ(f[2], 1e-21);
  EXPECT_EQ(f[0], 0.5);
  EXPECT_EQ(f[5], 0.25);
  // L^-1: (2,1) = -0.5, (3,2) = 1, (3,1) = -(0.25 + (-1)(-0.5)) = -0.75.
  EXPECT_DOUBLE_EQ(f[1], -0.5);
  EXPECT_DOUBLE_EQ(f[4], 1.0);
  EXPECT_DOUBLE_EQ(f[3], -0.75);
}

// T: d on the diagonal, o beside it.
dense tridiagonal(double d, double o, iwb n) {
  dense t(static_cast<std::size_t>(n * n), 0.0);
  for (iwb i = 1; i <= n; ++i) {
    at(t, n, i, i) = d;
    if (i > 1)
      at(t, n, i, i - 1) = at(t, n, i - 1, i) = o;
  }
  return t;
}

struct toeplitz_case {
  std::string name;
  double d, o;
  iwb n;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// bytes of the struct.
void PrintTo(const toeplitz_case &c, std::ostream *os) {
  *os << c.name;
}

class TridiagonalInverse : public ::testing::TestWithParam<toeplitz_case> {};

TEST_P(TridiagonalInverse, MatchesTheDenseInverse) {
  const toeplitz_case &c = GetParam();
  // The array is filled with 5.0 so that an element the kernel leaves unwritten, or adds to, shows
  // up as a difference.
  std::vector<double> t(static_cast<std::size_t>(packed_length(c.n)), 5.0);
  k7vvma(c.d, c.o, t, c.n);
  EXPECT_LT(test::max_abs_diff(t, test::pack_lower(test::inverse(tridiagonal(c.d, c.o, c.n), c.n), c.n)),
            1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TridiagonalInverse,
    ::testing::Values(toeplitz_case{"order1", 4.0, 1.0, 1}, toeplitz_case{"order2", 2.0, 1.0, 2},
                      toeplitz_case{"order3", 2.0, -0.7, 3}, toeplitz_case{"oscillating", 1.0, 0.45, 7},
                      toeplitz_case{"indefinite", 0.3, 1.0, 7}, toeplitz_case{"growing", 1.25, -0.5, 7},
                      toeplitz_case{"growing_alternating", 3.0, 1.0, 40},
                      toeplitz_case{"tiny_offdiagonal", 1.0, 1e-200, 6},
                      toeplitz_case{"diagonal", 2.0, 0.0, 5}),
    [](const auto &info) { return info.param.name; });

TEST(TridiagonalInverse, OrderTwoValues) {
  std::vector<double> t(3);
  k7vvma(2.0, 1.0, t, 2);
  EXPECT_DOUBLE_EQ(t[0], 2.0 / 3);
  EXPECT_DOUBLE_EQ(t[1], -1.0 / 3);
  EXPECT_DOUBLE_EQ(t[2], 2.0 / 3);
}

// The unscaled recurrence overflows here (growth like 2^n) and its start underflows.
TEST(TridiagonalInverse, LongOrderAgainstTheDenseInverse) {
  const iwb n = 2000;
  const double d = 1.25, o = -0.5;
  std::vector<double> t(static_cast<std::size_t>(packed_length(n)));
  k7vvma(d, o, t, n);
  dense full = tridiagonal(d, o, n); // positive definite
  // dpotri_ turns the Cholesky factor into the inverse but fills only the lower triangle, so the
  // comparison below stays at j <= i.
  const blas_int m = static_cast<blas_int>(n);
  blas_int info = 0;
  dpotrf_("L", &m, full.data(), &m, &info, blas_char_len);
  ASSERT_EQ(info, 0);
  dpotri_("L", &m, full.data(), &m, &info, blas_char_len);
  ASSERT_EQ(info, 0);
  double worst = 0.0;
  for (iwb i = 1; i <= n; ++i)
    for (iwb j = 1; j <= i; ++j) {
      const double g = t[static_cast<std::size_t>(packed_index(i, j) - 1)];
      // This check is needed before the maximum: std::max(worst, x) returns worst when x is NaN,
      // so a NaN would otherwise go unnoticed.
      ASSERT_TRUE(std::isfinite(g)) << i << ", " << j;
      worst = std::max(worst, std::fabs(g - at(full, n, i, j)));
    }
  EXPECT_LT(worst, 1e-12);
}

} // namespace
} // namespace small_kernels_test
} // namespace ondrel
