/*
 * Checks how arrays of linked cells grow and how they are printed, a cell being a column, the
 * position of the next cell and a value. The growth tests start from numbered cells, so that each
 * position shows whether it was carried over or is a new zero cell. The printing tests use a small
 * array of three rows, whose first cells lie at positions 1 to 3, and compare the captured output,
 * once followed along the chains and once listed by position.
 */
#include "matrices/tylinklist.hpp"

#include "captured_stdout.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ondrel {
namespace tylinklist_test {
namespace {

bool is_zero(const linklist &c) {
  return c.column == 0 && c.next == 0 && c.value == 0.0;
}

// An array of `size` cells, cell k holding (k, k + 1, k / 2).
farray1<linklist> numbered(i8b size) {
  farray1<linklist> cells(1, size);
  // Cell 3, for instance, holds (3, 4, 1.5). Halves are exact in binary, so the values can be
  // compared for equality after a copy.
  for (i8b k = 1; k <= size; ++k)
    cells(k) = {k, k + 1, k / 2.0};
  return cells;
}

void expect_numbered_then_zero(const farray1<linklist> &cells, i8b kept) {
  for (i8b k = 1; k <= cells.size(); ++k) {
    // With kept 0 all cells must be zero, and with kept equal to the size none may be new.
    if (k <= kept) {
      ASSERT_EQ(cells(k).column, k) << k;
      ASSERT_EQ(cells(k).next, k + 1) << k;
      ASSERT_EQ(cells(k).value, k / 2.0) << k;
    } else {
      ASSERT_TRUE(is_zero(cells(k))) << k;
    }
  }
}

TEST(GrowLinklist, SizesAndContents) {
  struct Case {
    i8b size; // 0: unset
    i8b n;
    std::optional<i8b> keep;
    bool force;
    i8b length, kept;
  };
  // From 100 cells a request for 101 doubles to 200, while 250 is more than double and is taken as
  // it is. A request for 50 changes nothing unless forced, which cuts the array to exactly 50. A
  // keep of 30 limits the copy although all 100 old cells would fit. A forced -5 gives an
  // allocated array of length 0.
  const Case cases[] = {
      {0, 7, {}, false, 7, 0},        {100, 101, {}, false, 200, 100}, {100, 250, {}, false, 250, 100},
      {100, 50, {}, false, 100, 100}, {100, 50, {}, true, 50, 50},     {100, 200, 30, false, 200, 30},
      {100, 100, {}, true, 100, 100}, {10, -5, {}, true, 0, 0},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << t.size << " n " << t.n << " force " << t.force);
    error_handler eh;
    // Left unallocated for size 0: the first allocation then takes exactly the n asked for, with
    // no doubling.
    farray1<linklist> cells;
    if (t.size > 0)
      cells = numbered(t.size);
    grow_linklist(eh, cells, t.n, t.keep, t.force);
    EXPECT_EQ(eh.message_count, 0);
    ASSERT_TRUE(cells.allocated());
    EXPECT_EQ(cells.lbound(), 1);
    EXPECT_EQ(cells.size(), t.length);
    expect_numbered_then_zero(cells, t.kept);
  }
}

TEST(GrowLinklist, FailureKeepsTheOldArray) {
  error_handler eh;
  farray1<linklist> cells = numbered(10);
  // Each cell holds two 8-byte integers and a value, so 2^60 of them need more than 2^64 bytes and
  // the allocation must fail. The message carries the length that was asked for.
  const i8b n = i8b{1} << 60;
  grow_linklist(eh, cells, n);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).iv, n);
  EXPECT_EQ(eh.msg(1).routine, "GROW_LINKLIST");
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(cells.size(), 10);
  expect_numbered_then_zero(cells, 10);
}

} // namespace
} // namespace tylinklist_test
} // namespace ondrel

namespace ondrel {
namespace tylinklist_test {
namespace {

std::string dumped(const farray1<linklist> &cells, const dump_linklist_args &a) {
  return captured_stdout([&] { dump_linklist(cells, a); });
}

// Rows 1..3: row 1 holds (1, 1.5); row 2 holds (1, 2.0), (2, 4.0), (5, 0.5) through cells 4 and 5;
// row 3 is empty.
farray1<linklist> three_rows() {
  // Cell 3 and cells 6 to 8 are not assigned; the tests count on a new array holding zeros, which
  // is what makes row 3 empty.
  farray1<linklist> cells(1, 8);
  cells(1) = {1, 0, 1.5};
  cells(2) = {1, 4, 2.0};
  cells(4) = {2, 5, 4.0};
  cells(5) = {5, 0, 0.5};
  return cells;
}

TEST(DumpLinklist, RowsInBatches) {
  // No row count is passed in, so the 3 is worked out from the cells. Row 2 has three cells and
  // breaks after the second; row 3 is counted but prints nothing.
  EXPECT_EQ(dumped(three_rows(), {.per_line = 2, .title = "cells"}), " cells  ...\n"
                                                                     " number of rows =  3\n"
                                                                     " row  1\n"
                                                                     " 1 1.5\n"
                                                                     "\n"
                                                                     " row  2\n"
                                                                     " 1 2.0 2 4.0\n"
                                                                     " 5 0.5\n"
                                                                     "\n"
                                                                     " ...  cells\n");
  // The listing ends after row 1, and the row number stands in front of the cell (1, 1.5) instead
  // of on a line of its own.
  EXPECT_EQ(dumped(three_rows(), {.max_lines = 2, .per_line = 1}), " number of rows =  3\n"
                                                                   " 1 1 1.5\n"
                                                                   "\n");
}

TEST(DumpLinklist, FullListing) {
  // The full listing goes by position and gives position, next, column and value: "4 5 2 4.0" is
  // cell 4, linked to cell 5, in column 2. It ends here at cell 5, the last one set, though the
  // array has 8.
  EXPECT_EQ(dumped(three_rows(), {.nrows = 3, .full = true}), " number of rows =  3\n"
                                                              " 1 0 1 1.5\n"
                                                              " 2 4 1 2.0\n"
                                                              " 3 0 0 0.0\n"
                                                              " 4 5 2 4.0\n"
                                                              " 5 0 5 0.5\n");
  // A range that is given holds even where it lies past the cells in use.
  EXPECT_EQ(dumped(three_rows(), {.full = true, .first = 7, .last = 8}), " number of rows =  3\n"
                                                                         " 7 0 0 0.0\n"
                                                                         " 8 0 0 0.0\n");
}

} // namespace
} // namespace tylinklist_test
} // namespace ondrel
