/*
 * Tests how the titles, footnotes, spanning labels and inserted text lines of an output table are
 * stored, printed and exchanged with JSON. The first tests work on a single title_footnote; the
 * later ones mostly go through an output_table, where an adder grows a 1-based array and moves the
 * count that belongs to it, such as ntitles with titles. Reading is checked by feeding small JSON
 * literals to the setters, writing by comparing compact serialized text. The calls of a test share
 * one error_handler, so a message count of zero covers the calls made before it.
 */
#include "output_test_support.hpp"

#include "../foundation/captured_unit.hpp"
#include "foundation/json_core.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

namespace titles_test {

using namespace ondrel;
using namespace ondrel::output_testing;

TEST(TitleLines, PrintPrefixes) {
  ondrel::test_support::captured_unit out(31);
  // Each type prints twice, first with its prefix and then without. The prefixes of 5, 4, 2 and 6
  // are nine characters wide, so the texts line up; 3 and 1 have none. The trailing blank of the
  // text is not printed.
  for (i8b type : {5, 4, 2, 3, 1, 6}) {
    title_footnote f;
    f.txt = "text ";
    f.type = type;
    f.sa_location = -1;
    f.tft_pretty_print(31, true);
    f.tft_pretty_print(31, false);
  }
  EXPECT_EQ(out.text(), "Warning: text \ntext \n"
                        "       : text \ntext \n"
                        " Notice: text \ntext \n"
                        "text \ntext \n"
                        "text \ntext \n"
                        "SED    : text \ntext \n");
}

TEST(TitleLines, LocationRules) {
  ondrel::test_support::captured_unit u7(32), u8(33);
  title_footnote any, seven;
  any.txt = "any";
  any.sa_location = -1;
  seven.txt = "seven";
  seven.sa_location = 32;
  // With only false, a location of -1 prints on both units and a location of 32 just on unit 32.
  // With only true, -1 no longer counts as a match, so unit 32 gets "seven" alone and unit 33 gets
  // nothing.
  for (bool only : {false, true})
    for (i4b unit : {32, 33}) {
      any.tft_pretty_print(unit, false, only);
      seven.tft_pretty_print(unit, false, only);
    }
  EXPECT_EQ(u7.text(), "any\nseven\nseven\n");
  EXPECT_EQ(u8.text(), "any\n");
}

TEST(TitleLines, TypeNames) {
  EXPECT_EQ(tft_footnote_type_int_2_string(6), "tft_sed (6)");
  EXPECT_EQ(tft_footnote_type_int_2_string(6, false), "tft_sed");
  EXPECT_EQ(tft_footnote_type_int_2_string(9), "<UNKNOWN> (9)");
  // Trailing blanks do not matter here but case does: the capitals of TFT_NOTE give 0, just like
  // an unknown name.
  EXPECT_EQ(tft_footnote_type_string_2_int("tft_warning  "), 5);
  EXPECT_EQ(tft_footnote_type_string_2_int("tft_unknown"), 0);
  EXPECT_EQ(tft_footnote_type_string_2_int("TFT_NOTE"), 0);
}

TEST(TitleLines, JsonObjectAndBack) {
  error_handler eh;
  json_core json;
  json_tree parent(json.create_array());
  title_footnote f;
  f.txt = "take care";
  f.type = 5;
  f.sa_location = 7;
  f.tft_add_to_jptr(eh, json, parent.get());
  EXPECT_EQ(json.serialize(parent.get(), {.compact = true}),
            R"([{"text":"take care","type":"tft_warning"}])");
  title_footnote back;
  back.tft_set_from_jptr(eh, json, parent->first_child());
  EXPECT_EQ(*back.txt, "take care");
  EXPECT_EQ(back.type, 5);
  // The location is not among the members written above, so the 7 does not come back.
  EXPECT_EQ(back.sa_location, -1);
  EXPECT_EQ(eh.message_count, 0);
  json_tree other(json.parse(R"({"text": "x", "type": "TFT_NOTE"})"));
  back.tft_set_from_jptr(eh, json, other.get());
  EXPECT_EQ(back.type, 0);
  json_tree missing(json.parse(R"({"text": "x"})"));
  // Set to 3 so that the 0 below has to come from the read: an absent type does not keep the old
  // value.
  back.type = 3;
  back.tft_set_from_jptr(eh, json, missing.get());
  EXPECT_EQ(back.type, 0);
  EXPECT_TRUE(eh.terminate);
}

TEST(TableTitles, AddedAndCounted) {
  error_handler eh;
  output_table t;
  t.ott_add_title(eh, "never set up"); // resets the table first
  EXPECT_TRUE(t.populated);
  EXPECT_EQ(t.ntitles, 1);
  EXPECT_EQ(*t.name, "");
  // Setting up again drops the title added above; otherwise the count below would be 4.
  t.ott_setup(eh, "T");
  for (const char *s : {"a", "b", "c"})
    t.ott_add_title(eh, s);
  EXPECT_EQ(t.ntitles, 3);
  EXPECT_EQ(t.titles.size(), 3);
  EXPECT_EQ(t.titles(2).sa_location, -1);
  // Room for five titles is reserved up front. The additions fill it from index 1, so the size
  // stays 5 and the third title is found at titles(3).
  t.ott_setup(eh, "T", {.ntitles = 5});
  for (const char *s : {"a", "b", "c"})
    t.ott_add_title(eh, s, 3, 6);
  EXPECT_EQ(t.titles.size(), 5);
  EXPECT_EQ(t.titles(3).type, 3);
  EXPECT_EQ(t.titles(3).sa_location, 6);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableTitles, FailedGrowthLeavesTheCount) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_footnote(eh, "one");
  // A count of 2^60 makes the next addition ask for more memory than can be had. The count may
  // move only after the growth has succeeded, or it would claim an element that the array does not
  // hold.
  t.nfootnotes = i8b{1} << 60;
  t.ott_add_footnote(eh, "two");
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(t.nfootnotes, i8b{1} << 60);
  EXPECT_EQ(t.footnotes.size(), 1);
}

TEST(TableTitles, TitlesAsJsonText) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_title(eh, "first", 3);
  t.ott_add_title(eh, "second", 5);
  json_core json;
  // Parsing and serializing again makes the comparison independent of the blanks and line breaks
  // in the returned text.
  json_tree titles(json.parse(t.ott_titles_to_jstr(eh)));
  EXPECT_EQ(json.serialize(titles.get(), {.compact = true}),
            R"({"titles":[{"text":"first","type":"tft_note"},{"text":"second","type":"tft_warning"}]})");
  EXPECT_EQ(t.ott_footnotes_to_jstr(eh), "{}");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(TableTitles, ReadListBack) {
  error_handler eh;
  json_core json;
  json_tree obj(
      json.parse(R"({"footnotes": [{"text": "a", "type": "tft_note"}, {"text": "b", "type": "tft_info"},
                                              {"text": "c", "type": "tft_sed"}]})"));
  output_table t;
  t.ott_setup(eh, "T");
  // Gives the table a title to lose when the absent list is read below.
  t.ott_add_title(eh, "old title");
  ott_set_title_footnotes_from_jptr(eh, json, obj.get(), t.nfootnotes, t.footnotes, "footnotes");
  EXPECT_EQ(t.nfootnotes, 3);
  EXPECT_EQ(*t.footnotes(3).txt, "c");
  EXPECT_EQ(t.footnotes(3).type, 6);
  // An absent list leaves none, whatever the table had.
  ott_set_title_footnotes_from_jptr(eh, json, obj.get(), t.ntitles, t.titles, "titles");
  EXPECT_EQ(t.ntitles, 0);
  EXPECT_FALSE(t.titles.allocated());
  EXPECT_EQ(eh.message_count, 0);
}

TEST(SpanLabels, Resolution) {
  struct c {
    i8b from, to, first, last;
  };
  // With five columns, a start below 1 becomes 1, and an end below 1 or above 5 becomes 5. A start
  // beyond the end is pulled back to it: 7..3 gives 3..3. So 2..99 gives 2..5 and -3..1 gives
  // 1..1.
  for (const c &k :
       {c{-1, -1, 1, 5}, c{2, 99, 2, 5}, c{0, 0, 1, 5}, c{7, 3, 3, 3}, c{2, 4, 2, 4}, c{-3, 1, 1, 1}}) {
    i8b first = 0, last = 0;
    ott_get_span_label_to_from(5, k.from, k.to, first, last);
    EXPECT_EQ(first, k.first) << k.from << ".." << k.to;
    EXPECT_EQ(last, k.last) << k.from << ".." << k.to;
  }
}

TEST(SpanLabels, AddedAndRead) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_spanning_label(eh, "Fixed effects");
  t.ott_add_spanning_label(eh, "Random", 2, 3, true);
  ASSERT_EQ(t.nspan_col_labels, 2);
  EXPECT_EQ(t.span_labels.size(), 2);
  EXPECT_EQ(t.span_labels(1).from_col, -1);
  EXPECT_EQ(t.span_labels(1).to_col, -1);
  EXPECT_TRUE(t.span_labels(2).main_label);
  json_core json;
  json_tree obj(json.parse(R"({"text": "new", "to_col": 4})"));
  t.span_labels(2).slt_set_from_jptr(eh, json, obj.get());
  EXPECT_EQ(*t.span_labels(2).label, "new");
  EXPECT_EQ(t.span_labels(2).from_col, 2);
  EXPECT_EQ(t.span_labels(2).to_col, 4);
  EXPECT_TRUE(t.span_labels(2).main_label); // absent: kept
  EXPECT_EQ(eh.message_count, 0);
  // A member of the wrong kind is the getter's error; the field keeps its value.
  json_tree bad(json.parse(R"({"from_col": "abc", "main_label": "maybe"})"));
  t.span_labels(2).slt_set_from_jptr(eh, json, bad.get());
  EXPECT_EQ(t.span_labels(2).from_col, 2);
  EXPECT_TRUE(eh.terminate);
  EXPECT_NE(eh.msg(1).message.find("invalid value supplied"), std::string::npos) << eh.msg(1).message;
}

TEST(InsertedLines, LineNumbersAndJson) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  t.ott_insert_text(eh, "before");
  t.ott_insert_text(eh, "also before  ");
  // An inserted text takes the number of rows advanced so far as its line number. The two texts
  // above share 0 and keep their order of insertion; the one after these four rows gets 4.
  for (int r = 0; r < 4; ++r)
    t.ott_next_row(eh);
  t.ott_insert_text(eh, "after four");
  ASSERT_EQ(t.line_inserts.n_inserts, 3);
  EXPECT_EQ(t.line_inserts.inserts.size(), 3);
  EXPECT_EQ(t.line_inserts.inserts(1).lineno, 0);
  EXPECT_EQ(t.line_inserts.inserts(2).lineno, 0);
  EXPECT_EQ(t.line_inserts.inserts(3).lineno, 4);
  json_core json;
  json_tree root(json.create_object());
  t.line_inserts.lits_add_to_jptr(eh, json, root.get(), "line_inserts");
  EXPECT_EQ(json.serialize(root.get(), {.compact = true}),
            R"({"line_inserts":[{"lineno":0,"text":"before"},{"lineno":0,"text":"also before  "},)"
            R"({"lineno":4,"text":"after four"}]})");
  // After a reset the writer adds no member at all, not even an empty array, and the next
  // insertion counts from 1 again.
  t.line_inserts.lits_reset();
  json_tree empty(json.create_object());
  t.line_inserts.lits_add_to_jptr(eh, json, empty.get(), "line_inserts");
  EXPECT_EQ(empty->child_count(), 0);
  t.ott_insert_text(eh, "again");
  EXPECT_EQ(t.line_inserts.n_inserts, 1);
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace titles_test
