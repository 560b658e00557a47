// The model block: parts expanded, the intercept, single responses, duplicate terms, the family.
#include "model_description/api_expand_model.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace model_expansion_test {
namespace {

using md_testing::api_syntax;
using md_testing::compact;
using md_testing::parse;
using md_testing::texts;
using strings = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so every test starts with an empty handler
// and no tree. Members are destroyed in reverse order, which means the tree goes before the JSON
// core it was parsed with; keep `root` declared after `json`.
class model_expansion : public testing::Test {
protected:
  communication ct = api_syntax();
  json_core json;
  error_handler eh;
  json_tree root;

  // The model after its expansion.
  std::string expand(const std::string &model, bool full = false) {
    // The formula text is pasted in as a JSON value, so callers pass a complete object. The tree
    // is kept in the fixture because the expansion rewrites it in place and the result is read
    // back from it below; a second call replaces the tree of the first.
    root = parse(json, R"({"model": )" + model + "}");
    json_tree options(json.create_object("options"));
    api_expand_model(eh, ct, json, root->member("model"), options.get(), root.get(), full);
    return compact(json, root->member("model"));
  }
};

// Both sides are JSON text and the result is compared as a string, so the order of members counts:
// a "fixed" part that had to be added comes after the members already there.
struct model_case {
  const char *model;
  const char *expanded;
};

class expanded_models : public model_expansion, public testing::WithParamInterface<model_case> {};

// The second check matters as much as the first: drop entries and an added intercept must not
// produce even a warning.
TEST_P(expanded_models, without_messages) {
  EXPECT_EQ(expand(GetParam().model), GetParam().expanded);
  EXPECT_EQ(texts(eh), strings{});
}

// A lone response stays a plain string, while a lone term in another formula is still wrapped in
// "terms". In a response array each element is treated by itself, so "y1" stays a string and "y2 +
// y3" becomes a term list.
INSTANTIATE_TEST_SUITE_P(
    table, expanded_models,
    testing::Values(
        // "fixed" added with the intercept
        model_case{R"({"response": "y", "random": "a"})",
                   R"({"response":"y","random":{"terms":["a"]},"fixed":{"terms":["mu"]}})"},
        // the intercept first unless written, or the trait is
        model_case{R"({"fixed": "x"})", R"({"fixed":{"terms":["mu","x"]}})"},
        model_case{R"({"fixed": "x + mu"})", R"({"fixed":{"terms":["x","mu"]}})"},
        model_case{R"({"fixed": "x + trait"})", R"({"fixed":{"terms":["x","trait"]}})"},
        model_case{R"({"fixed": "x + y:trait"})",
                   R"({"fixed":{"terms":["mu","x",{"interaction":["y","trait"]}]}})"},
        // the intercept and its drop entry both go, quietly
        model_case{R"({"fixed": "x - 1"})", R"({"fixed":{"terms":["x"]}})"},
        // responses
        model_case{R"({"response": "y1 + y2"})",
                   R"({"response":{"terms":["y1","y2"]},"fixed":{"terms":["mu"]}})"},
        model_case{R"({"response": ["y1", "y2 + y3"], "fixed": "1"})",
                   R"({"response":["y1",{"terms":["y2","y3"]}],"fixed":{"terms":["mu"]}})"},
        // a drop entry takes its term away and stays for the model reader
        model_case{
            R"({"fixed": "x", "random": "a + b - a"})",
            R"({"fixed":{"terms":["mu","x"]},"random":{"terms":["b",{"term_name":"a","drop":true}]}})"},
        model_case{
            R"({"fixed": "x", "sparse": "-z + b"})",
            R"({"fixed":{"terms":["mu","x"]},"sparse":{"terms":[{"term_name":"z","drop":true},"b"]}})"},
        // other members stay; the family only changes in the full rewrite
        model_case{R"({"fixed": "x", "family": "binomial", "other": "a + a"})",
                   R"({"fixed":{"terms":["mu","x"]},"family":"binomial","other":"a + a"})"}));

// The first occurrence of a term keeps its place. In "a + b + a + c + b" the fifth and third terms
// go, leaving a, b, c, and the message lists them from the back: "b, a".
TEST_F(model_expansion, repeated_terms_are_named_in_reverse_order) {
  EXPECT_EQ(expand(R"({"fixed": "x", "random": "a + b + a + c + b"})"),
            R"({"fixed":{"terms":["mu","x"]},"random":{"terms":["a","b","c"]}})");
  EXPECT_EQ(texts(eh), (strings{"duplicate terms were dropped from the random part of the model",
                                "terms dropped: b, a"}));
  // The list of names is a continuation of the warning before it, not a warning of its own, and
  // neither one stops the job.
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(model_expansion, a_part_already_in_tree_form_still_loses_its_duplicates) {
  // The string "a:b" is found equal to the interaction object before it, so terms are compared by
  // what they mean, not by their JSON form. The number given for "fixed" is no formula: it passes
  // through without an intercept or a message.
  EXPECT_EQ(expand(R"({"residual": {"terms": ["a", {"interaction": ["a", "b"]}, "a:b"]}, "fixed": 3})"),
            R"({"residual":{"terms":["a",{"interaction":["a","b"]}]},"fixed":3})");
  EXPECT_EQ(texts(eh), (strings{"duplicate terms were dropped from the residual part of the model",
                                "terms dropped: a:b"}));
}

TEST_F(model_expansion, a_failing_part_stops_the_model_and_stays_a_string) {
  // "random" is already rewritten when "fixed" fails, and "sparse" is not reached, so a failed
  // call leaves the model half expanded. The literal 2 is the fault; 1 is accepted as the
  // intercept, as the table above shows.
  EXPECT_EQ(expand(R"({"random": "a", "fixed": "x + 2", "sparse": "b"})"),
            R"({"random":{"terms":["a"]},"fixed":"x + 2","sparse":"b"})");
  EXPECT_EQ(texts(eh), (strings{"unexpected numeric value in model definition",
                                "issue occurred trying to process 2", "x + 2"}));
  EXPECT_TRUE(eh.terminate);
}

// As written this ended in an internal error; the user removed every fixed term.
TEST_F(model_expansion, a_fixed_part_of_minus_one_alone_is_a_user_error) {
  // Unlike a formula that can't be parsed, this one is already in tree form when the error is
  // raised, so an empty term list is left behind instead of the string.
  EXPECT_EQ(expand(R"({"fixed": "-1"})"), R"({"fixed":{"terms":[]}})");
  EXPECT_EQ(texts(eh), strings{"no terms are left in the fixed part of the model after the dropped and "
                               "duplicate terms are removed"});
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
}

// A blank formula is the host's fault, not the library's: an input error naming the part.
TEST_F(model_expansion, a_fixed_formula_without_terms) {
  // Only the messages are checked here; what the model looks like after the error is left open.
  // The formula is quoted in the text so that a blank one can be seen.
  expand(R"({"fixed": " "})");
  EXPECT_EQ(texts(eh), strings{"no terms are given in the fixed part of the model: \" \""});
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
}

TEST_F(model_expansion, no_model_and_a_model_that_is_no_object) {
  api_expand_model(eh, ct, json, nullptr, nullptr, nullptr, true);
  EXPECT_EQ(texts(eh), strings{"missing key model"});
  // A second handler keeps the message of the null model out of the checks on the string model.
  error_handler e;
  root = parse(json, R"({"model": "y ~ x"})");
  api_expand_model(e, ct, json, root->member("model"), nullptr, root.get(), true);
  EXPECT_EQ(texts(e), strings{"something went wrong processing model"});
  EXPECT_EQ(e.msg(1).ecode, 1003);
  EXPECT_TRUE(e.terminate);
  EXPECT_EQ(compact(json, root.get()), R"({"model":"y ~ x"})");
}

TEST_F(model_expansion, family_without_brackets_is_refused_and_stays) {
  // The formula in "fixed" is still a string afterwards, so a refused family ends the work before
  // that part is expanded. The same bare name passes in the table above, where `full` is false.
  EXPECT_EQ(expand(R"({"family": "binomial", "fixed": "x"})", true), R"({"family":"binomial","fixed":"x"})");
  EXPECT_EQ(texts(eh),
            strings{"binomial is not a function, there are no opening and / or closing parenthesis"});
  EXPECT_TRUE(eh.terminate);
}

TEST_F(model_expansion, family_calls_become_objects_of_their_settings) {
  // The raw string needs the delimiter j because the formula text holds a closing bracket followed
  // by a quote, which would end a plain one. An entry that is already an object is kept, and a
  // call turns into its name followed by one member for each setting.
  EXPECT_EQ(
      expand(R"j({"fixed": "x", "family": [{"name": "gaussian"}, "poisson(link = log)"]})j", true),
      R"({"fixed":{"terms":["mu","x"]},"family":[{"name":"gaussian"},{"name":"poisson","link":"log"}]})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(model_expansion, a_whole_job_through_the_rewrite) {
  // The columns are numbered y 1, a 2, b 3 before the group is formed, so "ab" takes the columns
  // [2,3] and replaces the entries of a and b. The model then refers to "ab" as a single term, and
  // its repetition is dropped as usual.
  root = parse(json, R"({"dataset": {"variables": [{"name": "y"}, {"name": "a"}, {"name": "b"}],
                                     "group": {"ab": ["a", "b"]}},
                         "model": {"response": "y", "fixed": "x - 1", "random": "ab + ab"}})");
  api_standardise_and_expand_json(eh, ct, json, root.get(), false);
  EXPECT_EQ(compact(json, root.get()),
            R"({"dataset":{"variables":[{"name":"y","user_column_number":1},)"
            R"({"name":"ab","user_column_number":[2,3],"group":2}]},)"
            R"("model":{"response":"y","fixed":{"terms":["x"]},"random":{"terms":["ab"]}}})");
  EXPECT_EQ(texts(eh),
            (strings{"duplicate terms were dropped from the random part of the model", "terms dropped: ab"}));
}

// ---- the duplicate pass on its own, as predict statements use it

class duplicates : public model_expansion {
protected:
  // Here the list itself is the root, either a bare array or an object with "terms". `name` only
  // shows in the message wording, and `drop_mode` decides whether drop entries leave the list once
  // they have been applied.
  std::string drop(const std::string &list, bool drop_mode, const std::string &name = "classify") {
    root = parse(json, list);
    api_drop_duplicate_terms(eh, ct, json, root.get(), name, drop_mode);
    return compact(json, root.get());
  }
};

// With the mode on, an entry for a term that isn't in the list, such as z, disappears as well. The
// handler is shared by the three calls, so the last check covers them all.
TEST_F(duplicates, drop_mode_leaves_no_drop_entry) {
  EXPECT_EQ(drop(R"(["a", "b", {"term_name": "a", "drop": true}])", true), R"(["b"])");
  EXPECT_EQ(drop(R"(["a", {"term_name": "z", "drop": true}])", true), R"(["a"])");
  EXPECT_EQ(drop(R"(["a", "b", {"term_name": "a", "drop": true}])", false),
            R"(["b",{"term_name":"a","drop":true}])");
  EXPECT_EQ(texts(eh), strings{});
}

// The same pass words its warning by the name it is given: "classify" is called a predict
// statement, whereas "random" is called a part of the model in the tests above.
TEST_F(duplicates, a_predict_statement_is_named_as_such) {
  EXPECT_EQ(drop(R"({"terms": ["a", "a"]})", true), R"({"terms":["a"]})");
  EXPECT_EQ(texts(eh), (strings{"duplicate terms were dropped from the predict classify statement",
                                "terms dropped: a"}));
}

// Position doesn't matter: the entry for a comes first and still removes the a behind it.
TEST_F(duplicates, a_drop_entry_removes_a_term_written_after_it_too) {
  EXPECT_EQ(drop(R"([{"term_name": "a", "drop": true}, "a", "b"])", false, "random"),
            R"([{"term_name":"a","drop":true},"b"])");
  EXPECT_EQ(texts(eh), strings{});
}

// Only a list or the "terms" member is searched, so the repeated strings under "x" are left alone.
TEST_F(duplicates, nothing_to_do) {
  EXPECT_EQ(drop(R"({"x": ["a", "a"]})", false), R"({"x":["a","a"]})");
  EXPECT_EQ(drop(R"([])", true), R"([])");
  EXPECT_EQ(texts(eh), strings{});
}

} // namespace
} // namespace model_expansion_test
} // namespace ondrel
