// Arguments of model-function calls matched to the catalogue: order, blanks and defaults, the errors,
// paired arguments, starting values and arguments left out of the factor name; and family settings.
#include "model_description/api_handle_family_arguments.hpp"
#include "model_description/api_handle_function_arguments.hpp"
#include "model_description/api_process_model_function.hpp"
#include "model_description/model_fun_info_type.hpp"
#include "model_description/model_function_catalogue.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace function_arguments_test {
namespace {

using md_testing::compact;
using md_testing::parse;
using md_testing::texts;
using strings = std::vector<std::string>;

// Checks how the arguments of model-function calls are matched to the catalogue and rewritten
// inside the JSON tree. Most tests parse a small call, run the matching on it and compare the
// changed node as compact text, so member order counts as well as values. Later groups use
// handmade catalogue records to reach defaults, send calls through the full processing to see what
// becomes of matched arguments, and turn family settings into members of the family node.
constexpr std::string_view prefix = "in the function call f, ";

class argument_matching : public testing::Test {
protected:
  json_core json;
  communication ct = md_testing::api_syntax();
  error_handler eh;
  // Holds the parsed tree while raw pointers into it are in use; each call of match replaces it.
  json_tree call;

  // The call's "arguments" after matching, as compact JSON.
  std::string match(const std::string &fun, const std::string &arguments) {
    // The arguments are pasted in as JSON text, so callers must pass a complete array.
    call = parse(json, R"({"name": ")" + fun + R"(", "arguments": )" + arguments + "}");
    model_fun_info info;
    get_model_function_info(eh, fun, info);
    // The catalogue lookup must be silent, so that messages checked afterwards come from the
    // matching.
    EXPECT_EQ(eh.message_count, 0);
    json_value *out = nullptr;
    api_handle_function_arguments(eh, ct, json, fun, call.get(), info, prefix, out);
    // The result is the call's own member, not a separate copy. This is checked for calls with
    // errors too, since the error tests also go through match.
    EXPECT_EQ(out, call->member("arguments"));
    return compact(json, call->member("arguments"));
  }
};

struct match_case {
  // The field what describes the row and also supplies its test name.
  const char *what, *fun, *arguments, *expected;
};

class argument_rewrite : public argument_matching, public testing::WithParamInterface<match_case> {};

TEST_P(argument_rewrite, gives_the_canonical_entries) {
  EXPECT_EQ(match(GetParam().fun, GetParam().arguments), GetParam().expected);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_EQ(eh.message_count, 0) << texts(eh).front();
}

// A named argument brings the list into catalogue order and fills the gaps before it: pow(x,
// offset=2) gets a blank p marked as not supplied, or the default where the catalogue has one, as
// for k in uni. Purely positional calls get no such padding. Pairs are merged into one fac call
// before init values are attached, so iexp(x, y, [0.3]) ends as a single entry with the fac call
// and its values. An init of NA attaches nothing and stays as an entry.
INSTANTIATE_TEST_SUITE_P(
    table, argument_rewrite,
    testing::Values(
        match_case{"positional only: left as given, no blanks appended", "pow", R"(["x", 2])", R"(["x",2])"},
        match_case{"positional NA", "pow", R"(["x", "NA "])", R"(["x","NoValueSupplied"])"},
        match_case{
            "a named argument: catalogue order with a blank between", "pow",
            R"(["x", {"name": "offset", "value": 2}])",
            R"(["x",{"name":"p","value":"NoValueSupplied","supplied":false},{"name":"offset","value":2}])"},
        match_case{"named arguments in any order, NA as a blank", "pow",
                   R"([{"name": "offset", "value": "NA"}, {"name": "variable_name", "value": "x"}])",
                   R"([{"name":"variable_name","value":"x"},{"name":"p","value":"NoValueSupplied",)"
                   R"("supplied":false},{"name":"offset","value":"NoValueSupplied"}])"},
        match_case{"uni takes the catalogue default", "uni", R"(["x", {"name": "n", "value": 5}])",
                   R"(["x",{"name":"k","value":0},{"name":"n","value":5}])"},
        match_case{"a given pair becomes one fac call", "iexp", R"(["x", "y"])",
                   R"([{"name":"fac","arguments":["x","y"]}])"},
        match_case{"a pair given by name is found at its catalogue place", "mtrn",
                   R"([{"name": "y", "value": "b"}, {"name": "x", "value": "a"}])",
                   R"([{"name":"fac","arguments":[{"name":"x","value":"a"},{"name":"y","value":"b"}]}])"},
        match_case{"a pair given as a fac call stays", "iexp",
                   R"([{"name": "fac", "arguments": ["x", "y"]}])",
                   R"([{"name":"fac","arguments":["x","y"]}])"},
        match_case{"named init goes onto the first argument", "ar1",
                   R"(["site", {"name": "init", "value": [0.1]}])",
                   R"([{"term_name":"site","values":[0.1]}])"},
        match_case{"positional init goes onto the first argument", "ar1", R"(["site", [0.1, 0.2]])",
                   R"([{"term_name":"site","values":[0.1,0.2]}])"},
        match_case{"init onto a merged pair", "iexp", R"(["x", "y", [0.3]])",
                   R"([{"function":{"name":"fac","arguments":["x","y"]},"values":[0.3]}])"},
        match_case{"init left out of the name still goes onto the first argument", "dev", R"(["x", [0.1]])",
                   R"([{"term_name":"x","values":[0.1]}])"},
        match_case{"init NA changes nothing", "ar1", R"(["site", "NA"])", R"(["site","NoValueSupplied"])"},
        match_case{"named init NA changes nothing", "ar1", R"(["site", {"name": "init", "value": "NA"}])",
                   R"(["site",{"name":"init","value":"NoValueSupplied"}])"},
        match_case{"a positional plain value left out of the name becomes a named entry", "exp",
                   R"(["x", "NA", "d"])",
                   R"(["x","NoValueSupplied",{"name":"dist","value":"d","drop_from_facname":true}])"},
        match_case{"a named entry left out of the name carries the mark", "exp",
                   R"(["x", {"name": "dist", "value": "d"}])",
                   R"(["x",{"name":"init","value":"NoValueSupplied","supplied":false},)"
                   R"({"name":"dist","value":"d","drop_from_facname":true}])"}),
    [](const auto &info) {
      // Test names may hold only letters, digits and underscores, so other characters become
      // underscores. Two descriptions that differ only in punctuation would therefore collide.
      std::string n = info.param.what;
      for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
          c = '_';
      return n;
    });

struct error_case {
  const char *fun, *arguments;
  strings messages; // after the prefix
};

class argument_errors : public argument_matching, public testing::WithParamInterface<error_case> {};

TEST_P(argument_errors, are_reported_and_nothing_is_rewritten) {
  const std::string given = GetParam().arguments;
  // Passing the given text through the same parse and compact steps removes differences of layout,
  // so the comparison below shows just whether the matching changed anything.
  const std::string before = compact(json, parse(json, given).get());
  EXPECT_EQ(match(GetParam().fun, given), before);
  strings expected;
  // The prefix handed to the matching stands before each message, so the table needs only the part
  // after it.
  for (const std::string &m : GetParam().messages)
    expected.push_back(std::string(prefix) + m);
  EXPECT_EQ(texts(eh), expected);
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
}

// The count, order, name, duplicate and required checks each have a row. In fa the second place
// belongs to k, so a positional 2 together with a named k is a clash, while two named k entries
// are reported as a duplicate. For iexp the absent y is an error, and the lone x is not wrapped in
// a fac call.
INSTANTIATE_TEST_SUITE_P(
    table, argument_errors,
    testing::Values(
        error_case{"lin", R"(["x", "y"])", {"2 arguments were supplied, but at most 1 where expected"}},
        error_case{"pow",
                   R"([{"name": "p", "value": 1}, "x", {"name": "q", "value": 1}])",
                   {"all positional arguments must preceed all named arguments"}},
        // the pass goes on after an unknown name, and a missing argument is still reported
        error_case{"fa",
                   R"(["x", {"name": "j", "value": 1}, {"name": "init", "value": "z"}])",
                   {"j is not a valid argument name", "argument k is required"}},
        error_case{"fa",
                   R"(["x", 2, {"name": "k", "value": 3}])",
                   {"k was supplied as both a positional and named argument"}},
        error_case{"fa",
                   R"(["x", {"name": "k", "value": 2}, {"name": "k", "value": 3}])",
                   {"a duplicate value for k was supplied"}},
        error_case{"iexp", R"(["x"])", {"argument y is required"}}));

TEST_F(argument_matching, a_call_without_arguments_is_reported) {
  call = parse(json, R"({"name": "ar1"})");
  model_fun_info info;
  get_model_function_info(eh, "ar1", info);
  // Starts as a non-null pointer so that the check for null proves the function cleared it.
  json_value *out = call.get();
  api_handle_function_arguments(eh, ct, json, "ar1", call.get(), info, prefix, out);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(eh.message_count, 1);
  // Just a fragment of the wording is required here, unlike the table of errors, which compares
  // whole messages.
  EXPECT_NE(eh.msg(1).message.find("missing key"), std::string::npos) << eh.msg(1).message;
  EXPECT_TRUE(eh.terminate);
}

// Catalogue records made here: a vector default, and a type code the catalogue never uses.
class uni_defaults : public argument_matching {
protected:
  // Filled by match_with in place of a catalogue lookup, so a test can choose the record of the
  // second argument.
  model_fun_info info;

  // Builds a three-argument record for uni and a call that gives the first by position and the
  // third by name. The second is thus a gap before a named argument, which forces the matching to
  // write its default.
  std::string match_with(const model_arg_info &second) {
    info.mft_set(eh, "uni", 3);
    info.args(1).mat_set(eh, "variable_name");
    info.args(2) = second;
    // Not required, and supplied by name in the call, so that the matching has to fill the place
    // before it.
    info.args(3).mat_set(eh, "n", {.type = 1, .required = false});
    call = parse(json, R"({"name": "uni", "arguments": ["x", {"name": "n", "value": 5}]})");
    json_value *out = nullptr;
    api_handle_function_arguments(eh, ct, json, "uni", call.get(), info, prefix, out);
    return compact(json, call->member("arguments"));
  }
};

TEST_F(uni_defaults, a_vector_default_is_an_array) {
  model_arg_info k;
  // With ndim 1 the default is written as an array; the real values are held in rval, which goes
  // with type 2, as ival goes with type 1 in the next test.
  k.mat_set(eh, "k", {.ndim = 1, .type = 2, .rval = std::vector<wp>{0.5, 1.5}});
  EXPECT_EQ(match_with(k), R"(["x",{"name":"k","value":[0.5,1.5]},{"name":"n","value":5}])");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(uni_defaults, an_unknown_type_is_an_internal_error_and_the_entry_keeps_its_name) {
  model_arg_info k;
  k.mat_set(eh, "k", {.type = 1, .ival = std::vector<i8b>{3}});
  // Changed after mat_set, so the rest of the record is filled in as usual and the type code alone
  // is unknown.
  k.type = 9;
  // The entry stays in its place with a name but no value, and the matching goes on to n after it.
  EXPECT_EQ(match_with(k), R"(["x",{"name":"k"},{"name":"n","value":5}])");
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "unknown type for argument k in function uni");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

// Through the call processing: the prefix names the call, and a positional distance reaches the
// coordinates of the full rewrite.
class matched_calls : public testing::Test {
protected:
  json_core json;
  communication ct = md_testing::api_syntax();
  error_handler eh;
  // The part is the tree being rewritten; options and root are passed as empty objects.
  json_tree part, options, root;

  // Returns the terms after processing, read back from the same tree that was passed in. The part
  // name defaults to "random".
  std::string walk(const std::string &terms, const std::string &part_name = "random") {
    part = parse(json, R"j({"terms":)j" + terms + "}");
    options = parse(json, "{}");
    root = parse(json, "{}");
    api_process_model_functions(eh, ct, json, part.get(), options.get(), root.get(), part_name, false, false,
                                true);
    return compact(json, part->member("terms"));
  }
};

TEST_F(matched_calls, messages_name_the_call) {
  walk(R"j([{"name":"pol","arguments":["x",{"name":"k","value":2}]}])j", "fixed");
  // The prefix is made from the call as written, with its named argument shown as k=2, so a user
  // can find it in the formula.
  EXPECT_EQ(texts(eh), strings{"in the function call pol(x,k=2), k is not a valid argument name"});
}

TEST_F(matched_calls, a_positional_distance_becomes_coordinates) {
  // The NA holds the place of init, the second argument, so that "d" lands on the third, dist.
  // Without it, "d" would be taken as the second argument.
  const std::string terms = walk(R"j([{"name":"exp","arguments":["x","NA","d"]}])j");
  EXPECT_EQ(eh.message_count, 0) << texts(eh).front();
  // The matched dist entry is an intermediate form: the full rewrite turns it into a coord beside
  // the term name, and the next check makes sure no trace of dist is left.
  EXPECT_NE(terms.find(R"({"term_name":"x","coord":"d"})"), std::string::npos) << terms;
  EXPECT_EQ(terms.find("dist"), std::string::npos) << terms;
}

// ---- family settings

class family_arguments : public testing::Test {
protected:
  json_core json;
  error_handler eh;

  // The family node is changed in place, and its text is taken before the local tree goes out of
  // scope.
  std::string handle(const std::string &family) {
    json_tree node = parse(json, family);
    api_handle_family_arguments(eh, json, node.get());
    return compact(json, node.get());
  }
};

TEST_F(family_arguments, settings_become_members_in_the_order_written) {
  // Each name and value pair becomes a member of the family itself, and the arguments list is
  // removed. NA is turned into NoValueSupplied here as well, so a blank link still appears as a
  // member.
  EXPECT_EQ(handle(R"({"name": "negative.binomial", "arguments": [{"name": "phi", "value": 2.5},)"
                   R"( {"name": "link", "value": "NA"}, {"name": "dispersion", "value": 1}]})"),
            R"({"name":"negative.binomial","phi":2.5,"link":"NoValueSupplied","dispersion":1})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(family_arguments, empty_brackets_leave_the_name) {
  // An empty list is removed rather than left behind, and no message is given.
  EXPECT_EQ(handle(R"({"name": "binomial", "arguments": []})"), R"({"name":"binomial"})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(family_arguments, a_setting_without_a_name_is_refused_and_arguments_stay) {
  // Settings are moved one at a time: dispersion has already given up its value, leaving an entry
  // with just a name, when "logit" is met. Since the list is kept on this error, the new member
  // follows it, so the node is partly converted and terminate marks it as failed.
  EXPECT_EQ(handle(R"({"name": "binomial", "arguments": [{"name": "dispersion", "value": 2}, "logit"]})"),
            R"({"name":"binomial","arguments":[{"name":"dispersion"},"logit"],"dispersion":2})");
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "was expecting only named arguments in a family description");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_TRUE(eh.terminate);
}

} // namespace
} // namespace function_arguments_test
} // namespace ondrel
