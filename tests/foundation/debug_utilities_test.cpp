/*
 * Pins the exact text that the dump routines write for labels, titles, scalars, vectors, matrices,
 * sparse matrices and term tables, and reads some dump lines back through the pp_read functions.
 * The tests of written output build on DumpTest, whose captured_unit holds standard output while
 * the test lives: the dumps run first, then text() returns what they wrote and one comparison
 * covers it. Expected text is put together with lab, blanks, lines and repeat, so these helpers
 * carry the shared layout rules. Functions that only build strings, such as vector_format and
 * get_row_label, are compared directly without a capture.
 */
#include "foundation/debug_utilities.hpp"

#include "captured_unit.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace debug_utilities_test {

using namespace ondrel;
using ondrel::test_support::captured_unit;

namespace {

std::string blanks(std::size_t n) {
  return std::string(n, ' ');
}

// The label field of a dump line for a short label: indentation, label padded to 15, " :".
std::string lab(const std::string &label, int level = 0) {
  // The label may have at most 15 characters, since 15 - label.size() is unsigned and would wrap
  // to a huge count. For example, lab("Perm", 1) is three blanks, Perm, eleven blanks and " :", 20
  // characters in all.
  return blanks(3 * static_cast<std::size_t>(level)) + label + blanks(15 - label.size()) + " :";
}

// Lines of expected output, each ended.
std::string lines(std::initializer_list<std::string> l) {
  std::string r;
  for (const std::string &s : l)
    r += s + "\n";
  return r;
}

// Both index ranges start at 1, so filled<i4b>(1, 1, 3) is a single element m(1, 1) holding 3.
template <class T> farray2<T> filled(i8b rows, i8b cols, T value) {
  farray2<T> m(1, rows, 1, cols);
  m.fill(value);
  return m;
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i)
    r += s;
  return r;
}

// Every test reads exactly what the dumps wrote on standard output.
class DumpTest : public ::testing::Test {
protected:
  std::string text() const { return out_.text(); }
  // googletest builds a new fixture object for each test, so the capture opens before the test
  // body and closes after it, and one test's output does not reach the next.
  captured_unit out_{unit_stdout};
};

// ---- Dump lines ----

using DumpLabel = DumpTest;

TEST_F(DumpLabel, ValueFollowsThePaddedLabel) {
  pp_dump_integer_i8b_scalar("Size", 12, 1);
  // The twelve blanks are the eleven that pad Size to 15 and the one that begins the " :"
  // separator.
  EXPECT_EQ(text(), "   Size" + blanks(12) + ": 12\n"); // the value after one blank
}

// One call of dbg_dump_label with the text and width it must give. A blank label writes nothing,
// not even the line end that new_line asks for, and leaves the width untouched.
struct LabelCase {
  const char *label;
  i8b level;
  bool new_line;
  const char *separator;
  const char *written;
  i8b width; // -1: width_out left alone
};

class DumpLabelWidth : public DumpTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(DumpLabelWidth, WritesTheLabelAndItsWidth) {
  const LabelCase c = GetParam();
  // No label gives a width of -1, so the value shows afterwards whether the call set it.
  i8b width = -1;
  dbg_dump_label(c.label, c.level, &width, c.new_line, c.separator);
  EXPECT_EQ(text(), c.written);
  EXPECT_EQ(width, c.width);
}

// The width is the label's length without trailing blanks plus 2, where a line that stays open
// counts at least 15 for the label: Size gives 15 + 2 = 17 and the 16-letter label gives 18. With
// new_line there is no padding, so Obj gives 3 + 2 = 5. Indentation does not count, and neither
// does the real length of the separator: " = " still gives 17 and an empty one still gives 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpLabelWidth,
    ::testing::Values(LabelCase{"", 2, false, " :", "", -1}, LabelCase{"    ", 2, true, " :", "", -1},
                      LabelCase{"Size  ", 1, false, " :", "   Size            :", 17},
                      LabelCase{"abcdefghijklmno", 0, false, " :", "abcdefghijklmno :", 17},
                      LabelCase{"abcdefghijklmnop", 0, false, " :", "abcdefghijklmnop :", 18},
                      LabelCase{"Obj ", 1, true, " :", "   Obj :\n", 5},
                      LabelCase{"Obj", 0, false, " = ", "Obj             = ", 17},
                      LabelCase{"Obj", 0, true, "", "Obj\n", 5}));

// A missing level counts as 0, and a negative one gives no indentation instead of a wrapped count.
TEST(DumpIndent, ThreeBlanksPerLevel) {
  EXPECT_EQ(dbg_dump_indent(), "");
  EXPECT_EQ(dbg_dump_indent(0), "");
  EXPECT_EQ(dbg_dump_indent(-2), "");
  EXPECT_EQ(dbg_dump_indent(2), blanks(6));
}

using DumpTitle = DumpTest;

// The two flags after the title select the form: the first alone opens with dots behind the title,
// both together close with dots in front, and neither writes the bare title. The second flag alone
// writes nothing, and so does an unset title. Trailing blanks are dropped before the dots are
// added.
TEST_F(DumpTitle, OpeningClosingAndPlainLines) {
  dump_title("Model terms  ", true, false, 1);
  dump_title("Model terms", true, true, 1);
  dump_title("Plain", false, false);
  dump_title("Not written", false, true);
  dump_title(std::nullopt, true);
  EXPECT_EQ(text(), "   Model terms ...\n   ... Model terms\nPlain\n");
}

using TruncationNote = DumpTest;

// The level indents the note like a label, here by three blanks; the call with false adds no line
// at all.
TEST_F(TruncationNote, OnlyWhenTruncated) {
  dbg_dump_truncated_message(false, 1);
  dbg_dump_truncated_message(true, 1);
  EXPECT_EQ(text(), "   output has been truncated due to lack of row labels\n");
}

// The header skip is the width of the row label plus three blanks. Row numbers take 5, hence 8X;
// the longest label without trailing blanks, abcde, also takes 5 and gives the same. An empty
// label list is not the same as no list: it gives width 0 and a skip of 3, not row numbers.
TEST(RowLabel, DescriptorsForNumbersAndLabels) {
  std::string row_format, header_skip;
  get_row_label(row_format, header_skip);
  EXPECT_EQ(row_format, "I5,3X");
  EXPECT_EQ(header_skip, "8X");
  const std::vector<std::string> labels{"ab", "abcde   "};
  get_row_label(row_format, header_skip, labels);
  EXPECT_EQ(row_format, "A5,3X");
  EXPECT_EQ(header_skip, "8X");
  get_row_label(row_format, header_skip, std::span<const std::string>());
  EXPECT_EQ(row_format, "A0,3X");
  EXPECT_EQ(header_skip, "3X");
}

// Arguments of one vector_format call and its result. The optionals tell an argument left out from
// one given, which matters for prefix_width: 0 is a real width, while an unset one is worked out
// from the prefix.
struct FormatCase {
  i8b per_row;
  std::optional<std::string_view> item, prefix;
  std::optional<i8b> prefix_width;
  const char *format;
};

class VectorFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VectorFormat, BuildsPrefixBodyAndSkip) {
  const FormatCase c = GetParam();
  EXPECT_EQ(vector_format(c.per_row, c.item, c.prefix, c.prefix_width), c.format);
}

// The skip on continuation lines equals the width of the prefix, so values line up under the first
// row. A descriptor counts by its field width (I5 gives 5X, A gives 1X) and a literal by its text
// without the quotes ('abc' gives 3X). A given prefix_width leaves the prefix as it stands, and a
// width of 0 drops the skip. An unset item becomes I5.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorFormat,
    ::testing::Values(FormatCase{10, "I5", "KEYD: ", {}, "('KEYD: ',10(1X,I5),:,/,(6X,10(1X,I5)))"},
                      FormatCase{10, "F12.3", "I5", {}, "(I5,10(1X,F12.3),:,/,(5X,10(1X,F12.3)))"},
                      FormatCase{10, "I5", "NEWORD: ", {}, "('NEWORD: ',10(1X,I5),:,/,(8X,10(1X,I5)))"},
                      FormatCase{10, "I5", "'abc'", {}, "('abc',10(1X,I5),:,/,(3X,10(1X,I5)))"},
                      FormatCase{4, "E11.4", "A", {}, "(A,4(1X,E11.4),:,/,(1X,4(1X,E11.4)))"},
                      FormatCase{10, "I5", "abc", 4, "(abc,10(1X,I5),:,/,(4X,10(1X,I5)))"},
                      FormatCase{10, "I5", "abc", 0, "(abc,10(1X,I5),:,/,(10(1X,I5)))"},
                      FormatCase{3, {}, {}, {}, "(3(1X,I5),:,/,(3(1X,I5)))"},
                      // A prefix that starts like a descriptor but is not one is written as a literal.
                      FormatCase{2, "I5", "Index: ", {}, "('Index: ',2(1X,I5),:,/,(7X,2(1X,I5)))"},
                      // A quote inside a literal prefix is doubled, so the format holds.
                      FormatCase{2, "I5", "it's", {}, "('it''s',2(1X,I5),:,/,(4X,2(1X,I5)))"}));

TEST(VectorFormatLength, NoLimitOnTheBuiltFormat) {
  // Formats once stopped at a fixed buffer length; any length is built now, and it works.
  const std::string prefix(150, 'p');
  // The run of p's is no descriptor, so it is quoted as a literal and its 150 characters become
  // the 150X skip.
  const std::string f = vector_format(1000, "F30.10", prefix);
  EXPECT_EQ(f, "('" + prefix + "',1000(1X,F30.10),:,/,(150X,1000(1X,F30.10)))");
}

// ---- Scalars ----

using ScalarDump = DumpTest;

// Reals appear with a mantissa below one, so 12.5 becomes 0.1250E+02. A second value follows on
// the same line after one blank. The integer -9000000000 does not fit in 32 bits and so needs the
// 8-byte member. A blank label leaves out the whole label field and keeps only the blank before
// the value.
TEST_F(ScalarDump, OneLineEach) {
  pp_dump_real_scalar("Sigma", 12.5);
  pp_dump_integer_i4b_scalar("Pair", 3, 0, 4);
  pp_dump_integer_i8b_scalar("Big", -9000000000, 2);
  pp_dump_logical_scalar("Flag", true, 0, false);
  pp_dump_character_scalar("Name", std::optional<std::string>("abc  "));
  const std::optional<std::string> unset, second("x");
  // The second text goes in by pointer to an optional. The unset first value is reported by its
  // state, and the second is still written behind it.
  pp_dump_character_scalar("Unset", unset, 0, &second);
  pp_dump_character_scalar_noalloc("Text", "a b  ", 0, std::string_view("c"));
  pp_dump_real_scalar("", -0.5);
  EXPECT_EQ(text(), lines({lab("Sigma") + " 0.1250E+02", lab("Pair") + " 3 4", lab("Big", 2) + " -9000000000",
                           lab("Flag") + " T F", lab("Name") + " abc", lab("Unset") + " Not allocated x",
                           lab("Text") + " a b c", " -0.5000E+00"}));
}

// ---- Vectors ----

using VectorDump = DumpTest;

// Values this small go 20 to a line, so 1 to 25 break after 20. The next line starts with 17
// blanks, which are the 15 label columns and the two of " :".
TEST_F(VectorDump, SingleLayoutContinuesUnderTheLabel) {
  const std::vector<i8b> perm{3, 1, 4, 1, 5};
  pp_dump_integer_i8b_vector_noalloc("Perm", perm);
  std::vector<i8b> v(25);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<i8b>(i + 1);
  pp_dump_integer_i8b_vector_noalloc("Long", v);
  EXPECT_EQ(text(), lines({lab("Perm") + " 3 1 4 1 5",
                           lab("Long") + " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
                           blanks(17) + " 21 22 23 24 25"}));
}

TEST_F(VectorDump, LargestElementSetsTheRowLength) {
  std::vector<i8b> v(12, 1);
  // The two values stand on either side of the limit: with 9999 all twelve elements stay on one
  // line, with 10000 a line holds ten and two go to the next.
  v[0] = 9999;
  pp_dump_integer_i8b_vector_noalloc("", v);
  v[0] = 10000;
  pp_dump_integer_i8b_vector_noalloc("", v);
  // A blank label: no label, continuation lines under the default skip of 10.
  EXPECT_EQ(text(), lines({" 9999 1 1 1 1 1 1 1 1 1 1 1", " 10000 1 1 1 1 1 1 1 1 1", blanks(10) + " 1 1"}));
}

// An empty vector is written as None, but with the size flag set it reports size 0. Rows is dumped
// at level 1, yet its continuation lines have 17 blanks and not 20, because the label width leaves
// out the indentation.
TEST_F(VectorDump, EmptySizeOnlyAndPerRow) {
  pp_dump_integer_i8b_vector_noalloc("E", std::span<const i8b>());
  pp_dump_integer_i8b_vector_noalloc("E", std::span<const i8b>(), 0, true);
  const std::vector<i4b> v{1, 2, 3, 4, 5};
  pp_dump_integer_i4b_vector_noalloc("Rows", v, 1, false, 10, {}, 2);
  pp_dump_integer_i4b_vector_noalloc("Zero", v, 0, false, 10, {}, 0); // taken as one per line
  EXPECT_EQ(text(), lines({lab("E") + " None", lab("E") + " is of size 0", lab("Rows", 1) + " 1 2",
                           blanks(17) + " 3 4", blanks(17) + " 5", lab("Zero") + " 1", blanks(17) + " 2",
                           blanks(17) + " 3", blanks(17) + " 4", blanks(17) + " 5"}));
}

// Pairs stop at the shorter vector: with 3 and 5 elements three lines are written, and the 40 and
// 50 appear only through the size line. Each pair line is a row number in three columns followed
// by both values in six columns each.
TEST_F(VectorDump, TwoVectorsSideBySide) {
  const std::vector<i8b> a{1, 2, 3}, b{10, 20, 30, 40, 50};
  pp_dump_integer_i8b_vector_noalloc("Two", a, 0, false, 10, std::span<const i8b>(b));
  // The 4-byte member writes no size line: the pairs start on the label line.
  const std::vector<i4b> c{7}, d{8, 9};
  pp_dump_integer_i4b_vector_noalloc("Four", c, 0, false, 10, std::span<const i4b>(d));
  EXPECT_EQ(text(), lines({lab("Two") + " is of size 3 and 5", "  1     1    10", "  2     2    20",
                           "  3     3    30", lab("Four") + "  1     7     8"}));
}

// Logical values arrive as bytes and any non-zero one counts as true, so 3 is written as T. The
// texts are written without trailing blanks, but the size line gives the stored width: "ab  "
// makes it 4.
TEST_F(VectorDump, RealLogicalAndTextMembers) {
  const std::vector<wp> r{1.5, -2.25e-3};
  pp_dump_real_vector_noalloc("Reals", r);
  pp_dump_real_vector_noalloc("Pairs", r, 0, false, 10, std::span<const wp>(r));
  const std::vector<unsigned char> l{1, 0, 3};
  pp_dump_logical_vector_noalloc("Logic", std::span<const unsigned char>(l));
  const std::vector<std::string> t{"ab  ", "c"};
  pp_dump_char_vector_noalloc("Texts", t);
  pp_dump_char_vector_noalloc("Texts", t, 0, true);
  EXPECT_EQ(text(),
            lines({lab("Reals") + "  0.1500E+01 -0.2250E-02", lab("Pairs") + " is of size 2 and 2",
                   "  1  0.1500E+01  0.1500E+01", "  2 -0.2250E-02 -0.2250E-02", lab("Logic") + " T F T",
                   lab("Texts") + " ab c", lab("Texts") + " is of size 2 with width 4"}));
}

// A single allocated vector gets no state line. Once a second one is passed, the label line holds
// both states, the first padded to 16 columns, and the values of the allocated one follow on a
// line of their own without a label.
TEST_F(VectorDump, AllocationStates) {
  farray1<i8b> unset, three(1, 3);
  three(1) = 7;
  three(2) = 8;
  three(3) = 9;
  pp_dump_integer_i8b_vector("A", unset);
  pp_dump_integer_i8b_vector("B", three, 1);
  pp_dump_integer_i8b_vector("C", unset, 0, false, &three);
  pp_dump_integer_i8b_vector("D", three, 0, false, &unset);
  pp_dump_integer_i8b_vector("E", unset, 0, false, &unset);
  EXPECT_EQ(text(), lines({lab("A") + " Not allocated", lab("B", 1) + " 7 8 9",
                           lab("C") + " Not allocated   Allocated", " 7 8 9",
                           lab("D") + " Allocated       Not allocated", " 7 8 9",
                           lab("E") + " Not allocated   Not allocated"}));
}

TEST_F(VectorDump, PointerStatesAndContinuationSkips) {
  // Ten reals fill a line, so the eleventh value makes each form show the skip of its continuation
  // line.
  std::vector<wp> many(11, 1.0);
  const std::optional<std::span<const wp>> none;
  pp_dump_real_vector_pointer("P", none);
  // Pointer forms continue under the default skip of 10, not under the label.
  pp_dump_real_vector_pointer("Q", std::span<const wp>(many));
  // The address of an unset optional means that a second vector was given but is not associated,
  // so two states are written; the call for P passes no second one and gets a single state.
  pp_dump_real_vector_pointer("R", none, 0, false, &none);
  // The allocatable real member keeps the label's width after a state line too.
  farray1<wp> unset, eleven(1, 11);
  eleven.fill(1.0);
  pp_dump_real_vector("S", unset, 0, false, &eleven);
  // One real takes twelve columns: a separating blank and a field of eleven that has room for a
  // sign.
  const std::string one = "  0.1000E+01", ten = repeat(one, 10);
  EXPECT_EQ(text(), lines({lab("P") + " Not associated", lab("Q") + ten, blanks(10) + one,
                           lab("R") + " Not associated   Not associated",
                           lab("S") + " Not allocated   Allocated", ten, blanks(17) + one}));
}

// A null pointer means that the argument was not given, while a pointer to an unallocated array is
// given and reported. So the first call goes straight to the second vector, the second call stops
// at Not allocated without writing x and yy, and the third has nothing to print.
TEST_F(VectorDump, CharVectorArguments) {
  farray1<std::string> a(1, 2), unset;
  a(1) = "x";
  a(2) = "yy ";
  pp_dump_char_vector("A", nullptr, &a);
  pp_dump_char_vector("B", &unset, &a);
  pp_dump_char_vector("C", nullptr);
  EXPECT_EQ(text(), lines({lab("A") + " x yy", lab("B") + " Not allocated",
                           lab("C") + " No arguments supplied to print"}));
}

// Texts as string-array elements; nullptr for an unset one.
farray1<string_array_element> elements(std::initializer_list<const char *> texts) {
  farray1<string_array_element> v(1, static_cast<i8b>(texts.size()));
  i8b i = 0;
  for (const char *t : texts) {
    // The index moves on before the null test, so an unset text keeps its place in the array and
    // does not shift those after it.
    ++i;
    if (t != nullptr)
      v(i).text = t;
  }
  return v;
}

// With two vectors the rows end at the shorter one, so c is missing from the first dump. An unset
// element shows as <not allocated> and does not stop the row. An unallocated second vector
// suppresses the rows of the first as well. The single form keeps trailing blanks, as "c  " shows,
// and a blank label leaves an empty line.
TEST_F(VectorDump, StringVectorRows) {
  const auto words = elements({"alpha", nullptr, "c  "});
  const auto pairs = elements({"x", "y"});
  const farray1<string_array_element> unset;
  pp_dump_string_vector("Words", words, 1, false, {}, &pairs);
  pp_dump_string_vector("W", words, 0, true, {}, &pairs);
  pp_dump_string_vector("W", words, 0, false, {}, &unset);
  pp_dump_string_vector("", words, 0, false, 3);
  EXPECT_EQ(text(), lines({lab("Words", 1), "      1 alpha x", "      2 <not allocated> y",
                           lab("W") + " is of size 3 and 2", lab("W") + " No data to print", "", "   1 alpha",
                           "   2 <not allocated>", "   3 c  "}));
}

// ---- Reading dump lines back ----

TEST(DumpRead, ReadsWhatTheDumpsWrite) {
  // mkstemp replaces the X's in place, so the path has to be a writable array. The descriptor it
  // returns is closed at once, because the unit opens the file by its name.
  char path[] = "/tmp/ondrel_dump_read_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  i4b unit = -1;
  ASSERT_EQ(io_open_new_unit(unit, path), io_ok);
  ASSERT_EQ(io_write_line(unit, "Sigma          : 0.1250E+02"), io_ok);
  ASSERT_EQ(io_write_line(unit, "Name           : abc"), io_ok);
  // Seven values are asked for and this line holds six, so the read has to go on to the next line
  // for the 7.
  ASSERT_EQ(io_write_line(unit, "Perm           : 3 1 4 1 5 6"), io_ok);
  ASSERT_EQ(io_write_line(unit, "                 7"), io_ok);
  // This line has no label, which is why pp_read_logical_vector gets false as its last argument.
  ASSERT_EQ(io_write_line(unit, "T F T"), io_ok);
  ASSERT_EQ(io_write_line(unit, "Matrix :"), io_ok);
  // The 99 lies beyond the two values of column 1 and must not slip into column 2. The words after
  // the 4 test the same for a column that took two lines.
  ASSERT_EQ(io_write_line(unit, "1 2 99"), io_ok);
  ASSERT_EQ(io_write_line(unit, "3"), io_ok);
  ASSERT_EQ(io_write_line(unit, "4 not read"), io_ok);
  ASSERT_EQ(io_write_line(unit, "5 6"), io_ok);
  // Writing leaves the unit at its end, so it goes back to the start before reading. The reads
  // must then follow the order of the lines written, since each one takes up where the last
  // stopped.
  ASSERT_EQ(io_rewind(unit), io_ok);
  wp sigma = 0;
  std::string name;
  std::vector<i8b> perm(7);
  bool flags[3] = {};
  EXPECT_EQ(pp_read_real_scalar(unit, sigma), 0);
  EXPECT_EQ(pp_read_character_scalar(unit, name), 0);
  EXPECT_EQ(pp_read_integer_i8b_vector(unit, 7, perm), 0);
  EXPECT_EQ(pp_read_logical_vector(unit, 3, flags, false), 0);
  farray2<i4b> m(1, 2, 1, 3);
  EXPECT_EQ(pp_read_integer_i4b_matrix(unit, 2, 3, m, true, true), 0);
  io_close(unit, true);
  EXPECT_EQ(sigma, 12.5);
  EXPECT_EQ(name, "abc");
  EXPECT_EQ(perm, (std::vector<i8b>{3, 1, 4, 1, 5, 6, 7}));
  EXPECT_TRUE(flags[0] && !flags[1] && flags[2]);
  // Transposed: each column from a new line, going on to the next line when short, the rest of its
  // last line skipped.
  EXPECT_EQ(m(1, 1), 1);
  EXPECT_EQ(m(2, 1), 2);
  EXPECT_EQ(m(1, 2), 3);
  EXPECT_EQ(m(2, 2), 4);
  EXPECT_EQ(m(1, 3), 5);
  EXPECT_EQ(m(2, 3), 6);
}

// ---- Matrices ----

using MatrixDump = DumpTest;

// The list must hold at least rows * cols values, as the iterator runs on without a check. The
// column loop is the inner one, so the list reads row by row: matrix_of(2, 3, {1, 2, 3, 4, 5, 6})
// puts 4 at m(2, 1).
farray2<i8b> matrix_of(i8b rows, i8b cols, std::initializer_list<i8b> by_row) {
  farray2<i8b> m(1, rows, 1, cols);
  auto it = by_row.begin();
  for (i8b i = 1; i <= rows; ++i)
    for (i8b j = 1; j <= cols; ++j)
      m(i, j) = *it++;
  return m;
}

struct WidthCase {
  // This becomes the suffix of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  const char *name;
  std::vector<i8b> row; // the one row of the matrix
  int width;            // its field width (0: each value at its own width)
  int per_line;
};

// Builds one matrix entry: a separating blank, then the value right-aligned in the width. So
// field(5, 5) is five blanks and a 5. A value wider than the width is not cut, and width 0
// therefore gives the blank and the bare digits.
std::string field(i8b v, int width) {
  const std::string t = std::to_string(v);
  std::string r(" ");
  if (static_cast<int>(t.size()) < width)
    r.append(static_cast<std::size_t>(width) - t.size(), ' ');
  return r + t;
}

class MatrixWidth : public DumpTest, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(MatrixWidth, FieldsFitEveryValue) {
  const WidthCase &c = GetParam();
  farray2<i8b> m(1, 1, 1, static_cast<i8b>(c.row.size()));
  for (std::size_t j = 0; j < c.row.size(); ++j)
    m(1, static_cast<i8b>(j + 1)) = c.row[j];
  pp_dump_integer_i8b_matrix_noalloc("M", m);
  // The label stands on its own line, and the row starts with its number in five columns and three
  // blanks. Those eight columns are what blanks(8) repeats on continuation lines.
  std::string expected = lab("M") + "\n    1   ";
  for (std::size_t j = 0; j < c.row.size(); ++j) {
    // The test on j > 0 keeps a line break from coming before the first value. With 25 values at
    // 20 per line the only break falls at j = 20.
    if (j > 0 && j % static_cast<std::size_t>(c.per_line) == 0)
      expected += "\n" + blanks(8);
    expected += field(c.row[j], c.width);
  }
  EXPECT_EQ(text(), expected + "\n");
}

// The largest and the most negative value together set the width: 999 and 1000 both give 4, 1001
// gives 5, and -1000 gives 5 because of its sign. 1000000000000000 no longer gets a common width,
// so each value takes its own. The line length shows only in rows longer than per_line, which are
// twentyFive (25 at 20) and tenPerLine (11 at 10); the others check the widths.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixWidth,
    ::testing::Values(WidthCase{"zeros", std::vector<i8b>(3, 0), 2, 20}, WidthCase{"max999", {999, 1}, 4, 20},
                      WidthCase{"max1000", {1000, -999}, 4, 20}, WidthCase{"max1001", {1001, 1}, 5, 10},
                      // The most negative value widens the fields (it once showed as asterisks).
                      WidthCase{"negative1000", {-1000, 5}, 5, 20}, WidthCase{"negativeOne", {-1, 1}, 2, 20},
                      WidthCase{"negativeWide", {-123456789, 1000}, 10, 10},
                      WidthCase{"ownWidth", {1000000000000000, 1}, 0, 10},
                      WidthCase{"twentyFive", std::vector<i8b>(25, 7), 2, 20},
                      WidthCase{"tenPerLine", std::vector<i8b>(11, 12345), 6, 10}),
    [](const auto &info) { return std::string(info.param.name); });

// A matrix without rows is None even though it has five columns. Transposing writes each column as
// a numbered line and marks the label, where "T (transposed)" has 14 characters and still fits the
// 15 of the label field. A blank label leaves an empty line above the rows.
TEST_F(MatrixDump, SummaryEmptyAndTransposed) {
  pp_dump_integer_i8b_matrix_noalloc("Empty", farray2<i8b>(1, 0, 1, 5));
  pp_dump_integer_i8b_matrix_noalloc("Sized", farray2<i8b>(1, 3, 1, 4), 0, true);
  pp_dump_integer_i8b_matrix_noalloc("T", matrix_of(2, 3, {1, 2, 3, 4, 5, 6}), 0, false, true);
  pp_dump_integer_i4b_matrix_noalloc("", filled<i4b>(1, 1, 3));
  EXPECT_EQ(text(), lines({lab("Empty") + " None", lab("Sized") + " is of size 3x4", "T (transposed)  :",
                           "    1     1  4", "    2     2  5", "    3     3  6", "", "    1     3"}));
}

// Labels take the place of row numbers, left-aligned to the longest one without trailing blanks
// and followed by three blanks. With two labels for three rows the dump stops after row 2 and
// writes the note at the dump's own level; with three labels there is no note.
TEST_F(MatrixDump, RowLabelsAndTruncation) {
  const farray2<i8b> m = matrix_of(3, 2, {1, 2, 3, 4, 5, 6});
  const std::vector<std::string> two{"ab", "abcde  "}, three{"a", "b", "c"};
  pp_dump_integer_i8b_matrix_noalloc("L", m, 1, false, false, two);
  pp_dump_integer_i8b_matrix_noalloc("L", m, 1, false, false, three);
  EXPECT_EQ(text(), lines({lab("L", 1), "ab        1  2", "abcde     3  4",
                           "   output has been truncated due to lack of row labels", lab("L", 1),
                           "a     1  2", "b     3  4", "c     5  6"}));
}

// Eleven columns are one more than a line of reals holds, so -3.5 at (2, 11) ends up alone on the
// last line. The state and size lines ignore the transposed flag: the label gets no mark, and the
// size stays 2x11.
TEST_F(MatrixDump, RealAllocatableAndPointerForms) {
  farray2<wp> r = filled<wp>(2, 11, 0.0), unset;
  r(2, 11) = -3.5;
  pp_dump_real_matrix("R", r);
  pp_dump_real_matrix("R", unset, 0, false, true);
  pp_dump_real_matrix_pointer("P", &r, 0, true, true);
  pp_dump_integer_i8b_matrix_pointer("P", nullptr);
  const std::string zeros = repeat("  0.0000E+00", 10);
  EXPECT_EQ(text(), lines({lab("R"), "    1   " + zeros, blanks(8) + "  0.0000E+00", "    2   " + zeros,
                           blanks(8) + " -0.3500E+01", lab("R") + " Not allocated",
                           lab("P") + " is of size 2x11", lab("P") + " Not associated"}));
}

TEST_F(MatrixDump, StringMatrixLayouts) {
  error_handler eh;
  farray1<string_array> rows(1, 3);
  rows(1).sat_set(eh, "a");
  rows(1).sat_set(eh, "bbb");
  rows(2).sat_set(eh, "cc");
  // Growing row 2 to three elements leaves the second one unset, which the dump shows as <not
  // allocated>. Row 3 is resized to 0, so it is allocated but empty.
  rows(2).sat_resize(eh, 3);
  rows(2).sat_set(eh, "d", nullptr, 3);
  rows(3).sat_resize(eh, 0);
  // A failed set or resize would make the comparison below meaningless, so the test ends here in
  // that case.
  ASSERT_FALSE(eh.terminate);
  pp_dump_string_matrix("S", rows, 0, true);
  pp_dump_string_matrix("S", rows, 1);
  // In the transposed form each row becomes a column. Row 1 is only short and leaves blanks on the
  // third line, while the empty row 3 shows Q on each line.
  pp_dump_string_matrix_noalloc("S", rows.storage(), 0, false, true);
  pp_dump_string_matrix("S", farray1<string_array>(), 0, false, true);
  pp_dump_string_matrix_noalloc("S", std::span<const string_array>());
  // Positions are 2, 15 ("<not allocated>") and 1 wide; columns 3, 15 and 0.
  EXPECT_EQ(text(), lines({lab("S") + " is of size 3 minimum column length 0, maximum column length 3",
                           lab("S", 1), "    a             bbb", "   cc <not allocated> d", "   ",
                           "S (transposed)  :", "  a              cc  Q", "bbb <not allocated>  Q",
                           "                  d  Q", lab("S") + " Not allocated", lab("S") + " None"}));
}

// ---- Sparse matrices ----

using CcsDump = DumpTest;

TEST_F(CcsDump, RowsRunWhileIndicesIncrease) {
  // Row 2 starts at index 5 > 3, the last index of row 1, so row 1 runs into it; row 3 starts with
  // index 1 and is separate. Row 4 starts at a zero index: empty. The index vector ends with a 0.
  const std::vector<wp> values{1, 2, 3, 4, 5};
  // Column numbers counted from 1, one for each value, and the closing 0. A row goes on for as
  // long as they increase: row 1 takes 1, 3 and 5 and ends at the following 1.
  const std::vector<i8b> indices{1, 3, 5, 1, 2, 0};
  // The start of each row, counted from 0 into the indices. Row 2 starts at position 2, the same
  // entry that row 1 runs into, so the value 3.0 shows up in both rows.
  const std::vector<i8b> keyd{0, 2, 3, 5};
  dump_ccs_matrix(4, 5, values, indices, keyd, "CCS", "F4.1", "I2", 3);
  // The sparse form lists entry number, row, column and value. It has six entries although LYXZ is
  // 5, because the shared value is listed once for each of its two rows.
  dump_ccs_matrix(4, 5, values, indices, keyd, {}, "F4.1", {}, {}, true);
  EXPECT_EQ(text(), "CCS\n"
                    "NROW: 4\n"
                    "KEYD:   0  2  3\n"
                    "        5\n"
                    " 1  1.0  0.0  2.0\n"
                    "    0.0  3.0\n"
                    " 2  0.0  0.0  0.0\n"
                    "    0.0  3.0\n"
                    " 3  4.0  5.0  0.0\n"
                    "    0.0  0.0\n"
                    " 4  0.0  0.0  0.0\n"
                    "    0.0  0.0\n"
                    "NROW: 4\n"
                    "LYXZ: 5\n"
                    "1  1 1 1.0\n"
                    "2  1 3 2.0\n"
                    "3  1 5 3.0\n"
                    "4  2 5 3.0\n"
                    "5  3 1 4.0\n"
                    "6  3 2 5.0\n");
}

// Twelve values and nine rows make the entry number two columns wide, while row and column numbers
// stay at one.
TEST_F(CcsDump, SparseDescriptorsFromTheCounts) {
  std::vector<wp> values(12, 1.0);
  std::vector<i8b> indices(12, 1), keyd(9);
  for (i8b i = 0; i < 9; ++i)
    keyd[static_cast<std::size_t>(i)] = i;
  // Row 8 starts at position 7 with index 1, and this 9 is the only increase in the vector, so row
  // 8 alone gets a second entry. That moves row 9 from entry 9 to entry 10.
  indices[8] = 9;
  dump_ccs_matrix(9, 12, values, indices, keyd, {}, "F4.1", {}, {}, true);
  const std::string t = text();
  EXPECT_NE(t.find("\n 1  1 1 1.0\n"), std::string::npos) << t;
  // Row 8 (index 1) runs on into row 9 (index 9): entry 9 is row 8's, entry 10 row 9's.
  EXPECT_NE(t.find("\n 9  8 9 1.0\n10  9 9 1.0\n"), std::string::npos) << t;
}

// Either output may be null when the caller does not want it. Without a count the integer
// descriptor is I5; with one it is as wide as the count's digits, so 100 gives I3. A descriptor
// passed in wins over the count, as I7 does here.
TEST(CcsFormats, DescriptorsForCallers) {
  std::string real, integer;
  get_ccs_matrix_fmts(&real, &integer);
  EXPECT_EQ(real, "F12.3");
  EXPECT_EQ(integer, "I5");
  get_ccs_matrix_fmts(&real, &integer, "E10.2", {}, 12345);
  EXPECT_EQ(real, "E10.2");
  EXPECT_EQ(integer, "I5");
  get_ccs_matrix_fmts(nullptr, &integer, {}, {}, 100);
  EXPECT_EQ(integer, "I3");
  get_ccs_matrix_fmts(nullptr, &integer, {}, "I7", 100);
  EXPECT_EQ(integer, "I7");
}

// ---- Model terms ----

using TermInfo = DumpTest;

TEST_F(TermInfo, TableWidthsFromNamesAndLevels) {
  const std::vector<std::string> names{"mu", "variety  ", "block"};
  const std::vector<i8b> flevel{1, 123456, -3}, nlev{1, 4, 3};
  // Each term has a column of four entries, which the table writes across its row. So inter(1, 2)
  // is the first INTER value of variety, and inter(3, 3) the third of block.
  farray2<i8b> inter = filled<i8b>(4, 3, 0);
  inter(1, 2) = -8;
  inter(3, 3) = 2;
  // Two constants for three terms: the third row shows <truncated> in place of a value.
  const std::vector<wp> faconst{1.0, 2.5};
  // submds holds ten elements, but its line shows only as many as there are terms, here three.
  const std::vector<i8b> neword{3, 2, 1}, submds(10, 7);
  dump_term_info(3, names, flevel, nlev, inter, std::span<const wp>(faconst), 5, std::span<const i8b>(neword),
                 std::span<const i8b>(submds), "Model terms", true);
  // H = 7 (-123456), so l = 2 and h = 1; W = 7 (variety).
  EXPECT_EQ(
      text(),
      lines({"Model terms ...",
             "         FACTOR    FLEVEL  NLEV                 INTER                   FACONST",
             "    1 :      mu        1     1            0       0       0       0           0.100E+01",
             "    2 : variety   123456     4           -8       0       0       0           0.250E+01",
             "    3 :   block       -3     3            0       0       2       0 <truncated>", "NFACTP = 5",
             "NEWORD:      3     2     1", "SUBMDS:      7     7     7", "... Model terms"}));
}

// Arguments left out take their parts of the output with them: there is no FACONST column, no
// NFACTP, NEWORD or SUBMDS line, and no title lines around the table.
TEST_F(TermInfo, NarrowTableWithoutOptionalParts) {
  const std::vector<std::string> names{"a"};
  const std::vector<i8b> flevel{0}, nlev{2};
  const farray2<i8b> inter = filled<i8b>(4, 1, 1);
  dump_term_info(1, names, flevel, nlev, inter);
  // FACTOR is cut to the one column of the names.
  EXPECT_EQ(text(), lines({"        F   FLEVEL  NLEV                INTER",
                           "    1 : a      0     2          1     1     1     1"}));
}

} // namespace

} // namespace debug_utilities_test
