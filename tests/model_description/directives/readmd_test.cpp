// The model-line reader of user-ordered Wald test texts over a small factor table: the operator
// rewrites, groups, the distributed prefix, grouping calls, the equals forms and the forms refused.
#include "directive_support.hpp"

#include "foundation/communication_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/readmd.hpp"
#include "model_description/reader/model_tables.hpp"

#include <array>
#include <string>
#include <vector>

namespace readmd_test {

namespace {

using namespace ondrel;
using namespace directive_test;

struct reader_fixture {
  error_handler eh;
  communication ct;
  model_tables mt;
  ainv_mtxs known;
  i8b traits = 0;

  // A, B, C, X of 3, 4, 3, 3 levels; P, a, b of 2.
  reader_fixture() {
    ct.ct_reset(true);
    const std::array<std::pair<const char *, i8b>, 7> factors{
        {{"A", 3}, {"B", 4}, {"C", 3}, {"X", 3}, {"P", 2}, {"a", 2}, {"b", 2}}};
    for (std::size_t k = 0; k < factors.size(); ++k) {
      const i8b e = mt.mt_append_factor(eh, factors[k].first);
      mt.FLEVEL(e) = factors[k].second;
      mt.NLEV(e) = 1;
      mt.INTER(3, e) = static_cast<i8b>(k) + 1;
    }
  }

  // The names of the terms read, a "|" before each in a group other than 0 followed by its number.
  std::vector<std::string> read(std::string text, bool &failed) {
    const readmd_result r = readmd(eh, ct, text, mt, traits, &known);
    failed = r.failed;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r.terms.size(); ++i)
      out.push_back((r.groups[i] != 0 ? "|" + std::to_string(r.groups[i]) : std::string()) +
                    std::string(rtrim_view(mt.FACTOR(r.terms[i]))));
    return out;
  }
};

struct read_case {
  std::string line;
  std::vector<std::string> terms;
};

// Lines that are read: the terms in order, groups marked.
TEST(ReadModelLine, TermsAndGroupsOfTheRewrittenLine) {
  const std::vector<read_case> cases = {
      {"!FOWN A B | C", {"A", "B", "|1C"}},
      {"!FOWN A*B", {"A", "B", "A.B"}},
      {"!FOWN A*B*C", {"A", "B", "C", "A.B", "A.C", "B.C", "A.B.C"}},
      {"!FOWN A/B/C", {"A", "A.B", "A.B.C"}},
      {"!FOWN A:B", {"A.B"}},
      {"!FOWN A.B.C", {"A.B.C"}},
      // A dotted entry read as one token inside a longer interaction.
      {"!FOWN B.C A.B.C", {"B.C", "A.B.C"}},
      {"!FOWN A B A", {"A", "B"}},
      {"!FOWN [A B] C", {"|1A", "|1B", "C"}},
      {"!FOWN [A] [B]", {"|1A", "|2B"}},
      {"!FOWN", {}},
      // The distributed prefix, with commas or blanks between the items.
      {"!FOWN P.(a b)", {"P.a", "P.b"}},
      {"!FOWN P.(a,b) C", {"P.a", "P.b", "C"}},
      {"!FOWN C | P.(a b)", {"C", "|1P.a", "|1P.b"}},
      // Grouping calls are groups.
      {"!FOWN str(A B) C", {"|1A", "|1B", "C"}},
      {"!FOWN link(A~B) , C", {"|1A", "|1B", "C"}},
      {"!FOWN A str(B C )", {"A", "|1B", "|1C"}},
      // The equals forms of a full model line, and an option with its number.
      {"!FOWN fixed = ~ A B", {"A", "B"}},
      {"!FOWN random = ~ A B", {"A", "B"}},
      {"!FOWN A !SM 3 B", {"A", "B"}},
      // Conditional terms: levels listed, a range, a vector, and every level of X.
      {"!FOWN at(X,2) A at(X,1:3)", {"at(X,2)", "A", "at(X,1)", "at(X,3)"}},
      {"!FOWN at(X,c(1,3)).A", {"at(X,1).A", "at(X,3).A"}},
      {"!FOWN at(X).B C", {"at(X,1).B", "at(X,2).B", "at(X,3).B", "C"}},
      {"!FOWN hglm=~ A", {"A"}},
      {"!FOWN sparse =~ A B", {"A", "B"}},
      // A term written with a minus sign is dropped from the list, as every such term is.
      {"!FOWN P.(a -b)", {"P.a"}},
      // A residual line: the terms after "rcov=~", none of the marker before them.
      {"!FOWN rcov = ~ A B", {"A", "B"}},
      // Constraint qualifiers are no terms.
      {"!FOWN A !GF B !gu C !GX", {"A", "B", "C"}},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.line);
    reader_fixture f;
    bool failed = true;
    EXPECT_EQ(f.read(c.line, failed), c.terms);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(f.eh.terminate);
  }
}

struct refused_case {
  std::string line;
  std::string message;
  bool failed;    // the read failed (its terms to be discarded)
  bool terminate; // the job stops
  i8b ecode;
};

// Lines that are not read as written: each gives its message and either fails the read, stops it with
// the terms so far, or stops the job.
TEST(ReadModelLine, LinesThatAreNotRead) {
  const std::vector<refused_case> cases = {
      {"!FOWN P.() A", " Model term \"P.()\" is not valid/recognised.", true, false, 0},
      {"!FOWN P.(a b A", " Model term \"P.(a\" is not valid/recognised.", true, false, 0},
      {"!FOWN str(A B)C", " Failed to parse   str(..) at character(   7  14)", true, false, 0},
      {"!FOWN str(A B", " Model term \"str(A\" is not valid/recognised.", true, false, 0},
      {"!FOWN A = B", "Unexpected \"=\" in the model line", false, false, 0},
      {"!FOWN A B ) C", "Unmatched \")\" in model: ...!FOWN A B )", false, false, 0},
      {"!FOWN A*B*C*X*P", " A*B*C*D*E interaction cannot be expanded: simplify", true, false, 0},
      {"!FOWN A B,", "was not expecting to have to read a new line in READMD", true, true,
       ehc_invalid_syntax},
      {"!FOWN A !HD", "not handling HGLM models anymore", true, true, ehc_invalid_syntax},
      {"!FOWN at(X,3:1)", " Model term \"at(X,3:1)\" is not valid/recognised.", true, false, 0},
      {"!FOWN at(Q) A", " Model term \"at(Q)\" is not valid/recognised.", true, false, 0},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.line);
    reader_fixture f;
    bool failed = false;
    f.read(c.line, failed);
    ASSERT_GE(f.eh.message_count, 1);
    EXPECT_EQ(f.eh.msg(1).message, c.message);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(f.eh.terminate, c.terminate);
    if (c.terminate) {
      EXPECT_EQ(f.eh.msg(1).ecode, c.ecode);
    }
  }
}

} // namespace

namespace {

// at(P) of a factor with fewer than 3 levels is read as two levels, with the notice that says so.
TEST(ReadModelLine, ConditionalTermOfAFewLevelFactor) {
  reader_fixture f;
  bool failed = true;
  EXPECT_EQ(f.read("!FOWN at(P) A", failed), (std::vector<std::string>{"at(P,1)", "at(P,2)", "A"}));
  EXPECT_FALSE(failed);
  EXPECT_EQ(messages_of(f.eh),
            (std::vector<message>{
                {"in expanding at(P), P is assumed to have 2 levels", ehs_notice},
                {"if more, specify the number in the variable definition for P", ehs_continuation}}));
}

} // namespace

namespace {

// The older nesting "A _ B": B within each level of A, one new entry per level (A has 3 levels), in the
// group of A; the note on how it is written now comes once, however often the form is used.
TEST(ReadModelLine, NestingByUnderscore) {
  reader_fixture f;
  const i8b before = f.mt.NFACT;
  bool failed = true;
  EXPECT_EQ(
      f.read("!FOWN C | A _ B X _ P", failed),
      (std::vector<std::string>{"C", "|1A_1.B", "|1A_2.B", "|1A_3.B", "|1X_1.P", "|1X_2.P", "|1X_3.P"}));
  EXPECT_FALSE(failed);
  ASSERT_EQ(f.mt.NFACT, before + 6);
  // Level 2 of A within B: B's levels, the outer and inner factors and the level.
  const i8b k = f.mt.mt_factor_id("A_2.B");
  ASSERT_GT(k, before);
  EXPECT_EQ(f.mt.FLEVEL(k), 4);
  EXPECT_EQ(f.mt.INTER(1, k), f.mt.mt_factor_id("A"));
  EXPECT_EQ(f.mt.INTER(2, k), f.mt.mt_factor_id("B"));
  EXPECT_EQ(f.mt.INTER(4, k), -2);
  const std::vector<message> m = messages_of(f.eh);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0], (message{"    Use at(site,3)      instead of  site|3", ehs_note}));
  EXPECT_EQ(m[5],
            (message{"        at(site).row     ==> at(site,1).row at(site,2).row) ...", ehs_continuation}));
  // A nesting that meets a pending one, or a dot after its inner term, fails the read.
  for (const auto &[line, word] :
       std::vector<std::pair<std::string, std::string>>{{"!FOWN A _ _ B", "_"}, {"!FOWN A _ B.C", ".C"}}) {
    reader_fixture g;
    g.read(line, failed);
    EXPECT_TRUE(failed) << line;
    ASSERT_GE(g.eh.message_count, 1);
    EXPECT_EQ(g.eh.msg(g.eh.message_count).message, " Model term \"" + word + "\" is not valid/recognised.");
  }
}

// "rcov=~" makes the line a residual line: the terms before it are not read, and the warning says so.
TEST(ReadModelLine, ResidualLineDropsTheTermsBeforeIt) {
  reader_fixture f;
  bool failed = true;
  EXPECT_EQ(f.read("!FOWN A B rcov=~ C", failed), (std::vector<std::string>{"C"}));
  EXPECT_FALSE(failed);
  EXPECT_EQ(messages_of(f.eh),
            (std::vector<message>{{"the terms before rcov=~ are not read: A B", ehs_warning}}));
}

// "!G" sets the constraint code of the last term read (P 1, U 3, F 4, any other letter nothing); after a
// conditional term of several levels, a code of 2 or more goes to each of its terms.
TEST(ReadModelLine, ConstraintQualifiers) {
  struct constraint_case {
    std::string line;
    std::vector<std::pair<std::string, i8b>> codes; // term, GMCSTR after the read
  };
  const std::vector<constraint_case> cases = {
      {"!FOWN A !GF B !gu C", {{"A", 4}, {"B", 3}, {"C", 0}}},
      {"!FOWN A !GU B !GP", {{"A", 3}, {"B", 1}}},
      {"!FOWN A !GX B", {{"A", 0}, {"B", 0}}},
      {"!FOWN A.B !GF", {{"A.B", 4}, {"A", 0}, {"B", 0}}},
      {"!FOWN at(X,1:3).B !GF C", {{"at(X,1).B", 4}, {"at(X,2).B", 4}, {"at(X,3).B", 4}, {"C", 0}}},
      {"!FOWN at(X).A !gu", {{"at(X,1).A", 3}, {"at(X,2).A", 3}, {"at(X,3).A", 3}}},
  };
  for (const constraint_case &c : cases) {
    SCOPED_TRACE(c.line);
    reader_fixture f;
    bool failed = true;
    const std::vector<std::string> terms = f.read(c.line, failed);
    EXPECT_FALSE(failed);
    for (const auto &[term, code] : c.codes) {
      const i8b k = f.mt.mt_factor_id(term);
      ASSERT_GE(k, 1) << term;
      EXPECT_EQ(k <= f.mt.GMCSTR.size() ? f.mt.GMCSTR(k) : 0, code) << term;
    }
  }
}

} // namespace

} // namespace readmd_test
