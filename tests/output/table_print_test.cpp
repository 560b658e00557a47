/*
 * Compares what printing an output table writes to a unit, blank for blank, with literal text. The
 * shared fixture holds the table, the error handler and a captured unit; a test sets up the table,
 * adds columns, then rows, then values, attaches labels, titles, footnotes or inserted lines where
 * it needs them, prints, and reads the captured text. The plain, transposed and packed symmetric
 * layouts are covered, as are the check that stops a damaged table before output and the printing
 * of a single cell. Expected widths follow from formats, headers, values and labels together, so a
 * change to one rule can shift many of these texts.
 */
#include "../foundation/captured_unit.hpp"
#include "output_test_support.hpp"

#include "foundation/error_handler_type.hpp"
#include "output/output_table_print.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace table_print_test {

using namespace ondrel;
using namespace ondrel::output_testing;
using ondrel::test_support::captured_unit;

namespace {

constexpr i4b print_unit = 71;

class TablePrint : public ::testing::Test {
protected:
  // What ott_pretty_print writes on the captured unit.
  std::string print(std::optional<i8b> per_line = {}, std::optional<bool> transposed = {}) {
    t.ott_pretty_print(eh, print_unit, per_line, transposed);
    return out.text();
  }
  // The type codes in these tests are 1 for integer, 2 for real and 3 for string columns.
  void add(i8b type, std::string_view tag, const ott_column_args &a = {}) {
    t.ott_add_column(eh, type, tag, a);
  }
  // Here c counts all columns of the table, not just the real ones: in the first test below the
  // only real column is addressed as 2. The real_col and integer_col stores are indexed by the
  // position within the type instead. The list lives until the call ends, so a span over it is
  // valid for that long.
  void reals(std::initializer_list<wp> v, i8b c) {
    t.ott_set_column_real_wp(eh, c, std::span<const wp>(v.begin(), v.size()));
  }
  void ints(std::initializer_list<i8b> v, i8b c) {
    t.ott_set_column_integer(eh, c, std::span<const i8b>(v.begin(), v.size()));
  }
  void rows(i8b n) {
    for (i8b i = 0; i < n; ++i)
      t.ott_next_row(eh);
  }

  error_handler eh;
  output_table t;
  captured_unit out{print_unit};
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Formats and widths of the plain layout

TEST_F(TablePrint, DefaultFormatsWithoutHeaders) {
  t.ott_setup(eh, "T");
  add(1, "n");
  add(2, "x");
  rows(2);
  ints({3, -12}, 1);
  reals({1.5, -0.25}, 2);
  // Column n is 3 wide, as ceil(log10 12) + 1 = 3, and x is 15 wide, with two blanks between them.
  // No column has a name and there is no label, so no header line appears.
  EXPECT_EQ(print(), "  3   0.15000000E+01\n"
                     "-12  -0.25000000E+00\n");
  EXPECT_EQ(eh.message_count, 0);
}

// The default integer width is ceil(log10 max|v|) + 1, with room for the sign of the most negative value.
struct integer_width_case {
  std::vector<i8b> values;
  std::string text;
};

class IntegerWidths : public TablePrint, public ::testing::WithParamInterface<integer_width_case> {};

TEST_P(IntegerWidths, FitEveryValue) {
  const integer_width_case &c = GetParam();
  t.ott_setup(eh, "T");
  add(1, "n");
  rows(static_cast<i8b>(c.values.size()));
  t.ott_set_column_integer(eh, 1, c.values);
  EXPECT_EQ(print(), c.text);
}

// The values sit at the edges of the formula: 9 and 10 both give 1 + 1 = 2, while 11 gives 2 + 1 =
// 3. For {99, -100} it gives 3, but -100 needs 4 characters, so the sign decides. Zero has no
// logarithm and takes width 1. In the last case the magnitude of the smallest i8b does not itself
// fit an i8b. Cases are named by index because gtest accepts no blanks or signs in a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerWidths,
    ::testing::Values(integer_width_case{{0, 0}, "0\n0\n"}, integer_width_case{{1}, "1\n"},
                      integer_width_case{{9}, " 9\n"}, integer_width_case{{10}, "10\n"},
                      integer_width_case{{11}, " 11\n"}, integer_width_case{{100}, "100\n"},
                      integer_width_case{{-1}, "-1\n"}, integer_width_case{{-10, 5}, "-10\n  5\n"},
                      integer_width_case{{-100, 7}, "-100\n   7\n"}, integer_width_case{{-9, -1}, "-9\n-1\n"},
                      integer_width_case{{99, -100}, "  99\n-100\n"},
                      integer_width_case{{std::numeric_limits<i8b>::min(), std::numeric_limits<i8b>::max()},
                                         "-9223372036854775808\n 9223372036854775807\n"}),
    [](const auto &info) { return std::to_string(info.index); });

TEST_F(TablePrint, NamedColumnsWidenFormatsAndCentreHeaders) {
  t.ott_setup(eh, "T");
  add(2, "est", {.name = "Estimate", .fmt = "F6.2"});
  add(2, "b", {.name = "b", .fmt = "G14.6"});
  rows(2);
  reals({1.234, -4.567}, 1);
  reals({2.5, 12345.678}, 2);
  // The eight letters of Estimate widen F6.2 to 8 characters. Column b keeps the 14 of its format,
  // its header centred with 6 blanks before and 7 after. The four blanks behind its values come
  // from G editing, which leaves them where an exponent would stand.
  EXPECT_EQ(print(), "Estimate        b       \n"
                     "    1.23     2.50000    \n"
                     "   -4.57     12345.7    \n");
}

// A zero-width format writes each value at its minimal width; the column is as wide as its header or
// its widest value, the values right-aligned (a width taken from the header would print asterisks).
TEST_F(TablePrint, ZeroWidthFormatsKeepTheirValuesWhole) {
  t.ott_setup(eh, "T");
  add(2, "ddf", {.name = "DDF", .fmt = "f0.1"});
  add(2, "df", {.name = "Denominator DF", .fmt = "f0.1"});
  add(1, "n", {.fmt = "I0"});
  rows(4);
  reals({0.0, 9.96, 20.0, 123.4}, 1);
  reals({0.0, 9.96, 20.0, 123.4}, 2);
  ints({1, 22, 333, -4}, 3);
  // The widths are 5 for the first column, from 123.4, 14 for the second, from its header, and 3
  // for the third, from 333.
  const std::string plain = print();
  EXPECT_EQ(plain, " DDF   Denominator DF  \n"
                   "   .0              .0    1\n"
                   " 10.0            10.0   22\n"
                   " 20.0            20.0  333\n"
                   "123.4           123.4   -4\n");
  // The unit still holds the plain layout, so its length is cut off first. Transposed, the values
  // share one width of 5 with no gap between them, which is why 20.0 and 123.4 touch. They start
  // after a header column of 14 characters and two blanks.
  EXPECT_EQ(print({}, true).substr(plain.size()), "DDF                .0 10.0 20.0123.4\n"
                                                  "Denominator DF     .0 10.0 20.0123.4\n"
                                                  "                    1   22  333   -4\n");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(TablePrint, StringColumnsJustifiedAndBlankWhenUnset) {
  t.ott_setup(eh, "T");
  add(3, "r", {.name = "Right"});
  add(3, "l", {.name = "Left", .justify = 1});
  add(3, "c", {.fmt = "(A7)", .justify = 3});
  t.ott_next_row(eh);
  t.ott_set_string_values(eh, "ab", "ab", "ab");
  t.ott_next_row(eh);
  t.ott_set_string_values(eh, "abcdef");
  // Justify 1 puts text to the left and 3 centres it; without it text goes to the right. The
  // widths are 6 from "abcdef", 4 from the header Left and 7 from the format. The second row sets
  // only its first string, and the other two cells keep their width, leaving 2 + 4 + 2 + 7 = 15
  // blanks.
  EXPECT_EQ(print(), "Right   Left  \n"
                     "    ab  ab      ab   \n"
                     "abcdef               \n");
}

TEST_F(TablePrint, MissingNanAndCutOffCells) {
  t.ott_setup(eh, "T");
  add(2, "hidden", {.fmt = "F8.3", .display_missing = false});
  add(2, "shown", {.fmt = "F8.3"});
  add(2, "p", {.fmt = "F6.3", .cutoff = "<0.001"});
  add(2, "q", {.fmt = "F6.3", .cutoff = "<=0.0001"});
  rows(3);
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  reals({1.0, missing_value, nan}, 1);
  reals({missing_value, 2.0, nan}, 2);
  reals({0.0005, 0.5, nan}, 3);
  reals({0.0001, 0.25, 0.0002}, 4);
  // A missing value is blank where display_missing is false and otherwise printed as the tiny
  // negative number it is, hence -0.000. NaN becomes a centred NA even in the column that hides
  // missing values. A value that meets the cutoff is replaced by the cutoff text, cut to the
  // column width: 0.0001 shows "<=0.00", the first 6 characters of "<=0.0001", while 0.0002 does
  // not meet it and prints as 0.000.
  EXPECT_EQ(print(), "   1.000    -0.000  <0.001  <=0.00\n"
                     "             2.000   0.500   0.250\n"
                     "   NA        NA       NA     0.000\n");
}

TEST_F(TablePrint, SpanningLabelWidensUnnamedColumnsButNotTheirFormats) {
  // The two columns and their gap span 4 + 2 + 4 = 10 characters and the label has 13, which
  // leaves 3 to share out. Only the header cells grow to 6; the values keep I4 and the two blanks
  // between them. The header line is written although both names are empty.
  t.ott_setup(eh, "T");
  add(1, "a", {.fmt = "I4"});
  add(1, "b", {.fmt = "I4"});
  t.ott_add_spanning_label(eh, "Fixed effects", 1, 2);
  rows(1);
  ints({1}, 1);
  ints({2}, 2);
  // Widths 4 and 4 grow by round(3/2) = 2; the label takes the 14-wide span but for one blank.
  EXPECT_EQ(print(), "Fixed effects\n"
                     "        \n"
                     "   1     2\n");
}

// For named columns the growth reaches the formats too: a and b end up 6 wide, and their values
// are right-aligned in those 6 characters.
TEST_F(TablePrint, SpanningLabelWidensNamedColumnsAndTheirFormats) {
  t.ott_setup(eh, "T");
  add(2, "a", {.name = "a", .fmt = "F4.1"});
  add(2, "b", {.name = "b", .fmt = "F4.1"});
  add(2, "c", {.name = "c", .fmt = "F4.1"});
  t.ott_add_spanning_label(eh, "Fixed effects", 1, 2);
  // This label is as long as the format of c is wide, so it causes no growth.
  t.ott_add_spanning_label(eh, "Wide", 3, 3);
  rows(1);
  reals({1.0}, 1);
  reals({2.0}, 2);
  reals({3.0}, 3);
  // Columns a and b: widths 1 + 1 + 2 = 4 grow by round(9/2) = 5 each; c keeps its format's width 4.
  EXPECT_EQ(print(), "Fixed effects   Wide\n"
                     "  a       b      c  \n"
                     "   1.0     2.0   3.0\n");
}

TEST_F(TablePrint, OverlappingLabelsStartNewLines) {
  t.ott_setup(eh, "T");
  for (const char *tag : {"a", "b", "c"})
    add(1, tag, {.name = tag, .fmt = "I6"});
  t.ott_add_spanning_label(eh, "first", 1, 2);
  t.ott_add_spanning_label(eh, "second", 2, 3);
  // Bounds outside the table are cut to its columns, so this label spans 1 to 3.
  t.ott_add_spanning_label(eh, "all", 0, 99);
  rows(1);
  ints({1}, 1);
  ints({2}, 2);
  ints({3}, 3);
  // Each label overlaps the one before it and therefore gets its own line, in the order they were
  // added. With columns 6 wide, the first two spans are 14 characters and the whole table is 22,
  // so "all" is centred behind (22 - 3) / 2 = 9 blanks.
  EXPECT_EQ(print(), "    first\n"
                     "            second\n"
                     "         all\n"
                     "  a       b       c   \n"
                     "     1       2       3\n");
}

TEST_F(TablePrint, MainLabelOverUnnamedColumns) {
  t.ott_setup(eh, "T");
  add(3, "term", {.name = "Term", .fmt = "A5"});
  add(2, "v1", {.fmt = "F8.3"});
  add(2, "v2", {.fmt = "F8.3"});
  t.ott_add_spanning_label(eh, "Variance", 2, 3, true);
  t.ott_next_row(eh);
  t.ott_set_string_values(eh, "ab");
  t.ott_set_real_values(eh, 1.5, 2.25);
  // A main label stands in the header line itself, in place of the empty names, and not on a line
  // above it. Its span is 8 + 2 + 8 = 18 wide, which puts 5 blanks on each side of Variance.
  EXPECT_EQ(print(), "Term        Variance     \n"
                     "   ab     1.500     2.250\n");
}

TEST_F(TablePrint, MainLabelsPrintStrictlyInTurn) {
  t.ott_setup(eh, "T");
  for (const char *tag : {"a", "b", "c", "d"})
    add(1, tag, {.fmt = "I4"});
  add(1, "e", {.name = "e", .fmt = "I4"});
  // The second main label covers a named column and is dropped; the third begins at a column the
  // first already passed, so it and every later one stay out.
  t.ott_add_spanning_label(eh, "AB", 1, 2, true);
  t.ott_add_spanning_label(eh, "DE", 4, 5, true);
  t.ott_add_spanning_label(eh, "B", 2, 2, true);
  t.ott_add_spanning_label(eh, "C", 3, 3, true);
  rows(1);
  for (i8b c = 1; c <= 5; ++c)
    ints({c}, c);
  // Column 3 has no name and C alone would fit there, but C comes after the label that stopped the
  // sequence. The headers of columns 3 and 4 therefore stay blank.
  EXPECT_EQ(print(), "    AB                   e  \n"
                     "   1     2     3     4     5\n");
}

TEST_F(TablePrint, InsertedLinesAroundRows) {
  t.ott_setup(eh, "T");
  add(1, "n", {.fmt = "I2"});
  // An inserted text is tied to the row that is the last one at the time of the call. There is
  // none yet, so this text comes out ahead of row 1. Texts tied to the same row keep their order,
  // and their outer blanks are preserved.
  t.ott_insert_text(eh, "before everything");
  for (i8b r = 1; r <= 5; ++r) {
    t.ott_next_row(eh);
    t.ott_set_integer_values(eh, r);
    if (r == 2) {
      t.ott_insert_text(eh, "after two");
      t.ott_insert_text(eh, "  also after two  ");
    }
  }
  t.ott_insert_text(eh, "after the last row");
  EXPECT_EQ(print(), "before everything\n"
                     " 1\n"
                     " 2\n"
                     "after two\n"
                     "  also after two  \n"
                     " 3\n"
                     " 4\n"
                     " 5\n"
                     "after the last row\n");
}

TEST_F(TablePrint, InsertedLinesOfATableWithoutRows) {
  t.ott_setup(eh, "T");
  add(1, "n", {.name = "n"});
  t.ott_insert_text(eh, "nothing yet");
  // The header is written even without rows, and the text inserted before any row follows it.
  EXPECT_EQ(print(), "n\n"
                     "nothing yet\n");
}

// ---------------------------------------------------------------------------------------------------
// Titles and footnotes

TEST_F(TablePrint, TitlesBodyAndFootnotesWithPrefixes) {
  t.ott_setup(eh, "T");
  add(1, "n", {.fmt = "I2"});
  rows(1);
  ints({7}, 1);
  t.ott_add_title(eh, "Table title", tft_warning);
  // A title or footnote that names a unit appears only on that unit; one without a unit appears on
  // whichever unit is printed. Titles get no prefix, even when their type is a warning.
  t.ott_add_title(eh, "elsewhere only", tft_info, 99);
  t.ott_add_title(eh, "here only", tft_info, print_unit);
  t.ott_add_footnote(eh, "a notice", tft_notice);
  t.ott_add_footnote(eh, "continued", tft_continuation);
  t.ott_add_footnote(eh, "a warning", tft_warning);
  t.ott_add_footnote(eh, "an SED", tft_sed);
  t.ott_add_footnote(eh, "a note", tft_note, print_unit);
  t.ott_add_footnote(eh, "other unit", tft_note, 99);
  // The footnote prefixes fill 7 characters before the colon so that the texts line up, and a
  // continuation leaves those 7 blank. A plain note has no prefix at all.
  EXPECT_EQ(print(), "Table title\n"
                     "here only\n"
                     " 7\n"
                     " Notice: a notice\n"
                     "       : continued\n"
                     "Warning: a warning\n"
                     "SED    : an SED\n"
                     "a note\n");
}

TEST_F(TablePrint, FootnotesOnTheirOwn) {
  t.ott_setup(eh, "T");
  t.ott_add_footnote(eh, "everywhere", tft_warning);
  t.ott_add_footnote(eh, "here", tft_notice, print_unit);
  t.ott_add_footnote(eh, "there", tft_notice, 99);
  // By default this call prints only the footnotes bound to the given unit, here one line. With
  // false it also prints those without a unit, in the order they were added, which gives the last
  // two lines.
  t.ott_print_footnotes(print_unit);
  t.ott_print_footnotes(print_unit, false);
  EXPECT_EQ(out.text(), " Notice: here\n"
                        "Warning: everywhere\n"
                        " Notice: here\n");
}

// ---------------------------------------------------------------------------------------------------
// Transposed layout

TEST_F(TablePrint, TransposedBreaksLinesEveryPerLineValues) {
  t.ott_setup(eh, "T");
  add(1, "x", {.name = "x"});
  add(2, "mean", {.name = "mean", .fmt = "F6.2"});
  rows(20);
  std::vector<i8b> x;
  std::vector<wp> mean;
  for (i8b r = 1; r <= 20; ++r) {
    x.push_back(r);
    mean.push_back(0.25 * static_cast<wp>(r));
  }
  t.ott_set_column_integer(eh, 1, x);
  t.ott_set_column_real_wp(eh, 2, mean);
  // The header counts as one of the 8 places, so the first line holds 7 values and the breaks fall
  // after values 7 and 15. Both rows use cells 6 wide, taken from F6.2, although x alone would
  // need only 3.
  EXPECT_EQ(print(8, true), " x         1     2     3     4     5     6     7\n"
                            "         8     9    10    11    12    13    14    15\n"
                            "        16    17    18    19    20\n"
                            "mean    0.25  0.50  0.75  1.00  1.25  1.50  1.75\n"
                            "      2.00  2.25  2.50  2.75  3.00  3.25  3.50  3.75\n"
                            "      4.00  4.25  4.50  4.75  5.00\n");
}

TEST_F(TablePrint, TransposedLastLineTakesTheMultiple) {
  t.ott_setup(eh, "T");
  add(1, "n", {.fmt = "I3"});
  rows(16);
  std::vector<i8b> v;
  for (i8b r = 1; r <= 16; ++r)
    v.push_back(r);
  t.ott_set_column_integer(eh, 1, v);
  // Breaking after 7 and then after every 8 would leave value 16 alone on a third line. When the
  // number of values is a multiple of the limit, the last one stays on the line before, which here
  // holds 9.
  EXPECT_EQ(print(8, true), "  1  2  3  4  5  6  7\n"
                            "  8  9 10 11 12 13 14 15 16\n");
}

TEST_F(TablePrint, TransposedWithoutLimitAndLongHeaders) {
  t.ott_setup(eh, "T");
  add(1, "a", {.name = "  Level  ", .fmt = "I2"});
  add(2, "b", {.fmt = "F5.1", .display_missing = false});
  rows(3);
  ints({1, 2, 3}, 1);
  reals({0.5, missing_value, 1.5}, 2);
  // With no limit, each column of the table becomes a single line. The outer blanks of the name
  // are dropped in print, and the hidden missing value still takes 5 blanks, so 1.5 stays beneath
  // the 3 of the row above.
  EXPECT_EQ(print({}, true), "Level        1    2    3\n"
                             "           0.5       1.5\n");
}

TEST_F(TablePrint, TransposedFallsBackToPlainWithLabelsOrInserts) {
  t.ott_setup(eh, "T");
  add(1, "n", {.fmt = "I2"});
  rows(2);
  ints({1, 2}, 1);
  // An inserted line belongs between rows and has no place in the transposed layout, so its
  // presence alone brings back the plain one despite the request.
  t.ott_insert_text(eh, "end");
  EXPECT_EQ(print({}, true), " 1\n 2\nend\n");
}

// ---------------------------------------------------------------------------------------------------
// Packed symmetric matrices

class PackedPrint : public TablePrint {
protected:
  // Here n is the number of stored elements, not the order of the matrix: order m needs m * (m +
  // 1) / 2 rows, so 6 rows make order 3. Element k gets the value k, which makes the storage order
  // visible in the output. A string column is left unset.
  void make(i8b n, i8b col_type = 2, const char *fmt = "F5.1") {
    t.ott_setup(eh, "VARVAR", {.type = ott_type_packed_sym_mtx});
    add(col_type, "v", {.fmt = fmt});
    rows(n);
    for (i8b k = 1; k <= n; ++k) {
      if (col_type == 2)
        t.real_col(1, k) = static_cast<wp>(k);
      else if (col_type == 1)
        t.integer_col(1, k) = k;
    }
  }
};

TEST_F(PackedPrint, OneMatrixRowPerLineByDefault) {
  make(6);
  t.ott_add_title(eh, "Variance matrix");
  t.ott_add_footnote(eh, "end", tft_note);
  // The elements fill the lower triangle row by row, so matrix row i has i values. The request to
  // transpose has no effect on this table type.
  EXPECT_EQ(print({}, true), "Variance matrix\n"
                             "  1.0\n"
                             "  2.0   3.0\n"
                             "  4.0   5.0   6.0\n"
                             "end\n");
}

TEST_F(PackedPrint, LongRowsContinueOnFurtherLines) {
  // Both limits give the same text, so a limit of 1 acts like 2. The third matrix row then breaks
  // into two values and one.
  for (i8b per_line : {1, 2}) {
    SCOPED_TRACE(per_line);
    output_table fresh;
    t = fresh;
    make(6);
    // A separate unit, captured anew in each pass, keeps the two outputs from running together.
    captured_unit own(72);
    t.ott_pretty_print(eh, 72, per_line);
    EXPECT_EQ(own.text(), "  1.0\n"
                          "  2.0   3.0\n"
                          "  4.0   5.0\n"
                          "  6.0\n");
  }
}

TEST_F(PackedPrint, IntegerValuesAndMissingValuesAsStored) {
  make(3, 1, "I3");
  EXPECT_EQ(print(), "  1\n  2   3\n");
  output_table fresh;
  t = fresh;
  make(1, 2, "F9.2");
  // The stored number goes through the format like any other value, so it prints as a rounded
  // negative zero.
  t.real_col(1, 1) = missing_value;
  captured_unit own(72);
  t.ott_pretty_print(eh, 72);
  EXPECT_EQ(own.text(), "    -0.00\n");
}

TEST_F(PackedPrint, RowCountAndColumnCountErrors) {
  make(5);
  t.ott_add_title(eh, "title");
  t.ott_add_footnote(eh, "not printed");
  // The title is already out when the row count is checked; the error then stops both the values
  // and the footnote. Five elements are too many for order 2, which holds 3, and too few for order
  // 3, which needs 3 * 4 / 2 = 6.
  EXPECT_EQ(print(), "title\n");
  EXPECT_EQ(last_text(eh),
            "number of rows does not tie up with a matrix of order 3, nrows = 5, expected number = 6");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(eh.msg(1).routine, "OTT_PRETTY_PRINT_PACKED_SYM_MTX");

  error_handler eh2;
  output_table two;
  two.ott_setup(eh2, "T", {.type = ott_type_packed_sym_mtx});
  two.ott_add_column(eh2, 2, "a");
  two.ott_add_column(eh2, 2, "b");
  two.ott_next_row(eh2);
  two.ott_pretty_print(eh2, print_unit);
  EXPECT_EQ(last_text(eh2), "was expecting only a single column in a packed matrix, ncols = 2");
}

TEST_F(PackedPrint, StringColumnPrintsNothing) {
  // A string column in a packed matrix passes without a message and simply produces no lines.
  make(3, 3, "A3");
  EXPECT_EQ(print(), "");
  EXPECT_EQ(eh.message_count, 0);
}

// ---------------------------------------------------------------------------------------------------
// Sanity check

TEST_F(TablePrint, SanityCheckNamesTableAndRoutine) {
  t.ott_setup(eh, "TABLE_VARVAR", {.rname = "CHUNK_OF_AIDRPT"});
  add(1, "n");
  add(2, "x");
  rows(2);
  // Takes away the store while the column description still says real, a state the check must find
  // before anything is printed, the title included.
  t.real_col.deallocate();
  t.ott_add_title(eh, "never printed");
  EXPECT_EQ(print(), "");
  // The expected code is read from the message itself, so this comparison rests on the text, the
  // type and the remaining fields.
  EXPECT_EQ(messages_of(eh),
            (std::vector<msg_view>{{"Table: TABLE_VARVAR (created in CHUNK_OF_AIDRPT): REAL_COL array is not "
                                    "allocated, but column 2 is flagged as a real",
                                    ehs_internal, eh.msg(1).ecode, 0, 0}}));
  EXPECT_TRUE(eh.terminate);
}

struct sanity_case {
  const char *what;
  // Changes a healthy table in place before it is checked. The lambdas below capture nothing and
  // so convert to this plain function pointer.
  void (*damage)(output_table &);
  std::string message; // empty: the table passes
};

class SanityCheck : public ::testing::TestWithParam<sanity_case> {};

TEST_P(SanityCheck, FirstFailingColumn) {
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 3, "s");
  t.ott_add_column(eh, 1, "i");
  t.ott_add_column(eh, 2, "r");
  t.ott_next_row(eh);
  t.ott_next_row(eh);
  // Without a routine name the messages leave out the "(created in ...)" part.
  t.rname.reset();
  GetParam().damage(t);
  ott_sanity_check_table(t, eh);
  EXPECT_EQ(last_text(eh), GetParam().message);
}

// Each case harms a table of two rows whose string, integer and real columns all have pos 1.
// Columns are checked in order and the first failure is the one reported: raising nrows to 3
// leaves all stores too short, but only column 1 is named. Setting ncol to 4 adds a column that
// was never described, so its number appears in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, SanityCheck,
    ::testing::Values(
        sanity_case{"intact", [](output_table &) {}, ""},
        sanity_case{"no position", [](output_table &t) { t.cinfo.column(2).pos = 0; },
                    "Table: T column 2 has not been populated correctly"},
        sanity_case{"no type", [](output_table &t) { t.cinfo.column(3).type = 0; },
                    "Table: T column 3 has not been populated correctly"},
        sanity_case{"no string store", [](output_table &t) { t.string_col.deallocate(); },
                    "Table: T STRING_COL array is not allocated, but column 1 is flagged as a string"},
        sanity_case{"no integer store",
                    [](output_table &t) {
                      // Two stores are removed, but only the integer column, which comes before
                      // the real one, is reported.
                      t.integer_col.deallocate();
                      t.real_col.deallocate();
                    },
                    "Table: T INTEGER_COL array is not allocated, but column 2 is flagged as an integer"},
        sanity_case{"logical column", [](output_table &t) { t.cinfo.column(3).type = 4; },
                    "Table: T unknown column type: ot_col_type_logical (4)"},
        sanity_case{"no rows, no stores",
                    [](output_table &t) {
                      // A table without rows has no values to look up, so absent stores are
                      // accepted.
                      t.nrows = 0;
                      t.real_col.deallocate();
                      t.string_col.deallocate();
                    },
                    ""},
        sanity_case{"no rows, no position",
                    [](output_table &t) {
                      // Position and type are still checked when there are no rows, unlike the
                      // stores.
                      t.nrows = 0;
                      t.cinfo.column(1).pos = 0;
                    },
                    "Table: T column 1 has not been populated correctly"},
        sanity_case{"store too short", [](output_table &t) { t.nrows = 3; },
                    "Table: T STRING_COL array does not hold column 1 (pos = 1, nrows = 3)"},
        sanity_case{"position beyond the store", [](output_table &t) { t.cinfo.column(3).pos = 2; },
                    "Table: T REAL_COL array does not hold column 3 (pos = 2, nrows = 2)"},
        sanity_case{"columns not described", [](output_table &t) { t.cinfo.ncol = 4; },
                    "Table: T column 4 has not been populated correctly"}),
    [](const auto &info) { return std::to_string(info.index); });

TEST_F(TablePrint, DescriptionWithoutValuesIsRefusedNotRead) {
  // A table read back from its description has rows but no stores.
  t.ott_setup(eh, "DESCRIBED");
  add(2, "x");
  rows(4);
  output_table copy;
  // The copy takes the column descriptions but no store, so the fields that mark it as a filled
  // table of 4 rows are set by hand. Printing must stop at the check rather than index a store
  // that does not exist.
  copy.populated = true;
  copy.name = "DESCRIBED";
  copy.nrows = 4;
  copy.cinfo = t.cinfo;
  copy.ott_pretty_print(eh, print_unit);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(last_text(eh),
            "Table: DESCRIBED REAL_COL array is not allocated, but column 1 is flagged as a real");
}

// ---------------------------------------------------------------------------------------------------
// One cell on its own

TEST_F(TablePrint, DisplayValueWritesOneCellWithoutEndingTheLine) {
  t.ott_setup(eh, "T");
  add(2, "x", {.cutoff = ">10"});
  add(3, "s", {.justify = 3});
  t.ott_next_row(eh);
  t.ott_set_real_values(eh, 2.5);
  t.ott_set_string_values(eh, "ab");
  t.ott_next_row(eh);
  t.ott_set_real_values(eh, 11.0);
  // The arguments after the unit are the row and then the column. The four cells that exist write
  // 6 characters each and run on in one line: 2.50, the cutoff text in place of 11.0, the centred
  // "ab", and 6 blanks for the string that row 2 never set.
  ott_display_value(t, print_unit, 1, 1, "(F6.2)", "(A6)", 6);
  ott_display_value(t, print_unit, 2, 1, "(F6.2)", "(A6)", 6);
  ott_display_value(t, print_unit, 1, 2, "(A6)", "(A6)", 6);
  ott_display_value(t, print_unit, 2, 2, "(A6)", "(A6)", 6);
  ott_display_value(t, print_unit, 3, 1, "(F6.2)", "(A6)", 6); // no such row: nothing
  ott_display_value(t, print_unit, 1, 3, "(F6.2)", "(A6)", 6); // no such column: nothing
  EXPECT_EQ(out.text(), "  2.50   >10  ab        ");
}

} // namespace table_print_test
