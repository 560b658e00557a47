/*
 * Drives a single output table through its life: set-up, column declarations, rows, values and
 * fitting to size. Values live in one store per type, indexed by column within the type and then
 * by row, while the column list maps each declared column to its position there. The usual order
 * is ott_setup, ott_add_column, ott_next_row and then the value setters, which write to
 * current_row and advance a position per type; whole columns can also be set or handed over
 * without opening rows. The failure tests check that counts, lists and stores still agree after a
 * refused call or a failed allocation.
 */
#include "output_test_support.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/test_hooks.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace output_table_test {

using namespace ondrel;
using namespace ondrel::output_testing;

// ---------------------------------------------------------------------------------------------------
// Set-up, sizing and fitting of the stores

TEST(TableSetup, NameOnly) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "TABLE_X");
  EXPECT_TRUE(t.populated);
  EXPECT_EQ(*t.name, "TABLE_X");
  EXPECT_EQ(t.type, ott_type_table);
  // A name alone reserves nothing: capacity stays 0 and the stores come later, with columns and
  // rows.
  EXPECT_EQ(t.alloc_nrows, 0);
  EXPECT_FALSE(t.something_allocated);
  EXPECT_FALSE(t.real_col.allocated());
  EXPECT_EQ(*t.rname, ""); // empty routine stack
  output_table r;
  r.ott_reset();
  EXPECT_EQ(r.type, ott_type_unknown);
  EXPECT_FALSE(r.populated);
}

TEST(TableSetup, RoutineNameAndStores) {
  error_handler eh;
  // The table takes the routine on top of the handler's stack as its rname unless one is given.
  eh.eht_enter("AINVT_POPULATE_TABLE_STORE");
  output_table t;
  // The negative ntitles is treated as zero, giving a title list that is allocated but empty.
  t.ott_setup(eh, "T", {.nrows = 3, .nreal = 2, .ninteger = 1, .nstring = 1, .ntitles = -2, .type = 4});
  EXPECT_EQ(*t.rname, "AINVT_POPULATE_TABLE_STORE");
  EXPECT_EQ(t.type, 4);
  EXPECT_EQ(t.alloc_nrows, 3);
  // The first extent counts columns and the second rows, for the real and integer stores alike.
  EXPECT_EQ(t.real_col.extent(1), 2);
  EXPECT_EQ(t.real_col.extent(2), 3);
  EXPECT_EQ(t.integer_col.extent(1), 1);
  EXPECT_EQ(t.real_col(2, 3), 0.0);
  ASSERT_EQ(t.string_col.size(), 1);
  EXPECT_EQ(t.string_col(1).sat_size(), 3);
  // A new string cell has no text at all, which differs from an empty text; numeric cells start at
  // 0.
  EXPECT_FALSE(t.string_col(1).elements(3).text);
  EXPECT_TRUE(t.titles.allocated());
  EXPECT_EQ(t.titles.size(), 0);
  // A row count without column counts is only remembered as capacity, and the stores of the
  // earlier set-up are gone.
  t.ott_setup(eh, "T", {.nrows = 50});
  EXPECT_EQ(t.alloc_nrows, 50);
  EXPECT_FALSE(t.something_allocated);
  EXPECT_FALSE(t.real_col.allocated());
  // A column count given as 0 sets something_allocated although no real store results. The
  // explicit rname wins over the routine stack.
  t.ott_setup(eh, "T", {.nrows = 10, .nreal = 0, .rname = "MINE"});
  EXPECT_TRUE(t.something_allocated);
  EXPECT_FALSE(t.real_col.allocated());
  EXPECT_EQ(*t.rname, "MINE");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableSetup, SetUpAgainStartsAfresh) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  t.ott_add_title(eh, "title");
  t.ott_add_footnote(eh, "foot");
  t.ott_add_spanning_label(eh, "span");
  t.ott_insert_text(eh, "line");
  // Setting up a used table must drop everything from before, including titles, footnotes, labels
  // and inserted lines, or they would turn up in the new table.
  t.ott_setup(eh, "U");
  EXPECT_EQ(t.nrows, 0);
  EXPECT_EQ(t.cinfo.ncol, 0);
  EXPECT_EQ(t.ntitles + t.nfootnotes + t.nspan_col_labels + t.line_inserts.n_inserts, 0);
  EXPECT_FALSE(t.string_col.allocated());
}

TEST(TableStores, TooSmallMessages) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 10, .nreal = 3, .ninteger = 3});
  // Without allow_more_rows an existing store is only checked, so a request beyond its size is
  // refused instead of growing it.
  EXPECT_FALSE(t.ott_alloc_data_stores(eh, 20, {.nreal = 3}));
  EXPECT_FALSE(t.ott_alloc_data_stores(eh, 10, {.nreal = 4}));
  EXPECT_FALSE(t.ott_alloc_data_stores(eh, 10, {.nreal = 3, .ninteger = 5}));
  // The id tells which check failed: 0 for the rows, 1 for the real columns and 2 for the integer
  // columns. In the third call the 3 real columns fit, and the integer ones are reported.
  EXPECT_EQ(messages_of(eh),
            (std::vector<msg_view>{
                {"table too small, alloc_nrows = 10, number of data points = 20", 999, not_given, 0, 0},
                {"table too small, ncols = 3, requested column = 4", 999, not_given, 1, 0},
                {"table too small, ncols = 3, requested column = 5", 999, not_given, 2, 0}}));
  EXPECT_EQ(t.alloc_nrows, 10);
  EXPECT_EQ(t.real_col.extent(1), 3);
}

TEST(TableStores, AllocationFailureLeavesTheStore) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 4, .nreal = 2});
  t.real_col(2, 4) = 5;
  // Two columns of 2^52 rows make 2^53 cells, more than can be allocated. The old store must
  // survive with its values, so it may only be replaced once the new one exists.
  EXPECT_FALSE(t.ott_alloc_data_stores(eh, i8b{1} << 52, {.nreal = 2, .allow_more_rows = true}));
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(t.real_col.extent(2), 4);
  EXPECT_EQ(t.real_col(2, 4), 5);
}

TEST(TableStores, ResizeFitsToFilledRows) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 100});
  t.ott_add_column(eh, 2, "A");
  t.ott_add_column(eh, 3, "S");
  for (int r = 1; r <= 37; ++r) {
    t.ott_next_row(eh);
    t.ott_set_real_values(eh, r * 1.0);
    t.ott_set_string_values(eh, std::to_string(r));
  }
  // Only 37 of the 100 rows were opened. All stores shrink together, because alloc_nrows describes
  // every one of them.
  t.ott_resize(eh);
  EXPECT_EQ(t.alloc_nrows, 37);
  EXPECT_EQ(t.real_col.extent(2), 37);
  EXPECT_EQ(t.string_col(1).sat_size(), 37);
  EXPECT_EQ(t.real_col(1, 37), 37.0);
  EXPECT_EQ(*t.string_col(1).elements(37).text, "37");

  output_table e;
  e.ott_setup(eh, "E", {.nrows = 5, .nreal = 1});
  e.ott_add_column(eh, 2, "A");
  // With no row opened the store is cut to zero rows but stays allocated.
  e.ott_resize(eh);
  EXPECT_EQ(e.alloc_nrows, 0);
  EXPECT_EQ(e.real_col.extent(2), 0);
  output_table never;
  never.ott_setup(eh, "N", {.nrows = 5});
  // This table has no store to fit, so its remembered capacity of 5 is kept for later.
  never.ott_resize(eh);
  EXPECT_EQ(never.alloc_nrows, 5);
  EXPECT_EQ(eh.message_count, 0);
}

// ---------------------------------------------------------------------------------------------------
// Columns

TEST(TableColumns, PositionsByType) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  // Positions are counted within each type: the reals (2) get 1 and 2, while the integer (1) and
  // the string (3) each get 1.
  for (i8b type : {2, 1, 2, 3})
    t.ott_add_column(eh, type, "c");
  EXPECT_EQ(t.cinfo.ncol, 4);
  EXPECT_EQ(t.cinfo.nc_real, 2);
  std::vector<i8b> pos;
  for (i8b i = 1; i <= 4; ++i)
    pos.push_back(t.cinfo.column(i).pos);
  EXPECT_EQ(pos, (std::vector<i8b>{1, 1, 2, 1}));
  EXPECT_EQ(t.cinfo.column(1).justify, 2);
  EXPECT_TRUE(t.cinfo.column(1).display_missing);
  t.ott_next_row(eh);
  // The two values go to the real columns in order of declaration, passing over the integer column
  // between them.
  t.ott_set_real_values(eh, 1.5, 2.5);
  EXPECT_EQ(t.real_col(1, 1), 1.5);
  EXPECT_EQ(t.real_col(2, 1), 2.5);
  EXPECT_EQ(eh.message_count, 0);
}

// A cutoff text with the comparison code and the number expected from it.
struct cutoff_case {
  const char *text;
  i8b type;
  double val;
};

class CutoffText : public ::testing::TestWithParam<cutoff_case> {};

// The text is parsed while the column is declared, and the label keeps it exactly as written.
TEST_P(CutoffText, Parsed) {
  const cutoff_case &c = GetParam();
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "p", {.cutoff = c.text});
  EXPECT_EQ(eh.message_count, 0);
  const individual_column_info &col = t.cinfo.column(1);
  EXPECT_EQ(col.cutoff_type, c.type);
  EXPECT_DOUBLE_EQ(col.cutoff_val, c.val);
  EXPECT_EQ(*col.cutoff_label, c.text);
}

// The codes are 0 for no sign, 1 for >, 2 for <, 3 for <= and 4 for >=. A bare "<=" is accepted
// with the value 0, unlike the bare "<" in DeclarationErrors.
INSTANTIATE_TEST_SUITE_P(Texts, CutoffText,
                         ::testing::Values(cutoff_case{"<0.05", 2, 0.05}, cutoff_case{">=5", 4, 5},
                                           cutoff_case{">2", 1, 2}, cutoff_case{"<=", 3, 0},
                                           cutoff_case{"0.5", 0, 0.5}, cutoff_case{"<=0.001", 3, 0.001}));

TEST(TableColumns, DeclarationErrors) {
  struct c {
    i8b type;
    std::optional<std::string_view> cutoff;
    const char *message;
  };
  // The first three cases fail on the column type, the last two on a cutoff text given for a valid
  // real column.
  for (const c &k : {c{4, {}, "ot_col_type_logical (4) is an invalid column type"},
                     c{0, {}, "ot_col_type_unknown (0) is an invalid column type"},
                     c{7, {}, "<UNKNOWN> (7) is an invalid column type"}, c{2, "<", "< is an invalid cutoff"},
                     c{2, ">x", ">x is an invalid cutoff"}}) {
    error_handler eh;
    output_table t;
    t.ott_setup(eh, "T", {.nrows = 2});
    t.populated = false; // a failed declaration leaves the flag as it was
    t.ott_add_column(eh, k.type, "bad", {.cutoff = k.cutoff});
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, k.message);
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    // The refused column stays in the list with its tag, so later columns keep their numbers. Its
    // position 0 marks that it owns no place in a store, and the type counts leave it out.
    EXPECT_EQ(t.cinfo.ncol, 1);
    EXPECT_EQ(*t.cinfo.column(1).tag, "bad");
    EXPECT_EQ(t.cinfo.column(1).pos, 0);
    EXPECT_EQ(t.cinfo.nc_real + t.cinfo.nc_integer + t.cinfo.nc_string, 0);
    EXPECT_FALSE(t.populated);
  }
}

// Raising ncol to 2^60 makes the next column ask for a list far beyond what can be allocated. The
// count must go up only after the list has grown.
TEST(TableColumns, FailedGrowthLeavesTheCount) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  // A column count that cannot grow: the list and the count keep agreeing.
  t.cinfo.ncol = i8b{1} << 60;
  t.ott_add_column(eh, 2, "B");
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(t.cinfo.ncol, i8b{1} << 60);
  EXPECT_EQ(t.cinfo.column.size(), 1);
  EXPECT_EQ(t.cinfo.nc_real, 1);
}

TEST(TableColumns, FailedStoreWideningLeavesTheTypeCount) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 3, .nreal = 1});
  t.ott_add_column(eh, 2, "A");
  test_hooks::fail_guarded_allocation(1); // the column list grows, the store does not
  t.ott_add_column(eh, 2, "B");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).id, 1);
  // The list already had room, so column 2 is counted, but without a position. nc_real stays at 1,
  // in step with the width of the real store.
  EXPECT_EQ(t.cinfo.ncol, 2);
  EXPECT_EQ(t.cinfo.nc_real, 1);
  EXPECT_EQ(t.cinfo.column(2).pos, 0);
  EXPECT_EQ(t.real_col.extent(1), 1);
}

TEST(TableColumns, FirstColumnOfATypeAfterTheStoresExist) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  t.ott_next_row(eh);
  t.ott_next_row(eh);
  ASSERT_FALSE(t.integer_col.allocated());
  // Declaring a column after rows exist must create or widen its store at the present row count,
  // here 2, so that the current row can be filled at once.
  t.ott_add_column(eh, 1, "N");
  t.ott_add_column(eh, 3, "S");
  t.ott_add_column(eh, 2, "B");
  ASSERT_TRUE(t.integer_col.allocated());
  EXPECT_EQ(t.integer_col.extent(2), 2);
  EXPECT_EQ(t.string_col(1).sat_size(), 2);
  EXPECT_EQ(t.real_col.extent(1), 2);
  t.ott_set_integer_values(eh, 42);
  t.ott_set_string_values(eh, "s");
  // Nothing real had been set in row 2 yet, so the two values land in A and in the late column B.
  t.ott_set_real_values(eh, 1, 2);
  EXPECT_EQ(t.integer_col(1, 2), 42);
  EXPECT_EQ(t.real_col(2, 2), 2);
  EXPECT_EQ(eh.message_count, 0);
}

// ---------------------------------------------------------------------------------------------------
// Rows and cells

TEST(TableRows, CapacityGrowsOneRowAtATime) {
  // With no capacity given, each new row enlarges the stores by exactly one row, and the values
  // set before must be carried over.
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  t.ott_add_column(eh, 1, "N");
  for (i8b r = 1; r <= 5; ++r) {
    t.ott_next_row(eh);
    EXPECT_EQ(t.alloc_nrows, r);
    EXPECT_EQ(t.real_col.extent(2), r);
    t.ott_set_real_values(eh, r * 1.5);
    t.ott_set_integer_values(eh, r);
    EXPECT_EQ(t.real_col(1, 1), 1.5); // kept across each growth
  }
  EXPECT_EQ(t.nrows, 5);
  output_table c;
  c.ott_setup(eh, "C", {.nrows = 3});
  c.ott_add_column(eh, 2, "A");
  for (i8b r = 1; r <= 5; ++r)
    c.ott_next_row(eh);
  // A table that starts with room for 3 rows grows only for rows 4 and 5.
  EXPECT_EQ(c.alloc_nrows, 5);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableRows, FailedGrowthLeavesTheTable) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  t.ott_next_row(eh);
  t.ott_set_real_values(eh, 4.0);
  // The next allocation is the larger store for row 2. If the row counters moved on before it
  // succeeded, they would name a row the store does not have.
  test_hooks::fail_guarded_allocation(0);
  t.ott_next_row(eh);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(t.real_col.extent(2), 1);
  EXPECT_EQ(t.real_col(1, 1), 4.0);
  // The table stays as it was: one row, in a store of one row.
  EXPECT_EQ(t.current_row, 1);
  EXPECT_EQ(t.nrows, 1);
  EXPECT_EQ(t.alloc_nrows, 1);
}

TEST(TableRows, InterleavedAndPartlyFilled) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  EXPECT_EQ(eh.message_count, 0);
  // The interleaved calls must not mix the types: each keeps its own position, so A and B fill
  // real columns 1 and 2 whatever is set between them.
  EXPECT_EQ(t.real_col(1, 2), 2.0);
  EXPECT_EQ(t.real_col(2, 3), 30.0);
  EXPECT_EQ(t.integer_col(1, 3), 9);
  // In row 2 D was set to an empty text, in row 3 it was not set; the two states stay apart.
  EXPECT_EQ(*t.string_col(2).elements(2).text, "");
  EXPECT_FALSE(t.string_col(2).elements(3).text);
  t.ott_next_row(eh);
  // The missing value is stored like any other number, while cells not set in this row keep 0 or
  // no text.
  t.ott_set_real_values(eh, missing_value);
  EXPECT_EQ(t.real_col(1, 4), missing_value);
  EXPECT_EQ(t.real_col(2, 4), 0.0);
  EXPECT_EQ(t.integer_col(1, 4), 0);
  EXPECT_FALSE(t.string_col(1).elements(4).text);
  // Trailing blanks are kept in a cell, although name lookups ignore them.
  t.ott_set_string_values(eh, "ab  ");
  EXPECT_EQ(*t.string_col(1).elements(4).text, "ab  ");
}

TEST(TableRows, LeadingGivenValuesOnly) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  for (int i = 0; i < 3; ++i)
    t.ott_add_column(eh, 2, "r");
  t.ott_next_row(eh);
  // Values count only up to the first one left out. Here the first is absent, so 2.0 is dropped
  // without a message and the position stays at 0.
  t.ott_set_real_values(eh, std::nullopt, 2.0);
  EXPECT_EQ(t.row_pos_real, 0);
  // Only 1.0 is stored; the 3.0 after the gap is dropped and column 2 keeps its 0.
  t.ott_set_real_values(eh, 1.0, std::nullopt, 3.0);
  EXPECT_EQ(t.row_pos_real, 1);
  EXPECT_EQ(t.real_col(2, 1), 0.0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableRows, TooManyValues) {
  struct c {
    i8b type;
    const char *message;
  };
  for (const c &k :
       {c{2, "1 additional real values added for row 1 making 4 real columns in total, expected at most 3"},
        c{1, "1 additional integer values added for row 1 making 4 integer columns in total, expected "
             "at most 3"},
        c{3, "1 additional string values added for row 1 making 4 string columns in total, expected at "
             "most 3"}}) {
    error_handler eh;
    output_table t;
    t.ott_setup(eh, "T");
    for (int i = 0; i < 3; ++i)
      t.ott_add_column(eh, k.type, "x");
    t.ott_next_row(eh);
    // One value per call, so the limit is reached through the position kept between calls and not
    // through the length of a single call.
    auto set = [&](int n) {
      for (int i = 0; i < n; ++i) {
        if (k.type == 2)
          t.ott_set_real_values(eh, 9.0);
        else if (k.type == 1)
          t.ott_set_integer_values(eh, 9);
        else
          t.ott_set_string_values(eh, "9");
      }
    };
    set(3);
    EXPECT_EQ(eh.message_count, 0);
    set(1);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, k.message);
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    // The refused fourth value leaves the position at 3.
    EXPECT_EQ(t.row_pos_real + t.row_pos_integer + t.row_pos_string, 3);
  }
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "x");
  t.ott_next_row(eh);
  // One column and two values: the call is refused as a whole, without storing the value that
  // would have fitted.
  t.ott_set_real_values(eh, 1.0, 2.0);
  EXPECT_EQ(eh.msg(1).message,
            "2 additional real values added for row 1 making 2 real columns in total, expected at "
            "most 1");
  EXPECT_EQ(t.real_col(1, 1), 0.0); // nothing of the call is stored
}

TEST(TableRows, SetterBeforeTheFirstRowIsRefused) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 4, .nreal = 1});
  t.ott_add_column(eh, 2, "A");
  // The store has room for 4 rows, but current_row is still 0, and indexes start at 1. The setter
  // has to refuse, since row 0 is no cell of the store.
  t.ott_set_real_values(eh, 1.0);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "1 additional real values added for row 0, but no row has been opened");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(t.row_pos_real, 0);
  EXPECT_EQ(t.real_col(1, 1), 0.0);
}

TEST(TableRows, RowOutsideAStoreThatLostItsGrowthIsRefused) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 2, .nreal = 1});
  t.ott_add_column(eh, 2, "A");
  t.current_row = 2; // as after a growth that failed
  t.ott_next_row(eh);
  t.real_col.deallocate();
  // The arguments are lower and upper bounds: one column, rows 1 to 2. The opened row is 3, so the
  // setter must check the store itself and not rely on the row counters.
  t.real_col.allocate(1, 1, 1, 2);
  t.ott_set_real_values(eh, 1.0);
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  EXPECT_NE(last_text(eh).find("do not hold the cells"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Whole columns and directly filled stores

TEST(TableColumnVectors, Checks) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 10});
  t.ott_add_column(eh, 1, "N");
  t.ott_add_column(eh, 2, "X");
  const std::vector<double> x{1, 2, 3, 4, 5};
  // Columns are addressed by their number in the table, 1 to 2 here, not by position within a
  // type. That makes 0 and 3 out of range, while 1 exists but is the integer column.
  t.ott_set_column_real_wp(eh, 0, x);
  t.ott_set_column_real_wp(eh, 3, x);
  t.ott_set_column_real_wp(eh, 1, x);
  EXPECT_EQ(messages_of(eh), (std::vector<msg_view>{{"0 is out of range", 999, not_given, 0, 0},
                                                    {"3 is out of range", 999, not_given, 0, 0},
                                                    {"1 is of the wrong type", 999, not_given, 0, 0}}));
  // A separate handler keeps the three expected messages apart from the calls that must succeed.
  error_handler ok;
  t.ott_set_column_real_wp(ok, 2, x);
  EXPECT_EQ(ok.message_count, 0);
  EXPECT_EQ(t.real_col(1, 5), 5.0);
  EXPECT_EQ(t.nrows, 5);
  // Setting a whole column raises nrows to its length but opens no row, so current_row stays 0;
  // the capacity of 10 is left alone.
  EXPECT_EQ(t.current_row, 0);
  EXPECT_EQ(t.alloc_nrows, 10);
  // A strided view: every third element.
  const i8b pedigree[] = {1, 0, 0, 2, 0, 0, 3, 1, 2};
  // Count 3 and stride 3 read offsets 0, 3 and 6, which hold 1, 2 and 3.
  t.ott_set_column_integer(ok, 1, pedigree, 3, 3);
  EXPECT_EQ(t.integer_col(1, 2), 2);
  EXPECT_EQ(t.integer_col(1, 3), 3);
  EXPECT_EQ(ok.message_count, 0);
}

TEST(TableColumnVectors, LongerThanTheCapacityGrowsEveryStore) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 2});
  t.ott_add_column(eh, 2, "X");
  t.ott_add_column(eh, 3, "S");
  t.ott_next_row(eh);
  t.ott_set_string_values(eh, "first");
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7};
  // Seven values exceed the capacity of 2. The string store has to grow along with the real one,
  // because both share alloc_nrows, and its first text must survive.
  t.ott_set_column_real_wp(eh, 1, x);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(t.alloc_nrows, 7);
  EXPECT_EQ(t.real_col.extent(2), 7);
  EXPECT_EQ(t.string_col(1).sat_size(), 7);
  EXPECT_EQ(t.real_col(1, 7), 7.0);
  EXPECT_EQ(*t.string_col(1).elements(1).text, "first");
  EXPECT_EQ(t.nrows, 7);
}

TEST(TableColumnVectors, ColumnOfAFailedDeclarationReachesNoStore) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 2});
  t.ott_add_column(eh, 2, "X", {.cutoff = "<x"});
  error_handler eh2;
  const std::vector<double> x{1, 2};
  // The cutoff "<x" failed, so column 1 has position 0. The setter must stop there and not create
  // a store for a column without a place in it.
  t.ott_set_column_real_wp(eh2, 1, x);
  EXPECT_EQ(last_text(eh2), "column 1 has no position in its data store");
  EXPECT_FALSE(t.real_col.allocated());
}

TEST(TableColumnVectors, FlagAsPopulated) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 4});
  // The store is filled here without declaring columns or opening rows; ott_flag_as_populated then
  // derives the counts from its extents, 2 columns and 4 rows.
  t.real_col.allocate(1, 2, 1, 4);
  t.real_col(2, 4) = 8;
  t.ott_flag_as_populated(eh);
  EXPECT_EQ(t.cinfo.nc_real, 2);
  EXPECT_EQ(t.current_row, 4);
  EXPECT_EQ(t.nrows, 4);
  EXPECT_EQ(t.real_col(2, 4), 8);
  // A count that is already set is kept, even though the store has only 2 columns.
  t.cinfo.nc_real = 5;
  t.ott_flag_as_populated(eh);
  EXPECT_EQ(t.cinfo.nc_real, 5);
}

// Values handed over give the table the column setters give (the row setters for texts), and the
// table's JSON form agrees.
TEST(TableColumnVectors, TakenValuesAsIfSet) {
  error_handler eh;
  // Both tables of a pair are prepared by the same lambda, so differences can come only from the
  // way the values arrive.
  auto numbers = [&](output_table &t) {
    t.ott_setup(eh, "A", {.nrows = 3, .type = 4});
    t.ott_add_column(eh, 2, "VALUES");
    t.ott_add_column(eh, 1, "ROWID");
    t.ott_add_column(eh, 1, "COLID");
  };
  auto texts = [&](output_table &t) {
    t.ott_setup(eh, "UID", {.nrows = 3});
    t.ott_add_column(eh, 3, "VALUES");
  };
  const std::vector<double> x{1.5, -1, 2};
  const std::vector<i8b> pairs{1, 1, 2, 1, 2, 2}; // (row, column) of each element, side by side

  output_table set, set_texts;
  numbers(set);
  set.ott_set_column_real_wp(eh, 1, x);
  // A stride of 2 separates the pairs: offset 0 gives the rows 1, 2, 2 and offset 1 the columns 1,
  // 1, 2.
  set.ott_set_column_integer(eh, 2, pairs.data(), 3, 2);
  set.ott_set_column_integer(eh, 3, pairs.data() + 1, 3, 2);
  texts(set_texts);
  for (const std::string_view id : {"A", "", "C "}) {
    set_texts.ott_next_row(eh);
    set_texts.ott_set_string_values(eh, id);
  }

  output_table taken, taken_texts;
  numbers(taken);
  texts(taken_texts);
  large_vector<double> xv(x.begin(), x.end());
  // Six values for two integer columns fill three rows. The pairs already have the layout of the
  // store, both columns of one row side by side.
  large_vector<i8b> pv(pairs.begin(), pairs.end());
  string_array sv;
  sv.sat_resize(eh, 3);
  sv.elements(1).text = "A"; // element 2 left unset: it becomes the empty text
  sv.elements(3).text = "C ";
  EXPECT_TRUE(taken.ott_take_real_values(xv));
  EXPECT_TRUE(taken.ott_take_integer_values(pv));
  EXPECT_TRUE(taken_texts.ott_take_string_values(sv));
  ASSERT_EQ(eh.message_count, 0);
  // A successful take empties the source, so the caller must not expect its values afterwards.
  EXPECT_TRUE(xv.empty());
  EXPECT_FALSE(sv.sat_is_used());

  EXPECT_EQ(taken.real_col.storage(), set.real_col.storage());
  EXPECT_EQ(taken.real_col.extent(1), 1);
  EXPECT_EQ(taken.integer_col.storage(), set.integer_col.storage());
  EXPECT_EQ(taken.integer_col.extent(1), 2);
  EXPECT_TRUE(taken_texts.string_col(1).sat_is_same(set_texts.string_col(1)));
  EXPECT_EQ(taken_texts.string_col(1).elements(2).text, std::optional<std::string>(""));
  for (auto [a, b] : {std::pair{&taken, &set}, {&taken_texts, &set_texts}}) {
    EXPECT_EQ(a->nrows, b->nrows);
    EXPECT_EQ(a->alloc_nrows, b->alloc_nrows);
    EXPECT_EQ(a->something_allocated, b->something_allocated);
    // Taking must also leave the row counters where setting leaves them, or later calls on the two
    // tables would behave differently.
    EXPECT_EQ(a->current_row, b->current_row);
    EXPECT_EQ(a->row_pos_string, b->row_pos_string);
    EXPECT_EQ(a->ott_to_jstr(eh, true), b->ott_to_jstr(eh, true));
  }
  EXPECT_EQ(taken.nrows, 3);
}

// Nothing is taken by a table whose store exists already, or from values that do not fill it.
TEST(TableColumnVectors, TakingRefused) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T", {.nrows = 2});
  t.ott_add_column(eh, 2, "X");
  t.ott_add_column(eh, 3, "S");
  // One value cannot fill a table of 2 rows. A refused take leaves the source as it was, so the
  // caller can still use the setters.
  large_vector<double> short_values{1};
  EXPECT_FALSE(t.ott_take_real_values(short_values));
  EXPECT_EQ(short_values.size(), 1u);
  EXPECT_FALSE(t.real_col.allocated());
  large_vector<i8b> none{1, 2};
  EXPECT_FALSE(t.ott_take_integer_values(none)); // the table has no integer column
  // A single text is likewise too short for 2 rows.
  string_array one;
  one.sat_set(eh, "A");
  EXPECT_FALSE(t.ott_take_string_values(one));
  EXPECT_EQ(one.sat_size(), 1);
  t.ott_next_row(eh);
  large_vector<double> two{1, 2};
  EXPECT_FALSE(t.ott_take_real_values(two)); // the first row made the store
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(t.nrows, 1);
}

// ---------------------------------------------------------------------------------------------------
// Plain functions

TEST(TableTypeNames, Both) {
  EXPECT_EQ(ott_type_int_2_string(1, false), "ott_type_table");
  // By default the number is appended in brackets; passing false gives the bare name.
  EXPECT_EQ(ott_type_int_2_string(1), "ott_type_table (1)");
  EXPECT_EQ(ott_type_int_2_string(4), "<UNKNOWN> (4)");
  EXPECT_EQ(ott_type_int_2_string(4, false), "<UNKNOWN>");
  // Trailing blanks are ignored but case matters, and a text that is no known name gives 0.
  EXPECT_EQ(ott_type_string_2_int("ott_type_full_mtx   "), 5);
  EXPECT_EQ(ott_type_string_2_int("OTT_TYPE_TABLE"), 0);
  EXPECT_EQ(ott_type_string_2_int("<UNKNOWN>"), 0);
}

TEST(TableTypeNames, StringInfoSize) {
  EXPECT_EQ(adjust_string_info_size(0, 10, 1), 32);
  // The needed size is 10 times 3 = 30. By default it is raised to a larger step, 32 for a need of
  // 10 and 100 for 30, while false gives the exact 30.
  EXPECT_EQ(adjust_string_info_size(0, 10, 3), 100);
  EXPECT_EQ(adjust_string_info_size(0, 10, 3, false), 30);
}

} // namespace output_table_test
