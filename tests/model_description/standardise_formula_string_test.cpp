/*
 * Checks the rewriting of a model formula text into its standard form, where crossing and nesting
 * are written out as sums of interactions and superfluous blanks are gone. Each table row is run
 * with a fresh error_handler, and both the resulting text and the messages are compared. The
 * accepted formulae must leave no message, while the refused ones must set terminate and leave a
 * defined text in the result. Most cases use the API syntax; a separate test covers the one in
 * which blanks separate terms and a point joins factors.
 */
#include "model_description/standardise_formula_string.hpp"

#include "json_access/report_json_error_ib.hpp"
#include "md_testing.hpp"

namespace ondrel {
namespace standardise_formula_string_test {
namespace {

using md_testing::api_syntax;
using md_testing::sa_syntax;
using md_testing::texts;

struct formula_case {
  const char *formula;
  const char *expected;
};

class standard_form : public testing::TestWithParam<formula_case> {};

TEST_P(standard_form, in_the_api_syntax) {
  error_handler eh;
  // Starts as "old" so that a blank formula has to clear the result and not merely leave it alone.
  std::string result = "old";
  standardise_formula_string(eh, api_syntax(), GetParam().formula, result);
  EXPECT_EQ(result, GetParam().expected);
  // The message text is read only when there is one, so msg(1) is not asked for in the passing
  // case.
  EXPECT_EQ(eh.message_count, 0) << (eh.message_count > 0 ? eh.msg(1).message : "");
}

// A product yields each non-empty subset of its factors, single ones first, then pairs and so on:
// three factors give 7 terms. A minus after a term is written as "+-", and a blank that follows it
// is kept, so "a - 1 + b" becomes "a+- 1+b"; a leading minus gets no plus. Operators within quotes
// are left alone, and "a:b*c" treats a:b as one factor.
INSTANTIATE_TEST_SUITE_P(
    table, standard_form,
    testing::Values(formula_case{"", ""}, formula_case{"   ", ""}, formula_case{"a*b", "a+b+a:b"},
                    formula_case{"a*b*c", "a+b+c+a:b+a:c+b:c+a:b:c"}, formula_case{"a/b", "a+a:b"},
                    formula_case{"y + a - b", "y+a+- b"}, formula_case{"-a + b", "-a+b"},
                    formula_case{"a - 1 + b", "a+- 1+b"}, formula_case{"1 + a", "1+a"},
                    formula_case{"a b", "a b"}, formula_case{"a+-b", "a+-b"}, formula_case{"a-b", "a+-b"},
                    formula_case{"  x  +  site:variety  ", "x+site:variety"},
                    // the factorial test comes first: b/c is the second factor
                    formula_case{"a*b/c", "a+b/c+a:b/c"}, formula_case{"a:b*c", "a:b+c+a:b:c"},
                    formula_case{"a + b*c + d", "a+b+c+b:c+d"}, formula_case{R"("a*b" + c)", R"("a*b"+c)"},
                    formula_case{"2*a", "2+a+2:a"}, formula_case{"1.5", "1.5"}));

// Here a point joins factors, so "a*b" gives "a b a.b". A number such as .5 or 5. is completed to
// 0.5 or 5.0. Blanks around an operator do not separate terms: "a / b" is one nested term.
TEST(standard_form_sa, blanks_separate_terms_and_points_in_numbers_are_repaired) {
  const communication sa = sa_syntax();
  const auto run = [&](const char *f) {
    error_handler eh;
    std::string r;
    standardise_formula_string(eh, sa, f, r);
    EXPECT_EQ(eh.message_count, 0) << f;
    return r;
  };
  EXPECT_EQ(run("a*b c"), "a b a.b c");
  EXPECT_EQ(run("a  b"), "a b");
  EXPECT_EQ(run("a / b"), "a a.b");
  EXPECT_EQ(run("x .5"), "x 0.5");
  EXPECT_EQ(run("x 5."), "x 5.0");
}

struct refusal_case {
  const char *formula;
  std::vector<std::string> messages;
  const char *result; // what the result holds afterwards
};

class refused_formulae : public testing::TestWithParam<refusal_case> {};

TEST_P(refused_formulae, with_their_messages) {
  const refusal_case &c = GetParam();
  error_handler eh;
  std::string result;
  standardise_formula_string(eh, api_syntax(), c.formula, result);
  EXPECT_EQ(texts(eh), c.messages);
  EXPECT_EQ(eh.msg(1).ecode, 6);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(result, c.result);
}

// The result shows how far the work had got. An incomplete term leaves the formula as given,
// blanks included, while "x + a/b/c" has already lost its blanks when the double nesting is
// refused. The last row has 17 factors, one above the limit; 16 would already give 65535 terms, as
// the number doubles with each factor.
INSTANTIATE_TEST_SUITE_P(
    table, refused_formulae,
    testing::Values(refusal_case{"a + b +",
                                 {"incomplete term in the model statement",
                                  "issue occurred trying to process +", "a + b +"},
                                 "a + b +"},
                    refusal_case{"a + [1,2]",
                                 {"incomplete term in the model statement",
                                  "issue occurred trying to process ]", "a + [1,2]"},
                                 "a + [1,2]"},
                    refusal_case{
                        "x + a/b/c",
                        {"invalid nested term in the model", "issue occurred trying to process a/b/c"},
                        "x+a/b/c"},
                    refusal_case{"a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p*q",
                                 {"too many factors in a factorial term in the model, at most 16 are allowed",
                                  "issue occurred trying to process a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p*q"},
                                 "a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p*q"}));

// With a line record the second message gains the line label, and the text of the line is added
// ahead of the formula. The other tests omit the pointer and get neither.
TEST(refused_formulae_line, the_line_record_is_named) {
  error_handler eh;
  std::string result;
  const source_line line{"fixed = a +", "12"};
  standardise_formula_string(eh, api_syntax(), "a +", result, &line);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"incomplete term in the model statement",
                                                 "issue occurred trying to process + on line 12",
                                                 "fixed = a +", "a +"}));
}

} // namespace
} // namespace standardise_formula_string_test
} // namespace ondrel
