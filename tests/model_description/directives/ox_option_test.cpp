/*
 * Feeds qualifier lines to ox_option and checks three things together: the value returned, what is
 * left of the line, and the messages. The function edits the line in place, replacing what it has
 * read by blanks so that later text keeps its column. The table covers numeric arguments; the
 * separate tests cover quoted text and words, whose outcome depends on whether the caller passes a
 * string to receive them.
 */
#include "directive_support.hpp"

#include "model_description/directives/ox_option.hpp"

#include <string>

namespace ox_option_test {

namespace {

using namespace ondrel;
using namespace directive_test;

struct option_case {
  const char *name;
  std::string line;
  const char *alternatives;
  // Length of one spelling: "!SKI!ski" with 4 holds two spellings of four characters. A negative
  // length skips the search, and -2 reads on after the first two characters of the line.
  i8b L;
  // Returned when the qualifier is there without a number; an absent qualifier gives 0 instead.
  i8b default_value;
  i8b expected;
  std::string line_after;
};

class OxOption : public ::testing::TestWithParam<option_case> {};

TEST_P(OxOption, ReadsAndBlanksTheQualifier) {
  const option_case &c = GetParam();
  error_handler eh;
  std::string line = c.line;
  EXPECT_EQ(ox_option(eh, line, c.alternatives, c.L, c.default_value), c.expected);
  EXPECT_EQ(line, c.line_after);
  EXPECT_EQ(eh.message_count, 0);
}

// The default of 7 in the blank-skipping rows shows which way the value came: after 13 blanks the
// 3 is read, after 14 it is left in the line and 7 is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, OxOption,
    ::testing::Values(option_case{"absent", "data 1 2", "!SKI!ski", 4, 1, 0, "data 1 2"},
                      option_case{"number", "!SKI 3 rest", "!SKI!ski", 4, 1, 3, "       rest"},
                      option_case{"second_spelling", "x !ski 3", "!SKI!ski", 4, 1, 3, "x       "},
                      option_case{"longer_word", "!SKIP=4 x", "!SKI!ski", 4, 1, 4, "        x"},
                      option_case{"negative", "!SKI -2 x", "!SKI!ski", 4, 1, -2, "        x"},
                      option_case{"next_qualifier", "!SKI !OTHER 5", "!SKI!ski", 4, 7, 7, "     !OTHER 5"},
                      option_case{"thirteen_skipped", "!SKI" + std::string(13, ' ') + "3", "!SKI!ski", 4, 7,
                                  3, std::string(18, ' ')},
                      option_case{"fourteen_skipped", "!SKI" + std::string(14, ' ') + "3", "!SKI!ski", 4, 7,
                                  7, std::string(17, ' ') + " 3"},
                      option_case{"no_search", "ab 5 x", "", -2, 1, 5, "ab   x"},
                      option_case{"short_match", "!INCLUDE f !S 2", "!S!s", 2, 1, 2, "!INCLUDE f     "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OxOptionArguments, QuotedArgument) {
  error_handler eh;
  std::string line = "!KEY \"abc\" x";
  std::string text;
  i8b length = -1;
  // Quoted text returns 0 rather than the default of 1, whereas the unquoted word in the next test
  // returns the default.
  EXPECT_EQ(ox_option(eh, line, "!KEY!key", 4, 1, nullptr, &text, &length), 0);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(length, 3);
  EXPECT_EQ(line, "           x");

  // Without a place for the text the quote is an error; the qualifier still goes.
  std::string line2 = "!KEY \"abc\" x";
  EXPECT_EQ(ox_option(eh, line2, "!KEY!key", 4, 1), 1);
  EXPECT_EQ(line2, "     \"abc\" x");
  EXPECT_EQ(messages_of(eh), (std::vector<message>{{"unexpected quote parsing: !KEY \"abc\" x", ehs_error}}));
  EXPECT_FALSE(eh.terminate);
}

TEST(OxOptionArguments, WordArguments) {
  error_handler eh;
  std::string line = "!NAME fred x";
  std::string text;
  i8b length = 0;
  EXPECT_EQ(ox_option(eh, line, "!NAM!nam", 4, 1, nullptr, &text, &length), 1);
  EXPECT_EQ(text, "fred");
  EXPECT_EQ(length, 4);
  EXPECT_EQ(line, "           x"); // the word and the blank after it go too

  std::string line2 = "!CON abc";
  EXPECT_EQ(ox_option(eh, line2, "!CON!con", 4, 2), 2);
  EXPECT_EQ(line2, "        ");
  // Checked before the next call because messages pile up in the one handler, and the list
  // compared below must hold a single entry.
  EXPECT_EQ(eh.message_count, 0);

  std::string line3 = "!SKI abc";
  ox_option(eh, line3, "!SKI!ski", 4, 1);
  EXPECT_EQ(messages_of(eh),
            (std::vector<message>{{"not expecting to have to pick a column in ox_option", ehs_internal}}));
  EXPECT_TRUE(eh.terminate);
}

} // namespace

} // namespace ox_option_test
