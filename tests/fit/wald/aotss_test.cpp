// The Wald F value of a block: against a dense quadratic form solved by LAPACK, and the cases in
// which no value is formed.
#include "fit/wald/aotss.hpp"

#include "gls_fixture.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ondrel {
namespace aotss_test {
namespace {

using test_support::dense;

// Packed augmented matrix of order n from a scale, response entries and a dense coefficient block.
farray1<wp> packed(wp s, const std::vector<wp> &rhs, const dense &M) {
  const i8b n = M.n + 1;
  farray1<wp> A(1, packed_length(n));
  A(1) = s;
  for (i8b i = 2; i <= n; ++i) {
    A(packed_index(i, 1)) = rhs[static_cast<std::size_t>(i - 2)];
    for (i8b j = 2; j <= i; ++j)
      A(packed_index(i, j)) = M(i - 1, j - 1);
  }
  return A;
}

// Random SPD blocks of order q inside a larger matrix; the block starts at row 3.
TEST(Aotss, MatchesDenseQuadraticForm) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  for (i8b q : {1, 2, 3, 6}) {
    const i8b m = q + 3; // one row before the block, two after
    dense B(m), G(m);
    for (auto &g : G.a)
      g = u(gen);
    for (i8b i = 1; i <= m; ++i)
      for (i8b j = 1; j <= m; ++j) {
        for (i8b k = 1; k <= m; ++k)
          B(i, j) += G(i, k) * G(j, k);
        if (i == j)
          B(i, j) += 0.5;
      }
    std::vector<wp> rhs(static_cast<std::size_t>(m));
    for (auto &r : rhs)
      r = u(gen);
    const wp s = 2.3;
    farray1<wp> A = packed(s, rhs, B);

    dense M(q);
    std::vector<wp> v(static_cast<std::size_t>(q));
    for (i8b a = 1; a <= q; ++a) {
      v[static_cast<std::size_t>(a - 1)] = rhs[static_cast<std::size_t>(a)];
      for (i8b b = 1; b <= q; ++b)
        M(a, b) = B(a + 1, b + 1);
    }
    const wp expected = test_support::quad_inverse(M, v) / s / static_cast<wp>(q);
    error_handler eh;
    EXPECT_NEAR(aotss(eh, A, 3, q, q), expected, 1e-10 * std::abs(expected)) << "q = " << q;
    EXPECT_FALSE(eh.terminate);
  }
}

struct block_case {
  const char *name;
  wp s;
  std::vector<wp> rhs;  // response entries of rows 2..
  std::vector<wp> diag; // coefficient matrix: this diagonal, 0.25 off the diagonal unless `singular`
  bool singular;        // all coefficients 1 (rank one)
  i8b q;
  wp expected; // < 0: the dense form over the rows with a non-zero response entry
};

class AotssCases : public ::testing::TestWithParam<block_case> {};

TEST_P(AotssCases, Value) {
  const block_case &c = GetParam();
  const i8b m = static_cast<i8b>(c.rhs.size());
  dense B(m);
  for (i8b i = 1; i <= m; ++i)
    for (i8b j = 1; j <= m; ++j)
      B(i, j) = c.singular ? 1.0 : (i == j ? c.diag[static_cast<std::size_t>(i - 1)] : 0.25);
  farray1<wp> A = packed(c.s, c.rhs, B);
  wp expected = c.expected;
  if (expected < 0) {
    std::vector<i8b> rows;
    for (i8b i = 1; i <= m; ++i)
      if (c.rhs[static_cast<std::size_t>(i - 1)] != 0.0)
        rows.push_back(i);
    dense M(static_cast<i8b>(rows.size()));
    std::vector<wp> v;
    for (std::size_t a = 0; a < rows.size(); ++a) {
      v.push_back(c.rhs[static_cast<std::size_t>(rows[a] - 1)]);
      for (std::size_t b = 0; b < rows.size(); ++b)
        M(static_cast<i8b>(a) + 1, static_cast<i8b>(b) + 1) = B(rows[a], rows[b]);
    }
    expected = test_support::quad_inverse(M, v) / c.s / static_cast<wp>(c.q);
  }
  error_handler eh;
  EXPECT_NEAR(aotss(eh, A, 2, m, c.q), expected, 1e-12);
  EXPECT_FALSE(eh.terminate);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, AotssCases,
    ::testing::Values(block_case{"OneEquation", 1.5, {3.0}, {2.0}, false, 1, 3.0},
                      block_case{"ZeroRhsSkipped", 1.2, {1.0, 0.0, -2.0}, {2.0, 3.0, 4.0}, false, 2, -1.0},
                      block_case{"TooFewRows", 1.2, {1.0, 0.0, -2.0}, {2.0, 3.0, 4.0}, false, 3, 0.0},
                      block_case{"TooManyRows", 1.2, {1.0, 0.5, -2.0}, {2.0, 3.0, 4.0}, false, 2, 0.0},
                      block_case{"ZeroScale", 0.0, {1.0, 0.5, -2.0}, {2.0, 3.0, 4.0}, false, 3, 0.0},
                      block_case{"NoRows", 1.0, {0.0, 0.0}, {2.0, 3.0}, false, 2, 0.0},
                      block_case{"SingularThree", 1.0, {1.0, 2.0, 3.0}, {}, true, 3, 0.0},
                      block_case{"SingularTwo", 1.0, {1.0, 2.0}, {}, true, 2, 0.0},
                      block_case{"ZeroPivotOne", 1.0, {1.0}, {0.0}, false, 1, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace aotss_test
} // namespace ondrel
