/*
 * Runs aimstrip on model lines and compares the rewritten line, the messages and the terminate
 * flag with the expected ones. aimstrip edits its string in place and reports through the
 * error_handler, so both are built fresh for a call and read afterwards. The table covers dropped
 * blanks and empty arguments, at(...) level lists written out as one term per level, and terms
 * that are refused. Two further tests take a line with no spare room and a level list too large to
 * write out.
 */
#include "model_description/directives/aimstrip.hpp"

#include "directive_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace aimstrip_test {
namespace {

using directive_test::message;
using directive_test::messages_of;
using directive_test::text_of;

constexpr const char *temporary_file = "SHOULD NOT BE GETTING HERE - AS IT USES A TEMPORARY FILE??";

struct strip_case {
  const char *line;
  const char *result; // the line afterwards, trailing blanks dropped
  std::vector<message> messages;
  // Nonzero also means that the handler must end with terminate set; cases with only ehs_error
  // messages leave it false.
  i4b internal_id = 0; // identifier of the internal message, 0 when none
};

TEST(aimstrip, rewrites_model_lines_and_refuses_what_it_cannot_do) {
  const strip_case cases[] = {
      {"y ~ Site + Variety", "y ~ Site + Variety", {}},
      {"ar1( row)", "ar1(row)", {}},
      {"ar1(  row) + x", "ar1(row) + x", {}},
      {"ar1(row, )", "ar1(row)", {}},
      {"ar1(row,0.3)", "ar1(row,0.3)", {{temporary_file, ehs_internal}}, 3},
      {"-ar1(row,0.3)", "-ar1(row)", {}},
      {"ar1(row ! x)", "ar1(row ! x)", {{temporary_file, ehs_internal}}, 2},
      {"xfa(Trait,2) giv(Animal,1)", "xfa(Trait,2) giv(Animal,1)", {}},
      {"us(Trait).ar1(row,0.3)", "us(Trait).ar1(row,0.3)", {{temporary_file, ehs_internal}}, 3},
      {"-us(Trait,2).ar1(row,0.3) x", "-us(Trait).ar1(row) x", {}},
      {"at(Site,1:3).Variety", "at(Site,1).Variety  at(Site,2).Variety  at(Site,3).Variety", {}},
      {"y ~ at(Site, 1:2).ar1(row,) + x", "y ~ at(Site,1).ar1(row)  at(Site,2).ar1(row)  + x", {}},
      {"sat(Site 1,3) x", "sat(Site,1)  sat(Site,3)  x", {}},
      {"at(Site,1:2,5),y", "at(Site,1), at(Site,2), at(Site,5), y", {}},
      {"at(Site,3:1)", "at(Site,3)", {}},
      {"at(Site,2) at(Site) at( Site,4)", "at(Site,2) at(Site) at(Site,4)", {}},
      {"at(Site,1,x) rest",
       "at(Site,1)",
       {{"Expected a Number at ,x)", ehs_error}, {"Failed to parse at(Site,1,x)", ehs_error}}},
      {"at(Site,998:1001).Variety",
       "at(Site,998).Variety  at(Site,999).Variety  at(Site,1000).Variety  at(Site,1001).Variety",
       {}},
      {"x A.B.C.D.E(x) y", "x", {{"Failed to parse A.B.C.D.E(x)", ehs_error}}},
      {"A.B.C.ar1(x,1)", "A.B.C.ar1(x,1)", {{temporary_file, ehs_internal}}, 3},
      {"at(A)B + x", "at(A)B + x", {{"Badly formed model term at(A)B...", ehs_error}}},
      {"y ~ Site !< ...",
       "y ~ Site !< ...",
       {{" !< needs to be preceded by a variance structure model term", ehs_error},
        {temporary_file, ehs_internal}},
       1},
      {"y ~ ar1(x) !< ...", "y ~ ar1(x) !< ...", {{temporary_file, ehs_internal}}, 1},
  };
  for (const strip_case &c : cases) {
    SCOPED_TRACE(c.line);
    error_handler eh;
    std::string line = c.line;
    line.resize(80, ' '); // callers pass blank-padded lines
    aimstrip(eh, line);
    // text_of drops trailing blanks, so neither the padding to 80 nor any growth of the line
    // enters the comparison.
    EXPECT_EQ(text_of(line), c.result);
    EXPECT_EQ(messages_of(eh), c.messages);
    EXPECT_EQ(eh.terminate, c.internal_id != 0);
    // Messages are numbered from 1, so the last one sits at message_count and an empty handler has
    // none to look up.
    if (c.internal_id != 0 && eh.message_count > 0) {
      EXPECT_EQ(eh.msg(eh.message_count).id, c.internal_id);
    }
  }
}

TEST(aimstrip, an_expansion_lengthens_a_short_line_and_keeps_what_follows) {
  // Unpadded: the line grows in steps of 51 blanks, and the terms after the condition follow the copies.
  error_handler eh;
  std::string line = "at(Site,1:4).Variety Rep";
  aimstrip(eh, line);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(text_of(line), "at(Site,1).Variety  at(Site,2).Variety  at(Site,3).Variety  "
                           "at(Site,4).Variety  Rep");
  // The line starts with 24 characters, so growth by whole steps leaves a multiple of 51 once 24
  // is taken off.
  EXPECT_EQ((line.size() - 24) % 51, 0u);
  // The text has 83 characters: four copies of 18, four pairs of blanks and Rep. At least 46
  // blanks must follow, so 24 + 2 * 51 = 126 is too short and 24 + 3 * 51 = 177 is the first
  // length that passes.
  EXPECT_GE(line.size() - text_of(line).size(), 50u - 4u);
}

TEST(aimstrip, refuses_a_level_list_too_long_to_write_out) {
  error_handler eh;
  std::string line = "at(Site,1:1000000000).Variety";
  aimstrip(eh, line);
  // The line comes back whole, with no partial expansion, and the refusal is an ordinary error
  // that does not terminate.
  EXPECT_EQ(text_of(line), "at(Site,1:1000000000).Variety");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(eh.terminate);
}

} // namespace
} // namespace aimstrip_test
} // namespace ondrel
