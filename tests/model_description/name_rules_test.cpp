/*
 * Pins down the small text rules for names in a model: constraint letters and their codes, which
 * variable names are valid and why not, how a term is joined with its level, and how function
 * names are translated between two spellings. Several of these depend on the syntax flavour, so
 * the tests pass a communication object for either the API or the stand-alone syntax. The
 * variable-name rules run from a table in which each row gives a name, a flavour and the reason
 * expected, and each row uses a handler of its own.
 */
#include "model_description/name_rules.hpp"
#include "model_description/term_node_predicates.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace name_rules_test {
namespace {

using md_testing::api_syntax;
using md_testing::sa_syntax;
using md_testing::texts;

TEST(constraint_codes, letters_and_codes_both_ways) {
  // The first letter decides, so "Pos" gives the code of P, and case counts: "p" is unknown and
  // gives 0.
  EXPECT_EQ(get_constraint_id("Pos"), 1);
  EXPECT_EQ(get_constraint_id("H"), 8);
  EXPECT_EQ(get_constraint_id("B"), 7);
  EXPECT_EQ(get_constraint_id("p"), 0);
  EXPECT_EQ(get_constraint_id("."), 0);
  EXPECT_EQ(get_constraint_id(" "), 0);
  EXPECT_EQ(get_constraint_id(""), 0);
  EXPECT_EQ(get_constraint_flag(0), ".");
  // Codes outside the range are accepted: anything tested at or below 0 gives the dot and 12 gives
  // the H of code 8, so a code doesn't always survive the way to a letter and back.
  EXPECT_EQ(get_constraint_flag(-4), ".");
  EXPECT_EQ(get_constraint_flag(1), "P");
  EXPECT_EQ(get_constraint_flag(7), "B");
  EXPECT_EQ(get_constraint_flag(8), "H");
  EXPECT_EQ(get_constraint_flag(12), "H");
}

// Holds plain pointers, so a name built at run time must outlive the tests.
struct name_case {
  const char *name;
  bool api; // API syntax, else stand-alone-like
  bool check_reserved;
  const char *reason; // empty: valid
};

class variable_names : public testing::TestWithParam<name_case> {};

TEST_P(variable_names, the_first_rule_broken_is_the_reason) {
  const name_case &c = GetParam();
  const communication ct = c.api ? api_syntax() : sa_syntax();
  error_handler eh;
  // Starts as the opposite of the expected verdict, so a function that forgot to write it would
  // fail.
  bool valid = !std::string(c.reason).empty();
  check_variable_name_validity(ct, c.name, &valid, &eh, c.check_reserved);
  if (std::string(c.reason).empty()) {
    EXPECT_TRUE(valid);
    EXPECT_EQ(eh.message_count, 0);
    return;
  }
  EXPECT_FALSE(valid);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, std::string(c.name) + " is invalid, variable names " + c.reason);
  EXPECT_EQ(eh.msg(1).ecode, 6);
  EXPECT_EQ(eh.msg(1).routine, "CHECK_VARIABLE_NAME_VALIDITY");
  EXPECT_TRUE(eh.terminate);
}

// The longest valid name and one character more. They are kept at namespace scope because the
// table stores only their `c_str()` pointers.
const std::string letters31(31, 'a');
const std::string letters32(32, 'a');

// The two flavours differ in two places: a closing bracket is forbidden only in the API syntax,
// and the reserved word is "trait" there but "Trait" in the other. The name starting with 1 has 32
// characters and breaks two rules, which fixes their order.
INSTANTIATE_TEST_SUITE_P(
    table, variable_names,
    testing::Values(name_case{"2rep", true, true, "must begin with a character"},
                    name_case{"_x", true, true, "must begin with a character"},
                    name_case{"x_1", true, true, ""}, name_case{"a b2", true, true, ""},
                    name_case{letters31.c_str(), true, true, ""},
                    name_case{letters32.c_str(), true, true, "must be <= 31 characters long"},
                    // the length rule comes before the first-character rule
                    name_case{"1bcdefghijklmnopqrstuvwxyz012345", true, true,
                              "must be <= 31 characters long"},
                    name_case{"", true, true, "null string is not a valid name"},
                    name_case{"a.b", true, true, "must not contain any of the following symbols: .*:/!#$|()"},
                    name_case{"a.b", false, true, "must not contain any of the following symbols: .*:/!#$|("},
                    name_case{"a)", true, true, "must not contain any of the following symbols: .*:/!#$|()"},
                    name_case{"a)", false, true, ""},
                    name_case{"a(", false, true, "must not contain any of the following symbols: .*:/!#$|("},
                    name_case{"units", true, true,
                              "may not be one of the following reserved words: trait, mu, mv or units"},
                    name_case{"units", true, false, ""},
                    name_case{"trait", true, true,
                              "may not be one of the following reserved words: trait, mu, mv or units"},
                    name_case{"trait", false, true, ""},
                    name_case{"Trait", false, true,
                              "may not be one of the following reserved words: Trait, mu, mv or units"},
                    name_case{"Trait", true, true, ""}));

TEST(variable_names_quietly, without_a_handler_only_the_verdict) {
  const communication ct = api_syntax();
  bool valid = true;
  check_variable_name_validity(ct, "2rep", &valid);
  EXPECT_FALSE(valid);
  // The short form applies the reserved words too, so "mu" is refused.
  EXPECT_FALSE(is_valid_variable_name(ct, "mu"));
  EXPECT_TRUE(is_valid_variable_name(ct, "yield"));
  // trailing blanks count towards the length
  EXPECT_FALSE(is_valid_variable_name(ct, letters31 + " "));
}

TEST(level_labels, joined_in_the_api_syntax_only_and_for_more_than_one_level) {
  const communication api = api_syntax(), sa = sa_syntax();
  // Blanks around both labels are cut first. Without a level count the labels are joined; a count
  // of 1 gives the term alone.
  EXPECT_EQ(combine_term_and_level_labels(api, "site  ", " 2 "), "site_2");
  EXPECT_EQ(combine_term_and_level_labels(api, "site", "2", 1), "site");
  EXPECT_EQ(combine_term_and_level_labels(api, "site", "2", 2), "site_2");
  EXPECT_EQ(combine_term_and_level_labels(sa, "site ", "2"), "site");
}

// The two directions are not inverses for every name: forward, sfa becomes fa and fa becomes xfa,
// so translating twice would turn sfa into xfa. Apply it once per name. Names without an entry
// come back unchanged.
TEST(recoded_function_names, both_directions_overlap_on_fa) {
  EXPECT_EQ(get_recoded_model_fun_name("cor   "), "coru");
  EXPECT_EQ(get_recoded_model_fun_name("corv"), "coruv");
  EXPECT_EQ(get_recoded_model_fun_name("corh"), "coruh");
  EXPECT_EQ(get_recoded_model_fun_name("sfa"), "fa");
  EXPECT_EQ(get_recoded_model_fun_name("fa"), "xfa");
  EXPECT_EQ(get_recoded_model_fun_name("coru"), "coru");
  EXPECT_EQ(get_recoded_model_fun_name("xfa", true), "fa");
  EXPECT_EQ(get_recoded_model_fun_name("fa", true), "sfa");
  EXPECT_EQ(get_recoded_model_fun_name("coruh", true), "corh");
  EXPECT_EQ(get_recoded_model_fun_name("ar1", true), "ar1");
  EXPECT_EQ(get_recoded_model_fun_name("ar1"), "ar1");
}

} // namespace
} // namespace name_rules_test
} // namespace ondrel
