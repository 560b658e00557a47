// Multiplying out brackets: one term, a whole formula, and formulas through the standard text form.
#include "model_description/expand_formula_module.hpp"
#include "model_description/standardise_formula_string.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace expand_formula_test {
namespace {

using md_testing::api_syntax;
using md_testing::texts;

// Checks how bracketed sums are multiplied out at three levels: a single term, a whole formula,
// and the standard text form that also writes out factorial products. The tables pair an input
// with the exact text expected, and each case has its own error_handler so that a message cannot
// leak into the next. On a fault, the functions give a fixed error text in place of a formula and
// set terminate, which the failure tests check together with the wording and positions in the
// messages.
struct expansion_case {
  std::string in, out;
};

class ExpandFormulaTerm : public ::testing::TestWithParam<expansion_case> {};

// A correct text is not enough: the expansion must also be silent, so a row that gives the right
// answer with a message still fails.
TEST_P(ExpandFormulaTerm, GivesTheExpectedTerms) {
  error_handler eh;
  const communication ct = api_syntax();
  EXPECT_EQ(expand_formula_term(eh, ct, GetParam().in), GetParam().out);
  EXPECT_EQ(eh.message_count, 0) << GetParam().in;
}

// Signs mark dropped terms and do not multiply between factors: in "(a-b):(c-d)" the product b:d
// is dropped too, not restored. A minus before a bracket does flip the terms inside it, so
// "-(a-b)" gives "-a+b". Brackets that belong to a function or stand in quotes are left closed,
// and a tail after a comma goes to each term: "(a+b,2):c" gives "a,2:c+b,2:c".
INSTANTIATE_TEST_SUITE_P(
    Table, ExpandFormulaTerm,
    ::testing::Values(expansion_case{"(a+b):(c+d)", "a:c+a:d+b:c+b:d"},
                      expansion_case{"(a+b)*(c+d)", "a*c+a*d+b*c+b*d"},
                      expansion_case{"a:(b+c):d", "a:b:d+a:c:d"},
                      // a product is dropped when either factor is
                      expansion_case{"(a-b):(c-d)", "a:c-a:d-b:c-b:d"}, expansion_case{"-(a-b)", "-a+b"},
                      expansion_case{"-(a+b):c", "-a:c-b:c"}, expansion_case{"a:-(b+c)", "-a:b-a:c"},
                      expansion_case{"(a+b,2):c", "a,2:c+b,2:c"}, expansion_case{"f(a+b):c", "f(a+b):c"},
                      expansion_case{"a:(b+f(x)):c", "a:b:c+a:f(x):c"},
                      expansion_case{"x:((a+b))", "x:a+x:b"}, expansion_case{"(a+b)", "a+b"},
                      // every occurrence of an operator and sums nested in sums
                      expansion_case{"a:b:(c+d)", "a:b:c+a:b:d"},
                      expansion_case{"((a+b)+(c+d)):e", "a:e+b:e+c:e+d:e"},
                      expansion_case{"(a-(b+c)):d", "a:d-b:d-c:d"},
                      expansion_case{"((a+b):(c+d)+e):f", "a:c:f+a:d:f+b:c:f+b:d:f+e:f"},
                      expansion_case{"\"(x+y)\":a", "\"(x+y)\":a"}));

class ExpandFormula : public ::testing::TestWithParam<expansion_case> {};

TEST_P(ExpandFormula, GivesTheExpectedText) {
  error_handler eh;
  const communication ct = api_syntax();
  EXPECT_EQ(expand_formula(eh, ct, GetParam().in), GetParam().out);
  EXPECT_EQ(eh.message_count, 0) << GetParam().in;
}

// Here terms are joined by "+" and a dropped one keeps its minus behind it, so "x - (a + b)"
// becomes "x+-a+-b". That differs from the single-term table, where the minus itself is the
// separator. Blanks go except within quotes, empty brackets and empty terms vanish, and a number
// before a bracket, as in "2(a+b)", does not multiply it out.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpandFormula,
    ::testing::Values(expansion_case{"(a+b)*c", "a*c+b*c"}, expansion_case{"a*(b+c)", "a*b+a*c"},
                      expansion_case{"x - (a + b)", "x+-a+-b"}, expansion_case{"-(a+b)", "-a+-b"},
                      expansion_case{"-(a+b):c", "-a:c+-b:c"}, expansion_case{"x + a:(b - c)", "x+a:b+-a:c"},
                      expansion_case{"at(a, 1):b + c", "at(a,1):b+c"}, expansion_case{"2(a+b)", "2(a+b)"},
                      expansion_case{"f()+a", "f+a"}, expansion_case{"a:b:(c+d)", "a:b:c+a:b:d"},
                      expansion_case{"f(x,-1)+g", "f(x,-1)+g"},
                      // a dropped number outside function brackets stays a dropped term
                      expansion_case{"a-1+(b+c)", "a+-1+b+c"},
                      expansion_case{"dsum(~units|site)", "dsum(~units|site)"},
                      expansion_case{"str(~a+b,~c)", "str(~a+b,~c)"}, expansion_case{"a+,+b", "a+b"},
                      expansion_case{"x+'a - (b)'", "x+'a - (b)'"}));

// A minus inside brackets is no split point, so "(b-c)" stays one piece, and an empty formula
// gives no terms rather than one empty term.
TEST(ExpandFormula, SplitsTopLevelTermsWithTheirSigns) {
  const communication ct = api_syntax();
  EXPECT_EQ(split_formula_terms(ct, "a+-b"), (std::vector<std::string>{"a", "-b"}));
  EXPECT_EQ(split_formula_terms(ct, "-a"), (std::vector<std::string>{"-a"}));
  EXPECT_EQ(split_formula_terms(ct, "a+(b-c)"), (std::vector<std::string>{"a", "(b-c)"}));
  EXPECT_TRUE(split_formula_terms(ct, "").empty());
}

struct failure_case {
  std::string in;
  // The complete list in order; an extra or missing message fails the case.
  std::vector<std::string> messages;
};

class ExpandFormulaFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(ExpandFormulaFailure, ReportsAndGivesTheErrorText) {
  error_handler eh;
  const communication ct = api_syntax();
  EXPECT_EQ(expand_formula(eh, ct, GetParam().in), "*** Error in formula ***");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(texts(eh), GetParam().messages);
}

// Positions count from 1 within the term named in the message, not within the whole formula: for
// "x+(a+b]" the "x+" is left out, so the brackets are at 1 and 5.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpandFormulaFailure,
    ::testing::Values(
        failure_case{"dsum(~units)",
                     {"Invalid formula: dsum(~units).", "Error: missing second component indsum term."}},
        failure_case{"str(~a)", {"Invalid formula: str(~a).", "Error: missing comma in str term."}},
        failure_case{"(a+b", {"Invalid formula term: (a+b.", "Error: Unclosed bracket \"(\" at position 1."}},
        failure_case{"x+(a+b]",
                     {"Invalid formula term: (a+b].",
                      "Error: Mismatched brackets: \"(\" at position 1 closed by \"]\" at position 5."}}));

TEST(ExpandFormulaTermFailure, NamesTheBracketFault) {
  const communication ct = api_syntax();
  error_handler eh;
  EXPECT_EQ(expand_formula_term(eh, ct, "a+b)"), "*** Error in formula ***");
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"Invalid formula term: a+b).",
                                                 "Error: Unexpected closing bracket \")\" at position 4."}));
  // One fault is reported as two messages: the error itself, then a continuation that holds the
  // detail.
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
}

TEST(ExpandFormulaTermFailure, DeepNestingIsRefusedNotRecursedInto) {
  const communication ct = api_syntax();
  error_handler eh;
  const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
  EXPECT_EQ(expand_formula_term(eh, ct, deep), "*** Error in formula ***");
  EXPECT_EQ(texts(eh).back(), "Error: Stack overflow.");
  // A new handler, since the first already holds the error. 1000 nested brackets must still
  // expand, which keeps the depth limit from being set too low.
  error_handler ok;
  EXPECT_EQ(expand_formula_term(ok, ct, std::string(1000, '(') + "a+b" + std::string(1000, ')')), "a+b");
}

TEST(ExpandFormulaTermFailure, AnExplodingProductIsAnErrorNotAnExhaustion) {
  const communication ct = api_syntax();
  std::string group = "(a0";
  for (int k = 1; k < 10; ++k)
    group += "+a" + std::to_string(k);
  // The group now has 10 terms, a0 to a9. Joined with six more copies it would give 10 to the
  // power 7 products, so the function has to give up with an error instead of building them all.
  group += ")";
  std::string term = group;
  for (int k = 0; k < 6; ++k)
    term += ":" + group; // 10^7 terms
  error_handler eh;
  EXPECT_EQ(expand_formula_term(eh, ct, term), "*** Error in formula ***");
  EXPECT_TRUE(eh.terminate);
}

class StandardisedFormula : public ::testing::TestWithParam<expansion_case> {};

TEST_P(StandardisedFormula, MultipliesOutBeforeWritingFactorialTerms) {
  error_handler eh;
  const communication ct = api_syntax();
  std::string result;
  standardise_formula_string(eh, ct, GetParam().in, result);
  EXPECT_EQ(result, GetParam().out);
  EXPECT_EQ(eh.message_count, 0) << GetParam().in;
}

// Brackets are multiplied out first: "(a+b)*c" becomes "a*c+b*c", and each product is then written
// as its main effects and interaction, "a+c+a:c" and "b+c+b:c". The second c is kept, as repeated
// terms are not merged here.
INSTANTIATE_TEST_SUITE_P(Table, StandardisedFormula,
                         ::testing::Values(expansion_case{"(a+b)*c", "a+c+a:c+b+c+b:c"},
                                           expansion_case{"spl(x) * a", "spl(x)+a+spl(x):a"},
                                           expansion_case{"f(x) y", "f(x)y"},
                                           expansion_case{"ar1(x)", "ar1(x)"},
                                           expansion_case{"a - 1 + (b+c)", "a+-1+b+c"},
                                           expansion_case{"-(a+b):c", "-a:c+-b:c"}));

TEST(StandardisedFormula, AFailedExpansionLeavesNoHalfExpandedText) {
  error_handler eh;
  const communication ct = api_syntax();
  std::string result;
  standardise_formula_string(eh, ct, "a + dsum(~units)", result);
  EXPECT_TRUE(eh.terminate);
  // The valid leading "a" must not survive: the error text replaces the whole result.
  EXPECT_EQ(result, "*** Error in formula ***");
}

} // namespace
} // namespace expand_formula_test
} // namespace ondrel
