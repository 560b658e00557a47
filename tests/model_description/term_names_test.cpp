/*
 * Checks how names are derived from the nodes of a term tree, how single arguments of a function
 * call are read, and how names are looked up and joined. The naming tests run one node through the
 * API syntax and the stand-alone-like syntax, which differ mainly in the symbol between factors.
 * Where no name can be built, the text <ERROR> takes its place, and only some of these cases also
 * report a message. Arguments and factor ids are counted from 1, and an id of 0 means that nothing
 * was found.
 */
#include "model_description/interaction_term_names.hpp"
#include "model_description/term_names.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace term_names_test {
namespace {

using md_testing::api_syntax;
using md_testing::parse;
using md_testing::sa_syntax;
using md_testing::texts;

struct name_case {
  const char *label;
  const char *node; // JSON of the node to name
  const char *api;  // its name in the API syntax
  const char *sa;   // in the stand-alone-like syntax (null: as in the API syntax)
  bool include_dropped = false;
};

class facnames : public testing::TestWithParam<name_case> {};

TEST_P(facnames, built_from_the_node) {
  const name_case &c = GetParam();
  // Both syntaxes are tried on a freshly parsed tree with their own core and handler, so nothing
  // carries over from the first pass to the second.
  for (bool api : {true, false}) {
    const communication ct = api ? api_syntax() : sa_syntax();
    json_core json;
    error_handler eh;
    json_tree t = parse(json, c.node);
    std::string name = "old";
    get_facname_from_jptr(eh, ct, json, t.get(), name, nullptr, c.include_dropped);
    // A null sa stands for the same name in both syntaxes, so api is compared in either pass.
    EXPECT_EQ(name, api || c.sa == nullptr ? c.api : c.sa) << c.label << (api ? " (api)" : " (sa)");
    EXPECT_EQ(eh.message_count, 0) << c.label;
  }
}

// A stored user_facing_factor_name is used instead of a built one, except for dsum, where site and
// level 2 give "site_2!" and the stand-alone form omits the level. Arguments that were not
// supplied or are marked drop_from_facname vanish together with their comma, so a, b, c with b
// dropped gives "f(a,c)"; include_dropped brings a marked one back. A blank argument name counts
// as none, so there is no equals sign.
INSTANTIATE_TEST_SUITE_P(
    table, facnames,
    testing::Values(
        name_case{"call", R"({"name": "ar1", "arguments": ["site"]})", "ar1(site)", nullptr},
        name_case{"wrapped call", R"({"function": {"name": "ar1", "arguments": ["site"]}})", "ar1(site)",
                  nullptr},
        name_case{"dropped argument",
                  R"({"name": "f", "arguments": ["a", {"name": "k", "value": "b", "drop_from_facname": true},
                     {"name": "", "value": "c"}]})",
                  "f(a,c)", nullptr},
        name_case{
            "dropped argument kept",
            R"({"name": "f", "arguments": ["a", {"name": "", "value": "b", "drop_from_facname": true}, "c"]})",
            "f(a,b,c)", nullptr, true},
        name_case{
            "not supplied",
            R"({"name": "f", "arguments": [{"name": "k", "value": "NoValueSupplied", "supplied": false}, "a"]})",
            "f(a)", nullptr},
        name_case{"no arguments", R"({"name": "f", "arguments": []})", "f()", nullptr},
        name_case{"stored call name",
                  R"j({"name": "coru", "arguments": ["x"], "user_facing_factor_name": "cor(x)"})j", "cor(x)",
                  nullptr},
        name_case{"dsum level",
                  R"({"name": "dsum", "arguments": ["site", 2], "user_facing_factor_name": "dsum"})",
                  "site_2!", "site!"},
        name_case{"dsum without level",
                  R"({"name": "dsum", "arguments": ["site"], "user_facing_factor_name": "dsum"})",
                  "dsum(site)", nullptr},
        name_case{"named argument", R"({"name": "levels", "value": 3})", "levels=3", nullptr},
        name_case{"named argument, blank name", R"({"name": " ", "value": "x"})", "x", nullptr},
        name_case{"named argument not supplied",
                  R"({"name": "k", "value": "NoValueSupplied", "supplied": false})", "", nullptr},
        name_case{"interaction", R"({"interaction": ["site", "variety"]})", "site:variety", "site.variety"},
        name_case{
            "interaction after a dsum level",
            R"({"interaction": [{"name": "dsum", "arguments": ["site", 2], "user_facing_factor_name": "dsum"},
                     "variety"]})",
            "site_2!variety", "site!variety"},
        name_case{"stored interaction name",
                  R"({"interaction": ["a", "b"], "user_facing_factor_name": "ab"})", "ab", nullptr},
        name_case{"linked", R"({"linked": ["a", "b"]})", "str(a,b)", nullptr},
        name_case{"formula", R"({"terms": ["a", {"interaction": ["b", "c"]}]})", "a+b:c", "a+b.c"},
        name_case{"term_name", R"({"term_name": "yield", "values": [1]})", "yield", nullptr},
        name_case{"term_name object", R"({"term_name": {"name": "ar1", "arguments": ["x"]}})", "ar1(x)",
                  nullptr}));

// A real number without a fraction is written without its point, so 2.0 gives "2", and nested
// arrays keep their brackets.
TEST(facname_values, scalars_and_arrays) {
  const communication ct = api_syntax();
  json_core json;
  error_handler eh;
  json_tree t = parse(json, R"({"r": 2.0, "h": 0.5, "i": -3, "a": [1, [2, 3]], "s": "x", "l": true})");
  const auto name_of = [&](const char *k) {
    std::string n;
    const json_value *naming = nullptr;
    get_facname_from_jptr(eh, ct, json, t->member(k), n, &naming);
    // For these plain values the node that supplied the name is the very node passed in.
    EXPECT_EQ(naming, t->member(k));
    return n;
  };
  EXPECT_EQ(name_of("r"), "2");
  EXPECT_EQ(name_of("h"), "0.5");
  EXPECT_EQ(name_of("i"), "-3");
  EXPECT_EQ(name_of("a"), "[1,[2,3]]");
  EXPECT_EQ(name_of("s"), "x");
  EXPECT_EQ(name_of("l"), "true");
  EXPECT_EQ(eh.message_count, 0);
}

// An empty list of terms or factors gives <ERROR> silently. An object with none of the known
// members is an internal error instead, since trying to name it again would come back to the same
// node.
TEST(facname_failures, names_that_cannot_be_built) {
  const communication ct = api_syntax();
  json_core json;
  json_tree t = parse(json, R"({"empty_terms": {"terms": []}, "empty_inter": {"interaction": []},
                               "unnamed": {"x": 1}, "call_of_unnamed": {"name": "f", "arguments": [{"x": 1}, "b"]}})");
  {
    error_handler eh;
    std::string n;
    get_facname_from_jptr(eh, ct, json, t->member("empty_terms"), n);
    EXPECT_EQ(n, "<ERROR>");
    get_facname_from_jptr(eh, ct, json, t->member("empty_inter"), n);
    EXPECT_EQ(n, "<ERROR>");
    EXPECT_EQ(eh.message_count, 0);
  }
  {
    error_handler eh;
    std::string n;
    // Starts at a real node so that the check for null shows it is reset on failure.
    const json_value *naming = t.get();
    get_facname_from_jptr(eh, ct, json, t->member("unnamed"), n, &naming);
    EXPECT_EQ(n, "<ERROR>");
    EXPECT_EQ(naming, nullptr);
    EXPECT_EQ(texts(eh),
              (std::vector<std::string>{
                  "calling GET_FACNAME_FROM_JPTR again when p_term == jptr would cause an infinite loop"}));
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    EXPECT_TRUE(eh.terminate);
  }
  {
    error_handler eh;
    std::string n;
    // A bad argument spoils only its own place: the name of the call and the other argument are
    // still written.
    get_facname_from_jptr(eh, ct, json, t->member("call_of_unnamed"), n);
    EXPECT_EQ(n, "f(<ERROR>,b)");
  }
}

// The name is still put together, with an empty text where the call's name should be.
TEST(facname_failures, a_call_without_a_string_name_reports_the_library_error) {
  const communication ct = api_syntax();
  json_core json;
  error_handler eh;
  json_tree t = parse(json, R"({"arguments": ["a"]})");
  std::string n;
  get_facname_from_jptr(eh, ct, json, t.get(), n);
  EXPECT_EQ(n, "(a)");
  // An assertion that ends the test, since msg(1) may be read only when there is a message. More
  // than one is allowed.
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "the following error was thrown by the JSON library");
  // The failure has been moved into eh and the state of json cleared, so that later calls on the
  // same json are not affected by it.
  EXPECT_FALSE(json.failed());
}

class function_arguments : public testing::Test {
protected:
  communication ct = api_syntax();
  json_core json;
  error_handler eh;
  // Members are initialised in the order of declaration: json must stand before t, which is parsed
  // with it, and t before args, which points into the tree that t holds.
  json_tree t =
      parse(json, R"({"arguments": ["site", {"name": "k", "value": 2.5}, 3, {"name": "n", "value": 2.0}]})");
  const json_value *args = t->member("arguments");
};

// The array has four arguments, so 0 and 5 are the nearest positions outside it. Asking for them
// is no error; the outputs are cleared and no message is given.
TEST_F(function_arguments, positions_outside_the_array_leave_everything_cleared) {
  const json_value *value = t.get();
  i8b i = 9;
  wp r = 9.0;
  std::string name = "x";
  for (i8b position : {0, 5}) {
    get_function_argument_from_jptr(eh, ct, json, args, position,
                                    {.value = &value, .ival = &i, .rval = &r, .name = &name});
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(name, "");
  }
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(function_arguments, values_of_positional_and_named_arguments) {
  const json_value *value = nullptr;
  std::string name;
  get_function_argument_from_jptr(eh, ct, json, args, 1, {.value = &value, .name = &name});
  EXPECT_EQ(value, args->child(1));
  EXPECT_EQ(name, "site");
  i8b i = 0;
  wp r = 0.0;
  get_function_argument_from_jptr(eh, ct, json, args, 2,
                                  {.value = &value, .ival = &i, .rval = &r, .strict_integer = false});
  // For a named argument the result is the node under "value", not the object that carries the
  // name.
  EXPECT_EQ(value, args->child(2)->member("value"));
  EXPECT_EQ(i, 0);
  EXPECT_EQ(r, 2.5);
  // With strict_integer off, both kinds can be asked for at once. The value 2.0 is whole and fills
  // both outputs, whereas 2.5 above fills only the real one and leaves the integer 0.
  get_function_argument_from_jptr(eh, ct, json, args, 4, {.ival = &i, .rval = &r, .strict_integer = false});
  EXPECT_EQ(i, 2);
  EXPECT_EQ(r, 2.0);
  EXPECT_EQ(eh.message_count, 0);
}

// Without strict_integer switched off, 2.5 is refused as an integer. The function name is added to
// the message only when it was given. Each failing call still runs and adds its message although
// terminate is already set, and the outputs are zeroed instead of keeping 7 and 1.0.
TEST_F(function_arguments, an_argument_of_the_wrong_kind_is_named_by_its_ordinal) {
  i8b i = 7;
  get_function_argument_from_jptr(eh, ct, json, args, 2, {.ival = &i});
  get_function_argument_from_jptr(eh, ct, json, args, 2, {.fun_name = "ar1", .ival = &i});
  wp r = 1.0;
  get_function_argument_from_jptr(eh, ct, json, args, 1, {.fun_name = "ar1", .rval = &r});
  EXPECT_EQ(texts(eh), (std::vector<std::string>{
                           "invalid 2nd argument supplied, was expecting an integer value",
                           "invalid 2nd argument supplied to ar1, was expecting an integer value",
                           "invalid 1st argument supplied to ar1, was expecting a numeric value"}));
  EXPECT_EQ(eh.msg(1).ecode, 6);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(r, 0.0);
}

// Trailing blanks in the wanted name do not count, but case does: "SITE" matches neither "site"
// nor "Site". With a limit of 1 the match at position 2 is out of reach, while a limit of 100 is
// cut to the six names there are.
TEST(factor_ids, first_match_within_the_first_n_names) {
  const std::vector<std::string> names{"a", "site", "b", "Site", "site", "c"};
  EXPECT_EQ(get_factor_id(6, names, "site"), 2);
  EXPECT_EQ(get_factor_id(6, names, "site   "), 2);
  EXPECT_EQ(get_factor_id(6, names, "SITE"), 0);
  EXPECT_EQ(get_factor_id(1, names, "site"), 0);
  EXPECT_EQ(get_factor_id(100, names, "c"), 6);
  EXPECT_EQ(get_factor_id(0, names, "a"), 0);
}

// A first name that ends in an exclamation mark carries its own separator and takes no symbol.
TEST(interaction_names, joined_by_the_syntax_symbol_or_directly_after_the_separator) {
  const communication api = api_syntax(), sa = sa_syntax();
  EXPECT_EQ(combine_interaction_term_names(api, "A", "B"), "A:B");
  EXPECT_EQ(combine_interaction_term_names(sa, "A", "B"), "A.B");
  EXPECT_EQ(combine_interaction_term_names(api, "site!", "B"), "site!B");
  EXPECT_EQ(combine_interaction_term_names(sa, "site!", "B"), "site!B");
  // names are joined at the lengths given
  EXPECT_EQ(combine_interaction_term_names(api, "site!  ", "B"), "site!  B");
  // Trailing blanks are kept in the joined name, so the symbol follows the blank. The line before
  // shows that they are nevertheless ignored when looking for the exclamation mark.
  EXPECT_EQ(combine_interaction_term_names(api, "A ", "B"), "A :B");
}

} // namespace
} // namespace term_names_test
} // namespace ondrel
