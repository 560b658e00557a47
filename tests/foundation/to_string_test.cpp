/*
 * Pins down, character for character, the text that the integer, real, logical and padding
 * conversions return. Input goes straight into a conversion and its result is compared with a
 * literal, so a change of one blank or digit shows up. The blanking and real-number tests run over
 * tables and stream the input into the failure message, which tells the rows apart. The tests
 * share no state and can run in any order.
 */
#include "foundation/to_string_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace to_string_test {

using namespace ondrel;

TEST(ToStringInteger, MinimalWidthAndPadding) {
  EXPECT_EQ(to_string_integer_i8b(0), "0");
  EXPECT_EQ(to_string_integer_i8b(-17), "-17");
  // The minimum has no positive counterpart in its own type, so a conversion that simply negates
  // its argument would overflow here.
  EXPECT_EQ(to_string_integer_i8b(std::numeric_limits<i8b>::min()), "-9223372036854775808");
  EXPECT_EQ(to_string_integer_iwb(std::numeric_limits<iwb>::max()), "9223372036854775807");
  EXPECT_EQ(to_string_integer_i4b(std::numeric_limits<i4b>::min()), "-2147483648");
  // The width is a minimum: 42 in width 5 gets three blanks in front, while the seven digits of
  // 1234567 stay whole.
  EXPECT_EQ(to_string_integer_i8b(42, 5), "   42");
  EXPECT_EQ(to_string_integer_i4b(1234567, 5), "1234567");
  EXPECT_EQ(to_string_integer_i4b(-5, 0), "-5");
}

TEST(PadString, RightJustifiesTheTrimmedTextAndNeverCuts) {
  // Trailing blanks go before the text is justified, so an input already 4 long still moves to the
  // right.
  EXPECT_EQ(pad_string("ab  ", 4), "  ab");
  // Leading blanks belong to the text: " ab" counts as 3 characters, exceeds the width 2 and comes
  // back unchanged.
  EXPECT_EQ(pad_string(" ab", 2), " ab");
  EXPECT_EQ(pad_string("", 3), "   ");
  EXPECT_EQ(pad_string("abc", -1), "abc");
}

TEST(BlankTrailingChars, TrailingRunBecomesBlanksKeepingTheLength) {
  struct row {
    const char *in;
    char ch;
    const char *out;
  };
  // A zero right after the decimal point survives, so "12.000" becomes "12.0  ", while "100" has
  // no point and loses both zeros. Blanks already at the end are passed over to reach the run, as
  // in "1.2300  ".
  const row rows[] = {
      {"0.500", '0', "0.5  "}, {"12.000", '0', "12.0  "},     {"100", '0', "1  "}, {"0.000", '0', "0.0  "},
      {"0.000", ' ', "0.000"}, {"1.2300  ", '0', "1.23    "}, {"12.", '0', "12."}, {"aXX", 'X', "a  "},
  };
  for (const row &r : rows) {
    std::string s = r.in;
    blank_trailing_chars(s, r.ch);
    EXPECT_EQ(s, r.out) << r.in;
  }
}

TEST(ToStringVectorsAndLogicals, JoinedWithBlankOrComma) {
  const std::vector<i8b> v{1, 2, 3};
  EXPECT_EQ(to_string_integer_i8b_vec(v), "1 2 3");
  EXPECT_EQ(to_string_integer_i8b_vec(v, {}, true), "1, 2, 3");
  const std::vector<i4b> w{7, -8};
  // Elements are padded first and joined afterwards: "  7", one blank, then " -8".
  EXPECT_EQ(to_string_integer_i4b_vec(w, 3), "  7  -8");
  EXPECT_EQ(to_string_integer_i4b_vec(std::vector<i4b>{}), "");
  EXPECT_EQ(to_string_logical(true), "true");
  EXPECT_EQ(to_string_logical(false), "false");
}

namespace {

struct real_case {
  wp value;
  const char *plain;   // without options
  const char *compact; // with compact
};

} // namespace

TEST(ToStringReal, DefaultAndCompactForms) {
  // The plain form puts the first significant digit right after the point, so 100000 has exponent
  // +06. A three-digit exponent takes the place of the letter E, and compact leaves that text
  // alone. Compact writes 2147483647 as an integer but 2147483648 with an exponent. The value just
  // below 10000 rounds up to 0.1E+05 in 15 digits, yet is not whole and so keeps its point:
  // "10000.".
  const real_case rows[] = {
      {0.0, "0.000000000000000E+00", "0"},
      {-0.0, "-0.000000000000000E+00", "0"},
      {1.0, "0.100000000000000E+01", "1"},
      {-2.5, "-0.250000000000000E+01", "-2.5"},
      {0.5, "0.500000000000000E+00", "0.5"},
      {100000.0, "0.100000000000000E+06", "100000"},
      {1.0 / 3.0, "0.333333333333333E+00", "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667E+00", "0.666666666666667"},
      {1e-7, "0.100000000000000E-06", "0.1E-6"},
      {1e-37, "0.100000000000000E-36", "0.1E-36"},
      {-1e-37, "-0.100000000000000E-36", "-0.1E-36"},
      {1.23456789e5, "0.123456789000000E+06", "0.123456789E6"},
      {1e10, "0.100000000000000E+11", "0.1E11"},
      {1e-101, "0.100000000000000-100", "0.100000000000000-100"},
      {3e9, "0.300000000000000E+10", "0.3E10"},
      {2147483647.0, "0.214748364700000E+10", "2147483647"},
      {-2147483648.0, "-0.214748364800000E+10", "-2147483648"},
      {2147483648.0, "0.214748364800000E+10", "0.2147483648E10"},
      {12.5, "0.125000000000000E+02", "12.5"},
      {-12.5, "-0.125000000000000E+02", "-12.5"},
      {123.25, "0.123250000000000E+03", "123.25"},
      {std::nextafter(1e4, 0.0), "0.100000000000000E+05", "10000."},
      {0.05, "0.500000000000000E-01", "0.05"},
      {-0.05, "-0.500000000000000E-01", "-0.05"},
      {0.0005, "0.500000000000000E-03", "0.0005"},
      {1e-6, "0.100000000000000E-05", "0.000001"},
      {0.01234567, "0.123456700000000E-01", "0.01234567"},
      {0.0123456789, "0.123456789000000E-01", "0.123456789E-1"},
      {1234.56789012345, "0.123456789012345E+04", "1234.56789012345"},
      {0.0123456789012345, "0.123456789012345E-01", "0.123456789012345E-1"},
      {0.1234567890123456789, "0.123456789012346E+00", "0.123456789012346"},
      {-98765.4321, "-0.987654321000000E+05", "-98765.4321"},
  };
  for (const real_case &r : rows) {
    EXPECT_EQ(to_string_real_wp(r.value), r.plain) << r.value;
    EXPECT_EQ(to_string_real_wp(r.value, {}, false), r.plain) << r.value;
    EXPECT_EQ(to_string_real_wp(r.value, {}, true), r.compact) << r.value;
  }
}

TEST(ToStringReal, CallersFormatsSingleAndVectors) {
  EXPECT_EQ(to_string_real_wp(3.14159, "F0.2"), "3.14");
  // The format letter may be lower case, and the blanks that width 10 would put in front are
  // trimmed.
  EXPECT_EQ(to_string_real_wp(-1.5, "f10.2"), "-1.50");
  EXPECT_EQ(to_string_real_wp(2.5, "(F8.3)", true), "2.500"); // no exponent: left as written
  // A whole value turns into an integer in compact form, whatever decimals the format asks for.
  EXPECT_EQ(to_string_real_wp(2.0, "F8.3", true), "2");
  EXPECT_EQ(to_string_real_wp(12.5, "E12.4", true), "12.5");
  EXPECT_EQ(to_string_real_rp(0.1f), "0.10000000E+00");
  EXPECT_EQ(to_string_real_rp(1.0f), "0.10000000E+01");
  EXPECT_EQ(to_string_real_rp(0.1f, {}, true), "0.1");
  EXPECT_EQ(to_string_real_rp(-3.0f, {}, true), "-3");
  const std::vector<wp> v{1.5, -2.0};
  // Each element is trimmed before joining, so the blank that F4.1 puts before 1.5 does not
  // appear.
  EXPECT_EQ(to_string_real_wp_vec(v, "F4.1"), "1.5 -2.0");
  EXPECT_EQ(to_string_real_wp_vec(v, "F4.1", true), "1.5, -2.0");
  EXPECT_EQ(to_string_real_wp_vec(v), "0.150000000000000E+01 -0.200000000000000E+01");
  const std::vector<rp> f{0.5f};
  EXPECT_EQ(to_string_real_rp_vec(f), "0.50000000E+00");
}

TEST(ToStringReal, ValuesThatAreNotNumbersKeepTheirText) {
  const wp inf = std::numeric_limits<wp>::infinity();
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  // There are no digits to shorten here, so both forms must give the same text.
  for (bool compact : {false, true}) {
    EXPECT_EQ(to_string_real_wp(inf, {}, compact), "Infinity");
    EXPECT_EQ(to_string_real_wp(-inf, {}, compact), "-Infinity");
    EXPECT_EQ(to_string_real_wp(nan, {}, compact), "NaN");
  }
}

} // namespace to_string_test
