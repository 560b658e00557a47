// The dense root block's elimination alone: the panels go with a look-ahead on several threads, so the
// values a decision sees (its pivot and the diagonals of later columns it asks for), the factor and its
// stops must be those of one thread, and right against LAPACK on the accepted columns.
#include "engine/solver/root_block.hpp"
#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace ondrel {
namespace root_block_test {
namespace {

// A symmetric positive-definite n x n block (diagonal dominance) with `outside` rows below it.
root_block random_block(i8b n, i8b outside, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  root_block B;
  B.n = n;
  B.R = n + outside;
  B.M.assign(static_cast<std::size_t>(B.R * n), 0.0);
  for (i8b j = 0; j < n; ++j) {
    for (i8b i = j + 1; i < B.R; ++i)
      B.at(i, j) = u(rng);
    B.at(j, j) = 2.0 * std::sqrt(static_cast<double>(n)) + 1.0;
  }
  return B;
}

// A(i, i) - A(i, P) A(P, P)^-1 A(P, i) on the original block, P the columns given: the diagonal of
// column i once P is eliminated (LAPACK's Cholesky factor of A(P, P)).
double schur_diagonal(const root_block &A, const std::vector<i8b> &P, i8b i) {
  const auto p = static_cast<blas_int>(P.size());
  if (p == 0)
    return A.at(i, i);
  const auto sym = [&](i8b a, i8b b) { return a >= b ? A.at(a, b) : A.at(b, a); };
  std::vector<double> S(P.size() * P.size()), v(P.size());
  for (std::size_t b = 0; b < P.size(); ++b) {
    v[b] = sym(i, P[b]);
    for (std::size_t a = 0; a < P.size(); ++a)
      S[a + b * P.size()] = sym(P[a], P[b]);
  }
  blas_int info = 0, one_column = 1;
  const double one = 1.0;
  dpotrf_("L", &p, S.data(), &p, &info, blas_char_len);
  EXPECT_EQ(info, 0);
  dtrsm_("L", "L", "N", "N", &p, &one_column, &one, S.data(), &p, v.data(), &p, blas_char_len, blas_char_len,
         blas_char_len, blas_char_len);
  double d = A.at(i, i);
  for (const double x : v)
    d -= x * x;
  return d;
}

struct run_result {
  bool complete = false;
  std::vector<double> lower, g, asked; // the factor's lower part, inverse pivots, diagonals asked for
  std::vector<i8b> asked_at;           // (column deciding, later column) pairs of `asked`
};

// Column j is left out when j % 29 == 7; at every 41st column the decision asks for the diagonals of
// later columns (the next one, one a panel or two ahead, the last); at `stop_at` it ends the elimination,
// at `throw_at` it throws.
run_result eliminate(const root_block &A, int threads, i8b stop_at = -1, i8b throw_at = -1) {
  root_block B = A;
  run_result r;
  std::vector<wp> panel;
  const root_pivot_decision decide = [&](root_block &b, i8b j, const std::function<wp(i8b)> &diag) {
    if (j == stop_at)
      return std::numeric_limits<wp>::quiet_NaN();
    if (j == throw_at)
      throw std::bad_alloc();
    if (j % 41 == 3)
      for (const i8b i : {j + 1, j + 130, j + 300, b.n - 1})
        if (i > j && i < b.n) {
          r.asked.push_back(diag(i));
          r.asked_at.push_back(j);
          r.asked_at.push_back(i);
        }
    return j % 29 == 7 ? 0.0 : 1.0 / b.at(j, j);
  };
  r.complete = ldl_root_block(B, decide, r.g, panel, threads, 1.0);
  for (i8b j = 0; j < B.n; ++j)
    for (i8b i = j; i < B.R; ++i)
      r.lower.push_back(B.at(i, j));
  return r;
}

struct block_case {
  i8b n, outside;
};

class RootBlockElimination : public ::testing::TestWithParam<block_case> {};

TEST_P(RootBlockElimination, ThreadsGiveOneThreadsBitsAndLapacksValues) {
  const auto [n, outside] = GetParam();
  const root_block A = random_block(n, outside, static_cast<std::uint64_t>(n * 31 + outside));
  const run_result one = eliminate(A, 1);
  ASSERT_TRUE(one.complete);
  for (const int threads : {2, 3, 4}) {
    SCOPED_TRACE(threads);
    const run_result r = eliminate(A, threads);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.lower, one.lower);
    EXPECT_EQ(r.g, one.g);
    EXPECT_EQ(r.asked, one.asked);
  }
  // The diagonals asked for and the pivots are those of the accepted columns before them.
  std::vector<i8b> accepted;
  std::size_t q = 0;
  for (i8b j = 0; j < n; ++j) {
    for (; q < one.asked.size() && one.asked_at[2 * q] == j; ++q) {
      const i8b i = one.asked_at[2 * q + 1];
      const double want = schur_diagonal(A, accepted, i);
      EXPECT_NEAR(one.asked[q], want, 1e-11 * std::abs(want)) << "column " << i << " asked at " << j;
    }
    const double pivot = one.lower[static_cast<std::size_t>(j * (A.R + 1) - j * (j + 1) / 2)];
    EXPECT_EQ(one.g[static_cast<std::size_t>(j)], j % 29 == 7 ? 0.0 : 1.0 / pivot);
    if (j % 7 == 0 || j == n - 1) { // a dense factor per check: every 7th is enough
      const double want = schur_diagonal(A, accepted, j);
      ASSERT_NEAR(pivot, want, 1e-11 * std::abs(want)) << "pivot " << j;
    }
    if (j % 29 != 7)
      accepted.push_back(j);
  }
  EXPECT_EQ(q, one.asked.size());
}

// One panel; a few panels with outside rows; more columns after a panel than one block of the update.
INSTANTIATE_TEST_SUITE_P(Sizes, RootBlockElimination,
                         ::testing::Values(block_case{100, 0}, block_case{300, 3}, block_case{700, 1}));

// A decision that ends the elimination, or throws, in a later panel (while other threads apply the one
// before) stops it on every thread count: false, or the exception, and no thread left waiting.
TEST(RootBlockElimination, StopsAndExceptionsLeaveOnEveryThreadCount) {
  const root_block A = random_block(600, 2, 11);
  for (const int threads : {1, 4})
    for (const i8b at : {5, 200, 450, 599}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, column " << at);
      EXPECT_FALSE(eliminate(A, threads, at).complete);
      EXPECT_THROW(eliminate(A, threads, -1, at), std::bad_alloc);
    }
}

} // namespace
} // namespace root_block_test
} // namespace ondrel
