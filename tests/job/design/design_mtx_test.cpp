/*
 * Tests the growing sparse store that holds design entries as parallel values and columns, with a
 * start for each row, and the output table made from it. Setup fixes the capacity, the set calls
 * append entries and grow the arrays when needed, and finalising writes a zero column after the
 * last entry. That terminator is why the capacity includes one spare slot beyond the entries asked
 * for. Row starts are filled in by the caller before the entries of each row are added.
 */
#include "job/design/design_mtx.hpp"

#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace design_mtx_test {
namespace {

TEST(DesignMtxStore, SetupGivesExactCapacityAndKeepsAFilledStoreWithoutForce) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 4);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(s.is_setup, 1);
  // The default is room for 100 entries plus the spare slot; the explicit size of 10 further down
  // gives 11 in the same way.
  EXPECT_EQ(s.capacity(), 101);
  EXPECT_EQ(s.nentries, 0);
  EXPECT_EQ(s.row_starts.size(), 4);
  // The last argument is an offset added to the column, so the entry lands in column 3 + 1 = 4.
  s.dmt_set_column(eh, 2.5, 3, 1);
  // Without force, a store that is already set up keeps its contents, even though more rows are
  // requested.
  s.dmt_setup(eh, 9);
  EXPECT_EQ(s.nentries, 1);
  EXPECT_EQ(s.columns(1), 4);
  s.dmt_setup(eh, 9, 10, true);
  EXPECT_EQ(s.nentries, 0);
  EXPECT_EQ(s.capacity(), 11);
  EXPECT_EQ(s.row_starts.size(), 9);
}

TEST(DesignMtxStore, GrowsByDoublingOnlyWhenTheSpareSlotIsNeeded) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 1);
  for (int k = 1; k <= 100; ++k)
    s.dmt_set_column(eh, k, k, 0);
  EXPECT_EQ(s.capacity(), 101);
  // The 100 entries so far left slot 101 free. This one would use it up, so the arrays double to
  // 202 and the earlier entries are carried over.
  s.dmt_set_column(eh, 101, 101, 0);
  EXPECT_EQ(s.capacity(), 202);
  for (int k = 1; k <= 101; ++k) {
    EXPECT_EQ(s.values(k), k);
    EXPECT_EQ(s.columns(k), k);
  }
}

TEST(DesignMtxStore, ShrinkReturnsSpaceOnlyAboveTheThreshold) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 1, 1009);
  s.dmt_set_columns_real_wp_scalar(eh, 1.0, 1, 10, 0); // 1010 - 10 = 1000 unused
  s.dmt_shrink(eh);
  EXPECT_EQ(s.capacity(), 1010);
  // Lowering the count by hand makes 1010 - 9 = 1001 slots unused, just past the limit of 1000.
  // Shrinking then leaves the 9 entries and the spare slot.
  s.nentries = 9; // 1001 unused
  s.dmt_shrink(eh);
  EXPECT_EQ(s.capacity(), 10);
  EXPECT_EQ(s.columns(9), 9);
}

TEST(DesignMtxStore, ColumnRunsAndTerminator) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 1, 2);
  s.dmt_set_columns_real_wp_scalar(eh, 7.0, 4, 4, 10);
  EXPECT_EQ(s.nentries, 1);
  EXPECT_EQ(s.columns(1), 14);
  // A run whose first column is above its last is empty and adds nothing.
  s.dmt_set_columns_real_wp_scalar(eh, 7.0, 5, 4, 10);
  EXPECT_EQ(s.nentries, 1);
  farray1<wp> v(1, 3);
  v(1) = 1.5, v(2) = 0.0, v(3) = -2.0;
  // Element i goes to column 20 + i, so the three values fill columns 21 to 23. The store began
  // with room for 2 entries and has to grow here.
  s.dmt_set_columns_real_wp_1d(eh, v, 20);
  ASSERT_EQ(s.nentries, 4);
  EXPECT_EQ(s.columns(4), 23);
  EXPECT_EQ(s.values(3), 0.0); // zeros are stored like any value
  s.dmt_finalise();
  EXPECT_EQ(s.is_finalised, 1);
  EXPECT_EQ(s.columns(5), 0);
  EXPECT_EQ(s.values(4), -2.0);
}

TEST(DesignMtxStore, AddRowsKeepsTheStartsOfASetUpStore) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 2);
  s.row_starts(1) = 0;
  s.row_starts(2) = 5;
  s.dmt_add_rows(eh, 3);
  ASSERT_EQ(s.row_starts.size(), 5);
  EXPECT_EQ(s.row_starts(2), 5);
}

TEST(DesignMtxTable, ListsEveryEntryWithItsRowAndColumn) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 3);
  const std::vector<std::vector<std::pair<wp, i8b>>> rows = {
      {{1.5, 1}, {1.0, 3}}, {{2.5, 1}, {1.0, 2}, {-1.0, 4}}, {{3.5, 1}}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The start is the entry count before the row is added, giving 0, 2 and 5. Setting it after
    // the inner loop would assign the entries to the wrong rows.
    s.row_starts(static_cast<i8b>(r + 1)) = s.nentries;
    for (auto [v, c] : rows[r])
      s.dmt_set_column(eh, v, c, 0);
  }
  output_table_store otst;
  store_design_mtx_table(eh, otst, 3, s.nentries, s.values, s.columns, s.row_starts);
  ASSERT_FALSE(eh.terminate);
  const i8b pos = otst.otst_find_table("TABLE_DESIGN_MTX");
  ASSERT_GT(pos, 0);
  const output_table &t = otst.table(pos);
  ASSERT_EQ(t.nrows, 6);
  const std::vector<i8b> row_ids = {1, 1, 2, 2, 2, 3}, col_ids = {1, 3, 1, 2, 4, 1};
  const std::vector<wp> values = {1.5, 1.0, 2.5, 1.0, -1.0, 3.5};
  for (i8b k = 1; k <= 6; ++k) {
    EXPECT_EQ(t.real_col(1, k), values[static_cast<std::size_t>(k - 1)]);
    EXPECT_EQ(t.integer_col(1, k), row_ids[static_cast<std::size_t>(k - 1)]);
    EXPECT_EQ(t.integer_col(2, k), col_ids[static_cast<std::size_t>(k - 1)]);
  }
}

} // namespace
} // namespace design_mtx_test
} // namespace ondrel
