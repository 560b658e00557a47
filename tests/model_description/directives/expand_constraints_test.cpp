/*
 * Checks expand_constraints, which rewrites its string in place and turns a count before a letter
 * into that many letters. Counts are expanded after a leading star or when the caller asks;
 * otherwise the text is only put in upper case.
 */
#include "model_description/directives/expand_constraints.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace expand_constraints_test {
namespace {

struct expand_case {
  const char *in;
  bool always;
  const char *out;
  bool error;
};

TEST(expand_constraints, expands_counts_after_a_star_or_when_asked) {
  const expand_case cases[] = {
      {"*3P2F", false, "PPPFF", false}, {"*1P", false, "P", false},
      {"*0P", false, "P", false},       {"*P2", false, "P", true},
      {"3p2f", false, "3P2F", false},   {"3p2f", true, "PPPFF", false},
      {"*2pu", false, "PPU", false},    {"*12A", false, "AAAAAAAAAAAA", false},
      {"", false, "", false},           {"*", false, "", false},
  };
  for (const expand_case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    // Starts at the opposite of the expected value, so the call must set the flag on success as
    // well as on failure.
    bool error = !c.error;
    expand_constraints(s, error, c.always);
    EXPECT_EQ(error, c.error);
    // The string is not compared after an error.
    if (!c.error) {
      EXPECT_EQ(s, c.out);
    }
  }
}

TEST(expand_constraints, a_count_above_the_limit_is_never_expanded) {
  std::string s = "*1000000000P";
  bool error = false, over = false;
  // With the last argument given, a count above the limit of 4 sets over and leaves error false.
  expand_constraints(s, error, false, 4, &over);
  EXPECT_TRUE(over);
  EXPECT_FALSE(error);
  EXPECT_LT(s.size(), 20u);
  // A count that would overflow 64 bits saturates instead; without the flag it is an error.
  s = "*99999999999999999999999999P";
  expand_constraints(s, error);
  EXPECT_TRUE(error);
  // Counts up to the limit are expanded.
  s = "*4P";
  expand_constraints(s, error, false, 4, &over);
  EXPECT_FALSE(over);
  EXPECT_EQ(s, "PPPP");
}

} // namespace
} // namespace expand_constraints_test
} // namespace ondrel
