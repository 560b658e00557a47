/*
 * Checks the pivoting inversion of a packed symmetric matrix, and the interchange of two of its
 * rows and columns, against dense LAPACK results and hand-worked values. run() hands a copy of the
 * input and deliberately wrong output values to k7vsmi and returns what came back; the table cases
 * and the random matrices compare that with the inverse over the non-singular rows. mode and n are
 * both read and overwritten by the call: mode goes in as the form of output wanted and comes back
 * as the number of singular rows, and n can shrink to the rank.
 */
#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vsmi_test {
namespace {

using test::at;
using test::dense;

constexpr i8b unset = -77; // list entries the routine must not write

// The arguments of one call after it has returned, so mode and n hold output values here, not the
// ones passed in.
struct smi_result {
  std::vector<double> a;
  wp ldet = -1.0;
  std::vector<i8b> ipvt, index;
  i8b mode = 0, n = 0, nneg = 0;
};

// The outputs start at values no case expects (-1 for ldet, 99 for nneg, `unset` in the lists), so
// one the routine forgets to write fails its comparison instead of passing by luck.
smi_result run(const std::vector<double> &packed, i8b n, i8b mode) {
  smi_result r{packed,
               -1.0,
               std::vector<i8b>(static_cast<std::size_t>(n), unset),
               std::vector<i8b>(static_cast<std::size_t>(n), unset),
               mode,
               n,
               99};
  error_handler eh;
  k7vsmi(eh, r.a, r.ldet, r.ipvt, r.index, r.mode, r.n, r.nneg);
  EXPECT_FALSE(eh.terminate);
  return r;
}

// The inverse of rows and columns `keep` of the symmetric matrix, packed, by LAPACK.
std::vector<double> inverse_of_rows(const std::vector<double> &packed, i8b n, const std::vector<i8b> &keep) {
  const dense a = test::unpack(packed, n);
  const i8b k = static_cast<i8b>(keep.size());
  // With no row kept there is nothing to invert, so LAPACK is not called with order zero.
  if (k == 0)
    return {};
  // The result is numbered by position in `keep`, not by input row: for {1, 2, 4} its third row
  // belongs to input row 4, and it holds 3 * 4 / 2 = 6 values.
  return test::pack_lower(test::inverse(test::submatrix(a, n, keep), k), k);
}

// That inverse spread to order n with zero rows and columns elsewhere.
std::vector<double> generalised_inverse(const std::vector<double> &packed, i8b n,
                                        const std::vector<i8b> &keep) {
  const i8b k = static_cast<i8b>(keep.size());
  const dense inv = test::unpack(inverse_of_rows(packed, n, keep), k);
  // Starting from zero leaves the dropped rows and columns at zero. For `keep` {1, 2, 4} and n =
  // 4, element (3, 2) of the small inverse lands at (4, 2) and row 3 is never written.
  dense g(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= k; ++i)
    for (i8b j = 1; j <= k; ++j)
      at(g, n, keep[i - 1], keep[j - 1]) = at(inv, k, i, j);
  return test::pack_lower(g, n);
}

// One row of the table below: the input, then each expected output. `kept` matters only where
// `result` is absent, since it then selects the rows the oracle inverts.
struct smi_case {
  std::string name;
  i8b n;
  std::vector<double> packed;
  i8b mode;
  std::vector<i8b> kept; // input rows of the non-singular part (ascending)
  double ldet;
  i8b n_out, nsing, nneg;
  std::vector<i8b> ipvt, index;              // index: `unset` where nothing may be written
  std::optional<std::vector<double>> result; // else the inverse from the oracle
};
// Found by GoogleTest through argument-dependent lookup; a failure then prints the case name
// rather than the bytes of the struct.
void PrintTo(const smi_case &c, std::ostream *os) {
  *os << c.name;
}

// Row 3 is the sum of rows 1 and 2 (2 + 1 = 3, 1 + 3 = 4, 3 + 4 = 7, 1 + 0 = 1), so the rank is 3
// and one row has to be declared singular.
const std::vector<double> rank3{2, 1, 3, 3, 4, 7, 1, 0, 1, 5};

class PivotingInverse : public ::testing::TestWithParam<smi_case> {};

TEST_P(PivotingInverse, MatchesTheStatedResult) {
  const smi_case &c = GetParam();
  const smi_result r = run(c.packed, c.n, c.mode);
  EXPECT_EQ(r.n, c.n_out);
  // The same argument that chose the output form now carries the count of singular rows, which is
  // why the branches below test c.mode and not r.mode.
  EXPECT_EQ(r.mode, c.nsing);
  EXPECT_EQ(r.nneg, c.nneg);
  EXPECT_NEAR(r.ldet, c.ldet, 1e-12);
  EXPECT_EQ(r.ipvt, c.ipvt);
  EXPECT_EQ(r.index, c.index);
  std::vector<double> expected;
  if (c.result) {
    expected = *c.result;
  } else if (c.mode == -100) {
    // Mode -100 keeps the input order, with zeros in the singular rows.
    expected = generalised_inverse(c.packed, c.n, c.kept);
  } else {
    expected = inverse_of_rows(c.packed, c.n, c.kept);
    // The compressed inverse fills the front of the array and the rest must be zero: for rank3, 6
    // values of the inverse are followed by 4 zeros.
    expected.resize(c.packed.size(), 0.0);
  }
  // The factor modes fix only the leading rows.
  const std::vector<double> got(r.a.begin(), r.a.begin() + static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_LT(test::max_abs_diff(got, expected), 1e-12);
}

// ldet is the log of the absolute determinant: {1, 2, 1} has determinant 1 - 4 = -3 and gives log
// 3. For rank3 without row 3 the pivots are 2, then 3 - 1/2 = 2.5, then 5 - 0.5 - 0.1 = 4.4, and 2
// * 2.5 * 4.4 = 22. The factor case lists these pivots on its diagonal and the multipliers 0.5,
// 0.5 and -0.2 beside them.
const double l3 = std::log(3.0), l22 = std::log(22.0);
// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PivotingInverse, ::testing::Values(
    //       name  n  matrix  mode  kept rows  ldet  n out  singular  negative  pivot order  index  result
    smi_case{"positive_definite", 3, {4, 2, 5, 1, 3, 6}, 0, {1, 2, 3}, std::log(67.0), 3, 0, 0, {1, 2, 3}, {1, 2, 3}, std::nullopt},
    smi_case{"one_negative_pivot", 2, {1, 2, 1}, 0, {1, 2}, l3, 2, 0, 1, {1, 2}, {1, 2}, std::vector<double>{-1.0 / 3, 2.0 / 3, -1.0 / 3}},
    smi_case{"interchange", 3, {0, 1, 2, 0, 0, 3}, 0, {1, 2, 3}, l3, 3, 0, -2, {1, 2, 3}, {2, 1, 3}, std::vector<double>{-2, 1, 0, 0, 0, 1.0 / 3}},
    smi_case{"rank3_compressed", 4, rank3, 0, {1, 2, 4}, l22, 3, 1, -1, {1, 2, 4, 3}, {3, 1, 2, 4}, std::nullopt},
    smi_case{"rank3_full_order", 4, rank3, -100, {1, 2, 4}, l22, 4, 1, -1, {1, 2, 3, 4}, {3, 1, 2, 4}, std::nullopt},
    smi_case{"rank3_factors", 4, rank3, -98, {}, l22, 3, 1, -1, {1, 2, 4, 3}, {unset, unset, unset, unset}, std::vector<double>{2, 0.5, 2.5, 0.5, -0.2, 4.4}},
    smi_case{"rank3_inverted_factors", 4, rank3, -99, {}, l22, 3, 1, -1, {1, 2, 4, 3}, {unset, 1, 2, 4}, std::vector<double>{0.5, -0.5, 0.4, -0.6, 0.2, 1 / 4.4}},
    smi_case{"tiny_diagonal", 2, {1e-8, 0, 1e-8}, 0, {}, 0.0, 0, 2, 0, {1, 2}, {1, 2}, std::vector<double>{0, 0, 0}},
    smi_case{"tolerance_from_smallest", 2, {2e-7, 0, 1e-14}, 0, {1}, std::log(2e-7), 1, 1, 0, {1, 2}, {2, 1}, std::nullopt},
    smi_case{"tolerance_small_kept", 2, {1000, 0, 1e-6}, 0, {1, 2}, std::log(1e-3), 2, 0, 0, {1, 2}, {1, 2}, std::nullopt},
    smi_case{"tolerance_capped", 2, {1000, 0, 9e-8}, 0, {1}, std::log(1000.0), 1, 1, 0, {1, 2}, {2, 1}, std::nullopt},
    smi_case{"replacement_must_pass_itself", 3, {1, 0, 0, 1, 0, 0}, 0, {1}, 0.0, 1, 2, 0, {1, 2, 3}, {2, 3, 1}, std::vector<double>{1, 0, 0, 0, 0, 0}},
    smi_case{"search_goes_on_after_the_last_tried", 4, {1, 1, 1, 1, 1, 1, 0, 0, 0, 1}, 0, {1, 4}, 0.0, 2, 2, -1, {1, 4, 3, 2}, {3, 2, 1, 4}, std::nullopt},
    smi_case{"no_diagonal_pivot", 2, {0, 1, 0}, 0, {}, 0.0, 0, 2, 0, {1, 2}, {1, 2}, std::vector<double>{0, 0, 0}},
    smi_case{"no_diagonal_pivot_full_order", 2, {0, 1, 0}, -100, {}, 0.0, 2, 2, 0, {1, 2}, {1, 2}, std::vector<double>{0, 0, 0}},
    smi_case{"order_one", 1, {4}, 0, {1}, std::log(4.0), 1, 0, 0, {1}, {1}, std::vector<double>{0.25}}),
    [](const auto &info) { return info.param.name; });
// clang-format on

TEST(PivotingInverse, OrderZeroWritesOnlyTheScalars) {
  // The arrays have one element although n is 0, so that a stray write would show.
  std::vector<double> a{5.0};
  std::vector<i8b> ipvt{unset}, index{unset};
  wp ldet = 3.0;
  i8b mode = -100, n = 0, nneg = 4;
  error_handler eh;
  k7vsmi(eh, a, ldet, ipvt, index, mode, n, nneg);
  // The log determinant of an empty matrix is log 1 = 0.
  EXPECT_EQ(ldet, 0.0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(nneg, 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(a[0], 5.0);
  EXPECT_EQ(ipvt[0], unset);
  EXPECT_EQ(index[0], unset);
}

TEST(PivotingInverse, ShortArraysAreAnInternalError) {
  // Order 3 needs 3 * 4 / 2 = 6 packed values, one more than given here. The call must report this
  // before it changes the matrix or n.
  std::vector<double> a(5, 1.0);
  std::vector<i8b> ipvt(3), index(3);
  wp ldet = 0.0;
  i8b mode = 0, n = 3, nneg = 0;
  error_handler eh;
  k7vsmi(eh, a, ldet, ipvt, index, mode, n, nneg);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(a, std::vector<double>(5, 1.0));
}

// Random symmetric matrices, some indefinite, some with two rows that are combinations of rows 1 and 3.
TEST(PivotingInverse, RandomMatricesAgainstTheKeptBlock) {
  std::mt19937 rng(2024);
  for (i8b n : {5, 8, 13, 21, 34, 60})
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", kind " + std::to_string(kind));
      dense a = test::random_matrix(rng, n, true); // kind 0: indefinite
      if (kind == 1)                               // positive definite
        for (i8b i = 1; i <= n; ++i)
          at(a, n, i, i) += static_cast<double>(n);
      // The smallest n is 5, so row n - 1 is at least row 4 and never overlaps rows 1 to 3, on
      // which both combinations rest.
      if (kind == 2) { // rows 2 and n - 1 are combinations of others
        for (i8b j = 1; j <= n; ++j) {
          at(a, n, 2, j) = at(a, n, 1, j) - 0.5 * at(a, n, 3, j);
          at(a, n, n - 1, j) = 2.0 * at(a, n, 3, j) + at(a, n, 1, j);
        }
        // This pass must follow the one over the rows and read its results: doing to the columns
        // what was done to the rows restores symmetry, and the rank falls to n - 2.
        for (i8b j = 1; j <= n; ++j) { // the same combinations of the columns
          at(a, n, j, 2) = at(a, n, j, 1) - 0.5 * at(a, n, j, 3);
          at(a, n, j, n - 1) = 2.0 * at(a, n, j, 3) + at(a, n, j, 1);
        }
      }
      const std::vector<double> packed = test::pack_lower(a, n);
      const smi_result full = run(packed, n, -100);
      const i8b nsing = full.mode;
      EXPECT_EQ(nsing, kind == 2 ? 2 : 0);
      if (kind == 1) {
        EXPECT_EQ(full.nneg, 0);
      }
      // index lists the singular rows first and the kept ones after them. Sorting puts the kept
      // rows in input order, the order in which the compressed form is compared below.
      std::vector<i8b> kept(full.index.begin() + nsing, full.index.end());
      std::sort(kept.begin(), kept.end());
      // G A is the identity on the kept rows.
      const dense ga = test::multiply(test::unpack(full.a, n), a, n);
      // Columns of singular rows are left out because G A is not the identity there: with row 2
      // dropped, its column holds the combination 1 and -0.5 of rows 1 and 3.
      for (i8b i : kept)
        for (i8b j : kept)
          EXPECT_NEAR(at(ga, n, i, j), i == j ? 1.0 : 0.0, 1e-9) << i << ", " << j;
      // These zeros are compared exactly, as they must be assigned and not left over from
      // cancelling. packed_index_sym is used because index[s] may lie on either side of j.
      for (i8b s = 0; s < nsing; ++s) // the singular rows are zero
        for (i8b j = 1; j <= n; ++j)
          EXPECT_EQ(full.a[static_cast<std::size_t>(packed_index_sym(full.index[s], j) - 1)], 0.0);
      // The determinant covers the kept block alone; over the whole of a singular matrix its log
      // would be minus infinity.
      EXPECT_NEAR(full.ldet, test::log_abs_det(test::submatrix(a, n, kept), nsing == 0 ? n : n - nsing),
                  1e-9);

      const smi_result compressed = run(packed, n, 0);
      EXPECT_EQ(compressed.n, n - nsing);
      // Exact equality: the form of the output must not alter the pivots or the order in which
      // their logs are summed.
      EXPECT_EQ(compressed.ldet, full.ldet);
      std::vector<double> expected =
          test::pack_lower(test::submatrix(test::unpack(full.a, n), n, kept), n - nsing);
      expected.resize(packed.size(), 0.0);
      EXPECT_LT(test::max_abs_diff(compressed.a, expected), 1e-12);
    }
}

TEST(SymmetricInterchange, MatchesThePermutedMatrix) {
  const i8b n = 6;
  std::mt19937 rng(5);
  const dense a = test::random_matrix(rng, n, true);
  // The pairs cover both argument orders, the first and last row, neighbours, and a row with
  // itself, which must change nothing.
  for (auto [i, j] : {std::pair<i8b, i8b>{2, 5}, {5, 2}, {1, 6}, {3, 4}, {4, 4}}) {
    std::vector<double> p = test::pack_lower(a, n);
    k7vsmp(p, i, j, n);
    dense e = a;
    for (i8b k = 1; k <= n; ++k)
      std::swap(at(e, n, i, k), at(e, n, j, k));
    for (i8b k = 1; k <= n; ++k)
      std::swap(at(e, n, k, i), at(e, n, k, j));
    // An interchange moves values without arithmetic, so the comparison needs no tolerance.
    EXPECT_EQ(p, test::pack_lower(e, n)) << i << " " << j;
  }
}

} // namespace
} // namespace k7vsmi_test
} // namespace ondrel
