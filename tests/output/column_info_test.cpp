/*
 * Checks column descriptions on their own and as a list: lookup by tag, cut-off tests, growth of
 * the list, and the trip to and from JSON. Most cases start from a small list built by hand or
 * from parsed JSON text, call one operation, and then read the fields, the member names or the
 * messages in the error handler. Storage and the declared count ncol are separate things here: the
 * list may hold more columns than ncol declares, and lookups go by ncol. Codes such as type and
 * justify are numbers in memory and names in JSON.
 */
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "output/column_info_type.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace column_info_test {

using namespace ondrel;

namespace {

// Tags 1 and 3 are equal on purpose, so that a lookup has a duplicate to decide on. ncol is set to
// match the storage, because a lookup stops at ncol.
column_info three_columns() {
  column_info ci;
  error_handler eh;
  ci.cit_resize(eh, 3);
  ci.ncol = 3;
  ci.column(1).tag = "SE";
  ci.column(2).tag = "Wald";
  ci.column(3).tag = "SE";
  return ci;
}

// The member names of a JSON object, in order.
std::vector<std::string> members(const json_value *obj) {
  // Names are copied into strings, so the result stays valid after a temporary tree passed by the
  // caller is gone.
  std::vector<std::string> out;
  for (const json_value *m = obj->first_child(); m != nullptr; m = m->next())
    out.emplace_back(m->name());
  return out;
}

} // namespace

// Trailing blanks in the wanted tag are ignored, while case and leading blanks count. Positions
// start at 1, which leaves 0 free to mean not found, also for a list without columns.
TEST(ColumnInfo, FindColumnByTag) {
  column_info ci = three_columns();
  EXPECT_EQ(ci.cit_find_column("Wald   "), 2);
  EXPECT_EQ(ci.cit_find_column("WALD"), 0);
  EXPECT_EQ(ci.cit_find_column(" Wald"), 0);
  EXPECT_EQ(ci.cit_find_column("SE"), 1); // the first of two equal tags
  ci.ncol = 1;                            // only declared columns count
  EXPECT_EQ(ci.cit_find_column("Wald"), 0);
  EXPECT_EQ(column_info{}.cit_find_column("SE"), 0);
}

TEST(ColumnInfo, Cutoff) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct c {
    i8b type;
    double val, x;
    bool passes;
  };
  // Each row is type, limit, value, outcome. Types 1 to 4 test >, <, <= and >=, so 0.05 against
  // 0.05 fails for type 1 and passes for type 3. A NaN fails, and so does a value under a code
  // outside 1 to 4: -1 would pass a "less than" test, which shows that no comparison is made for
  // 0, -99 or 7.
  for (const c &k : {c{3, 0.05, 0.05, true}, c{3, 0.05, 0.01, true}, c{3, 0.05, 0.06, false},
                     c{1, 0.05, 0.05, false}, c{1, 0.05, 0.06, true}, c{2, 0.05, 0.04, true},
                     c{4, 5, 5, true}, c{4, 5, 4.9, false}, c{3, 0.05, nan, false}, c{2, 0.05, nan, false},
                     c{0, 0.05, -1, false}, c{-99, 0.05, -1, false}, c{7, 0.05, -1, false}}) {
    individual_column_info col;
    col.cutoff_type = k.type;
    col.cutoff_val = k.val;
    EXPECT_EQ(is_cutoff(col, k.x), k.passes) << k.type << " " << k.x;
  }
  EXPECT_EQ(cft_cut_int_2_string(3), "cft_cut_less_than_or_equal_to (3)");
  // The second argument false drops the code in parentheses.
  EXPECT_EQ(cft_cut_int_2_string(9, false), "<UNKNOWN>");
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_none"), 0);
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_greater_than_or_equal_to  "), 4);
  // A name has to match in full apart from trailing blanks; a mere beginning of one gives -99, not
  // 0, since 0 is the code of cft_cut_none.
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_less"), -99);
}

TEST(ColumnInfo, ResizeKeepsAndNeverShrinks) {
  error_handler eh;
  column_info ci = three_columns();
  ci.column(2).cutoff_type = 3;
  ci.column(2).cutoff_label = "<=0.05";
  // Asking for fewer columns than are held succeeds and changes nothing, so the size stays 3.
  EXPECT_TRUE(ci.cit_resize(eh, 2));
  EXPECT_EQ(ci.column.size(), 3);
  // The third argument limits how many old columns survive: 1 and 2 are carried over, and column 3
  // is fresh although it had the tag "SE".
  EXPECT_TRUE(ci.cit_resize(eh, 5, 2));
  ASSERT_EQ(ci.column.size(), 5);
  EXPECT_EQ(*ci.column(2).tag, "Wald");
  EXPECT_EQ(*ci.column(2).cutoff_label, "<=0.05");
  EXPECT_FALSE(ci.column(3).tag); // beyond the kept count: fresh
  EXPECT_FALSE(ci.column(5).display_missing);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(ColumnInfo, ResizeFailureLeavesTheList) {
  error_handler eh;
  eh.eht_enter("CALLER");
  column_info ci = three_columns();
  // A count of 2^60 columns cannot be allocated. The call has to report this through its result
  // and one message carrying the requested size, with the old columns still in place.
  EXPECT_FALSE(ci.cit_resize(eh, i8b{1} << 60));
  EXPECT_EQ(ci.column.size(), 3);
  EXPECT_EQ(*ci.column(3).tag, "SE");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).iv, i8b{1} << 60);
  // The message names the resizing routine itself, not the "CALLER" entered above.
  EXPECT_EQ(eh.msg(1).routine, "CIT_RESIZE");
}

TEST(ColumnInfo, ColumnObjectMembers) {
  error_handler eh;
  json_core json;
  individual_column_info col;
  col.icit_reset();
  col.type = 2;
  col.pos = 1;
  col.justify = 2;
  col.name = "Estimate";
  col.fmt = "   ";
  // The root starts as null, so the call has to create the object itself; the json_tree then holds
  // it while a check reads it.
  auto object = [&](std::optional<bool> full, std::optional<i8b> nrows, std::optional<i8b> size) {
    json_value *root = nullptr;
    col.icit_add_to_jptr(eh, json, root, {}, full, nrows, size);
    return json_tree(root);
  };
  // No tag: no "tag"; the short form holds type and pos only.
  EXPECT_EQ(members(object({}, {}, {}).get()), (std::vector<std::string>{"type", "pos"}));
  col.tag = "est";
  // The two counts are written only when passed, and they come between "tag" and "type" even in
  // the short form.
  EXPECT_EQ(members(object({}, 4, 4).get()),
            (std::vector<std::string>{"tag", "nrows", "size", "type", "pos"}));
  // Full form: a blank format and no cut-off leave those members out.
  EXPECT_EQ(members(object(true, {}, {}).get()),
            (std::vector<std::string>{"tag", "type", "pos", "name", "justify", "display_missing"}));
  col.fmt = "F8.2";
  col.cutoff_type = 2;
  col.cutoff_val = 0.05;
  col.cutoff_label = "<0.05";
  json_tree full = object(true, {}, {});
  EXPECT_EQ(members(full.get()),
            (std::vector<std::string>{"tag", "type", "pos", "name", "fmt", "justify", "cutoff_type",
                                      "cutoff_val", "cutoff_label", "display_missing"}));
  EXPECT_EQ(full->member("type")->string_value(), "ot_col_type_real");
  EXPECT_EQ(full->member("justify")->string_value(), "su_justify_right");
  EXPECT_EQ(full->member("cutoff_type")->string_value(), "cft_cut_less_than");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(ColumnInfo, ReadColumnObjectBack) {
  error_handler eh;
  json_core json;
  json_tree obj(json.parse(R"({"tag": "p", "type": "ot_col_type_real", "pos": 2, "justify": "su_justify_left",
                               "display_missing": false})"));
  individual_column_info col;
  // A value set beforehand shows whether reading an object without a cut-off overwrites it.
  col.cutoff_val = 3;
  col.icit_set_from_jptr(eh, json, obj.get());
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(*col.tag, "p");
  EXPECT_EQ(col.type, 2);
  EXPECT_EQ(col.pos, 2);
  EXPECT_EQ(col.justify, 1);
  EXPECT_EQ(col.cutoff_type, 0);
  EXPECT_EQ(col.cutoff_val, 3); // untouched without "cutoff_type"
  EXPECT_FALSE(col.name);
  EXPECT_FALSE(col.display_missing);

  // "justify" is required.
  json_tree bad(json.parse(R"({"type": "ot_col_type_real", "pos": 1, "display_missing": true})"));
  individual_column_info other;
  other.icit_set_from_jptr(eh, json, bad.get());
  EXPECT_TRUE(eh.terminate);
  // The handler was still empty before this call, so messages 1 and 2 belong to it: first a
  // general notice, then the library's text naming the member.
  ASSERT_GE(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "the following error was thrown by the JSON library");
  EXPECT_NE(eh.msg(2).message.find("justify"), std::string::npos);
}

TEST(ColumnInfo, ColumnSetJson) {
  error_handler eh;
  json_core json;
  json_tree empty(json.create_object());
  // With no columns the counts by type and the "columns" array are left out as well.
  column_info{}.cit_add_to_jptr(eh, json, empty.get());
  EXPECT_EQ(json.serialize(empty.get(), {.compact = true}), R"({"ncols":0})");

  // Three columns declared, two described: the third stays newly allocated.
  json_tree obj(json.parse(R"({"ncols": 3, "ncols_real": 2, "ncols_integer": 1, "ncols_string": 0,
      "columns": [{"tag": "a", "type": "ot_col_type_real", "pos": 1, "justify": "su_justify_right",
                   "display_missing": true},
                  {"tag": "b", "type": "ot_col_type_integer", "pos": 1, "justify": "su_justify_right",
                   "display_missing": true}]})"));
  column_info ci;
  ci.cit_set_from_jptr(eh, json, obj.get());
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(ci.ncol, 3);
  EXPECT_EQ(ci.nc_real, 2);
  ASSERT_EQ(ci.column.size(), 3);
  EXPECT_EQ(*ci.column(2).tag, "b");
  EXPECT_EQ(ci.column(2).type, 1);
  EXPECT_FALSE(ci.column(3).tag);
  EXPECT_EQ(ci.column(3).type, 0);
}

} // namespace column_info_test
