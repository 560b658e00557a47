#include "foundation/to_string_utilities.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace ondrel;

TEST(ToStringInteger, MinimalWidthAndPadding) {
  EXPECT_EQ(to_string_integer_i8b(0), "0");
  EXPECT_EQ(to_string_integer_i8b(-17), "-17");
  EXPECT_EQ(to_string_integer_i8b(std::numeric_limits<i8b>::min()), "-9223372036854775808");
  EXPECT_EQ(to_string_integer_iwb(std::numeric_limits<iwb>::max()), "9223372036854775807");
  EXPECT_EQ(to_string_integer_i4b(std::numeric_limits<i4b>::min()), "-2147483648");
  EXPECT_EQ(to_string_integer_i8b(42, 5), "   42");
  EXPECT_EQ(to_string_integer_i4b(1234567, 5), "1234567");
  EXPECT_EQ(to_string_integer_i4b(-5, 0), "-5");
}

TEST(PadString, RightJustifiesTheTrimmedTextAndNeverCuts) {
  EXPECT_EQ(pad_string("ab  ", 4), "  ab");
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
  EXPECT_EQ(to_string_integer_i4b_vec(w, 3), "  7  -8");
  EXPECT_EQ(to_string_integer_i4b_vec(std::vector<i4b>{}), "");
  EXPECT_EQ(to_string_logical(true), "true");
  EXPECT_EQ(to_string_logical(false), "false");
}
