/*
 * Checks a text order in which the shorter text counts as filled with blanks, so trailing blanks
 * make no difference and a tab sorts before the end of a text.
 */
#include "foundation/text_compare.hpp"

#include <gtest/gtest.h>

namespace text_compare_test {

using namespace ondrel;

// The order is usable at compile time as well.
static_assert(compare_padded("a", "a  ") == 0);
static_assert(compare_padded("a\t", "a") < 0);

TEST(TextCompare, PaddedUnsignedOrder) {
  struct order_case {
    std::string_view a, b;
    int sign;
  };
  // Bytes compare as unsigned, which puts e9 after "z".
  const order_case cases[] = {
      {"abc", "abc   ", 0}, {"", "   ", 0},    {"a", "b", -1},      {"B", "a", -1},   {" a", "a", -1},
      {"a\t", "a", -1},     {"a", "a\t", 1},   {"a\t", "a ", -1},   {"ab", "a", 1},   {"a", "ab", -1},
      {"\xe9", "z", 1},     {"z", "\xe9", -1}, {"a \xe9", "a ", 1}, {"a  x", "a", 1}, {"abd", "abc ", 1},
  };
  for (const auto &c : cases) {
    int r = compare_padded(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign is compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

} // namespace text_compare_test
