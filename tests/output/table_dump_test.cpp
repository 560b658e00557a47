/*
 * Pins down the exact text that ott_dump writes to standard output for a table. There are two
 * forms: a list of fields with the stores, and a pretty form that shows the table as it would be
 * printed. The fixture's fill builds a small table, dump captures the output as a string, and the
 * tests compare it with constants shared by both forms. The constants carry their own indentation,
 * so they fit only a dump made at the matching level.
 */
#include "../foundation/captured_unit.hpp"

#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace table_dump_test {

using namespace ondrel;
using ondrel::test_support::captured_unit;

namespace {

// GoogleTest makes a new fixture object for each test, so eh and t start untouched; a test that
// wants content must call fill itself.
class TableDump : public ::testing::Test {
protected:
  // A table of two rows: a named real column and an unnamed integer column, a title, a footnote, a
  // spanning label and an inserted line.
  void fill() {
    // No row count is given, so the stores grow with the rows and the dump shows ALLOC_NROWS as 2.
    t.ott_setup(eh, "TABLE_VC", {.rname = "AIDRPT"});
    t.ott_add_column(eh, 2, "est", {.name = "Estimate", .fmt = "F8.3"});
    // Left without a name on purpose: the field form then prints "Not allocated" and the pretty
    // form a blank heading.
    t.ott_add_column(eh, 1, "df", {.fmt = "I3"});
    t.ott_add_title(eh, "Variance components");
    // The type tft_notice puts "Notice:" in front of this text in the pretty form.
    t.ott_add_footnote(eh, "converged", tft_notice);
    t.ott_add_spanning_label(eh, "Fit", 1, 2);
    for (i8b r = 1; r <= 2; ++r) {
      t.ott_next_row(eh);
      t.ott_set_real_values(eh, 1.25 * static_cast<wp>(r));
      t.ott_set_integer_values(eh, r);
    }
    t.ott_insert_text(eh, "-- end");
  }
  // Empty arguments are passed on as empty, leaving ott_dump to apply its own defaults.
  std::string dump(std::optional<i8b> indent, std::optional<std::string_view> title, std::optional<bool> full,
                   std::optional<bool> pretty) {
    // The capture has to be in place before ott_dump writes, and its text is read while it still
    // exists.
    captured_unit out(unit_stdout);
    t.ott_dump(indent, title, full, pretty);
    return out.text();
  }

  error_handler eh;
  output_table t;
};

// Indented for level 1, three blanks per level, so tests using it must dump with indent 1. Both
// columns show POS 1 because positions are counted within each type.
const char *const column_lines = "   CINFO :\n"
                                 "      NCOL            : 2\n"
                                 "      NC_STRING       : 0\n"
                                 "      NC_REAL         : 1\n"
                                 "      NC_INTEGER      : 1\n"
                                 "      COLUMN 1 :\n"
                                 "         TAG             : est\n"
                                 "         NAME            : Estimate\n"
                                 "         TYPE            : ot_col_type_real (2)\n"
                                 "         POS             : 1\n"
                                 "         DISPLAY_MISSING : T\n"
                                 "         FMT             : F8.3\n"
                                 "         JUSTIFY         : su_justify_right (2)\n"
                                 "         CUTOFF_TYPE     : cft_cut_none (0)\n"
                                 "      COLUMN 2 :\n"
                                 "         TAG             : df\n"
                                 "         NAME            : Not allocated\n"
                                 "         TYPE            : ot_col_type_integer (1)\n"
                                 "         POS             : 1\n"
                                 "         DISPLAY_MISSING : T\n"
                                 "         FMT             : I3\n"
                                 "         JUSTIFY         : su_justify_right (2)\n"
                                 "         CUTOFF_TYPE     : cft_cut_none (0)\n";

// The pretty table is not indented, whatever the level. F8.3 and I3 with two blanks between them
// make a width of 13, and "Fit" is centred over it behind (13 - 3) / 2 = 5 blanks.
const char *const table_text = "----------------------------------------\n"
                               "Variance components\n"
                               "     Fit\n"
                               "Estimate  \n"
                               "   1.250    1\n"
                               "   2.500    2\n"
                               "-- end\n"
                               " Notice: converged\n"
                               "----------------------------------------\n";

} // namespace

TEST_F(TableDump, FieldFormWithStores) {
  fill();
  // With full and pretty left out, the field form includes the stores. A given title opens the
  // dump with "TABLE 1 ..." and closes it with "... TABLE 1". Both numeric stores have 2 rows and
  // 1 column, so they are printed transposed, each line starting with its row number.
  EXPECT_EQ(dump(1, "TABLE 1", {}, {}), std::string("   TABLE 1 ...\n"
                                                    "   NAME            : TABLE_VC\n"
                                                    "   RNAME           : AIDRPT\n"
                                                    "   TYPE            : ott_type_table (1)\n"
                                                    "   POPULATED       : T\n"
                                                    "   ALLOC_NROWS     : 2\n"
                                                    "   SOMETHING_ALLOCATED : T\n"
                                                    "   NROWS           : 2\n") +
                                            column_lines +
                                            "   NTITLES         : 1\n"
                                            "   TITLE1 :\n"
                                            "      TXT             : Variance components\n"
                                            "      TYPE            : tft_unknown (0)\n"
                                            "      SA_LOCATION     : -1\n"
                                            "   NFOOTNOTES      : 1\n"
                                            "   FOOTNOTE1 :\n"
                                            "      TXT             : converged\n"
                                            "      TYPE            : tft_notice (2)\n"
                                            "      SA_LOCATION     : -1\n"
                                            "   NSPAN_COL_LABELS : 1\n"
                                            "   SPAN_LABELS1 :\n"
                                            "      LABEL           : Fit\n"
                                            "      FROM_COL        : 1\n"
                                            "      TO_COL          : 2\n"
                                            "      MAIN_LABEL      : F\n"
                                            "   LINE_INSERTS :\n"
                                            "      N_INSERTS       : 1\n"
                                            "      INSERTS1 :\n"
                                            "         LINENO          : 2\n"
                                            "         TXT             : -- end\n"
                                            "   REAL_COL (transposed) :\n"
                                            "    1     0.1250E+01\n"
                                            "    2     0.2500E+01\n"
                                            "   INTEGER_COL (transposed) :\n"
                                            "    1     1\n"
                                            "    2     2\n"
                                            "   STRING_COL      : Not allocated\n"
                                            "   ... TABLE 1\n");
}

// Without ott_setup the names and lists have no content and must print as "Not allocated" instead
// of being read. Leaving out the indent starts the lines at the left margin, and leaving out the
// title drops the opening and closing lines.
TEST_F(TableDump, FieldFormOfAFreshTable) {
  // Without stores the pretty flag still gives the field form; without the full flag no stores.
  EXPECT_EQ(dump({}, {}, false, true), "NAME            : Not allocated\n"
                                       "RNAME           : Not allocated\n"
                                       "TYPE            : ott_type_unknown (0)\n"
                                       "POPULATED       : F\n"
                                       "ALLOC_NROWS     : 0\n"
                                       "SOMETHING_ALLOCATED : F\n"
                                       "NROWS           : 0\n"
                                       "CINFO :\n"
                                       "   NCOL            : 0\n"
                                       "   NC_STRING       : 0\n"
                                       "   NC_REAL         : 0\n"
                                       "   NC_INTEGER      : 0\n"
                                       "NTITLES         : 0\n"
                                       "TITLES          : Not allocated\n"
                                       "NFOOTNOTES      : 0\n"
                                       "FOOTNOTES       : Not allocated\n"
                                       "NSPAN_COL_LABELS : 0\n"
                                       "SPAN_LABELS     : Not allocated\n"
                                       "LINE_INSERTS :\n"
                                       "   N_INSERTS       : 0\n");
}

TEST_F(TableDump, StoresTransposedOnlyWhenRowsOutnumberColumns) {
  t.ott_setup(eh, "WIDE");
  for (int c = 0; c < 3; ++c)
    t.ott_add_column(eh, 2, "x");
  t.ott_next_row(eh);
  t.ott_next_row(eh);
  // Three columns and two rows: rows do not outnumber columns, so the heading is the plain one.
  // Two more rows make it 4 against 3 and switch to the transposed form.
  const std::string wide = dump({}, {}, {}, {});
  // The leading line break ties the match to the start of a line, which works because this dump
  // has no indent.
  EXPECT_NE(wide.find("\nREAL_COL        :\n"), std::string::npos) << wide;
  t.ott_next_row(eh);
  t.ott_next_row(eh);
  const std::string tall = dump({}, {}, {}, {});
  EXPECT_NE(tall.find("\nREAL_COL (transposed) :\n"), std::string::npos) << tall;
}

TEST_F(TableDump, PrettyForm) {
  fill();
  // Without the full flag only the heading and the table appear, and only the heading follows the
  // indent.
  EXPECT_EQ(dump(1, {}, false, true), std::string("   PRETTIFIED TABLE :\n") + table_text);
  // With both flags a shorter field list comes first: POPULATED, the allocation fields and the
  // entries of titles and footnotes are left out, while the counts and the column details stay.
  EXPECT_EQ(dump(1, "T", true, true), std::string("   T ...\n"
                                                  "   NAME            : TABLE_VC\n"
                                                  "   RNAME           : AIDRPT\n"
                                                  "   TYPE            : ott_type_table (1)\n"
                                                  "   NROWS           : 2\n") +
                                          column_lines +
                                          "   NTITLES         : 1\n"
                                          "   NFOOTNOTES      : 1\n"
                                          "   PRETTIFIED TABLE :\n" +
                                          table_text + "   ... T\n");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(TableDump, PrettyFormShowsWhatThePrintingReported) {
  fill();
  // Column 1 is still declared as real, so printing finds a column without its store. The integer
  // store remains, which keeps the dump in the pretty form.
  t.real_col.deallocate();
  const std::string text = dump({}, {}, false, true);
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // text begins.
  EXPECT_EQ(text.rfind("PRETTIFIED TABLE :\n"
                       "----------------------------------------\n",
                       0),
            0u)
      << text;
  // The message takes the place of the table between the two rules. It names the table and the
  // routine that created it, both set in fill.
  EXPECT_NE(text.find("Table: TABLE_VC (created in AIDRPT): REAL_COL array is not allocated, but column 1 is "
                      "flagged as a real"),
            std::string::npos)
      << text;
  // The title would be the first line of a printed table; its absence shows that no part of the
  // table is mixed with the message.
  EXPECT_EQ(text.find("Variance components"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("----------------------------------------\n")) << text;
  // The caller's handler is not involved.
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(eh.terminate);
}

} // namespace table_dump_test
