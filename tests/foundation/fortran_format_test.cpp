/*
 * Writes and reads values under Fortran edit descriptors and in list-directed form, comparing
 * exact records, values and status codes. Two parameterised fixtures run tables of cases, one for
 * written records and one for single real fields; the other tests cover what spans records or
 * calls, such as open records, reversion, lists continued over lines and the line at which the
 * next read starts. Many read targets begin with a marker such as -7 or -1, so that an item left
 * alone can be told from one that was set.
 */
#include "foundation/fortran_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace fortran_format_test {

using namespace ondrel;

namespace {

const double inf = std::numeric_limits<double>::infinity();

// Format, items, the records written (joined by '\n'). The expected texts were checked against a
// Fortran compiler's output for the same edit descriptors.
struct golden {
  const char *fmt;
  std::vector<fmt_item> items;
  const char *text;
};

const std::vector<i8b> one_to_25 = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                    14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// GoogleTest finds this function through the namespace of golden and uses it to show a failing
// case as readable text instead of raw bytes.
void PrintTo(const golden &g, std::ostream *os) {
  *os << g.fmt << " -> [" << g.text << "]";
}

class FormatGolden : public testing::TestWithParam<golden> {};

TEST_P(FormatGolden, WritesTheRecords) {
  const golden &g = GetParam();
  // Formats may come without outer parentheses, as "E22.15" does.
  fortran_format f(g.fmt);
  // A format that does not compile ends the case here with its own error text, before anything is
  // written.
  ASSERT_TRUE(f.ok()) << f.error();
  // format_text puts line ends between records but none after the last, unlike an advancing
  // write_formatted.
  EXPECT_EQ(format_text(f, g.items), g.text) << g.fmt;
}

// Rounding comes first and can change the width or form. Under F6.2, 999.996 becomes 1000.00,
// seven characters, hence asterisks; under G14.6, 999999.5 rounds to seven digits and moves to the
// exponent form. F8.1 gives 0.2 for 0.25, an exact tie, and 0.3 for 0.35, whose binary value lies
// just below the tie. G8.3 keeps four columns for the exponent: ".150" fits in the other four,
// "-.150" does not.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FormatGolden,
    testing::Values(
        // "0." mantissa, three-digit exponents without the letter
        golden{"E22.15", {1.0}, " 0.100000000000000E+01"},
        golden{"E22.15", {1e-101}, " 0.100000000000000-100"},
        golden{"E22.15", {-1e300}, "-0.100000000000000+301"},
        golden{"E22.15", {0.0}, " 0.000000000000000E+00"},
        golden{"E22.15", {2.0 / 3.0}, " 0.666666666666667E+00"}, golden{"E12.4", {0.99995}, "  0.1000E+01"},
        golden{"E12.4", {1e-310}, "  0.1000-309"}, golden{"E9.3", {-1.0}, "-.100E+01"},
        golden{"E10.3E1", {1e10}, "**********"}, golden{"E10.3E3", {1.0}, "0.100E+001"},
        golden{"D15.7", {12345.678}, "  0.1234568D+05"}, golden{"D14.7", {10.0}, " 0.1000000D+02"},
        golden{"ES12.4", {12345.678}, "  1.2346E+04"}, golden{"ES10.0", {1.5}, "    2.E+00"},
        golden{"E12.4", {-0.0}, " -0.0000E+00"},
        // fixed point: correct rounding of the binary value, ties to even, signed zeros
        golden{"F0.2", {3.14159}, "3.14"}, golden{"F0.2", {0.5}, ".50"}, golden{"F0.0", {2.5}, "2."},
        golden{"F0.0", {0.4}, "0."}, golden{"F10.2", {-1.5}, "     -1.50"}, golden{"F5.2", {-0.001}, "-0.00"},
        golden{"F0.1", {0.0}, ".0"}, golden{"F0.1", {9.96}, "10.0"}, golden{"F0.1", {123.4}, "123.4"},
        golden{"F8.3", {0.0025}, "   0.003"}, golden{"F8.1", {0.25}, "     0.2"},
        golden{"F8.1", {0.35}, "     0.3"}, golden{"F3.2", {0.5}, ".50"}, golden{"F6.2", {999.996}, "******"},
        golden{"F10.2", {1e300}, "**********"}, golden{"F30.25", {0.1}, "   0.1000000000000000055511151"},
        // general form across the fixed/exponent switch
        golden{"G14.6", {0.09999995}, "  0.100000    "}, golden{"G14.6", {0.1}, "  0.100000    "},
        golden{"G14.6", {99999.95}, "   100000.    "}, golden{"G14.6", {999999.5}, "  0.100000E+07"},
        golden{"G14.6", {1e6}, "  0.100000E+07"}, golden{"G14.6", {0.0}, "   0.00000    "},
        golden{"G14.6", {-0.0}, "  -0.00000    "}, golden{"G14.6", {-123.4567}, "  -123.457    "},
        golden{"G14.6", {1e-101}, "  0.100000-100"}, golden{"G11.4", {9999.5}, " 0.1000E+05"},
        golden{"G10.3E3", {1.5}, " 1.50     "}, golden{"G8.3", {0.15}, ".150    "},
        golden{"G8.3", {-0.15}, "********"}, golden{"G0", {0.1}, "0.1"},
        golden{"G12.3", {17}, "          17"}, golden{"G12.3", {true}, "           T"},
        // not-a-number and infinities
        golden{"F10.2", {std::nan("")}, "       NaN"}, golden{"F10.2", {inf}, "  Infinity"},
        golden{"F5.2", {-inf}, " -Inf"}, golden{"F3.2", {-inf}, "***"},
        golden{"G14.6", {inf}, "      Infinity"},
        // integers, logicals, texts
        golden{"I3", {1234}, "***"}, golden{"I5", {-9999}, "-9999"}, golden{"I5", {-99999}, "*****"},
        golden{"I0", {-1234}, "-1234"}, golden{"I5.3", {7}, "  007"}, golden{"I5.0", {0}, "     "},
        golden{"I0", {std::numeric_limits<i8b>::min()}, "-9223372036854775808"}, golden{"L1", {true}, "T"},
        golden{"L5", {false}, "    F"}, golden{"A5", {"ab"}, "   ab"}, golden{"A5", {"abcdefg"}, "abcde"},
        golden{"A", {"abc"}, "abc"}, golden{"(A0,3X,I2)", {"abc", 5}, "    5"}));

// In the first case the opening record takes 1X and the group twice, giving "  123 456". Reversion
// then restarts at 2(...) without the 1X, so the next record is " 78". The 25 values work
// likewise: ten follow the heading, ":" lets the slash through because items remain, and the last
// group repeats for 11 to 20 and 21 to 25 without the heading.
INSTANTIATE_TEST_SUITE_P(
    Layout, FormatGolden,
    testing::Values(
        // nested groups with repeat counts; reversion takes the last top-level group with its count
        golden{"(1X,2(I2,2(I1)))", {1, 2, 3, 4, 5, 6, 7, 8}, "  123 456\n 78"},
        golden{"('hdr',3(1X,I2))", {1, 2, 3, 4, 5, 6, 7}, "hdr  1  2  3\n  4  5  6\n  7"},
        golden{"(I2)", {1, 2}, " 1\n 2"},
        golden{"('KEYD: ',10(1X,I5),:,/,(6X,10(1X,I5)))",
               std::vector<fmt_item>(one_to_25.begin(), one_to_25.end()),
               "KEYD:      1     2     3     4     5     6     7     8     9    10\n"
               "          11    12    13    14    15    16    17    18    19    20\n"
               "          21    22    23    24    25"},
        // ":" stops when the items are exhausted; without it literals up to the next data descriptor go out
        golden{"(2(I2,:,','))", {1, 2, 3}, " 1, 2,\n 3"}, golden{"('a',I2,:,'b')", {1}, "a 1"},
        golden{"('a',I2,'b',I2,'c')", {1}, "a 1b"}, golden{"(I2)", {}, ""}, golden{"('x',I2,'y')", {}, "x"},
        // record ends
        golden{"(I2,//,I2)", {1, 2}, " 1\n\n 2"}, golden{"(I2,2/,I2)", {1, 2}, " 1\n\n 2"},
        golden{"(/,I2)", {1}, "\n 1"},
        // positioning: T and TL overwrite, blanks left at the end of a record are not written
        golden{"(A,T2,A)", {"abcdef", "X"}, "aXcdef"}, golden{"(A,TL2,A)", {"abc", "X"}, "aXc"},
        golden{"(A,TR2,A)", {"abc", "X"}, "abc  X"}, golden{"(A,T10,A)", {"abc", "X"}, "abc      X"},
        golden{"(A,10X)", {"abc"}, "abc"}, golden{"(A,T1,A,T8)", {"abc", "X"}, "Xbc"},
        // literals, letter case, blanks, optional commas
        golden{"('it''s',1X,\"say \"\"hi\"\"\")", {}, "it's say \"hi\""},
        golden{"( i 5 , f 8 . 3 , 2x, a )", {42, 2.5, "z"}, "   42   2.500  z"},
        golden{"(3I3)", {1, 2, 3}, "  1  2  3"}, golden{"2I3/I3", {1, 2, 3}, "  1  2\n  3"}));

TEST(FormatWrite, OpenRecordIsContinuedByTheNextWrite) {
  std::string out;
  // The final false makes the write non-advancing: no line end is added and the next write goes on
  // in the same record.
  EXPECT_EQ(write_formatted("(A,1X)", {"abc"}, out, false), fmt_ok);
  EXPECT_EQ(out, "abc "); // the open record keeps its positioning blank
  EXPECT_EQ(write_formatted("(A)", {"d"}, out), fmt_ok);
  EXPECT_EQ(out, "abc d\n");

  // Tabs of the continuing write count from where it starts.
  out.clear();
  write_formatted("(A)", {"abc"}, out, false);
  write_formatted("(T2,A)", {"X"}, out);
  EXPECT_EQ(out, "abc X\n");

  // A slash inside a non-advancing write ends a record; the new one stays open.
  out.clear();
  write_formatted("(I2,/,I2)", {1, 2}, out, false);
  write_list({3}, out);
  // The list-directed write continues the open record and brings its own leading blank, so " 2" is
  // followed by " 3".
  EXPECT_EQ(out, " 1\n 2 3\n");
}

TEST(FormatWrite, ArraysAndReversionOverManyRecords) {
  std::vector<double> v = {1.5, -2.0, 0.25};
  std::string out;
  // Two fields make up a record, so the third value starts a new one by reversion.
  EXPECT_EQ(write_formatted("(2(1X,F5.2))", v, out), fmt_ok);
  EXPECT_EQ(out, "  1.50 -2.00\n  0.25\n");
  std::vector<i4b> w = {1, 2, 3};
  // The comma follows 1 and 2 because items remain at the colon; after 3 the colon ends the write
  // before the literal.
  EXPECT_EQ(format_text("(I0,:,',')", w), "1,\n2,\n3");
}

TEST(FormatWrite, ListDirected) {
  std::string out;
  // Every item is preceded by one blank. Reals get just the digits they need and always a point;
  // 123456.0 and 0.00001 stay in fixed form, while 1e15 and 1e-20 take an exponent.
  write_list({1, -2.5, true, "ab", 1.5f, 1e-20, 0.1, 1e15, 123456.0, 0.00001, -0.0, 1e100, std::nan("")},
             out);
  EXPECT_EQ(out, " 1 -2.5 T ab 1.5 1.0E-20 0.1 1.0E+15 123456.0 0.00001 -0.0 1.0E+100 NaN\n");
  out.clear();
  // A float is written with the digits its own precision needs, 0.1, not those of the double it
  // would widen to.
  write_list({0.1f, 1.0 / 3.0}, out, false);
  EXPECT_EQ(out, " 0.1 0.3333333333333333");
}

TEST(FormatWrite, ListDirectedRealsReadBackExactly) {
  // The values include the smallest and largest positive doubles and 2^53 + 1, which a double
  // cannot hold and which is therefore already rounded before it is written.
  std::vector<double> v = {0.1,
                           1.0 / 3.0,
                           1e-300,
                           5e-324,
                           1.7976931348623157e308,
                           123456789012345678.0,
                           -2.2250738585072014e-308,
                           9007199254740993.0,
                           1e15,
                           0.3e-5};
  std::string out;
  write_list(v, out);
  std::vector<double> back(v.size(), 0.0);
  ASSERT_EQ(read_list(out, back), fmt_ok);
  // Comparing bit patterns demands the very same double, down to the last bit and the sign.
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back[i]), std::bit_cast<std::uint64_t>(v[i])) << out;

  float f = 0.1f, g = 0;
  out.clear();
  write_list({f}, out);
  // Read straight back into a float, the short text must give the same float again.
  ASSERT_EQ(read_list(out, {g}), fmt_ok);
  EXPECT_EQ(g, f);
}

TEST(FormatErrors, BadFormatsDoNotCompile) {
  // The cases cover unbalanced parentheses and quotes, unknown or unsupported descriptors, missing
  // or zero widths, a repeat count of zero or before a literal, more minimum digits than width as
  // in I5.6, and counts that are too large.
  for (const char *text :
       {"(I5", "I5)", "(Q5)", "(F8)", "(E10.0)", "(3'ab')", "(L)", "(EN12.3)", "(1P,E12.4)", "('abc)",
        "(I5.6)", "(F2000.1)", "(T0)", "(0I5)", "(I)", "(200001X)", "(99999999999/)"}) {
    fortran_format f(text);
    EXPECT_FALSE(f.ok()) << text;
    EXPECT_FALSE(f.error().empty()) << text;
    std::string out;
    // Writing with such a format reports the error and leaves the output untouched.
    EXPECT_EQ(write_formatted(f, {1}, out), fmt_bad_format) << text;
    EXPECT_EQ(out, "") << text;
  }
}

// Groups without data descriptors take no item, so their repeats multiplied out must fit a record;
// past it the format is refused when compiled rather than walked for minutes. Groups with data stop
// with the items and keep any repeat count.
TEST(FormatErrors, RepeatsOfGroupsWithoutDataMustFitARecord) {
  // Nested counts multiply: 2 x 50001 gives 100002 positions and is refused, while 2 x 50000 in
  // the list below still fits. Groups that write nothing, such as (:) or (), are held to the limit
  // too, as are line ends, and an I5 outside the group does not exempt it.
  for (const char *text : {"(99999999(9999X))", "(I5,99999999(9999X))", "(2(50001X))", "(1000(1000('ab')))",
                           "(100001(:))", "(99999999())", "(400(500/))"}) {
    fortran_format f(text);
    EXPECT_FALSE(f.ok()) << text;
    EXPECT_NE(f.error().find("room of a record"), std::string::npos) << f.error();
  }
  for (const char *text : {"(2(50000X))", "(99999999(9999X,I5))", "(1000000(F8.2))", "(10(10(1000X)),I2)"}) {
    fortran_format f(text);
    EXPECT_TRUE(f.ok()) << text << ": " << f.error();
  }
  std::string out;
  // The huge count does no harm here: each round takes an item, and the write ends after two
  // rounds.
  EXPECT_EQ(write_formatted(fortran_format("(99999999(2X,I1))"), {1, 2}, out), fmt_ok);
  EXPECT_EQ(out.substr(0, 6), "  1  2");
}

TEST(FormatErrors, ItemOfTheWrongKindGivesAsterisksAndAStatus) {
  std::string out;
  // Both fields are filled to their width, so the record keeps its layout and the status alone
  // tells the caller what happened.
  EXPECT_EQ(write_formatted("(I5,1X,F5.1)", {1.5, 3}, out), fmt_item_mismatch);
  EXPECT_EQ(out, "***** *****\n");
  out.clear();
  // Without a data descriptor, reversion would never use up the item. The literal is still written
  // as a record before the status is returned.
  EXPECT_EQ(write_formatted("('abc')", {1}, out), fmt_bad_format); // nothing can take the item
  EXPECT_EQ(out, "abc\n");
}

// ---------------------------------------------------------------------------------------------
// Reading

// Lines handed out one by one, as a unit does.
struct lines_of : line_source {
  std::vector<std::string> lines;
  // Index of the line to hand out next; a failed read does not advance it.
  std::size_t next = 0;
  // Compared with next, so the default of -1 makes no read fail.
  int fail_at = -1; // the line whose read fails
  explicit lines_of(std::vector<std::string> l) : lines(std::move(l)) {}
  // Returns 0 with a line, -1 when none are left and 5 for a failed read. The readers turn the
  // last two into fmt_end_of_file and fmt_line_error.
  int next_line(std::string &line) override {
    if (static_cast<int>(next) == fail_at)
      return 5;
    if (next >= lines.size())
      return -1;
    line = lines[next++];
    return 0;
  }
};

struct real_field_case {
  const char *fmt;
  const char *record;
  double value; // NaN when the read must fail
};

void PrintTo(const real_field_case &c, std::ostream *os) {
  *os << c.fmt << " [" << c.record << "]";
}

class RealFields : public testing::TestWithParam<real_field_case> {};

TEST_P(RealFields, ReadAsFortranDoes) {
  const auto &c = GetParam();
  double x = -7;
  int st = read_formatted(c.fmt, c.record, {x});
  // NaN in the table marks a field that must be refused; the variable then has to keep its marker
  // value.
  if (std::isnan(c.value)) {
    EXPECT_EQ(st, fmt_bad_value) << c.fmt << " [" << c.record << "]";
    EXPECT_EQ(x, -7);
  } else {
    EXPECT_EQ(st, fmt_ok) << c.fmt << " [" << c.record << "]";
    EXPECT_EQ(x, c.value) << c.fmt << " [" << c.record << "]";
  }
}

// Without a point in the field, the last three digits are decimals. Under F10.3, "   12345  " has
// its two trailing blanks read as zeros, 1234500, so 1234.5; with BN they are ignored, giving
// 12.345. The short record "12345" also gives 12.345, as its padding does not count as zeros. A
// point in the field overrides the three decimals, and an exponent may lack its letter: "  15+3"
// is 0.015 times 1000, or 15.
INSTANTIATE_TEST_SUITE_P(
    Fw_d, RealFields,
    testing::Values(
        real_field_case{"(F10.3)", "   12345  ", 1234.5}, // blanks as zeros
        real_field_case{"(BN,F10.3)", "   12345  ", 12.345}, real_field_case{"(F10.3)", "12345", 12.345},
        real_field_case{"(BN,F10.3)", "  1 2 3   ", 0.123}, real_field_case{"(F10.3)", "  1 2 3   ", 10203.0},
        real_field_case{"(F10.3)", "-125", -0.125}, real_field_case{"(F10.3)", "125E1", 1.25},
        real_field_case{"(F10.3)", "1.5", 1.5}, real_field_case{"(BN,F10.3)", " 1.5E+2   ", 150.0},
        real_field_case{"(F10.3)", " 1.5-2", 0.015}, real_field_case{"(F10.3)", " 1.5d2", 150.0},
        real_field_case{"(E10.3)", "  15+3", 15.0}, real_field_case{"(F10.3)", "", 0.0},
        real_field_case{"(F10.3)", "   -.     ", -0.0}, real_field_case{"(F10.3)", "0.1", 0.1},
        real_field_case{"(D15.7)", "  0.1234568D+05", 12345.68}, real_field_case{"(F10.3)", "  1e400", inf},
        real_field_case{"(F10.3)", "  -Inf", -inf}, real_field_case{"(F10.3)", "   abc    ", std::nan("")},
        real_field_case{"(BN,E10.3)", "  15e     ", std::nan("")},
        real_field_case{"(E10.3)", "  1.5,    ", std::nan("")},
        real_field_case{"(F10.3)", " 1..5", std::nan("")}, real_field_case{"(F10.3)", " E5", std::nan("")}));

TEST(FormatRead, IntegersLogicalsTextsAndPositions) {
  i8b i = -7;
  i4b j = -7;
  EXPECT_EQ(read_formatted("(BZ,I5)", "12", {i}), fmt_ok); // the padding of a short record is no zeros
  EXPECT_EQ(i, 12);
  EXPECT_EQ(read_formatted("(BN,I10)", "  1 5", {i}), fmt_ok);
  EXPECT_EQ(i, 15);
  EXPECT_EQ(read_formatted("(I10)", "  +15", {j}), fmt_ok);
  EXPECT_EQ(j, 15);
  // An all-blank field is zero for an integer but a bad value for a logical, as checked further
  // down.
  EXPECT_EQ(read_formatted("(I5)", "     ", {j}), fmt_ok);
  EXPECT_EQ(j, 0);
  EXPECT_EQ(read_formatted("(I10)", "  1.5", {i}), fmt_bad_value);
  EXPECT_EQ(read_formatted("(I5)", "  -", {i}), fmt_bad_value);
  // The range checked is that of the receiving item: the same digits fit the 64-bit one in the
  // next read.
  EXPECT_EQ(read_formatted("(I11)", "99999999999", {j}), fmt_bad_value); // beyond 32 bits
  EXPECT_EQ(read_formatted("(I11)", "99999999999", {i}), fmt_ok);
  EXPECT_EQ(i, 99999999999);

  bool l = false;
  // A leading point is allowed and the first letter decides, so "fxx" reads as false.
  EXPECT_EQ(read_formatted("(L7)", " .TRUE.", {l}), fmt_ok);
  EXPECT_TRUE(l);
  EXPECT_EQ(read_formatted("(L5)", "  fxx", {l}), fmt_ok);
  EXPECT_FALSE(l);
  EXPECT_EQ(read_formatted("(L5)", "     ", {l}), fmt_bad_value);

  std::string s;
  EXPECT_EQ(read_formatted("(A5)", "abcdefghij", {s}), fmt_ok);
  EXPECT_EQ(s, "abcde");
  // A field that runs past the record is padded with blanks to its width; A without a width takes
  // the rest of the record.
  EXPECT_EQ(read_formatted("(A5)", "abc", {s}), fmt_ok);
  EXPECT_EQ(s, "abc  ");
  EXPECT_EQ(read_formatted("(3X,A)", "abcdefg", {s}), fmt_ok);
  EXPECT_EQ(s, "defg");

  i8b a = 0, b = 0;
  EXPECT_EQ(read_formatted("(2X,I2,T1,I2)", "1234567890", {a, b}), fmt_ok);
  EXPECT_EQ(a, 34);
  EXPECT_EQ(b, 12);
  // I2 reads columns 3 and 4 and stops at 5. TL3 goes back to column 2 for 23, ending at 4, and
  // TR3 moves on to column 7 for 78.
  EXPECT_EQ(read_formatted("(2X,I2,TL3,I2,TR3,I2)", "1234567890", {a, b, i}), fmt_ok);
  EXPECT_EQ(b, 23);
  EXPECT_EQ(i, 78);
}

TEST(FormatRead, RecordsOfAFixedColumnFile) {
  // Values written under (6D14.7) read back under it, over three lines; a first line of (4I5) whose
  // fourth field is blank reads it as zero.
  std::vector<double> v = {1.0, -2.5, 1e-10, 3.25e12, 0.1, 7.0, 8.0, -9.5};
  std::string text;
  write_formatted("(4I5)", {3, 8, 0}, text);
  write_formatted("(6D14.7)", v, text);
  text += "tail\n";
  // All reads below share this source, so each begins at the line after the last one taken by the
  // read before it.
  text_line_source src(text);
  i8b n = -1, m = -1, c = -1, t = -1;
  fortran_format head("(4I5)");
  ASSERT_EQ(read_formatted(head, src, {n, m, c, t}), fmt_ok);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(m, 8);
  EXPECT_EQ(t, 0);
  std::vector<double> back(v.size(), 0.0);
  // Eight values under six fields need a second record, which the reader fetches by reversion.
  ASSERT_EQ(read_formatted(fortran_format("(6D14.7)"), src, back), fmt_ok);
  EXPECT_EQ(back, v);
  std::string rest;
  EXPECT_EQ(read_formatted(fortran_format("(A)"), src, {rest}), fmt_ok); // the read left its last line
  EXPECT_EQ(rest, "tail");
  EXPECT_EQ(read_formatted(fortran_format("(A)"), src, {rest}), fmt_end_of_file);
}

TEST(FormatRead, StatusesOfFormattedReads) {
  double x = 0, y = 0;
  EXPECT_EQ(read_formatted("(F5.1,/,F5.1)", "  1.5", {x, y}), fmt_end_of_file); // one record only
  // The slash asks for a second record that does not exist, but the item read before it keeps its
  // value.
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(read_formatted("('a',F5.1)", "  1.5", {x}), fmt_bad_format); // no literals on input
  EXPECT_EQ(read_formatted("(F0.1)", "  1.5", {x}), fmt_bad_format);
  EXPECT_EQ(read_formatted("(I5)", "    1", {x}), fmt_item_mismatch);
  EXPECT_EQ(read_formatted("(F5", "    1", {x}), fmt_bad_format);
  lines_of failing({"  2.5"});
  // The first line is read normally. The second value needs another record, and fetching that one
  // fails.
  failing.fail_at = 1;
  EXPECT_EQ(read_formatted(fortran_format("(F5.1)"), failing, {x, y}), fmt_line_error);
  EXPECT_EQ(x, 2.5);
}

// List-directed input.
TEST(ListRead, RepeatCountsNullsAndSlash) {
  std::vector<double> a(5, -1.0);
  // 2*3.5 fills two elements, and the slash ends the list, so the fifth keeps its -1.
  EXPECT_EQ(read_list("1, 2*3.5 , 4 /", a), fmt_ok);
  EXPECT_EQ(a, (std::vector<double>{1, 3.5, 3.5, 4, -1}));

  lines_of src({"1,,3,,", "9 9", "3*, 7 8", "1 2 ,", ", 5", "next"});
  std::vector<double> b(5, -1.0);
  // Two commas in a row are a null, which leaves its element unchanged. The fifth value comes from
  // the next line, whose second 9 is then dropped because the following read starts on a new line.
  EXPECT_EQ(read_list(src, b), fmt_ok);
  EXPECT_EQ(b, (std::vector<double>{1, -1, 3, -1, 9}));
  std::fill(b.begin(), b.end(), -1.0);
  // A repeat count with no value, "3*", stands for three nulls.
  EXPECT_EQ(read_list(src, b), fmt_ok);
  EXPECT_EQ(b, (std::vector<double>{-1, -1, -1, 7, 8}));
  std::vector<double> c(4, -1.0);
  EXPECT_EQ(read_list(src, c), fmt_ok); // a comma ending one line and one starting the next: a null
  EXPECT_EQ(c, (std::vector<double>{1, 2, -1, 5}));
  std::string s;
  EXPECT_EQ(read_list(src, {s}), fmt_ok);
  EXPECT_EQ(s, "next");
}

TEST(ListRead, ALineEndingMidListContinuesOnTheNext) {
  lines_of src({"1 2", "3", "4 5 6", "7"});
  std::vector<i8b> v(5, 0);
  EXPECT_EQ(read_list(src, v), fmt_ok);
  EXPECT_EQ(v, (std::vector<i8b>{1, 2, 3, 4, 5}));
  i8b k = 0;
  EXPECT_EQ(read_list(src, {k}), fmt_ok); // the rest of the last line read (6) is skipped
  EXPECT_EQ(k, 7);
}

TEST(ListRead, ItemsOfEveryKind) {
  std::string s1, s2;
  bool l = false;
  i4b n = 0;
  float f = 0;
  double d = 0;
  // A doubled quote inside quotes is one quote, a text without quotes ends at the separator, and a
  // comma with blanks around it counts as a single separator.
  EXPECT_EQ(read_list("'it''s' abc, .TRUE. 42 0.1 1.5D2", {s1, s2, l, n, f, d}), fmt_ok);
  EXPECT_EQ(s1, "it's");
  EXPECT_EQ(s2, "abc");
  EXPECT_TRUE(l);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(d, 150.0);

  std::vector<double> r(5, 0.0);
  // Four values are set; "2*" then gives nulls, the first of which leaves the fifth element at 0.
  EXPECT_EQ(read_list("-3e-1 +4 .5 5. 2*", r), fmt_ok);
  EXPECT_EQ(r, (std::vector<double>{-0.3, 4, 0.5, 5, 0}));

  // A quoted text may run over lines and hold separators.
  lines_of src({"\"a, b/", "c\" 2"});
  i8b k = 0;
  EXPECT_EQ(read_list(src, {s1, k}), fmt_ok);
  // The two pieces are joined with nothing between them, and the comma and slash inside the quotes
  // do not act as separators.
  EXPECT_EQ(s1, "a, b/c");
  EXPECT_EQ(k, 2);
}

TEST(ListRead, Errors) {
  i8b i = -1, j = -1;
  EXPECT_EQ(read_list("2.0 1.0", {i, j}), fmt_bad_value); // indices are integers
  EXPECT_EQ(i, -1);
  double x = -1, y = -1, z = -1;
  // The values found before the input ran out stay assigned.
  EXPECT_EQ(read_list("1 2", {x, y, z}), fmt_end_of_file);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(read_list("1 abc", {x, y}), fmt_bad_value);
  // A quoted text is not accepted as a number, even when it holds one.
  EXPECT_EQ(read_list("'1'", {x}), fmt_bad_value);
  EXPECT_EQ(read_list("0*5", {x}), fmt_bad_value);
  EXPECT_EQ(read_list("3000000000", {i}), fmt_ok);
  i4b small = 0;
  // 3000000000 exceeds the 32-bit range of this item, though the 64-bit one above took it.
  EXPECT_EQ(read_list("3000000000", {small}), fmt_bad_value);
  lines_of failing({"1"});
  failing.fail_at = 1;
  EXPECT_EQ(read_list(failing, {x, y}), fmt_line_error);
  lines_of empty({});
  EXPECT_EQ(read_list(empty, {x}), fmt_end_of_file);
}

TEST(ListRead, StartsOnALineTheCallerHolds) {
  // A row label was cut off by the caller; the values go on over the next lines.
  lines_of more({"3 4"});
  std::vector<double> v(4, 0.0);
  // Offset 10 leaves "1 2" for the first two values. The source passed last supplies the other
  // two; with the text alone, the list would end in fmt_end_of_file.
  EXPECT_EQ(read_list(std::string_view("label     1 2").substr(10), v, &more), fmt_ok);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4}));
}

TEST(ListRead, LinesFromACallable) {
  int n = 0;
  // The callable follows the same rule as next_line: 0 with a line, -1 at the end, here after two
  // lines.
  line_source_fn src([&n](std::string &line) {
    if (n == 2)
      return -1;
    line = std::to_string(++n);
    return 0;
  });
  std::vector<i8b> v(3, 0);
  EXPECT_EQ(read_list(src, v), fmt_end_of_file);
  // The third element was never reached and keeps its initial 0.
  EXPECT_EQ(v, (std::vector<i8b>{1, 2, 0}));
}

TEST(FieldReaders, ForCallersThatCutTheirOwnFields) {
  double x = 0;
  // With no point in the field, the last two digits are decimals, so 1234 becomes 12.34; the point
  // in " 12.5" overrides that.
  EXPECT_EQ(read_real_field(" 1234", 2, fmt_blank::zero, x), fmt_ok); // columns 4-8 of a fixed-column file
  EXPECT_EQ(x, 12.34);
  EXPECT_EQ(read_real_field(" 12.5", 2, fmt_blank::zero, x), fmt_ok);
  EXPECT_EQ(x, 12.5);
  EXPECT_EQ(read_real_field("1.5 ", 0, fmt_blank::null, x), fmt_ok);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(read_real_field("1.5x", 0, fmt_blank::null, x), fmt_bad_value);
  i8b i = 0;
  // Blanks inside the field are skipped, so the digits 1 and 2 form 12.
  EXPECT_EQ(read_integer_field(" 1 2 ", fmt_blank::null, i), fmt_ok);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(read_integer_field("-9223372036854775808", fmt_blank::null, i), fmt_ok);
  EXPECT_EQ(i, std::numeric_limits<i8b>::min());
  // This is one more than the largest 64-bit integer, whereas the smallest, just above, is still
  // accepted.
  EXPECT_EQ(read_integer_field("9223372036854775808", fmt_blank::null, i), fmt_bad_value);
}

TEST(TextLineSource, SplitsLinesAndDropsCarriageReturns) {
  text_line_source src("a\r\nb\n\nc");
  std::string line;
  std::vector<std::string> got;
  while (src.next_line(line) == 0)
    got.push_back(line);
  // The carriage return is removed from "a", the empty line is kept, and the final "c" is returned
  // although no line end follows it.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
}

} // namespace

} // namespace fortran_format_test
