/*
 * Checks the predicates that classify model terms, first as text and then as parsed JSON nodes. A
 * parameterised table feeds term texts, with an optional function name and an optional suffix, to
 * is_model_fun under the API syntax, and a separate test shows where the stand-alone syntax
 * answers differently. Reserved names are tried under both syntaxes. The node tests parse one
 * object holding a sample of several shapes and put its members to the jptr predicates.
 */
#include "model_description/term_node_predicates.hpp"

#include "md_testing.hpp"

#include <optional>

namespace ondrel {
namespace term_node_predicates_test {
namespace {

using md_testing::api_syntax;
using md_testing::sa_syntax;

struct fun_case {
  // An absent fun or suffix means "do not test this part", which is a different question from an
  // empty text. With "ar1" and no suffix, "ar1v(x)" is refused; with "ar1" and an empty suffix it
  // is accepted.
  const char *term;
  std::optional<const char *> fun;
  std::optional<const char *> suffix;
  bool api_answer;
};

class model_fun_text : public testing::TestWithParam<fun_case> {};

TEST_P(model_fun_text, answers_in_the_api_syntax) {
  const fun_case &c = GetParam();
  // Converts without losing the difference between absent and empty: nullopt stays nullopt, and ""
  // becomes a view of length zero.
  const auto opt = [](std::optional<const char *> s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  EXPECT_EQ(is_model_fun(api_syntax(), c.term, opt(c.fun), opt(c.suffix)), c.api_answer);
}

INSTANTIATE_TEST_SUITE_P(
    table, model_fun_text,
    testing::Values(
        // exact name: the engine name asked matches the name users write
        fun_case{"fa(site,2)", "xfa", std::nullopt, true},
        fun_case{"xfa(site,2)", "xfa", std::nullopt, false}, fun_case{"cor(x)", "coru", std::nullopt, true},
        fun_case{"ar1", "ar1", std::nullopt, false}, fun_case{"ar1(", "ar1", std::nullopt, false},
        fun_case{"ar1(x)", "ar1", std::nullopt, true}, fun_case{"  ar1(x)  ", "ar1", std::nullopt, true},
        fun_case{"ar1v(x)", "ar1", std::nullopt, false},
        // name and suffix
        fun_case{"idv(x)", "id", "v", true}, fun_case{"id(x)", "id", "v", false},
        // a blank suffix: any name that begins with the name
        fun_case{"ar1v(x)", "ar1", " ", true}, fun_case{"ar1h(x)", "ar1", "", true},
        fun_case{"ar1v", "ar1", "", false},
        // suffix alone
        fun_case{"idv(x)", std::nullopt, "v", true}, fun_case{"ar1v(x)", std::nullopt, "v", true},
        fun_case{"id(x)", std::nullopt, "v", false}, fun_case{"(x)", std::nullopt, "v", false},
        fun_case{"v(x)", std::nullopt, "v", true},
        // neither
        fun_case{"x(1)", std::nullopt, std::nullopt, true},
        fun_case{"x", std::nullopt, std::nullopt, false}));

TEST(model_fun_text_sa, function_names_are_not_translated) {
  const communication sa = sa_syntax();
  EXPECT_FALSE(is_model_fun(sa, "fa(site,2)", "xfa"));
  EXPECT_TRUE(is_model_fun(sa, "xfa(site,2)", "xfa"));
}

TEST(reserved_names, by_flavour_and_case) {
  const communication api = api_syntax(), sa = sa_syntax();
  for (const communication *ct : {&api, &sa}) {
    EXPECT_TRUE(is_reserved_name(*ct, "units"));
    // A trailing blank does not count, so names padded to a fixed width still match.
    EXPECT_TRUE(is_reserved_name(*ct, "mu "));
    EXPECT_TRUE(is_reserved_name(*ct, "mv"));
    EXPECT_FALSE(is_reserved_name(*ct, "Units"));
  }
  EXPECT_TRUE(is_reserved_name(api, "trait"));
  EXPECT_FALSE(is_reserved_name(sa, "trait"));
  EXPECT_TRUE(is_reserved_name(sa, "Trait"));
  EXPECT_FALSE(is_reserved_name(api, "Trait"));
}

TEST(node_kinds, by_the_members_an_object_has) {
  json_core json;
  json_tree t = md_testing::parse(json, R"({
    "formula": {"terms": []},
    "call": {"name": "ar1", "arguments": ["site"]},
    "wrapped": {"function": {"name": "ar1", "arguments": []}},
    "inter": {"interaction": ["a", "b"]},
    "link": {"linked": ["a", "b"]},
    "named_null": {"name": "k", "value": null},
    "name_only": {"name": "k"},
    "array": [{"terms": []}],
    "text": "terms"
  })");
  // Borrowed from t, which has to stay alive as long as the member pointers taken below are used.
  const json_value *root = t.get();
  const auto m = [&](const char *k) { return root->member(k); };
  EXPECT_TRUE(jptr_is_formula(json, m("formula")));
  EXPECT_FALSE(jptr_is_formula(json, m("array")));
  EXPECT_FALSE(jptr_is_formula(json, m("text")));
  EXPECT_TRUE(jptr_is_function(json, m("call")));
  EXPECT_TRUE(jptr_is_function(json, m("call"), "ar1"));
  EXPECT_FALSE(jptr_is_function(json, m("call"), "ar2"));
  EXPECT_TRUE(jptr_is_function(json, m("wrapped")));
  // The name sits one level down, inside "function". The node passes as a function, but a question
  // about its name finds no match at this level.
  EXPECT_FALSE(jptr_is_function(json, m("wrapped"), "ar1"));
  EXPECT_TRUE(jptr_is_interaction(json, m("inter")));
  EXPECT_TRUE(jptr_is_linked(json, m("link")));
  EXPECT_TRUE(jptr_is_linked_group(json, m("link")));
  EXPECT_FALSE(jptr_is_linked(json, m("inter")));
  // A JSON null is still a value that is present. Only a missing "value" member, as in name_only,
  // stops the node from being a named argument.
  EXPECT_TRUE(jptr_is_named_arg(json, m("named_null")));
  EXPECT_FALSE(jptr_is_named_arg(json, m("name_only")));
  EXPECT_FALSE(jptr_is_function(json, nullptr));
}

} // namespace
} // namespace term_node_predicates_test
} // namespace ondrel
