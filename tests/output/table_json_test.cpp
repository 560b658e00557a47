/*
 * Checks the JSON form of an output table in both directions: what a table writes about itself and
 * its columns, and what comes back when such a text is read into an empty table. The tests fill a
 * table, write it as a tree or as a string and compare member order, sizes or text. The round trip
 * goes from table to string to tree to a second table, whose description is then compared with
 * that of the first. Failures are judged by the messages gathered in the error_handler, so a fresh
 * handler or an earlier check of its count separates one step from the next.
 */
#include "output_test_support.hpp"

#include "foundation/json_core.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

namespace table_json_test {

using namespace ondrel;
using namespace ondrel::output_testing;

namespace {

// Keeps the stored order, so comparing the result with a vector checks order as well as presence.
// The pointer is dereferenced at once and must not be null.
std::vector<std::string> members(const json_value *obj) {
  std::vector<std::string> out;
  for (const json_value *m = obj->first_child(); m != nullptr; m = m->next())
    out.emplace_back(m->name());
  return out;
}

// Parsing and writing again makes the expectations independent of line breaks and indentation in
// the text under test. Tests that expect an empty string compare it directly instead of passing it
// through here.
std::string compact(std::string_view text) {
  json_core json;
  json_tree t(json.parse(text));
  return t ? json.serialize(t.get(), {.compact = true}) : "<invalid>";
}

// The mixed table with every kind of extra a description can carry.
void decorate(output_table &t, error_handler &eh) {
  t.ott_add_title(eh, "Title", 1);
  t.ott_add_footnote(eh, "Careful", 5);
  t.ott_add_spanning_label(eh, "Reals", 1, 2);
  t.ott_insert_text(eh, "between");
  t.cinfo.column(1).name = "Alpha";
  t.cinfo.column(1).fmt = "F8.2";
}

} // namespace

TEST(TableDescription, ShortFormMembersAndSizes) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  decorate(t, eh);
  json_core json;
  json_value *root = nullptr;
  t.ott_add_to_jptr(eh, json, root);
  // The tree gets its owner before the ASSERT, because a failed ASSERT returns from the test at
  // once.
  json_tree owner(root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name(), "T");
  EXPECT_EQ(members(root),
            (std::vector<std::string>{"lrv", "liv", "lcv", "type", "nrows", "ncols", "ncols_real",
                                      "ncols_integer", "ncols_string", "columns"}));
  // With 3 rows, two real columns give 2 * 3 = 6 values and one integer column gives 3.
  EXPECT_EQ(root->member("lrv")->integer_value(), 6);
  EXPECT_EQ(root->member("liv")->integer_value(), 3);
  EXPECT_EQ(root->member("lcv")->integer_value(), 11); // 6 NULs, "x" "yz" "w" "p" ""
  EXPECT_EQ(root->member("type")->string_value(), "ott_type_table");
  // Children count from 1, so this is the third column of the table. Its pos is 1 because
  // positions are counted within a type, and N is the first integer column.
  EXPECT_EQ(json.serialize(root->member("columns")->child(3), {.compact = true}),
            R"({"tag":"N","type":"ot_col_type_integer","pos":1})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableDescription, FullFormOrder) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  decorate(t, eh);
  json_core json;
  json_value *root = nullptr;
  t.ott_add_to_jptr(eh, json, root, true);
  json_tree owner(root);
  std::vector<std::string> m = members(root);
  // Skips the nine scalar members, lrv to ncols_string, that precede the columns in the short form
  // too.
  EXPECT_EQ(std::vector<std::string>(m.begin() + 9, m.end()),
            (std::vector<std::string>{"columns", "titles", "spanning_labels", "line_inserts", "footnotes"}));
  EXPECT_EQ(json.serialize(root->member("spanning_labels"), {.compact = true}),
            R"([{"text":"Reals","from_col":1,"to_col":2,"main_label":false}])");
  // Without titles and footnotes those members go.
  t.ntitles = 0;
  t.nfootnotes = 0;
  json_value *second = nullptr;
  t.ott_add_to_jptr(eh, json, second, true);
  json_tree owner2(second);
  EXPECT_EQ(second->member("titles"), nullptr);
  EXPECT_EQ(second->member("footnotes"), nullptr);
  EXPECT_NE(second->member("line_inserts"), nullptr);
  EXPECT_EQ(eh.message_count, 0);
}

// Each of the three tables lacks one condition: the first is filled but not flagged as populated,
// the second has a column but no row, the third a row but no column. All give an empty string and
// no message.
TEST(TableDescription, OnlyPopulatedTablesWithRowsAndColumns) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  t.populated = false;
  EXPECT_EQ(t.ott_to_jstr(eh), "");
  output_table no_rows;
  no_rows.ott_setup(eh, "R");
  no_rows.ott_add_column(eh, 2, "A");
  EXPECT_EQ(no_rows.ott_to_jstr(eh), "");
  output_table no_cols;
  no_cols.ott_setup(eh, "C");
  no_cols.ott_next_row(eh);
  EXPECT_EQ(no_cols.ott_to_jstr(eh), "");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableDescription, LcvCountsUnsetStringsAsZero) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  for (int i = 0; i < 3; ++i)
    t.ott_add_column(eh, 3, "s");
  t.ott_next_row(eh);
  t.ott_set_string_values(eh, "ab");
  // Moving the position by hand leaves one of the three cells unset. The sum is 2 for "ab", 3 for
  // "cde" and one NUL for each of the 3 cells, 8 in all.
  t.row_pos_string = 2;
  t.ott_set_string_values(eh, "cde");
  json_core json;
  json_tree d(json.parse(t.ott_to_jstr(eh)));
  EXPECT_EQ(d->member("lcv")->integer_value(), 8);
}

TEST(ColumnDescription, SizesAndMissingTags) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 3, "S");
  t.ott_add_column(eh, 2, "X");
  for (const char *s : {"a", "bc"}) {
    t.ott_next_row(eh);
    t.ott_set_string_values(eh, s);
  }
  EXPECT_EQ(compact(t.ott_to_jstr(eh, {}, "S")),
            R"({"tag":"S","nrows":2,"size":11,"type":"ot_col_type_string","pos":1})");
  EXPECT_EQ(compact(t.ott_to_jstr(eh, {}, "X")),
            R"({"tag":"X","nrows":2,"size":2,"type":"ot_col_type_real","pos":1})");
  EXPECT_EQ(eh.message_count, 0);
  // With the last argument true a missing tag is passed over in silence; without it the same call
  // reports the tag and sets terminate. The silent call has to come first, while the message count
  // is still 0.
  EXPECT_EQ(t.ott_to_jstr(eh, {}, "Q", true), "");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(t.ott_to_jstr(eh, {}, "Q"), "");
  EXPECT_EQ(messages_of(eh), (std::vector<msg_view>{{"unable to find Q in table T", 4, 6, 0, 0}}));
  EXPECT_TRUE(eh.terminate);
}

// No row is begun, so there is no string store. The whole-table form answers a table without rows
// silently, but describing this single column reports an error.
TEST(ColumnDescription, StringColumnWithoutStore) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 3, "S");
  EXPECT_EQ(t.ott_to_jstr(eh, {}, "S"), "");
  EXPECT_EQ(last_text(eh), "pos = 1, but string_col is not allocated");
}

TEST(ColumnValues, ByType) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  // The first index is the position among the real columns and the second is the row, so this
  // changes row 2 of column A. It is written as the stored number, not as null.
  t.real_col(1, 2) = missing_value;
  EXPECT_EQ(compact(t.ott_table_column_to_jstr(eh, 1)), R"({"A":[1.0,-1e-37,3.0]})");
  EXPECT_EQ(compact(t.ott_table_column_to_jstr(eh, 3)), R"({"N":[7,8,9]})");
  EXPECT_EQ(compact(t.ott_table_column_to_jstr(eh, 5)), R"({"D":["p","",""]})");
  EXPECT_EQ(eh.message_count, 0);
  // These IDs lie just outside the five columns. The handler made in each pass keeps the message
  // under test in first place, where msg(1) reads it.
  for (i8b bad : {0, 6}) {
    error_handler e;
    EXPECT_EQ(t.ott_table_column_to_jstr(e, bad), "");
    EXPECT_EQ(last_text(e), std::to_string(bad) + " is an invalid column ID");
    EXPECT_EQ(e.msg(1).etype, ehs_internal);
  }
  output_table empty;
  empty.ott_setup(eh, "E");
  empty.ott_add_column(eh, 1, "I");
  EXPECT_EQ(compact(empty.ott_table_column_to_jstr(eh, 1)), R"({"I":[]})");
}

TEST(TableDescription, FullFormRoundTrip) {
  error_handler eh;
  output_table t;
  fill_mixed_table(t, eh);
  decorate(t, eh);
  t.ott_add_spanning_label(eh, "Main", 3, 5, true);
  t.cinfo.column(2).justify = 1;
  t.cinfo.column(4).cutoff_type = 2;
  t.cinfo.column(4).cutoff_val = 0.5;
  t.cinfo.column(4).cutoff_label = "<0.5";
  t.cinfo.column(5).display_missing = false;
  t.type = 5;
  const std::string text = t.ott_to_jstr(eh, true);

  json_core json;
  json_tree root(json.parse(text));
  output_table back;
  back.ott_reset();
  back.ott_set_from_jptr(eh, json, root.get());
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_TRUE(back.populated);
  EXPECT_EQ(back.nrows, 3);
  EXPECT_EQ(back.type, 5);
  EXPECT_EQ(back.nspan_col_labels, 2);
  EXPECT_EQ(back.line_inserts.n_inserts, 0);
  // The description carries the sizes but no values, so the table now has 3 rows and no real
  // store.
  EXPECT_FALSE(back.real_col.allocated());
  // Written again, the description is the one read, but for what is never read: inserted lines and
  // the text length, which counts the strings of the stores.
  back.name = "T";
  t.line_inserts.lits_reset();
  auto without_lcv = [&](const std::string &description) {
    json_tree d(json.parse(description));
    json.destroy(d->member("lcv"));
    return json.serialize(d.get());
  };
  EXPECT_EQ(without_lcv(back.ott_to_jstr(eh, true)), without_lcv(t.ott_to_jstr(eh, true)));
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableDescription, ReadingTypesAndLabelsTwice) {
  error_handler eh;
  json_core json;
  json_tree d(json.parse(R"({"nrows": 2, "ncols": 0, "spanning_labels": [{"text": "s"}],
                             "footnotes": [{"text": "f", "type": "tft_note"}]})"));
  output_table t;
  t.ott_reset();
  t.ott_set_from_jptr(eh, json, d.get());
  // The missing type leaves the field at 0 and sets terminate, yet reading goes on as far as the
  // footnotes.
  EXPECT_EQ(t.type, 0); // "type" is required
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(t.nfootnotes, 1);

  // Labels read into a table that has labels: -999, and the footnotes are not read.
  error_handler e2;
  json_tree d2(json.parse(R"({"type": "ott_type_table", "spanning_labels": [{"text": "s"}, {"text": "t"}],
                              "footnotes": [{"text": "g", "type": "tft_note"}, {"text": "h", "type": "tft_note"}]})"));
  // The text holds two labels and two footnotes against one of each in the table. Counts that stay
  // at 1 rule out replacing, which would give 2, and appending, which would give 3.
  t.ott_set_from_jptr(e2, json, d2.get());
  ASSERT_EQ(e2.message_count, 1);
  EXPECT_EQ(e2.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(e2.msg(1).iv, 2);
  EXPECT_EQ(t.nspan_col_labels, 1);
  EXPECT_EQ(t.nfootnotes, 1);
}

} // namespace table_json_test
