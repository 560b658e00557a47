/*
 * Runs the in-place text helpers on short literals and compares the whole string afterwards, so
 * trailing blanks and length count as much as letters. The table tests copy each literal into a
 * fresh string, because the helpers overwrite their argument. Positions and limits count
 * characters from 1.
 */
#include "json_access/directive_text_utilities.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace directive_text_test {
namespace {

TEST(DirectiveText, PadAddsTwentyBlanks) {
  std::string s = "abc";
  temporarily_pad_this_line(s);
  EXPECT_EQ(s, "abc" + std::string(20, ' '));
  std::string e;
  temporarily_pad_this_line(e);
  EXPECT_EQ(e.size(), 20u);
}

// The first word ends at a blank, not at a tab, so "a\tb c" becomes "A\tB c". A leading blank
// makes that word empty and nothing changes. The byte \xe9 passes through as it is.
TEST(DirectiveText, Toupcase) {
  struct {
    const char *in;
    bool first_word_only;
    const char *out;
  } cases[] = {
      {"abc def", true, "ABC def"},
      {"abc def", false, "ABC DEF"},
      {" abc", true, " abc"},
      {"{x}", true, "{X}"},
      {"a\tb c", true, "A\tB c"},
      {"\xe9z  ", false, "\xe9Z  "},
      {"", true, ""},
      {"mixed Case", false, "MIXED CASE"},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    toupcase(s, c.first_word_only);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// The limit can cut a word: in "x !ab1cd !e" with limit 4, position 4 is the "a", so that letter
// alone is raised. A "!" inside a running directive starts no new one, hence "!a!b" gives "!A!b".
TEST(DirectiveText, UpcaseAllDirectives) {
  struct {
    const char *in;
    i8b limit;
    const char *out;
  } cases[] = {
      {"!assign x !skip 2 !Part a", 100, "!ASSIGN x !SKIP 2 !PART a"},
      {"!assign x !skip 2 !Part a", 10, "!ASSIGN x !skip 2 !Part a"},
      {"!a!b", 100, "!A!b"},
      {"x !ab1cd !e", 4, "x !Ab1cd !e"},
      {"no directive here", 100, "no directive here"},
      {"!", 100, "!"},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    upcase_all_directives(s, c.limit);
    EXPECT_EQ(s, c.out) << c.in << " / " << c.limit;
  }
}

TEST(DirectiveText, IndexFirstNonSpace) {
  EXPECT_EQ(index_first_non_space("ab   cd", 3), 6);
  EXPECT_EQ(index_first_non_space("ab   cd", 6), 6);
  EXPECT_EQ(index_first_non_space("ab    ", 3), 0);
  bool at_end = false;
  // With the flag supplied, a failed search returns the start position instead of 0, and the flag
  // tells the two outcomes apart.
  EXPECT_EQ(index_first_non_space("ab    ", 3, {}, &at_end), 3);
  EXPECT_TRUE(at_end);
  EXPECT_EQ(index_first_non_space("ab   cd", 3, {}, &at_end), 6);
  EXPECT_FALSE(at_end);
  // The limit hides what lies beyond it.
  EXPECT_EQ(index_first_non_space("ab   cd", 3, 5), 0);
  EXPECT_EQ(index_first_non_space("ab   cd", 3, -2, &at_end), 3);
  EXPECT_TRUE(at_end);
  EXPECT_EQ(index_first_non_space("  x"), 3);
  EXPECT_EQ(index_first_non_space("   ", 0), 0);
}

// The first flag character becomes the separator, and a closing "\\\\" in the flag is appended
// after the last word. The result is refilled with blanks to 20: 5 packed characters, 2
// backslashes and 13 blanks.
TEST(DirectiveText, Gpack) {
  const std::string source = "  A   B  C" + std::string(10, ' ');
  struct {
    const char *flag;
    std::string out;
  } cases[] = {
      {"& \\\\", "A&B&C\\\\" + std::string(13, ' ')},
      {",   ", "A,B,C" + std::string(15, ' ')},
      {"\t   ", "A\tB\tC" + std::string(15, ' ')},
  };
  for (const auto &c : cases) {
    std::string s = source;
    gpack(s, 20, c.flag);
    EXPECT_EQ(s, c.out) << c.flag;
  }
}

TEST(DirectiveText, GpackTouchesOnlyTheFirstNCharacters) {
  std::string s = " a  b  |rest";
  gpack(s, 7, ", ");
  EXPECT_EQ(s, "a,b    |rest");
}

TEST(DirectiveText, GpackLeavesALineWithoutAWordFollowedByABlank) {
  for (std::string s : {std::string("     "), std::string("abcde"), std::string("  abc")}) {
    const std::string before = s;
    gpack(s, 5, "& \\\\");
    EXPECT_EQ(s, before);
  }
}

} // namespace
} // namespace directive_text_test
} // namespace ondrel
