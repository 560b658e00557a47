// Formula and call texts to term trees.
#include "model_description/formula_string_to_jptr.hpp"

#include "foundation/string_array_type.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace term_trees_test {
namespace {

using md_testing::api_syntax;
using md_testing::compact;
using md_testing::texts;
using strings = std::vector<std::string>;

// Each test gets a fresh fixture, but within one test the state builds up: formulas add to the
// same parent and messages collect in eh. A test that needs a clean start resets parent or uses
// its own handler.
class term_trees : public testing::Test {
protected:
  communication ct = api_syntax();
  json_core json;
  error_handler eh;
  json_tree parent{json.create_object("TOP_LEVEL")};

  // The parent after the formula went into it under `name`.
  std::string formula(const std::string &text, const std::string &name = "fixed") {
    api_formula_string_to_jptr(eh, ct, json, parent.get(), text, name);
    return compact(json, parent.get());
  }
  // The entry one term gives, added to an array.
  std::string term(const std::string &text, const std::string &part = "fixed") {
    // The entry goes into a throwaway array, so parent is not touched and terms can be tried
    // independently.
    json_tree list(json.create_array());
    string_array one;
    // The element allocated here is addressed with index 1, and the same index is passed on as the
    // number of the term to add.
    one.elements.allocate(1, 1);
    one.elements(1).text = text;
    api_add_interaction_or_term_to_json(eh, ct, one, 1, json, list.get(), part);
    const std::string s = compact(json, list.get());
    // Drops the array's own brackets: the printed list ["x"] has 5 characters, and substr(1, 3)
    // leaves "x" with its quotes.
    return s.substr(1, s.size() - 2);
  }
  // The function node of a call text, or "null".
  std::string call(const std::string &text, const std::string &part = "random") {
    // Starting from a non-null pointer makes the "null" result meaningful: it can only come from
    // the call clearing the node, as it must for a blank text.
    json_value *node = parent.get(); // must be reset
    api_function_string_to_jptr(eh, ct, text, json, node, part);
    if (node == nullptr)
      return "null";
    // The finished node belongs to the caller, and this wrapper releases it. It must therefore
    // hang under no parent, which the next check confirms; otherwise two trees would own it.
    json_tree owned(node);
    EXPECT_EQ(node->parent(), nullptr);
    return compact(json, node);
  }
};

struct term_case {
  const char *text;
  const char *entry;
};

// term_trees already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class single_terms : public term_trees, public testing::WithParamInterface<term_case> {};

// The canonical entries of single terms in the API syntax.
TEST_P(single_terms, give_their_canonical_entry) {
  EXPECT_EQ(term(GetParam().text), GetParam().entry);
  EXPECT_EQ(texts(eh), strings{});
}

// A dropped term needs an object to carry "drop", so a plain name becomes a term_name object and a
// call moves under "function". A minus before a number is its sign: "-2" stays the number -2.
// Quoted text keeps its quotes and is not split at a colon, and a call to str gives a "linked"
// node rather than a function.
INSTANTIATE_TEST_SUITE_P(
    table, single_terms,
    testing::Values(term_case{"x", R"("x")"}, term_case{"a:b", R"({"interaction":["a","b"]})"},
                    term_case{"-c", R"({"term_name":"c","drop":true})"},
                    term_case{"-a:b", R"({"interaction":["a","b"],"drop":true})"},
                    term_case{"a:b:c", R"({"interaction":["a","b","c"]})"},
                    term_case{"ar1(site)", R"({"name":"ar1","arguments":["site"]})"},
                    term_case{"ar1(site):b", R"({"interaction":[{"name":"ar1","arguments":["site"]},"b"]})"},
                    term_case{"-ar1(site)",
                              R"({"function":{"name":"ar1","arguments":["site"]},"drop":true})"},
                    term_case{"str(a, b)", R"({"linked":["a","b"]})"},
                    term_case{"f(x, k=2)", R"({"name":"f","arguments":["x",{"name":"k","value":2}]})"},
                    term_case{"f(a:b)", R"({"name":"f","arguments":[{"interaction":["a","b"]}]})"},
                    term_case{"f(-2)", R"({"name":"f","arguments":[-2]})"}, term_case{"-2", "-2"},
                    term_case{"2.5", "2.5"}, term_case{R"("q r")", R"("\"q r\"")"},
                    term_case{R"("a:b")", R"("\"a:b\"")"}, term_case{"[1,2]", "[1,2]"}));

TEST_F(term_trees, the_intercept_of_a_fixed_formula) {
  EXPECT_EQ(formula("1"), R"({"fixed":{"terms":["mu"]}})");
  // Without a new parent the next formula would add its terms to the "fixed" entry that is already
  // there.
  parent.reset(json.create_object());
  EXPECT_EQ(formula("-1"), R"({"fixed":{"terms":[{"term_name":"mu","drop":true}]}})");
  parent.reset(json.create_object());
  // the standard form writes this "x+- 1": the blank does not hide the intercept
  EXPECT_EQ(formula("x - 1"), R"({"fixed":{"terms":["x",{"term_name":"mu","drop":true}]}})");
  EXPECT_EQ(texts(eh), strings{});
}

TEST_F(term_trees, other_numbers_end_the_term_loop) {
  // In "x + 2 + z" the x is kept, the 2 is reported and z is never reached. In a random formula
  // even 1 is refused, since only the fixed formula reads it as the intercept.
  for (const auto &[part, text, number] :
       {std::tuple{"fixed", "x + 2 + z", "2"}, std::tuple{"random", "a + 1 + b", "1"}}) {
    // A handler and tree for each case, so that messages and terms of the first do not show up in
    // the second.
    error_handler e;
    json_tree p(json.create_object());
    api_formula_string_to_jptr(e, ct, json, p.get(), text, part);
    EXPECT_EQ(compact(json, p.get()), std::string(R"({")") + part + R"(":{"terms":[")" +
                                          (part == std::string("fixed") ? "x" : "a") + R"("]}})");
    // Three messages make up one report: the kind of error, the offending item, and the whole
    // formula text.
    EXPECT_EQ(texts(e), (strings{"unexpected numeric value in model definition",
                                 std::string("issue occurred trying to process ") + number, text}));
    EXPECT_EQ(e.msg(1).ecode, ehc_invalid_syntax);
    EXPECT_TRUE(e.terminate);
  }
}

TEST_F(term_trees, an_invalid_name_stays_and_later_terms_are_added) {
  // Unlike a stray number, a bad name does not stop the loop: it is reported and terminate is set,
  // yet "2x" stays in the list and b still follows.
  EXPECT_EQ(formula("a + 2x + b", "random"), R"({"random":{"terms":["a","2x","b"]}})");
  EXPECT_EQ(texts(eh), strings{"2x is invalid, variable names must begin with a character"});
  EXPECT_TRUE(eh.terminate);
}

TEST_F(term_trees, an_invalid_name_is_reported_once_however_often_it_is_used) {
  // The product expands to 2^3 - 1 = 7 terms, and four of them contain 2x. With 2x:c that makes
  // five uses of the bad name but only one message for it; 3y is a different name and gets its
  // own.
  EXPECT_EQ(formula("a*2x*b + 2x:c + 3y", "fixed"),
            R"({"fixed":{"terms":["a","2x","b",{"interaction":["a","2x"]},{"interaction":["a","b"]},)"
            R"({"interaction":["2x","b"]},{"interaction":["a","2x","b"]},{"interaction":["2x","c"]},"3y"]}})");
  EXPECT_EQ(texts(eh), (strings{"2x is invalid, variable names must begin with a character",
                                "3y is invalid, variable names must begin with a character"}));
}

TEST_F(term_trees, reserved_names_pass_and_long_names_do_not) {
  // One character over the limit of 31, the shortest length that is refused.
  const std::string long_name(32, 'v');
  EXPECT_EQ(formula("mu + units + trait + mv + " + long_name, "random"),
            R"({"random":{"terms":["mu","units","trait","mv",")" + long_name + R"("]}})");
  EXPECT_EQ(texts(eh), strings{long_name + " is invalid, variable names must be <= 31 characters long"});
}

TEST_F(term_trees, containers) {
  // Preset to a known pointer, so that the check after the blank formula can tell an untouched out
  // from one set to null.
  json_value *out = parent.get();
  api_formula_string_to_jptr(eh, ct, json, parent.get(), "  ", "fixed", &out);
  EXPECT_EQ(out, parent.get()); // no terms: nothing made, out left
  // "classify" and "linked" hold a bare array of terms, while model parts such as "random" wrap
  // theirs in an object with "terms". A second formula for the same name appends to the existing
  // array.
  EXPECT_EQ(formula("a + b", "classify"), R"({"classify":["a","b"]})");
  EXPECT_EQ(formula("c", "classify"), R"({"classify":["a","b","c"]})");
  EXPECT_EQ(formula("a", "linked"), R"({"classify":["a","b","c"],"linked":["a"]})");
  // With terms present, out receives the container that was filled, here the new "random" object.
  api_formula_string_to_jptr(eh, ct, json, parent.get(), "d", "random", &out);
  EXPECT_EQ(out, parent->member("random"));
  json_tree list(json.create_array());
  // With the last argument false no "random" container is made. The terms go straight into the
  // given array, and out points to that array.
  api_formula_string_to_jptr(eh, ct, json, list.get(), "a + b", "random", &out, false);
  EXPECT_EQ(compact(json, list.get()), R"(["a","b"])");
  EXPECT_EQ(out, list.get());
  EXPECT_EQ(texts(eh), strings{});
  // A null parent is reported as an internal error and not as a fault in the user's syntax.
  api_formula_string_to_jptr(eh, ct, json, nullptr, "a", "fixed");
  EXPECT_EQ(texts(eh), strings{"expected JPTR to be associated"});
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

TEST_F(term_trees, stand_alone_syntax_splits_at_its_own_symbols) {
  // Replaces the fixture's syntax for this test only. The dot now joins an interaction, which is
  // why "2.5" needs checking as well.
  ct = md_testing::sa_syntax();
  EXPECT_EQ(term("a.b"), R"({"interaction":["a","b"]})");
  EXPECT_EQ(term("2.5"), "2.5"); // a number is never an interaction
}

// ---- calls

TEST_F(term_trees, call_arguments) {
  EXPECT_EQ(call("f()"), R"({"name":"f","arguments":[]})");
  EXPECT_EQ(call(" f( ) "), R"({"name":"f","arguments":[]})");
  EXPECT_EQ(call("f(a, k=b)"), R"({"name":"f","arguments":["a",{"name":"k","value":"b"}]})");
  EXPECT_EQ(
      call("f(g(x), k=h(y))"),
      R"({"name":"f","arguments":[{"name":"g","arguments":["x"]},{"name":"k","value":{"name":"h","arguments":["y"]}}]})");
  EXPECT_EQ(call("f([1,2], k=[3, 4])"), R"({"name":"f","arguments":[[1,2],{"name":"k","value":[3,4]}]})");
  EXPECT_EQ(
      call("f(k=-a, a:b)"),
      R"({"name":"f","arguments":[{"name":"k","value":{"term_name":"a","drop":true}},{"interaction":["a","b"]}]})");
  // A call to str loses its name: the result is a "linked" node, even when it is asked for as a
  // function.
  EXPECT_EQ(call("str(a, b)"), R"({"linked":["a","b"]})");
  EXPECT_EQ(texts(eh), strings{});
}

TEST_F(term_trees, a_direct_sum_takes_a_formula_then_its_condition) {
  // The bar separates two kinds of argument: the text before it is parsed as a formula and wrapped
  // in "terms", and the text after it becomes an ordinary argument. For "classify" the formula's
  // terms are not wrapped but listed directly among the arguments.
  EXPECT_EQ(call("dsum(a + b | c)"), R"({"name":"dsum","arguments":[{"terms":["a","b"]},"c"]})");
  EXPECT_EQ(call("dsum(a + b | c)", "classify"), R"({"name":"dsum","arguments":["a","b","c"]})");
  EXPECT_EQ(texts(eh), strings{});
}

TEST_F(term_trees, texts_that_are_no_call) {
  // One text has characters after the closing parenthesis, the other has no name before the
  // opening one.
  for (const std::string text : {"f(x)y", "(x)"}) {
    error_handler e;
    json_value *node = nullptr;
    api_function_string_to_jptr(e, ct, text, json, node, "family");
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(texts(e),
              strings{text + " is not a function, there are no opening and / or closing parenthesis"});
    EXPECT_EQ(e.msg(1).ecode, ehc_invalid_syntax);
  }
  // A blank text is no error: it gives no node and no message.
  EXPECT_EQ(call("   "), "null");
  EXPECT_EQ(texts(eh), strings{});
}

TEST_F(term_trees, an_argument_without_a_value_keeps_what_came_before) {
  // The named argument is already in the list when its value turns out to be empty, so
  // {"name":"k"} remains without a "value". The second message ends in a blank because the
  // offending text is empty.
  EXPECT_EQ(call("f(x, k=)"), R"({"name":"f","arguments":["x",{"name":"k"}]})");
  EXPECT_EQ(texts(eh), (strings{"invalid argument to f", "issue occurred trying to process ", "x, k="}));
  EXPECT_TRUE(eh.terminate);
}

// A value is one term: "row col" would otherwise silently become row.
TEST_F(term_trees, an_argument_with_a_blank_inside_is_refused) {
  // Argument processing ends at the bad value, so the valid x after it is not added either. The
  // function node itself is still returned, with an empty argument list.
  EXPECT_EQ(call("ar1(row col, x)"), R"({"name":"ar1","arguments":[]})");
  EXPECT_EQ(texts(eh),
            (strings{"invalid argument to ar1", "issue occurred trying to process row col", "row col, x"}));
  EXPECT_TRUE(eh.terminate);
}

TEST_F(term_trees, errors_in_nested_values_leave_the_rest_processed) {
  // The bad name is kept inside g, and the outer call carries on to y. The error is reported once,
  // not again at each level.
  EXPECT_EQ(call("f(g(2x), y)"), R"({"name":"f","arguments":[{"name":"g","arguments":["2x"]},"y"]})");
  EXPECT_EQ(texts(eh), strings{"2x is invalid, variable names must begin with a character"});
}

TEST_F(term_trees, deep_nesting_is_refused_without_exhausting_the_stack) {
  // Builds f(f(...x...)) with 5000 levels, far beyond the limit of 100, so that recursion without
  // a depth check would show.
  std::string text;
  for (int k = 0; k < 5000; ++k)
    text += "f(";
  text += "x" + std::string(5000, ')');
  call(text);
  // A fatal assertion, because the next line reads message 1 and needs it to exist.
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "function calls are nested too deeply, at most 100 levels are allowed");
  EXPECT_TRUE(eh.terminate);
}

} // namespace
} // namespace term_trees_test
} // namespace ondrel
