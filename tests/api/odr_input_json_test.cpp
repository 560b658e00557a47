// "INPUT_JSON[:path]": the job as the library reads it, or one part of it.
#include "odr_host.hpp"

#include "foundation/string_array_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace odr_input_json_test {
namespace {

// The names mix cases and punctuation: "Upper" holds a capital letter, "a.b" and "x(1)" hold
// characters that another path syntax might split at, and "list" nests arrays so that two
// positions can follow each other. Changing a member here changes both the walk cases and the text
// expected in answers_with_the_job_or_the_part_a_path_names.
constexpr const char *job =
    R"j({"model": {"fixed": "y ~ 1", "response": ["a", "b"], "Upper": 1, "a.b": {"c": 7},
                                 "x(1)": 5, "list": [[1, 2], [3, 4]]}})j";

struct walk_case {
  const char *identifier;
  const char *found; // the node found, compact; null: nothing
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of walk_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const walk_case &c, std::ostream *os) {
  *os << c.identifier;
}

class input_json_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(input_json_walk, finds_members_by_exact_lower_case_name_and_elements_by_position) {
  const walk_case &c = GetParam();
  json_core json;
  // The walk returns a pointer into this tree, not a copy, so root has to outlive node.
  json_tree root(json.parse(job));
  // Splitting at ":" puts INPUT_JSON in part 1, so the walk starts at part 2.
  // "INPUT_JSON:MODEL:LIST:2:1" gives five parts, of which MODEL, LIST, 2 and 1 are walked.
  const string_array parts = parse_string(c.identifier, {.sep_chars = ":"});
  const json_value *node = walk_input_json_path(root.get(), parts, 2);
  // A case that expects nothing checks the pointer itself. In the other branch a null node becomes
  // "<nothing>", so a failed walk shows up as a readable mismatch and serialize is not handed a
  // null.
  if (c.found == nullptr)
    EXPECT_EQ(node, nullptr);
  else
    EXPECT_EQ(node != nullptr ? json.serialize(node, {.compact = true}) : "<nothing>", c.found);
}

// Positions count from 1: RESPONSE has two elements, so 1 and 2 are valid while 0 and 3 find
// nothing. 2.0 is accepted as the whole number 2, but 1.5 and FIRST are not positions. LIST:2:1
// takes [3,4] and then its first element, 3. UPPER finds nothing because the name is looked up in
// lower case while the member is spelt "Upper". A path that goes on below a plain value, as in
// FIXED:X, finds nothing either.
INSTANTIATE_TEST_SUITE_P(odr, input_json_walk,
                         ::testing::Values(walk_case{"INPUT_JSON:MODEL:RESPONSE:2", R"("b")"},
                                           walk_case{"INPUT_JSON:MODEL:RESPONSE:2.0", R"("b")"},
                                           walk_case{"INPUT_JSON:MODEL:RESPONSE:0", nullptr},
                                           walk_case{"INPUT_JSON:MODEL:RESPONSE:3", nullptr},
                                           walk_case{"INPUT_JSON:MODEL:RESPONSE:1.5", nullptr},
                                           walk_case{"INPUT_JSON:MODEL:RESPONSE:FIRST", nullptr},
                                           walk_case{"INPUT_JSON:MODEL:LIST:2:1", "3"},
                                           walk_case{"INPUT_JSON:MODEL:UPPER", nullptr},
                                           // Punctuation is part of a name, never a path of its own.
                                           walk_case{"INPUT_JSON:MODEL:A.B", R"({"c":7})"},
                                           walk_case{"INPUT_JSON:MODEL:A.B:C", "7"},
                                           walk_case{"INPUT_JSON:MODEL:X(1)", "5"},
                                           walk_case{"INPUT_JSON:MODEL:LIST(1)", nullptr},
                                           walk_case{"INPUT_JSON:MODEL.FIXED", nullptr},
                                           walk_case{"INPUT_JSON:MODEL:FIXED:X", nullptr},
                                           walk_case{"INPUT_JSON:MODEL:UPPER:1", nullptr}));

TEST(input_json_walk_from, the_root_when_there_is_no_path) {
  json_core json;
  json_tree root(json.parse(job));
  // Here OPTIONAL comes first and INPUT_JSON is part 2, so a path would begin at part 3. There are
  // only two parts, and a start behind the last one gives back the root itself.
  const string_array parts = parse_string("OPTIONAL:INPUT_JSON", {.sep_chars = ":"});
  EXPECT_EQ(walk_input_json_path(root.get(), parts, 3), root.get());
}

// Through the C interface, with a standardisation that leaves the merged job as it is.
class input_json : public ::testing::Test {
protected:
  void SetUp() override {
    // The vector is static and so outlives each fixture. Without the clear, calls recorded by an
    // earlier test would be counted in this one.
    full_seen.clear();
    guard.standardise([](error_handler &, const communication &, json_core &, json_value *, bool full) {
      full_seen.push_back(full);
    });
    ASSERT_EQ(
        host.dataset(R"({"name": "d", "number_of_observations": 1, "number_of_variables": 1})", data, 1, 1),
        0);
    // This becomes the first stored text. Texts added by a test are therefore numbered from 2 in
    // the messages.
    ASSERT_EQ(host.input(job), 0);
  }
  static std::vector<bool> full_seen;
  odr_host host;
  // The guard is built from host, so it has to be declared after it. Members are destroyed in
  // reverse order, so the guard also goes before the host it refers to.
  run_steps_guard guard{host};
  std::vector<double> data{1.0};
};
std::vector<bool> input_json::full_seen;

struct answer_case {
  const char *identifier;
  // 0 goes with an answer, empty or not, and 4 with a refusal.
  int32_t status;
  const char *answer; // compact; "" the empty text; null no text
  const char *message;
};

TEST_F(input_json, answers_with_the_job_or_the_part_a_path_names) {
  // The merge puts the data set description in front of the stored text and under a "dataset"
  // member, although SetUp passed it without one.
  const std::string whole =
      std::string(R"({"dataset":{"name":"d","number_of_observations":1,"number_of_variables":1},)") +
      R"j("model":{"fixed":"y ~ 1","response":["a","b"],"Upper":1,"a.b":{"c":7},"x(1)":5,"list":[[1,2],[3,4]]}})j";
  // Identifiers are matched in any mix of cases. The prefix OPTIONAL turns a path that finds
  // nothing from status 4 with a message into status 0 with an empty text.
  for (const answer_case &c : std::vector<answer_case>{
           {"INPUT_JSON", 0, whole.c_str(), nullptr},
           {"input_json:model:response", 0, R"(["a","b"])", nullptr},
           {"Input_Json:MODEL:response:2.0", 0, R"("b")", nullptr},
           {"OPTIONAL:INPUT_JSON:DATASET:NAME", 0, R"("d")", nullptr},
           {"OPTIONAL:INPUT_JSON:NO_SUCH_KEY", 0, "", nullptr},
           {"optional:input_json:model:no_such_key:x", 0, "", nullptr},
           {"INPUT_JSON:NO_SUCH_KEY", 4, nullptr,
            "the output information with ID INPUT_JSON:NO_SUCH_KEY can not be output via JSON"},
           {"INPUT_JSON:MODEL:FIXED:X", 4, nullptr,
            "the output information with ID INPUT_JSON:MODEL:FIXED:X can not be output via JSON"}}) {
    SCOPED_TRACE(c.identifier);
    const json_answer a = host.output(c.identifier);
    EXPECT_EQ(a.status, c.status);
    if (c.answer == nullptr) {
      EXPECT_EQ(a.length, 0);
      EXPECT_EQ(host.messages(), (std::vector<std::string>{c.message}));
    } else if (*c.answer == '\0') {
      // An empty answer has length 1 and a refused one length 0, so the length tells the two apart
      // even when the text alone would not.
      EXPECT_EQ(a.length, 1);
    } else {
      // An answer that is a single JSON string is compared as it comes. Objects and arrays go
      // through compact first, so their layout does not matter here.
      EXPECT_EQ(a.text.front() == '"' ? a.text : compact(a.text), c.answer);
    }
  }
  // Every answer standardised the data sets and the model only.
  ASSERT_FALSE(full_seen.empty());
  EXPECT_EQ(full_seen, std::vector<bool>(full_seen.size(), false));
}

TEST_F(input_json, shows_texts_stored_after_an_earlier_request_and_never_a_process_text) {
  ASSERT_EQ(host.input(R"({"wald": {"x": 1}})"), 0);
  // The driver is replaced so that process can return 0 without a fit. The job has been run once
  // before the output requests, which must not freeze what they show.
  guard.drive(drive_nothing);
  ASSERT_EQ(host.process(R"({"predict": {}})"), 0);
  EXPECT_EQ(host.output("INPUT_JSON:WALD").text.empty(), false);
  // Length 1 is the empty text: the "predict" block was given to process alone, so a later request
  // does not find it.
  EXPECT_EQ(host.output("OPTIONAL:INPUT_JSON:PREDICT").length, 1);
}

TEST_F(input_json, a_malformed_stored_text_fails_even_an_optional_request) {
  error_handler eh;
  // Storing directly goes round host.input, which refuses text that does not parse. Only this way
  // can a broken text lie in the store, where it comes second after the job from SetUp.
  host.object().aot_store_jstr(eh, "{\"x\": ");
  const json_answer a = host.output("OPTIONAL:INPUT_JSON:MODEL");
  EXPECT_EQ(a.status, 4);
  EXPECT_EQ(a.length, 0);
  const std::vector<std::string> m = host.messages();
  ASSERT_FALSE(m.empty());
  // The label of the broken piece comes last, after the messages about the parse error itself, so
  // the test looks at the back of the list.
  EXPECT_EQ(m.back(), "JSON error occurred in the 2nd stored JSON file");
}

// No guard is installed, so the object's own standardisation runs. "a + a" becomes the one term
// "a" with a warning, the missing fixed part is added as "mu" behind the existing members, and the
// response stays a plain string.
TEST(input_json_now, shows_the_model_expanded) {
  odr_host host;
  ASSERT_EQ(host.input(R"({"model": {"response": "y", "random": "a + a"}})"), 0);
  const json_answer a = host.output("INPUT_JSON");
  EXPECT_EQ(a.status, -3); // a warning
  EXPECT_EQ(a.text, R"({
  "model": {
    "response": "y",
    "random": {
      "terms": [
        "a"
      ]
    },
    "fixed": {
      "terms": [
        "mu"
      ]
    }
  }
})");
  EXPECT_EQ(host.messages(),
            (std::vector<std::string>{"duplicate terms were dropped from the random part of the model",
                                      "terms dropped: a"}));
}

// A bare INPUT_JSON still standardises the model, so an object without one is refused and not
// answered with an empty job.
TEST(input_json_now, a_job_without_a_model_is_refused) {
  odr_host host;
  const json_answer a = host.output("INPUT_JSON");
  EXPECT_EQ(a.status, 4);
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(host.messages(), (std::vector<std::string>{"missing key model"}));
}

TEST(input_json_direct, an_identifier_that_is_not_input_json_is_an_internal_error) {
  odr_object o;
  error_handler eh;
  // The old content shows that the call clears the answer on failure and does not just leave it
  // alone.
  std::optional<std::string> answer = "old";
  // The first part may be OPTIONAL, but the next one has to be INPUT_JSON. The message puts the
  // parts together again with ":" and so shows the whole identifier.
  o.aot_get_info_from_json(eh, parse_string("OPTIONAL:CURRENT_OPTIONS:X", {.sep_chars = ":"}), answer);
  EXPECT_FALSE(answer);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(eh.msg(1).message,
            "only expected to get here when looking for INPUT_JSON, what we are looking for is "
            "OPTIONAL:CURRENT_OPTIONS:X");
}

} // namespace
} // namespace odr_input_json_test
} // namespace ondrel::odr_testing
