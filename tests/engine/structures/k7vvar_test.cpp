/*
 * Checks the kernel that delivers one full row of a sparse symmetric matrix of which the lower
 * triangle alone is stored. The part left of the diagonal is read from the row itself, while the
 * part to the right lies in later rows and is found with cursors that persist between calls. Full
 * rows must therefore be asked for in ascending order, starting from row 1, which sets the cursors
 * up; skips and repeats are allowed. Requests for the stored part alone are free of this order.
 * Expected rows come from plain dense lookups.
 */
#include "engine/structures/k7vvar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace ondrel {
namespace k7vvar_test {
namespace {

// A 6 x 6 symmetric matrix stored as its lower triangle by rows.
class SparseRows : public ::testing::Test {
protected:
  static constexpr i8b n = 6;
  // p holds the zero-based start of each row in c and v, while the columns in c count from 1. Row
  // 4 starts at p[3] = 4 and has columns 2, 3, 4. There is no end marker: a row ends at its
  // diagonal, which must be stored last.
  const std::vector<i8b> p{0, 1, 2, 4, 7, 10};
  const std::vector<i8b> c{1, 2, 1, 3, 2, 3, 4, 1, 4, 5, 3, 5, 6};
  const std::vector<double> v{2, 3, 0.5, 4, -1, 0.25, 5, 1.5, 2, 6, -0.75, 0.1, 7};

  // Looks up one element by scanning the stored row. dense(2, 4) is swapped to row 4, whose first
  // entry is column 2, and gives -1; dense(4, 1) passes columns 2 and 3, reaches the diagonal and
  // gives 0.
  double dense(i8b i, i8b j) const {
    if (i < j)
      std::swap(i, j);
    for (i8b q = p[static_cast<std::size_t>(i - 1)];; ++q) {
      const i8b col = c[static_cast<std::size_t>(q)];
      if (col == j)
        return v[static_cast<std::size_t>(q)];
      if (col == i)
        break;
    }
    return 0.0;
  }

  // Row r through the kernel, checked against the dense matrix.
  void expect_row(i8b r, double scale, i8b lower_only = 0) {
    SCOPED_TRACE("row " + std::to_string(r));
    // values is indexed by column and cols is a compact list of count entries. Row 3 with scale 2
    // gives cols {1, 3, 4, 6} and values 1, 8, 0.5 and -1.5 at those columns; columns 2 and 5 must
    // keep the 99.
    std::vector<double> values(n, 99.0);
    std::vector<i8b> cols(n, -1);
    i8b count = -1;
    k7vvar(eh, values, cols, count, scale, r, n, v, p, c, lower_only, cursors);
    ASSERT_FALSE(eh.terminate);
    std::vector<i8b> expected;
    // A non-zero value stands for a stored entry here, so v must contain no explicit zeros.
    for (i8b j = 1; j <= (lower_only ? r : n); ++j)
      if (dense(r, j) != 0.0)
        expected.push_back(j);
    cols.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(cols, expected);
    for (i8b j = 1; j <= n; ++j) {
      const bool listed = std::find(expected.begin(), expected.end(), j) != expected.end();
      EXPECT_EQ(values[static_cast<std::size_t>(j - 1)], listed ? scale * dense(r, j) : 99.0) << j;
    }
  }

  error_handler eh;
  // Shared by the calls within a test, as the kernel carries its position from row to row;
  // GoogleTest builds a new fixture, and so fresh cursors, for each test.
  k7vvar_cursors cursors;
};

TEST_F(SparseRows, PassesInAscendingOrderGiveTheDenseRows) {
  // The second pass shows that asking for row 1 again rewinds the cursors.
  for (int pass = 0; pass < 2; ++pass)
    for (i8b r = 1; r <= n; ++r)
      expect_row(r, 2.0);
  for (i8b r : {1, 4, 4, 6}) // rows skipped and asked twice
    expect_row(r, -1.0);
  expect_row(5, 1.0, 1); // the stored part alone, whatever the cursors
  expect_row(2, 1.0, 1);
}

TEST_F(SparseRows, FirstRowListsItsColumnBelow) {
  std::vector<double> values(n);
  std::vector<i8b> cols(n);
  i8b count = 0;
  k7vvar(eh, values, cols, count, 1.0, 1, n, v, p, c, 0, cursors);
  // Column 1 also occurs in stored rows 3 and 5, which symmetry turns into columns 3 and 5 of row
  // 1.
  EXPECT_EQ(count, 3);
  EXPECT_EQ((std::vector<i8b>{cols[0], cols[1], cols[2]}), (std::vector<i8b>{1, 3, 5}));
}

TEST_F(SparseRows, RowsOutOfOrderAreAnInternalError) {
  std::vector<double> values(n);
  std::vector<i8b> cols(n);
  i8b count = 0;
  k7vvar(eh, values, cols, count, 1.0, 2, n, v, p, c, 0, cursors); // cursors not set up by row 1
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  // Row 2 stores just its diagonal, hence one entry.
  EXPECT_EQ(count, 1); // the stored part was served

  // A second handler is needed because the first already has terminate set. The cursors are the
  // ones from the failed call, and row 1 makes them usable again.
  error_handler eh2;
  for (i8b r : {1, 2, 5})
    k7vvar(eh2, values, cols, count, 1.0, r, n, v, p, c, 0, cursors);
  EXPECT_FALSE(eh2.terminate);
  k7vvar(eh2, values, cols, count, 1.0, 3, n, v, p, c, 0, cursors);
  EXPECT_TRUE(eh2.terminate);
  EXPECT_EQ(
      eh2.msg(1).message,
      "the rows of a sparse symmetric matrix must be asked for in ascending order from row 1: row 3 asked "
      "after row 5");
}

TEST_F(SparseRows, MissingDiagonalIsAnInternalError) {
  const std::vector<i8b> bad{1, 2, 1, 2, 2, 3, 4, 1, 4, 5, 3, 5, 6}; // row 3 ends at column 2
  std::vector<double> values(n);
  std::vector<i8b> cols(n);
  i8b count = 0;
  // Asking for the stored part alone keeps the cursors out of it, so the error can come only from
  // the missing diagonal.
  k7vvar(eh, values, cols, count, 1.0, 3, n, v, p, bad, 1, cursors);
  EXPECT_TRUE(eh.terminate);
}

// A random pattern of order 60, asked for in full passes and in passes that skip and repeat rows.
TEST(SparseRowsRandom, EveryPassGivesTheDenseRows) {
  const i8b n = 60;
  std::mt19937 rng(17);
  std::bernoulli_distribution present(0.15);
  std::vector<double> dense(static_cast<std::size_t>(n * n), 0.0), v;
  std::vector<i8b> p, c;
  for (i8b i = 1; i <= n; ++i) {
    p.push_back(static_cast<i8b>(c.size()));
    for (i8b j = 1; j <= i; ++j)
      if (j == i || present(rng)) {
        // Distinct for each position because j stays below 100: row 12, column 7 gives 1207. A
        // value taken from the wrong place cannot match, and halving such integers is exact.
        const double x = static_cast<double>(i * 100 + j);
        c.push_back(j);
        v.push_back(x);
        dense[static_cast<std::size_t>((i - 1) * n + j - 1)] = x;
        dense[static_cast<std::size_t>((j - 1) * n + i - 1)] = x;
      }
  }
  error_handler eh;
  k7vvar_cursors cursors;
  std::uniform_int_distribution<int> step(0, 3);
  for (int pass = 0; pass < 4; ++pass)
    for (i8b r = 1; r <= n; r += (pass == 0 ? 1 : step(rng))) {
      std::vector<double> values(n, 0.0);
      std::vector<i8b> cols(n, 0);
      i8b count = 0;
      k7vvar(eh, values, cols, count, 0.5, r, n, v, p, c, 0, cursors);
      ASSERT_FALSE(eh.terminate);
      std::vector<i8b> expected;
      for (i8b j = 1; j <= n; ++j)
        if (dense[static_cast<std::size_t>((r - 1) * n + j - 1)] != 0.0)
          expected.push_back(j);
      cols.resize(static_cast<std::size_t>(count));
      ASSERT_EQ(cols, expected) << "pass " << pass << ", row " << r;
      for (i8b j : expected)
        EXPECT_EQ(values[static_cast<std::size_t>(j - 1)],
                  0.5 * dense[static_cast<std::size_t>((r - 1) * n + j - 1)]);
    }
}

} // namespace
} // namespace k7vvar_test
} // namespace ondrel
