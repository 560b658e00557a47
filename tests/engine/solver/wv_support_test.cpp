// The row routines of the working-variable absorption: the XFA fold, the sparse row update and the
// failures of the step.
#include "engine/solver/working_variable_absorption.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ondrel {
namespace wv_support_test {
namespace {

// A store of n rows over p parameters with a dense copy.
struct small_store {
  // Cells 1 to n are the heads of the rows, so row e starts at cell e; its later elements take
  // cells from n + 1 on, linked through next. A head with column 0 marks an empty row.
  farray1<linklist> cells;
  i8b used = 0, capacity = 0, n = 0, p = 0;
  std::vector<double> w; // (row - 1) * p + (r - 1)
  small_store(std::mt19937_64 &rng, i8b rows, i8b np, i8b cap) : capacity(cap), n(rows), p(np) {
    cells.allocate(1, capacity);
    used = n;
    w.assign(static_cast<std::size_t>(n * p), 0.0);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (i8b e = 1; e <= n; ++e) {
      i8b last = 0;
      for (i8b r = 1; r <= p; ++r) {
        // Leaves holes in the pattern, so that an update has to insert cells as well as add to
        // them: row 2 lacks columns 1 and 4.
        if ((e + r) % 3 == 0)
          continue;
        const double v = u(rng);
        w[static_cast<std::size_t>((e - 1) * p + r - 1)] = v;
        const i8b c = last == 0 ? e : ++used;
        cells(c) = linklist{r, 0, v};
        if (last != 0)
          cells(last).next = c;
        last = c;
      }
    }
  }
  std::vector<double> dense() const {
    std::vector<double> d(static_cast<std::size_t>(n * p), 0.0);
    for (i8b e = 1; e <= n; ++e) {
      i8b last = 0;
      for (i8b c = e; c > 0 && cells(c).column != 0; c = cells(c).next) {
        EXPECT_GT(cells(c).column, last) << "columns ascend along row " << e;
        last = cells(c).column;
        d[static_cast<std::size_t>((e - 1) * p + cells(c).column - 1)] += cells(c).value;
      }
    }
    return d;
  }
};

struct fold_case {
  i8b mode;
};

class XfaFold : public ::testing::TestWithParam<fold_case> {};

TEST_P(XfaFold, FactorRowsGainTheLoadingsTimesTheTraitRows) {
  const i8b mode = GetParam().mode, g = 1, p_t = 3, k = 2, n_l = 2, p = 5;
  std::mt19937_64 rng(static_cast<std::uint64_t>(mode));
  // Row 1 lies ahead of the (3 + 2) * 2 = 10 rows of the term. Mode 1 keeps the levels of one
  // trait or factor together, mode 2 the traits and factors of one level.
  small_store s(rng, g + (p_t + k) * n_l, p, 200);
  // Rows of trait 3 empty: a zero specific variance with nothing to fold.
  for (i8b h = 1; h <= n_l; ++h) {
    const i8b S = mode == 1 ? g + 2 * n_l + h : g + (h - 1) * (p_t + k) + 3;
    // Clearing the head is enough to empty the row: a walk stops at column 0, and the old tail
    // stays counted in used.
    s.cells(S) = linklist{};
    for (i8b r = 1; r <= p; ++r)
      s.w[static_cast<std::size_t>((S - 1) * p + r - 1)] = 0.0;
  }
  // The specific variances come first, then p_t loadings for each factor: loading (i, j) is at p_t
  // * j + i, so (1, 1) is gamma(4) = 1.1 and (3, 2) is gamma(9) = 2.3.
  farray1<wp> gamma(1, p_t + p_t * k);
  gamma(1) = 0.0, gamma(2) = 0.4, gamma(3) = 0.0; // psi
  for (i8b i = 1; i <= p_t; ++i)
    for (i8b j = 1; j <= k; ++j)
      gamma(p_t * j + i) = 0.1 * static_cast<double>(i) + static_cast<double>(j);
  auto want = s.w;
  // Trait 2 has psi 0.4 and is left out: only traits with zero psi are folded into the factors.
  // Trait 3 adds nothing, its rows being empty.
  for (i8b i : {1, 3})
    for (i8b h = 1; h <= n_l; ++h)
      for (i8b j = 1; j <= k; ++j) {
        const i8b S = mode == 1 ? g + (i - 1) * n_l + h : g + (h - 1) * (p_t + k) + i;
        const i8b T = mode == 1 ? g + (p_t + j - 1) * n_l + h : g + (h - 1) * (p_t + k) + p_t + j;
        for (i8b r = 1; r <= p; ++r)
          want[static_cast<std::size_t>((T - 1) * p + r - 1)] +=
              gamma(p_t * j + i) * s.w[static_cast<std::size_t>((S - 1) * p + r - 1)];
      }
  error_handler eh;
  // The two sizes go outer first: 5 blocks of 2 rows in mode 1, 2 blocks of 5 rows in mode 2.
  k7vwvb(eh, s.cells, s.used, s.capacity, g, mode == 1 ? p_t + k : n_l, mode == 1 ? n_l : p_t + k, mode, k,
         fspan1<const wp>(gamma), p_t);
  ASSERT_FALSE(eh.terminate);
  const auto got = s.dense();
  for (std::size_t x = 0; x < got.size(); ++x)
    EXPECT_NEAR(got[x], want[x], 1e-14) << x;
}

INSTANTIATE_TEST_SUITE_P(WorkingVariableRows, XfaFold, ::testing::Values(fold_case{1}, fold_case{2}));

TEST(WorkingVariableRows, FoldRunningOutOfCellsIsAnInternalError) {
  std::mt19937_64 rng(3);
  small_store s(rng, 1 + 4, 4, 60);
  // The array itself keeps its 60 cells; only the limit passed to the routine is lowered, to 14
  // with 13 in use.
  s.capacity = s.used + 1; // the first new cell reaches the capacity
  farray1<wp> gamma(1, 2 + 2);
  gamma(1) = 0.0, gamma(2) = 0.0, gamma(3) = 1.0, gamma(4) = 1.0;
  error_handler eh;
  k7vwvb(eh, s.cells, s.used, s.capacity, 1, 2, 2, 1, 1, fspan1<const wp>(gamma), 2);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message(), "something went wrong with the linked list");
}

TEST(WorkingVariableRows, SparseUpdateThresholdsGrowthAndInconsistency) {
  std::mt19937_64 rng(5);
  const wp vals[] = {1.0, 1e-16, -2.0};
  const i8b cols[] = {1, 2, 4};
  {
    small_store s(rng, 4, 4, 40);
    const auto before = s.dense();
    i8b free_head = 0, nwvfr = 0;
    error_handler eh;
    k7vwvl(eh, s.cells, s.used, free_head, nwvfr, s.capacity, 2, 1e-16, vals, cols, 3);
    EXPECT_EQ(s.dense(), before) << "|s| below 1e-15";
    k7vwvl(eh, s.cells, s.used, free_head, nwvfr, s.capacity, 2, 0.5, vals, cols, 3);
    auto want = before;
    // Row 2 starts with columns 2 and 3 only, so both changes insert a cell, one ahead of the old
    // first element and one at the end; the row must still start at cell 2 for dense to find it.
    want[4] += 0.5, want[7] -= 1.0; // row 2, columns 1 and 4; column 2's product is below 1e-15
    const auto got = s.dense();
    for (std::size_t x = 0; x < got.size(); ++x)
      EXPECT_NEAR(got[x], want[x], 1e-15) << x;
  }
  {
    small_store s(rng, 4, 4, 60);
    s.capacity = s.used + 1; // fewer than 2n free cells and no free chain: doubled
    const i8b cap = s.capacity;
    i8b free_head = 0, nwvfr = 0;
    error_handler eh;
    k7vwvl(eh, s.cells, s.used, free_head, nwvfr, s.capacity, 1, 1.0, vals, cols, 3);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(s.capacity, 2 * cap);
  }
  {
    small_store s(rng, 4, 4, 60);
    // With 11 cells in use the limit becomes 10, already exceeded before the call.
    s.capacity = s.used - 1;
    i8b free_head = 0, nwvfr = 3; // enough free cells promised: no growth, and used > capacity
    error_handler eh;
    k7vwvl(eh, s.cells, s.used, free_head, nwvfr, s.capacity, 1, 1.0, vals, cols, 1);
    EXPECT_TRUE(eh.terminate);
    EXPECT_NE(eh.eht_last_message().find("something went wrong, expected lx <= mx: lx = "),
              std::string::npos);
  }
}

} // namespace
} // namespace wv_support_test
} // namespace ondrel
