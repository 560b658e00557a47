// The real value of a qualifier ("!LDET") and the qualifier reader whose arguments name factors,
// interactions of factors and levels.
#include "directive_support.hpp"

#include "foundation/communication_type.hpp"
#include "model_description/directives/level_lookup.hpp"
#include "model_description/directives/ox_dpoptn.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/reader/model_tables.hpp"

#include <string>
#include <vector>

namespace qualifier_values_test {

namespace {

using namespace ondrel;
using namespace directive_test;

// Runs two qualifier readers over tables of input lines and checks the value handed back, what is
// left of the line and the messages. The readers blank what they consume in the string they are
// given, so each case works on its own copy. Cases that name factors also build a fresh
// factor_fixture, because reading a name can add entries to its tables and the expected results
// include entry numbers.
struct dpoptn_case {
  std::string line;
  wp expected;
  // Blanks replace the text read, so later words keep their columns: "!LDET -25.3" becomes 11
  // blanks between the two already there.
  std::string line_after;
};

TEST(OxDpoptn, ReadsTheValueAndBlanksTheQualifier) {
  for (const dpoptn_case &c : std::vector<dpoptn_case>{
           {"giv 10 !LDET -25.3 x", -25.3, "giv 10             x"},
           {"giv !ldet 0 x", missing_value, "giv         x"},
           {"giv !LDET!GROUP 2", missing_value, "giv      !GROUP 2"},
           {"giv 10 x", 0.0, "giv 10 x"},
           {"giv !LDET", missing_value, "giv"},                 // the word runs to the line's end
           {"!lde 3 !LDE 4", 3.0, "       !LDE 4"},            // the first occurrence counts
           {"giv !LDET NA", missing_value, "giv"},
       }) {
    SCOPED_TRACE(c.line);
    error_handler eh;
    std::string line = c.line;
    // The key holds two spellings of 4 characters each, and 4 characters are enough to match, so
    // "!LDET" fits "!LDE". An absent qualifier gives 0.0; a written 0, NA or no number gives the
    // last argument instead.
    EXPECT_EQ(ox_dpoptn(eh, line, "!LDE!lde", 4, missing_value), c.expected);
    EXPECT_EQ(text_of(line), c.line_after);
    EXPECT_FALSE(eh.terminate);
  }
}

// Site 10 levels and Variety 30, Row 12.
struct factor_fixture {
  error_handler eh;
  communication ct;
  model_tables mt;
  i8b traits = 0;
  factor_fixture() {
    ct.ct_reset(true);
    for (const auto &[name, levels] : std::vector<std::pair<const char *, i8b>>{{"Site", 10}, {"Variety", 30}, {"Row", 12}}) {
      // The entry number returned here, 1 to 3 in the order listed, is the index for the level
      // counts, so the append must come first.
      const i8b e = mt.mt_append_factor(eh, name);
      mt.FLEVEL(e) = levels;
      mt.NLEV(e) = 1;
    }
  }
  qualifier_factor_tables tables() { return {ct, mt, traits, nullptr}; }
};

TEST(OxOptionFull, WordArgumentsNameFactorsAndTheirInteractions) {
  struct case_ {
    std::string line;
    i8b default_value;
    i8b expected;
    std::vector<std::pair<std::string, i8b>> added; // name, levels
    std::vector<std::string> said;
  };
  for (const case_ &c : std::vector<case_>{
           {"!FAC Variety x", 0, 2, {}, {}},
           {"!FAC Site.Variety x", 0, 4, {{"Site.Variety", 300}}, {}},
           {"!FAC Site.Variety.Row x", 0, 5, {{"Site.Variety", 300}, {"Site.Variety.Row", 3600}}, {}},
           {"!FAC Zed x", 0, 0, {}, {"Variable Zed not yet defined"}},
       }) {
    SCOPED_TRACE(c.line);
    factor_fixture f;
    std::string line = c.line;
    // 7 is neither of the values checked below, so a reader that leaves the flag untouched fails
    // the test.
    i4b flag = 7;
    std::string text;
    i8b length = 0;
    const i8b got = ox_option_full(f.eh, line, "!FAC!fac", 4, c.default_value, f.tables(),
                                   {.text_out = &text, .text_length_out = &length, .factor_flag = &flag});
    EXPECT_EQ(got, c.expected);
    std::vector<std::pair<std::string, i8b>> added;
    // The fixture fills entries 1 to 3, so entries from 4 on were added by the reader.
    // Site.Variety.Row adds two: the pair with 10 * 30 = 300 levels, then the triple with 300 * 12
    // = 3600, hence the result 5.
    for (i8b e = 4; e <= f.mt.NFACT; ++e) {
      added.emplace_back(f.mt.FACTOR(e), f.mt.FLEVEL(e));
      EXPECT_EQ(f.mt.NLEV(e), 0);
    }
    EXPECT_EQ(added, c.added);
    std::vector<std::string> said;
    for (const message &m : messages_of(f.eh))
      said.push_back(m.text);
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(text_of(line).substr(text_of(line).find_first_not_of(' ')), "x");
    EXPECT_EQ(flag, c.expected != 0 ? -1 : 0);
  }
  // Interaction links of a chain: each link names the entry before it.
  factor_fixture f;
  std::string line = "!FAC Site.Variety.Row";
  ASSERT_EQ(ox_option_full(f.eh, line, "!FAC!fac", 4, 0, f.tables()), 5);
  // Entry 5 joins entry 4 (Site.Variety) and entry 3 (Row); their level counts, 300 and 12, follow
  // in the same order.
  EXPECT_EQ(f.mt.INTER(1, 5), 4);
  EXPECT_EQ(f.mt.INTER(2, 5), 3);
  EXPECT_EQ(f.mt.INTER(3, 5), 300);
  EXPECT_EQ(f.mt.INTER(4, 5), 12);
}

TEST(OxOptionFull, UnknownFactorWithDefaultZeroAndTextQualifiers) {
  {
    // A word of a known shape that names no factor: the value 0 with the warning.
    factor_fixture f;
    std::string line = "!FAC units";
    // "units" is added on lookup as its own entry, so a factor is found.
    EXPECT_EQ(ox_option_full(f.eh, line, "!FAC!fac", 4, 0, f.tables()), 4);
  }
  {
    factor_fixture f;
    std::string line = "!NAM Site rest";
    std::string text;
    i8b length = 0;
    i4b flag = 7;
    EXPECT_EQ(ox_option_full(f.eh, line, "!NAM!nam", 4, 0, f.tables(),
                             {.text_out = &text, .text_length_out = &length, .factor_flag = &flag}),
              0);
    // Site is a factor, yet under this key the word comes back as text, with value 0, flag 0 and
    // no new entry.
    EXPECT_EQ(text, "Site");
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(f.mt.NFACT, 3);
  }
  {
    factor_fixture f;
    std::string line = "!LEV 'north' x";
    EXPECT_EQ(ox_option_full(f.eh, line, "!LEV!lev", 4, 0, f.tables()), 0);
    ASSERT_EQ(f.eh.message_count, 1);
    EXPECT_EQ(f.eh.msg(1).message, "unexpected quote in: !LEV 'north' x");
    EXPECT_TRUE(f.eh.terminate);
  }
}

} // namespace

} // namespace qualifier_values_test
