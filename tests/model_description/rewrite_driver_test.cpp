/*
 * Checks how a parsed job tree is rewritten in place, from the whole job down to a single function
 * call within a term. The tests parse JSON text with the fixture's json, run a rewriter on the
 * tree, then compare its compact text and the messages gathered in eh. To see control flow as
 * well, several tests hand the rewriter recording functions in place of its real steps, and these
 * append to vectors at namespace scope. Those vectors and the switches beside them outlive a
 * single test, so they have to be reset before a run, in SetUp or at the head of the test.
 */
#include "model_description/api_process_model_function.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"
#include "model_description/general_json_utilities.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace rewrite_driver_test {
namespace {

using md_testing::api_syntax;
using md_testing::compact;
using md_testing::parse;
using md_testing::texts;

// GoogleTest builds a new fixture object for each test, so eh starts without messages. Within one
// test it gathers the messages of all calls made, which is why a message_count checked at the end
// covers the earlier calls too.
class driver : public testing::Test {
protected:
  communication ct = api_syntax();
  json_core json;
  error_handler eh;
};

// A null root has to be reported as a message of internal type rather than be dereferenced.
// Messages are numbered from 1, so msg(1) is the first one.
TEST_F(driver, no_root_is_an_internal_error) {
  api_standardise_and_expand_json(eh, ct, json, nullptr, true);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"JPTR is not associated"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_TRUE(eh.terminate);
}

// The parameter is the name of the request that occurs twice in the job.
class repeated_request : public driver, public testing::WithParamInterface<const char *> {};

TEST_P(repeated_request, is_refused_before_any_data_set_is_expanded) {
  const std::string name = GetParam();
  // For "wald" this gives {"dataset": ..., "wald": {}, "model": {"fixed": "y"}, "wald": {}}: the
  // two occurrences are kept apart by the model, so the duplicate has to be found without being
  // adjacent.
  const std::string job = R"({"dataset": {"variables": []}, ")" + name +
                          R"(": {}, "model": {"fixed": "y"}, ")" + name + R"(": {}})";
  // "model" needs a job of its own, because the common text already holds one model and would end
  // up with three.
  json_tree root =
      parse(json, name == "model" ? R"({"dataset": {}, "model": {}, "x": 1, "model": {}})" : job);
  // The text is taken before the call because the rewrite works on the tree itself. Equality
  // afterwards shows that the refusal came before any change, including the expansion of the data
  // set.
  const std::string before = compact(json, root.get());
  api_standardise_and_expand_json(eh, ct, json, root.get(), true);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"multiple values have been supplied for " + name +
                                                 " when only one was expected"}));
  EXPECT_EQ(eh.msg(1).ecode, 6);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(compact(json, root.get()), before);
}

INSTANTIATE_TEST_SUITE_P(names, repeated_request, testing::Values("model", "wald", "na_action"));

// The job does hold a predict request, and that one stays a plain object instead of being wrapped
// in an array. So the missing model is noticed before the later requests are touched, and no
// options node is left behind.
TEST_F(driver, a_job_without_a_model_gets_no_options_attached) {
  json_tree root = parse(json, R"({"predict": {"classify": "a"}, "x": 1})");
  const std::string before = compact(json, root.get());
  api_standardise_and_expand_json(eh, ct, json, root.get(), true);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"missing key model"}));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(compact(json, root.get()), before);
}

// The model has to be left as written: "fixed" is still the string "y" and not the object with
// "terms" that a successful rewrite makes of it.
TEST_F(driver, model_options_that_are_no_object_are_refused) {
  json_tree root = parse(json, R"({"model": {"fixed": "y", "options": 3}})");
  api_standardise_and_expand_json(eh, ct, json, root.get(), true);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"invalid value for model.options"}));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(compact(json, root.get()), R"({"model":{"fixed":"y","options":3}})");
}

// Uses the real steps, so the fixed formula is expanded too: "y" becomes the terms "mu" and "y".
TEST_F(driver, a_family_written_with_empty_brackets_keeps_its_name) {
  // The raw string needs the delimiter j, because binomial()" contains the two characters that
  // would end a plain raw string.
  json_tree root = parse(json, R"j({"model": {"fixed": "y", "family": "binomial()", "options": {}}})j");
  api_standardise_and_expand_json(eh, ct, json, root.get(), true);
  EXPECT_EQ(eh.message_count, 0);
  // the empty options do not survive
  EXPECT_EQ(compact(json, root.get()),
            R"({"model":{"fixed":{"terms":["mu","y"]},"family":{"name":"binomial"}}})");
}

// ---- the driver with recording stand-ins for its steps

std::vector<std::string> steps_seen;
std::string model_option; // added to the model options by the model step when not empty
// Makes the model step report an error after it has added its option, so that a test can see what
// a failure leaves in the tree.
bool model_step_fails = false;

// Records the number of data sets along with the call. One call that finds two data sets gives
// "datasets 2", while two calls would give two entries.
void seen_datasets(error_handler &, json_core &json, json_value *root) {
  steps_seen.push_back("datasets " + std::to_string(json_count_named_children(json, root, "dataset")));
}
// Records whether a model node arrived and whether full was set, for example "model found full".
// The option is added before the failure is raised, and it goes through the options pointer, so
// that node must exist by the time this step runs, even when the job has none.
void seen_model(error_handler &eh, const communication &, json_core &json, json_value *model,
                json_value *options, json_value *, bool full) {
  steps_seen.push_back(std::string("model ") + (model != nullptr ? "found" : "none") + (full ? " full" : ""));
  if (!model_option.empty())
    json.add(options, model_option, 1);
  if (model_step_fails)
    eh.eht_add({.message = "model failed", .ecode = ehc_invalid_syntax});
}
// A null node is recorded as "none" instead of being skipped, which makes a call without a request
// visible in steps_seen.
void seen_wald(error_handler &, json_core &, json_value *, json_value *wald) {
  steps_seen.push_back(std::string("wald ") + (wald != nullptr ? "found" : "none"));
}
void seen_na_action(error_handler &, const communication &, json_core &, json_value *,
                    json_value *na_action) {
  steps_seen.push_back(std::string("na_action ") + (na_action != nullptr ? "found" : "none"));
}
// Leaves one entry for each request it is handed, so a job without predict requests leaves no
// entry at all.
void seen_predict(error_handler &, const communication &, json_core &, json_value *) {
  steps_seen.push_back("predict");
}

// Runs the driver with the recording steps. The switches are reset in SetUp because they are
// shared by all tests in the program; a test sets the ones it needs before it calls run.
class driver_steps : public driver {
protected:
  void SetUp() override {
    steps_seen.clear();
    model_option.clear();
    model_step_fails = false;
  }
  // Returns the compact text of the tree after the rewrite. Neither steps_seen nor eh is cleared
  // here, so a second run in the same test adds to what the first one left.
  std::string run(const std::string &job, bool full) {
    root = parse(json, job);
    // Designated initialisers must follow the order in which the members are declared, so these
    // entries cannot be rearranged freely.
    standardise_and_expand_with_steps(eh, ct, json, root.get(), full,
                                      {.datasets = &seen_datasets,
                                       .model = &seen_model,
                                       .wald = &seen_wald,
                                       .na_action = &seen_na_action,
                                       .predict = &seen_predict});
    return compact(json, root.get());
  }
  // Held by the fixture so that the rewritten tree outlives run and a test can still look at it;
  // the next run replaces it.
  json_tree root;
};

// The requests are written in another order than the steps are taken: wald stands before model in
// the job, yet the model step runs first. The two data sets lie apart and are still dealt with in
// one step.
TEST_F(driver_steps, in_order_and_only_the_data_sets_and_model_without_full) {
  const std::string job = R"({"dataset": {}, "wald": {"a": 1}, "model": {"fixed": "y"}, "predict": {"c": 1},
                              "dataset": {}, "na_action": {"x": "omit"}})";
  EXPECT_EQ(run(job, true), R"({"dataset":{},"wald":{"a":1},"model":{"fixed":"y"},"predict":[{"c":1}],)"
                            R"("dataset":{},"na_action":{"x":"omit"}})");
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"datasets 2", "model found full", "wald found",
                                                  "na_action found", "predict"}));
  // Needed because run only appends; without it the second list would begin with the five entries
  // of the first run.
  steps_seen.clear();
  // Without full, predict remains the object that was written. The wrapping into an array belongs
  // to the part that is left out along with the wald, na_action and predict steps.
  EXPECT_EQ(run(job, false), R"({"dataset":{},"wald":{"a":1},"model":{"fixed":"y"},"predict":{"c":1},)"
                             R"("dataset":{},"na_action":{"x":"omit"}})");
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"datasets 2", "model found"}));
  EXPECT_EQ(eh.message_count, 0);
}

// The wald and na_action steps are called with a null node and must cope with it, and the data set
// step runs with a count of 0. The predict step is called per request, hence no entry for it.
TEST_F(driver_steps, requests_left_out_reach_their_steps_as_no_node) {
  run(R"({"model": {}})", true);
  EXPECT_EQ(steps_seen,
            (std::vector<std::string>{"datasets 0", "model found full", "wald none", "na_action none"}));
}

// One row of the table on what becomes of model.options once the model step has run.
struct settlement_case {
  const char *label;
  const char *job;
  const char *option_added; // by the model step; empty for none
  const char *result;
};

class options_settlement : public driver_steps, public testing::WithParamInterface<settlement_case> {};

TEST_P(options_settlement, empty_options_never_survive_and_new_ones_go_last) {
  const settlement_case &c = GetParam();
  // Set after SetUp has cleared it and before run, since the model step reads it during the
  // rewrite.
  model_option = c.option_added;
  EXPECT_EQ(run(c.job, true), c.result) << c.label;
  EXPECT_EQ(eh.message_count, 0);
}

// Options present in the job keep their position and gain the new member, as {"a": 2} becomes
// {"a":2,"offset":1} ahead of "fixed". Options that the job lacks are appended behind "random",
// the last member. If nothing was added and the node is empty, it is gone from the result, whether
// or not the job had written it.
INSTANTIATE_TEST_SUITE_P(
    table, options_settlement,
    testing::Values(
        settlement_case{"empty options removed", R"({"model": {"options": {}, "fixed": "y"}})", "",
                        R"({"model":{"fixed":"y"}})"},
        settlement_case{"no options, none added", R"({"model": {"fixed": "y"}})", "",
                        R"({"model":{"fixed":"y"}})"},
        settlement_case{"no options, one added", R"({"model": {"fixed": "y", "random": "z"}})", "offset",
                        R"({"model":{"fixed":"y","random":"z","options":{"offset":1}}})"},
        settlement_case{"options kept in place", R"({"model": {"options": {"a": 2}, "fixed": "y"}})",
                        "offset", R"({"model":{"options":{"a":2,"offset":1},"fixed":"y"}})"},
        settlement_case{"empty options filled in place", R"({"model": {"options": {}, "fixed": "y"}})",
                        "offset", R"({"model":{"options":{"offset":1},"fixed":"y"}})"}));

// After the error only two steps have been recorded: wald is in the job but its step is never
// reached. What the model step had put into the options stays in the tree, as nothing is rolled
// back.
TEST_F(driver_steps, a_failed_step_ends_the_rewrite_before_the_options_are_settled) {
  model_step_fails = true;
  model_option = "offset";
  EXPECT_EQ(run(R"({"model": {"options": {}, "fixed": "y"}, "wald": {}})", true),
            R"({"model":{"options":{"offset":1},"fixed":"y"},"wald":{}})");
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"datasets 0", "model found full"}));
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"model failed"}));
}

// ---- predict requests, with a recording stand-in for the expansion of one request

std::vector<std::string> expanded;
// Lets record_predict raise an error for a request with a member "bad". The tests that use
// record_predict set it themselves, as there is no SetUp to reset it.
bool fail_on_bad = false;

// The text is recorded before the "expanded" mark is added, so expanded holds the requests as
// written. The mark is added before the error is raised, so a failing request carries it as well
// and the tree shows which requests were reached.
void record_predict(error_handler &eh, const communication &, json_core &json, json_value *predict) {
  expanded.push_back(json.serialize(predict, {.compact = true}));
  json.add(predict, "expanded", true);
  if (fail_on_bad && predict->member("bad") != nullptr)
    eh.eht_add({.message = "bad predict", .ecode = ehc_invalid_syntax});
}

// Leaving messages out of a row means that the job must pass without any message.
struct predict_case {
  const char *label;
  const char *job;
  const char *result;
  std::vector<std::string> messages{};
};

class predicts : public driver, public testing::WithParamInterface<predict_case> {};

TEST_P(predicts, are_gathered_into_one_array) {
  const predict_case &c = GetParam();
  // The vector is shared with the other predict tests and would otherwise still hold their
  // entries.
  expanded.clear();
  fail_on_bad = true;
  json_tree root = parse(json, c.job);
  // The last argument takes the place of the real expansion of one request.
  api_standardise_and_expand_predict(eh, ct, json, root.get(), &record_predict);
  EXPECT_EQ(compact(json, root.get()), c.result) << c.label;
  EXPECT_EQ(texts(eh), c.messages) << c.label;
}

// Has to stand above the table that uses it, since objects in one source file are initialised in
// the order of their definitions.
const std::string shape_message =
    "expected either a single predict node containing an array of objects or one or "
    "more predict nodes each containing a single object";

// The array takes the place of the first predict and the later ones close up, so a, predict, b,
// predict, predict, d ends as a, predict, b, d. Errors act differently by shape: in a written
// array the element after a failing one is still expanded, while among separate objects the
// failing one ends the walk and the rest stay unwrapped. A mixed shape is found only on reaching
// the second node, so the first has been expanded by then.
INSTANTIATE_TEST_SUITE_P(
    table, predicts,
    testing::Values(
        predict_case{"none", R"({"model": {}, "x": 1})", R"({"model":{},"x":1})"},
        predict_case{"one object", R"({"model": {}, "predict": {"c": 1}, "x": 1})",
                     R"({"model":{},"predict":[{"c":1,"expanded":true}],"x":1})"},
        predict_case{
            "three interleaved",
            R"({"a": 1, "predict": {"c": 1}, "b": 2, "predict": {"c": 2}, "predict": {"c": 3}, "d": 4})",
            R"({"a":1,"predict":[{"c":1,"expanded":true},{"c":2,"expanded":true},{"c":3,"expanded":true}],"b":2,"d":4})"},
        predict_case{"one array, every element expanded after an error",
                     R"({"predict": [{"bad": 1}, {"c": 2}], "x": 1})",
                     R"({"predict":[{"bad":1,"expanded":true},{"c":2,"expanded":true}],"x":1})",
                     {"bad predict"}},
        predict_case{"an array, then an object",
                     R"({"predict": [{"c": 1}], "predict": {"c": 2}})",
                     R"({"predict":[{"c":1,"expanded":true}],"predict":{"c":2}})",
                     {shape_message}},
        predict_case{"an object, then an array",
                     R"({"predict": {"c": 1}, "x": 1, "predict": [{"c": 2}]})",
                     R"({"predict":[{"c":1,"expanded":true}],"x":1,"predict":[{"c":2}]})",
                     {shape_message}},
        predict_case{"two arrays",
                     R"({"predict": [], "predict": []})",
                     R"({"predict":[],"predict":[]})",
                     {shape_message}},
        predict_case{"a failing object stops the walk",
                     R"({"predict": {"bad": 1}, "predict": {"c": 2}})",
                     R"({"predict":[{"bad":1,"expanded":true}],"predict":{"c":2}})",
                     {"bad predict"}}));

// Compares the order of the calls, which the finished array alone does not show.
TEST_F(driver, predict_objects_keep_their_written_order) {
  expanded.clear();
  fail_on_bad = false;
  json_tree root = parse(json, R"({"predict": {"c": 1}, "predict": {"c": 2}, "predict": {"c": 3}})");
  api_standardise_and_expand_predict(eh, ct, json, root.get(), &record_predict);
  EXPECT_EQ(expanded, (std::vector<std::string>{R"({"c":1})", R"({"c":2})", R"({"c":3})"}));
}

// Leaves the last argument to its default, which brings in the real expansion: the single text "a"
// becomes the list ["a"], while the member c is passed through.
TEST_F(driver, predict_without_a_stand_in_expands_each_statement) {
  json_tree root = parse(json, R"({"predict": {"present": "a", "c": 1}})");
  api_standardise_and_expand_predict(eh, ct, json, root.get());
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(compact(json, root.get()), R"({"predict":[{"present":["a"],"c":1}]})");
}

// ---- argument texts

struct split_case {
  const char *text;
  const char *name;
  const char *value;
};

// Each row gives an argument text, then the name and the value expected from it.
class argument_split : public testing::TestWithParam<split_case> {};

TEST_P(argument_split, name_and_value) {
  // arg goes in as the whole text and comes out as the value. name starts as "old" to show that it
  // is emptied when the text has no name part.
  std::string name = "old", arg = GetParam().text;
  api_split_out_arg_name(api_syntax(), name, arg);
  EXPECT_EQ(name, GetParam().name);
  EXPECT_EQ(arg, GetParam().value);
}

// The text is split at the first equals sign, so "k=a=b" gives k and "a=b", and blanks around both
// parts go. If what stands before the sign is not accepted as a name, the text stays whole and the
// name empty, as with "2k=3" and "f(x)=3". "mu=1" stays whole too, although it has the same shape
// as "k=2".
INSTANTIATE_TEST_SUITE_P(table, argument_split,
                         testing::Values(split_case{"site", "", "site"}, split_case{"k = 2", "k", "2"},
                                         split_case{"init=[0.1,0.2]", "init", "[0.1,0.2]"},
                                         split_case{"= x ", "", "x"}, split_case{"k=", "k", ""},
                                         split_case{"k=a=b", "k", "a=b"}, split_case{"2k=3", "", "2k=3"},
                                         split_case{"f(x)=3", "", "f(x)=3"}, split_case{"mu=1", "", "mu=1"}));

// The blanks are there to show that not even trimming takes place.
TEST(function_name_hook, changes_nothing) {
  std::string name = " cor ";
  api_standardise_function_name(name);
  EXPECT_EQ(name, " cor ");
}

// ---- the walk over a term tree, with a recording stand-in for the rewriter of one call

struct call_seen {
  std::string name;
  std::string part;
  bool inside_function;
  bool inside_interaction;
  bool full;
};
std::vector<call_seen> calls;

// "grp" calls are replaced by their argument (a plain term, which is then examined in their place);
// "drop" calls go; "stop" fails.
void record_call(error_handler &eh, const communication &, json_core &json, json_value *call,
                 json_value *options, json_value *, std::string_view part, bool inside_function,
                 bool inside_interaction, bool &replaced, bool full) {
  std::string name;
  // In the wrapped form the name sits one level down, under "function"; in the plain form it is in
  // the call node itself.
  const json_value *own = call->member("function") != nullptr ? call->member("function") : call;
  json.get_text(own->member("name"), name);
  // Recorded before anything is done to the call, because "grp" and "drop" remove the node it
  // describes.
  calls.push_back({name, std::string(part), inside_function, inside_interaction, full});
  replaced = false;
  if (name == "grp") {
    // The argument is copied first because it is part of the call that is about to be replaced.
    json_value *arg = json.clone(call->member("arguments")->child(1));
    json.replace(call, arg);
    replaced = true;
  } else if (name == "drop") {
    // Also counts as replaced: the next term has moved into this position, and the walk must look
    // there again instead of stepping on.
    json.destroy(call);
    replaced = true;
  } else if (name == "offset") {
    json.add(options, "offset", "z");
  } else if (name == "stop") {
    eh.eht_add({.message = "stopped", .ecode = ehc_invalid_syntax});
  }
}

class term_walk : public driver {
protected:
  void SetUp() override { calls.clear(); }
  // Starts at the top level with both inside flags false and full true. Tests compare the recorded
  // flags with these fixed values.
  void walk(json_value *term, json_value *options) {
    api_process_model_functions(eh, ct, json, term, options, nullptr, "random", false, false, true,
                                &record_call);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const call_seen &c : calls)
      out.push_back(c.name);
    return out;
  }
};

// The walk is traced by name: "grp" gives way to its argument, so "ar1" is seen at the same
// position. When the first "drop" goes, the second slides into its place and would be missed if
// the walk moved on; then "idv" slides in likewise. The plain text "gen" is no call and is not
// recorded.
TEST_F(term_walk, every_call_once_and_replaced_positions_again) {
  json_tree t = parse(json, R"({"terms": [
      {"name": "grp", "arguments": [{"name": "ar1", "arguments": ["x"]}]},
      {"name": "drop", "arguments": []},
      {"name": "drop", "arguments": []},
      {"name": "idv", "arguments": ["units"]},
      {"interaction": [{"name": "at", "arguments": ["site"]}, "gen", {"function": {"name": "f", "arguments": []}}]},
      {"name": "offset", "arguments": ["z"]}]})");
  json_tree options(json.create_object("options"));
  walk(t.get(), options.get());
  EXPECT_EQ(names(), (std::vector<std::string>{"grp", "ar1", "drop", "drop", "idv", "at", "f", "offset"}));
  // the wrapped call is handed over as the wrapping term; the rewriter reads its "function"
  EXPECT_EQ(
      compact(json, t->member("terms")),
      R"([{"name":"ar1","arguments":["x"]},{"name":"idv","arguments":["units"]},)"
      R"({"interaction":[{"name":"at","arguments":["site"]},"gen",{"function":{"name":"f","arguments":[]}}]},)"
      R"({"name":"offset","arguments":["z"]}])");
  EXPECT_EQ(compact(json, options.get()), R"({"offset":"z"})");
  EXPECT_EQ(eh.message_count, 0);
}

// "c" sits in a linked term within the interaction and still gets the flag, while "d", which
// follows the interaction, does not. The flag therefore belongs to the branch and not to the walk
// as a whole.
TEST_F(term_walk, the_inside_interaction_flag_goes_down_and_the_others_pass_through) {
  json_tree t = parse(json, R"({"terms": [{"name": "a", "arguments": []},
      {"interaction": [{"name": "b", "arguments": []}, {"linked": [{"name": "c", "arguments": []}]}]},
      {"name": "d", "arguments": []}]})");
  // Null options will do here, because record_call uses them only for a call named "offset".
  walk(t.get(), nullptr);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].inside_interaction);
  EXPECT_TRUE(calls[1].inside_interaction);
  EXPECT_TRUE(calls[2].inside_interaction);
  EXPECT_FALSE(calls[3].inside_interaction);
  for (const call_seen &c : calls) {
    EXPECT_EQ(c.part, "random");
    EXPECT_FALSE(c.inside_function);
    EXPECT_TRUE(c.full);
  }
}

// "inner" is not seen because it is an argument of a call, and arguments are left to the rewriter.
// "stop" fails one level down, inside the interaction, and this must also end the loop over the
// outer terms before "never".
TEST_F(term_walk, calls_are_not_descended_into_and_a_failure_stops_the_walk) {
  json_tree t = parse(json, R"({"terms": [{"name": "a", "arguments": [{"name": "inner", "arguments": []}]},
      {"interaction": [{"name": "stop", "arguments": []}]}, {"name": "never", "arguments": []}]})");
  walk(t.get(), nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "stop"}));
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"stopped"}));
}

} // namespace
} // namespace rewrite_driver_test
} // namespace ondrel
