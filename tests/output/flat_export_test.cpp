/*
 * Checks the export of a stored table into three flat blocks, one each for reals, integers and
 * NUL-ended texts, as a host with plain arrays would receive it. The caller passes a capacity with
 * each block; if one is too small, nothing is written and the counts come back holding the sizes
 * needed, so a second call with the same variables succeeds. An identifier is a table name, or a
 * table name and a column tag joined by a colon. The other cases cover refusals, where the blocks
 * have to stay as they were or the text empty.
 */
#include "output_test_support.hpp"

#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace flat_export_test {

using namespace ondrel;
using namespace ondrel::output_testing;

namespace {

// The store of one table T (the mixed table of the support header), and the three arrays a host
// passes with their counts.
struct export_fixture : ::testing::Test {
  error_handler eh;
  output_table_store store;
  // The arrays are filled with -7, a value the table does not hold, so an element still at -7 was
  // not written.
  std::vector<wp> rv = std::vector<wp>(20, -7.0);
  std::vector<i4b> iv = std::vector<i4b>(20, -7);
  std::string cv;
  // Capacities of 0 make the first call for a non-empty table a query for sizes.
  i4b lrv = 0, liv = 0, lcv = 0;

  void SetUp() override {
    fill_mixed_table(store.table(store.otst_register_table(eh)), eh);
    ASSERT_EQ(eh.message_count, 0);
  }
  void call(std::string_view id, std::optional<bool> by_rows = {}) {
    store.otst_squash_table_data_i4b(eh, rv.data(), lrv, iv.data(), liv, cv, lcv, id, by_rows);
  }
  // Asking for one element more than was exported also shows that the export stopped in time.
  std::vector<wp> reals(std::size_t n) const { return {rv.begin(), rv.begin() + n}; }
  std::vector<i4b> integers(std::size_t n) const { return {iv.begin(), iv.begin() + n}; }
};

using namespace std::string_literals;
using namespace std::string_view_literals;

} // namespace

TEST_F(export_fixture, RetryWithTheSizesReturned) {
  call("T");
  // Three rows with two real columns need 6 reals, and the integer column needs 3. The texts x, p,
  // yz, "", w, "" need 2+2+3+1+2+1 = 11 characters, as each one, even an empty one, has its
  // closing NUL.
  ASSERT_EQ(messages_of(eh),
            (std::vector<msg_view>{{"size of at least one supplied array is too small", 4, 5, 0, 0}}));
  EXPECT_EQ(lrv, 6);
  EXPECT_EQ(liv, 3);
  EXPECT_EQ(lcv, 11);
  EXPECT_EQ(rv[0], -7.0); // nothing written
  EXPECT_TRUE(cv.empty());
  error_handler again;
  store.otst_squash_table_data_i4b(again, rv.data(), lrv, iv.data(), liv, cv, lcv, "T");
  EXPECT_EQ(again.message_count, 0);
  EXPECT_EQ(lrv, 6); // the capacities passed come back
  // Without by_rows the values go row by row: both reals of row 1, then those of row 2.
  EXPECT_EQ(reals(7), (std::vector<wp>{1, 10, 2, 20, 3, 30, -7}));
  EXPECT_EQ(integers(4), (std::vector<i4b>{7, 8, 9, -7}));
  EXPECT_EQ(cv, "x\0p\0yz\0\0w\0\0"s);
}

TEST_F(export_fixture, ByColumns) {
  lrv = liv = lcv = 20;
  call("T", false);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(reals(6), (std::vector<wp>{1, 2, 3, 10, 20, 30}));
  // The whole first string column comes before the second, whose two empty texts leave only their
  // NULs.
  EXPECT_EQ(cv, "x\0yz\0w\0p\0\0\0"s);
}

TEST_F(export_fixture, OneColumn) {
  call("T:C"); // a string column: only the text is needed
  EXPECT_EQ(lcv, 7);
  EXPECT_EQ(lrv, 0);
  // Only the handler is renewed. The counts keep what the failed call returned, here 7 characters
  // and no numbers, and are the capacities of the next call.
  eh = error_handler{};
  call("T:C");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(cv, "x\0yz\0w\0"s);
  EXPECT_EQ(rv[0], -7.0);
  EXPECT_EQ(iv[0], -7);
  liv = 3;
  call("T:N");
  EXPECT_EQ(integers(4), (std::vector<i4b>{7, 8, 9, -7}));
  // The text block is emptied even when the chosen column holds integers, so no text from the
  // earlier call remains.
  EXPECT_TRUE(cv.empty());
  lrv = 3;
  call("T:B");
  EXPECT_EQ(reals(4), (std::vector<wp>{10, 20, 30, -7}));
  EXPECT_EQ(eh.message_count, 0);
  liv = -1; // a negative capacity is too small even where nothing is needed
  call("T:B");
  EXPECT_EQ(last_text(eh), "size of at least one supplied array is too small");
}

TEST_F(export_fixture, IdentifiersThatNameNothing) {
  // Trailing blanks are dropped from the identifier before it is reported. A second colon is not
  // split off further: the whole of T:C:X is looked up and not found.
  call("T:Q  ");
  call("U");
  call("T:C:X");
  EXPECT_EQ(messages_of(eh),
            (std::vector<msg_view>{{"the output information with ID T:Q does not exist", 4, 3, 0, 0},
                                   {"the output information with ID U does not exist", 4, 3, 0, 0},
                                   {"the output information with ID T:C:X does not exist", 4, 3, 0, 0}}));
}

// The whole table is refused when it has no rows, yet asking for one of its columns is accepted
// without a message.
TEST_F(export_fixture, TableWithoutRows) {
  output_table &t = store.table(store.otst_register_table(eh));
  t.ott_setup(eh, "E");
  t.ott_add_column(eh, 2, "A");
  call("E");
  EXPECT_EQ(last_text(eh),
            "the output information with ID E can not be output via this call due to its type");
  EXPECT_EQ(eh.msg(1).ecode, 3);
  error_handler column;
  store.otst_squash_table_data_i4b(column, rv.data(), lrv, iv.data(), liv, cv, lcv, "E:A");
  EXPECT_EQ(column.message_count, 0);
}

TEST_F(export_fixture, ColumnIndexSelection) {
  const output_table &t = store.table(1);
  // Capacities of 20 suffice for each call below and come back unchanged, so the same variables
  // serve all three.
  i4b r = 20, i = 20, c = 20;
  // A negative index selects the whole table, and an index past the end is taken as the last
  // column.
  t.ott_squash_table_data_i4b(eh, rv.data(), r, iv.data(), i, cv, c, true, "T", -3); // whole table
  EXPECT_EQ(cv.size(), 11u);
  t.ott_squash_table_data_i4b(eh, rv.data(), r, iv.data(), i, cv, c, true, "T", 99); // the last column
  EXPECT_EQ(cv, "p\0\0\0"s);
  t.ott_squash_table_data_i4b(eh, rv.data(), r, iv.data(), i, cv, c, {}, "B"); // by tag
  EXPECT_EQ(reals(3), (std::vector<wp>{10, 20, 30}));
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(export_fixture, IntegersBeyond32BitsAreRefused) {
  output_table &t = store.table(1);
  // This is 4294967301, whose low 32 bits are 5. Plain narrowing would hand out a believable 5, so
  // the export has to refuse the table before it writes to any block.
  t.integer_col(1, 2) = (i8b{1} << 32) + 5;
  lrv = liv = lcv = 20;
  call("T");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "the output information with ID T can not be output via this call: the integer "
            "4294967301 in row 2 does not fit 32 bits");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(rv[0], -7.0);
  EXPECT_EQ(iv[0], -7);
  EXPECT_TRUE(cv.empty());
  // The 64-bit export hands the value over unchanged.
  error_handler e8;
  std::vector<i8b> iv8(3);
  i8b r8 = 6, i8 = 3, c8 = 11;
  store.otst_squash_table_data_i8b(e8, rv.data(), r8, iv8.data(), i8, cv, c8, "T");
  EXPECT_EQ(e8.message_count, 0);
  EXPECT_EQ(iv8, (std::vector<i8b>{7, (i8b{1} << 32) + 5, 9}));
  // Values at the 32-bit limits pass.
  t.integer_col(1, 2) = -2147483648LL;
  t.integer_col(1, 3) = 2147483647LL;
  error_handler ok;
  store.otst_squash_table_data_i4b(ok, rv.data(), lrv, iv.data(), liv, cv, lcv, "T:N");
  EXPECT_EQ(ok.message_count, 0);
  // The lower limit is written as a subtraction because 2147483648 does not fit a 32-bit int
  // literal.
  EXPECT_EQ(integers(3), (std::vector<i4b>{7, -2147483647 - 1, 2147483647}));
}

TEST_F(export_fixture, TextsHoldingNulAreRefused) {
  // The texts go out NUL-ended in one block: "a\0b" would come back as two texts.
  output_table &t = store.table(store.otst_register_table(eh));
  t.ott_setup(eh, "S");
  t.ott_add_column(eh, 3, "L");
  // The sv suffix keeps the full length of 3; a plain C string would end at the NUL and the table
  // would receive just "a".
  for (std::string_view text : {"ok"sv, "a\0b"sv}) {
    t.ott_next_row(eh);
    t.ott_set_string_values(eh, text);
  }
  ASSERT_EQ(eh.message_count, 0);
  lrv = liv = lcv = 20;
  for (const char *id : {"S", "S:L"}) {
    error_handler e;
    store.otst_squash_table_data_i4b(e, rv.data(), lrv, iv.data(), liv, cv, lcv, id);
    ASSERT_EQ(e.message_count, 1) << id;
    // Row, column and position count from 1, so the NUL after "a" is at position 2. Both ways of
    // asking, by table and by column, have to give this message.
    EXPECT_EQ(e.msg(1).message, "the output information with ID "s + id +
                                    " can not be output via this call: the text in row 2 of string column 1 "
                                    "holds a NUL character at position 2");
    EXPECT_TRUE(e.terminate);
    EXPECT_TRUE(cv.empty());
  }
}

TEST_F(export_fixture, MissingValueIsCopied) {
  // The marker for a missing value goes out like any other real, so the receiver has to recognise
  // it.
  store.table(1).real_col(1, 1) = missing_value;
  lrv = 3;
  call("T:A");
  EXPECT_EQ(rv[0], missing_value);
}

TEST_F(export_fixture, DescriptionReadBackHasNoValuesToExport) {
  // A table that has rows and columns but no stores must not be read.
  output_table &t = store.table(store.otst_register_table(eh));
  t.ott_setup(eh, "D");
  t.ott_add_column(eh, 2, "A");
  // Setting the count directly claims four rows without adding them, unlike ott_next_row.
  t.nrows = 4;
  lrv = liv = lcv = 20;
  call("D");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(rv[0], -7.0);
}

} // namespace flat_export_test
