// The "wald" and "na_action" requests turned into run options, "fown" and the "sparse" part.
#include "model_description/api_expand_requests.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace wald_na_action_test {
namespace {

using md_testing::compact;
using md_testing::parse;
using md_testing::texts;
using strings = std::vector<std::string>;

// One job text with the tree expected afterwards. An empty message list also means that terminate
// must stay false.
struct request_case {
  const char *job, *expected;
  strings messages;
};

class requests : public testing::TestWithParam<request_case> {
protected:
  json_core json;
  communication ct = md_testing::api_syntax();
  error_handler eh;

  // Runs the two expansions in order on the same tree and returns what is left of it. An error in
  // "wald" stops "na_action" from being tried. The "na_action" member is looked up only after the
  // first expansion has changed the root.
  std::string expand(const std::string &job) {
    json_tree root = parse(json, job);
    api_expand_wald(eh, json, root.get(), root->member("wald"));
    if (!eh.terminate)
      api_expand_na_action(eh, ct, json, root.get(), root->member("na_action"));
    return compact(json, root.get());
  }
};

TEST_P(requests, become_options) {
  EXPECT_EQ(expand(GetParam().job), GetParam().expected);
  EXPECT_EQ(texts(eh), GetParam().messages);
  // Ties the flag to the messages: a reported problem must set terminate, and a clean run must
  // not.
  EXPECT_EQ(eh.terminate, !GetParam().messages.empty());
}

// The den_df values none, numeric and algebraic become ddf -1, 1 and 2. An old ddf is removed and
// the new one added at the end, so {"ddf":1,"x":0} turns into {"x":0,"ddf":-1}. "conditional" sets
// fcon, and "incremental" removes it. In f_test the bar becomes a semicolon and the blanks around
// it are kept. A null "wald" still creates "options", whereas a text in its place is refused
// before that. A bad den_df leaves "wald" in the tree and f_test unprocessed.
INSTANTIATE_TEST_SUITE_P(
    wald, requests,
    testing::Values(
        request_case{R"({"wald": {"den_df": "algebraic", "ss_type": "conditional"}})",
                     R"({"options":{"ddf":2,"fcon":true}})",
                     {}},
        request_case{R"({"options": {"ddf": 1, "x": 0}, "wald": {"den_df": "none"}})",
                     R"({"options":{"x":0,"ddf":-1}})",
                     {}},
        request_case{
            R"({"options": {"fcon": true}, "wald": {"ss_type": "incremental", "den_df": "numeric"}})",
            R"({"options":{"ddf":1}})",
            {}},
        request_case{
            R"({"fown": "old", "wald": {"f_test": "A | B"}})", R"({"options":{},"fown":"!FOWN A ; B"})", {}},
        request_case{R"({"wald": null})", R"({"options":{}})", {}},
        request_case{R"({"wald": {"den_df": "exact", "f_test": "A"}})",
                     R"({"wald":{"den_df":"exact","f_test":"A"},"options":{}})",
                     {"invalid value for wald.den_df"}},
        // a bad ss_type still lets f_test run
        request_case{R"({"wald": {"ss_type": "sequential", "f_test": "A|B"}})",
                     R"({"options":{},"fown":"!FOWN A;B"})",
                     {"invalid value for wald.ss_type"}},
        request_case{R"({"wald": "conditional"})",
                     R"({"wald":"conditional"})",
                     {"conditional is an invalid value for wald"}}));

// Including missing y values is not an option but a model term: "mv" is appended to the "sparse"
// part, which is created if the model has none. That is why this request needs "model" and fails
// without it. Omitting y leaves no trace beyond the removal of the request. In the failing cases
// "na_action" stays in the tree. None of these jobs has a "wald" member, and no empty "options"
// appears for it.
INSTANTIATE_TEST_SUITE_P(
    na_action, requests,
    testing::Values(
        request_case{R"({"na_action": {"x": "include", "y": "fail"}})",
                     R"({"options":{"missing_values":"mv_include","y_missing_values":"mv_fail"}})",
                     {}},
        request_case{R"({"options": {"missing_values": "mv_fail"}, "na_action": {"x": "omit"}})",
                     R"({"options":{"missing_values":"mv_fail","missing_values":"mv_remove"}})",
                     {}},
        request_case{R"({"model": {"fixed": {"terms": ["mu"]}}, "na_action": {"y": "include"}})",
                     R"({"model":{"fixed":{"terms":["mu"]},"sparse":{"terms":["mv"]}}})",
                     {}},
        request_case{R"({"model": {"sparse": {"terms": ["a"]}}, "na_action": {"y": "include"}})",
                     R"({"model":{"sparse":{"terms":["a","mv"]}}})",
                     {}},
        request_case{R"({"na_action": {"y": "omit"}})", "{}", {}},
        request_case{
            R"({"na_action": {"y": "include"}})", R"({"na_action":{"y":"include"}})", {"missing key model"}},
        request_case{R"({"na_action": {"x": "drop"}})",
                     R"({"na_action":{"x":"drop"}})",
                     {"drop is an invalid value for na_action.x"}},
        request_case{R"({"na_action": {"y": "drop"}})",
                     R"({"na_action":{"y":"drop"}})",
                     {"invalid value for na_action.y"}},
        request_case{R"({"na_action": "omit"})",
                     R"({"na_action":"omit"})",
                     {"omit is an invalid value for na_action"}}));

// Runs both requests through the full job expansion, where they meet a model and a prediction that
// are themselves still in short form.
TEST(requests_in_a_job, are_expanded_after_the_model_and_before_predict) {
  json_core json;
  error_handler eh;
  json_tree root = parse(json, R"({"model": {"fixed": "y"}, "wald": {"den_df": "numeric"},)"
                               R"( "na_action": {"y": "include"}, "predict": {"classify": "a"}})");
  api_standardise_and_expand_json(eh, md_testing::api_syntax(), json, root.get(), true);
  // The streamed text is evaluated only if the check fails, so front() is not called on the empty
  // list of a run without messages.
  EXPECT_EQ(eh.message_count, 0) << texts(eh).front();
  // Both requests are gone from the result. The fixed formula "y" has gained its intercept "mu",
  // "sparse" was created inside the model, and the single predict object has become an array.
  // "options" comes last because it was added to the root during expansion.
  EXPECT_EQ(compact(json, root.get()), R"({"model":{"fixed":{"terms":["mu","y"]},"sparse":{"terms":["mv"]}},)"
                                       R"("predict":[{"classify":["a"]}],"options":{"ddf":1}})");
}

} // namespace
} // namespace wald_na_action_test
} // namespace ondrel
