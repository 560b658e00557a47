/*
 * Checks the getters that turn one JSON value into a real, a 64-bit or 32-bit integer, a text or a
 * logical, given either the node itself or a key to look up. A table of rows drives run(), which
 * places each value at options.v in a fresh document, calls the getter the row selects and returns
 * the output as text, so one parameterised test can compare value, status and messages for all
 * five kinds. Outputs start from sentinels, which separates a getter that leaves its output alone
 * from one that writes 0. Single tests then pin down message details, and a fixture with one
 * parsed document and one error handler covers the lookups by key.
 */
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace ondrel {
namespace scalar_getters_test {
namespace {

using testing_support::messages_of;

// Selects the branch taken in run(). The two integer widths are separate because their limits
// differ: 3000000000 passes through i8 and is refused by i4.
enum class getter { real, i8, i4, text, logical };

// The defaults describe plain success, so a row may stop after its expected output. Rows are
// filled by position, so a field inserted in the middle would shift the meaning of every longer
// row.
struct scalar_case {
  const char *label;
  getter g;
  const char *value_json; // the value of options.v
  const char *expected;   // the output as text; outputs start as 99 ("init" for texts, true for logicals)
  // Null means that no message may appear. An empty string means that one must appear but its
  // wording is not compared here.
  const char *message = nullptr; // the one message expected (its continuation names options.v)
  // Rows with a null message return before this is compared, so the 0 they put here only fills the
  // place up to the later fields.
  i8b code = json_error_general;
  // Under strict the JSON type itself has to match: the real getter refuses 3, and the integer
  // getters refuse 3.0 and [3].
  bool strict = false;
  bool novalue = false; // pass a substitute (0, "none") for "NoValueSupplied"
  // Becomes -1 when the substitute was used. It stays 0 in the rows that expect an error, so
  // status alone does not tell failure from success.
  i4b status = 0;
  const char *path = "options.v"; // named by the continuation
};

std::string text_of(wp v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Runs one getter on options.v of {"options": {"v": value}} and gives its output as text.
std::string run(const scalar_case &c, error_handler &eh, i4b &status) {
  json_core json;
  // The value is pasted in as raw JSON, so a text has to bring its own quotes; [4, 5] becomes
  // {"options": {"v": [4, 5]}}.
  json_tree root(json.parse(std::string(R"({"options": {"v": )") + c.value_json + "}}"));
  EXPECT_TRUE(root) << c.value_json;
  // The getter receives only this node and no path, so the "options.v" in its messages has to be
  // worked out from the node's place in the tree.
  const json_value *v = json.get(root.get(), "options.v");
  // No row expects 77, so a getter that never set its status would fail the comparison.
  status = 77;
  switch (c.g) {
  case getter::real: {
    wp x = 99;
    get_value_from_jptr_real_wp(eh, json, v, x,
                                {.novalue_value = c.novalue ? std::optional<wp>(0.0) : std::nullopt,
                                 .status = &status,
                                 .strict = c.strict});
    return text_of(x);
  }
  case getter::i8: {
    i8b x = 99;
    // The optional type is spelled out because 0 and std::nullopt have no common type for the
    // conditional operator.
    get_value_from_jptr_integer_i8b(eh, json, v, x,
                                    {.novalue_value = c.novalue ? std::optional<i8b>(0) : std::nullopt,
                                     .status = &status,
                                     .strict = c.strict});
    return std::to_string(x);
  }
  case getter::i4: {
    i4b x = 99;
    get_value_from_jptr_integer_i4b(eh, json, v, x,
                                    {.novalue_value = c.novalue ? std::optional<i4b>(0) : std::nullopt,
                                     .status = &status,
                                     .strict = c.strict});
    return std::to_string(x);
  }
  case getter::text: {
    std::string x = "init";
    // No strict option is passed here, so the strict field has no effect on text rows.
    get_value_from_jptr_string(
        eh, json, v, x,
        {.novalue_value = c.novalue ? std::optional<std::string_view>("none") : std::nullopt,
         .status = &status});
    return x;
  }
  case getter::logical: {
    bool x = true;
    get_value_from_jptr_logical(eh, json, v, x, {.strict = c.strict});
    // The logical call passes no status, so the 77 is replaced by hand with the 0 that its rows
    // expect.
    status = 0;
    return x ? "true" : "false";
  }
  }
  // Reached only for a value outside the enumerators; it gives every path a return.
  return {};
}

// Instances of this fixture run under the suite name Table/ScalarGetters, so the plain
// TEST(ScalarGetters, ...) cases below form a suite of their own.
class ScalarGetters : public ::testing::TestWithParam<scalar_case> {};

TEST_P(ScalarGetters, ValueStatusAndMessage) {
  const scalar_case &c = GetParam();
  error_handler eh;
  i4b status = 0;
  // run() has to come first, as it fills both the status and the handler that the later checks
  // read.
  EXPECT_EQ(run(c, eh, status), c.expected);
  EXPECT_EQ(status, c.status);
  const auto m = messages_of(eh);
  if (c.message == nullptr) {
    // The streamed part is evaluated only when the check fails, and then m holds at least one
    // entry, so front() is valid.
    EXPECT_TRUE(m.empty()) << m.front().text;
    EXPECT_FALSE(eh.terminate);
    return;
  }
  const bool own_text = c.code == json_error_general;
  // A general error is followed by a second message naming the path, while another code stands
  // alone. A wrong count has to stop the test here because m[0] and m[1] are indexed below.
  ASSERT_EQ(m.size(), own_text ? 2u : 1u);
  if (*c.message != '\0') {
    EXPECT_EQ(m[0].text, c.message);
  }
  EXPECT_EQ(m[0].ecode, c.code);
  if (own_text) {
    EXPECT_EQ(m[1].text, std::string("issue occurred trying to process path: ") + c.path);
  }
  // An error row must end in termination even when the getter wrote a usable number, as with the 0
  // left by "abc  ".
  EXPECT_TRUE(eh.terminate);
}

// For a null, an object or an empty array the message ends here. A text that does not convert is
// appended without its trailing blanks: "abc  " adds ", supplied value = abc".
constexpr const char *expect_real = "invalid value supplied, was expecting a real scalar";
constexpr const char *expect_integer = "invalid value supplied, was expecting an integer scalar";
constexpr const char *expect_text = "invalid value supplied, was expecting a string scalar";
// A refused text is not quoted back: "true" and "NoValueSupplied" both give just this message and
// the path line.
constexpr const char *expect_logical = "invalid value supplied, was expecting a logical scalar";
constexpr const char *not_specified = "a value was not specified for options.v";
constexpr const char *i4_range =
    "invalid value supplied, was expecting an integer scalar in the range -2147483648 "
    "to 2147483647, supplied value = ";

// Failures leave two different outputs: a value of the wrong kind or out of range keeps the
// initial 99, while a text that does not convert gives 0. Integers round halves away from zero,
// 2.5 to 3 and -2.5 to -3, and logicals turn true from 0.5 on, so 0.4 is false.
const scalar_case scalar_cases[] = {
    {"real_of_integer", getter::real, "3", "3"},
    {"real_of_true", getter::real, "true", "1"},
    {"real_of_numeric_text", getter::real, R"("2.5")", "2.5"},
    {"real_of_integer_text", getter::real, R"("12")", "12"},
    {"real_of_bad_text", getter::real, R"("abc  ")", "0",
     "invalid value supplied, was expecting a real scalar, supplied value = abc"},
    {"integer_rounds_half_up", getter::i8, "2.5", "3"},
    {"integer_rounds_half_away_from_zero", getter::i8, "-2.5", "-3"},
    {"integer_rounds_down", getter::i8, "2.4", "2"},
    {"integer_of_text", getter::i8, R"("7")", "7"},
    {"integer_of_real_text", getter::i8, R"("2.5")", "0",
     "invalid value supplied, was expecting an integer scalar, supplied value = 2.5"},
    {"integer_of_false", getter::i8, "false", "0"},
    {"array_gives_its_first_element", getter::real, "[4, 5]", "4"},
    {"empty_array_is_invalid", getter::real, "[]", "99", expect_real},
    {"empty_array_is_invalid_text", getter::text, "[]", "init", expect_text},
    {"nested_array_is_invalid_text", getter::text, "[[1]]", "init", expect_text, json_error_general, false,
     false, 0, "v"},
    {"no_value_takes_the_substitute", getter::real, R"("NoValueSupplied")", "0", nullptr, 0, false, true, -1},
    {"no_value_ignores_trailing_blanks", getter::i8, R"("NoValueSupplied  ")", "0", nullptr, 0, false, true,
     -1},
    {"no_value_is_case_sensitive", getter::i8, R"("novaluesupplied")", "0",
     "invalid value supplied, was expecting an integer scalar, supplied value = novaluesupplied"},
    {"no_value_without_substitute", getter::real, R"("NoValueSupplied")", "99", not_specified, 6},
    {"no_value_text_is_kept", getter::text, R"("NoValueSupplied")", "NoValueSupplied"},
    {"no_value_text_substitute", getter::text, R"("NoValueSupplied")", "none", nullptr, 0, false, true, -1},
    {"null_is_invalid_real", getter::real, "null", "99", expect_real},
    {"object_is_invalid_integer", getter::i8, R"({"a": 1})", "99", expect_integer},
    {"null_is_invalid_text", getter::text, "null", "init", expect_text},
    {"object_is_invalid_logical", getter::logical, "{}", "true", expect_logical},
    {"logical_of_zero", getter::logical, "0", "false"},
    {"logical_of_seven", getter::logical, "7", "true"},
    {"logical_of_small_real", getter::logical, "0.4", "false"},
    {"logical_of_half", getter::logical, "0.5", "true"},
    {"logical_of_negative_real", getter::logical, "-0.6", "true"},
    {"logical_of_text", getter::logical, R"("true")", "true", expect_logical},
    {"logical_of_no_value", getter::logical, R"("NoValueSupplied")", "true", expect_logical},
    {"text_of_integer", getter::text, "12", "12"},
    {"text_of_false", getter::text, "false", "false"},
    {"text_of_real", getter::text, "2.5", "2.5"},
    {"text_of_array", getter::text, R"(["a", "b"])", "a"},
    {"strict_real_rejects_integer", getter::real, "3", "99", expect_real, json_error_general, true},
    {"strict_real_takes_real", getter::real, "3.5", "3.5", nullptr, 0, true},
    {"strict_integer_rejects_real", getter::i8, "3.0", "99", expect_integer, json_error_general, true},
    {"strict_integer_rejects_array", getter::i4, "[3]", "99", expect_integer, json_error_general, true},
    {"strict_logical_rejects_integer", getter::logical, "1", "true", expect_logical, json_error_general,
     true},
    // A value that does not fit 32 bits is out of range, never cut to its low bits.
    {"i4_integer_out_of_range", getter::i4, "3000000000", "99", "", json_error_general},
    {"i4_integer_at_the_limit", getter::i4, "-2147483648", "-2147483648"},
    {"i4_real_out_of_range", getter::i4, "2147483647.5", "99", "", json_error_general},
    {"i4_text_out_of_range", getter::i4, R"("3000000000")", "0",
     "invalid value supplied, was expecting an integer scalar, supplied value = 3000000000"},
    {"i8_integer_beyond_32_bits", getter::i8, "3000000000", "3000000000"},
    {"i8_real_beyond_32_bits", getter::i8, "3e9", "99", "", json_error_general},
};

// The label becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores, or gtest refuses the suite.
std::string scalar_name(const ::testing::TestParamInfo<scalar_case> &info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Table, ScalarGetters, ::testing::ValuesIn(scalar_cases), scalar_name);

// Checks the wording that the table leaves open with empty messages. The 64-bit getter takes the
// integer 3000000000 but refuses the real 3e9, and names the 32-bit limits when it does.
TEST(ScalarGetters, OutOfRangeNamesTheValue) {
  for (const auto &[g, json, shown] :
       {std::tuple{getter::i4, "3000000000", "3000000000"},
        std::tuple{getter::i4, "-2147483648.5", "-2147483648.5"}, std::tuple{getter::i8, "3e9", "3e+09"}}) {
    error_handler eh;
    i4b status = 0;
    // Only the messages matter, so label and expected output stay empty and the returned text is
    // dropped.
    run({"", g, json, ""}, eh, status);
    // Messages are numbered from 1, and one must exist before msg(1) is read.
    ASSERT_GE(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message,
              (g == getter::i4 ? std::string(i4_range)
                               : std::string(expect_integer) +
                                     " in the range -2147483648 to 2147483647, supplied value = ") +
                  shown);
  }
}

// Two failing calls give three messages: the bad text "x" brings a message and its path line, both
// with id 4, and the missing substitute for w brings one with id 5.
TEST(ScalarGetters, MessagesCarryTheGivenIdentifier) {
  json_core json;
  json_tree root(json.parse(R"({"v": "x", "w": "NoValueSupplied"})"));
  error_handler eh;
  wp x = 0;
  get_value_from_jptr_real_wp(eh, json, json.get(root.get(), "v"), x, {.id = 4});
  get_value_from_jptr_real_wp(eh, json, json.get(root.get(), "w"), x, {.id = 5});
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].id, 4);
  EXPECT_EQ(m[0].routine, "REPORT_JSON_ERROR");
  EXPECT_EQ(m[1].id, 4);
  EXPECT_EQ(m[2].text, "a value was not specified for w");
  EXPECT_EQ(m[2].id, 5);
}

// A null node handed in directly is an error, with a single message because there is no node whose
// path could be named. The output keeps its 5.
TEST(ScalarGetters, NullNodeIsAnInvalidValue) {
  json_core json;
  error_handler eh;
  i8b x = 5;
  get_value_from_jptr_integer_i8b(eh, json, nullptr, x);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, expect_integer);
  EXPECT_EQ(x, 5);
}

// ---- key forms

class KeyGetters : public ::testing::Test {
protected:
  // Must be declared before root, whose initialiser calls json.parse.
  json_core json;
  json_tree root{json.parse(R"({"options": {"debug": 2, "name": "abc", "off": null, "flag": true},
                                "terms": [{"n": 1}, {"n": 2}, {"n": 3}], "none": []})")};
  // gtest builds a new fixture for each test, so the count starts at 0 there, but messages add up
  // within one test.
  error_handler eh;
  json_value *at(const char *path) { return json.get(root.get(), path); }
};

TEST_F(KeyGetters, DottedKeyFindsTheMember) {
  i8b debug = 0;
  bool found = false;
  json_value *member = nullptr;
  get_value_from_jptr_integer_i8b_by_key(eh, json, root.get(), "options.debug", debug,
                                         {.default_value = 0, .found = &found, .node_found = &member});
  EXPECT_EQ(debug, 2);
  EXPECT_TRUE(found);
  // Compares pointers: the node returned has to be the one in the tree, not a copy.
  EXPECT_EQ(member, at("options.debug"));
  EXPECT_EQ(eh.message_count, 0);
}

// An absent key is no error. The output takes the default if one is given and otherwise keeps the
// caller's value. The first call starts from the opposite of each expected result, so an untouched
// output would show.
TEST_F(KeyGetters, AbsentKeyLeavesTheDefault) {
  wp x = 1.5;
  bool found = true;
  json_value *member = at("options");
  get_value_from_jptr_real_wp_by_key(eh, json, at("options"), "missing", x,
                                     {.default_value = 7.0, .found = &found, .node_found = &member});
  EXPECT_EQ(x, 7.0);
  EXPECT_FALSE(found);
  EXPECT_EQ(member, nullptr);

  std::string s = "mine";
  // A null node to search from counts as an absent key, unlike a null node passed as the value.
  get_value_from_jptr_string_by_key(eh, json, nullptr, "name", s, {.found = &found});
  EXPECT_EQ(s, "mine");
  EXPECT_FALSE(found);

  bool flag = false;
  // An empty array has no element to search, which also counts as absent as long as no index is
  // given.
  get_value_from_jptr_logical_by_key(eh, json, at("none"), "flag", flag, {.default_value = true});
  EXPECT_TRUE(flag);
  EXPECT_EQ(eh.message_count, 0);
}

// The default excuses only a missing key. Here "off" exists and holds null, so found is true and
// an error is raised, although the output still ends at the default 3.
TEST_F(KeyGetters, PresentButUnusableIsAnErrorEvenWithADefault) {
  i4b v = 0;
  bool found = false;
  get_value_from_jptr_integer_i4b_by_key(eh, json, at("options"), "off", v,
                                         {.default_value = 3, .found = &found});
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(found);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, expect_integer);
  EXPECT_EQ(m[0].ecode, json_error_general);
  EXPECT_EQ(m[1].text, "issue occurred trying to process path: options.off");
  EXPECT_TRUE(eh.terminate);
}

// On an array the key is looked up in one element, counted from 1: idx = 2 gives n = 2, and
// without idx the first element gives n = 1.
TEST_F(KeyGetters, IndexChoosesTheArrayElementSearched) {
  i8b n = 0;
  get_value_from_jptr_integer_i8b_by_key(eh, json, at("terms"), "n", n, {.idx = 2});
  EXPECT_EQ(n, 2);
  get_value_from_jptr_integer_i8b_by_key(eh, json, at("terms"), "n", n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(eh.message_count, 0);
  // 0 and 4 lie just outside the three elements. Each gets its own handler, so the single message
  // belongs to that call.
  for (i8b idx : {0, 4}) {
    error_handler e;
    n = 0;
    get_value_from_jptr_integer_i8b_by_key(e, json, at("terms"), "n", n, {.default_value = -1, .idx = idx});
    EXPECT_EQ(n, -1);
    ASSERT_EQ(e.message_count, 1);
    EXPECT_EQ(e.msg(1).message, "invalid value for IDX = " + std::to_string(idx) + ", 1 <= IDX <= 3");
    EXPECT_EQ(e.msg(1).etype, ehs_internal);
    EXPECT_EQ(e.msg(1).routine, "ALLOW_FOR_SEARCHING_ARRAY_NODE");
    EXPECT_TRUE(e.terminate);
  }
}

TEST_F(KeyGetters, StatusAndSubstitute) {
  json_tree t(json.parse(R"({"a": "NoValueSupplied", "b": 4})"));
  i4b status = 9;
  wp x = 0;
  get_value_from_jptr_real_wp_by_key(eh, json, t.get(), "a", x, {.novalue_value = -1.0, .status = &status});
  EXPECT_EQ(x, -1.0);
  EXPECT_EQ(status, -1);
  // The status still holds -1 from the call before, so the 0 shows that an absent key sets it as
  // well.
  get_value_from_jptr_real_wp_by_key(eh, json, t.get(), "missing", x, {.status = &status});
  EXPECT_EQ(status, 0);
  std::string s;
  get_value_from_jptr_string_by_key(eh, json, t.get(), "a", s, {.novalue_value = "", .status = &status});
  EXPECT_EQ(s, "");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(eh.message_count, 0);
}

// An earlier error does not switch the getters off: both successful lookups still deliver, and the
// failing one still adds its messages.
TEST_F(KeyGetters, RunEvenWhenTheHandlerIsAlreadyTerminated) {
  eh.eht_add({.message = "an earlier error", .ecode = ehc_invalid_input});
  ASSERT_TRUE(eh.terminate);
  std::string name;
  get_value_from_jptr_string_by_key(eh, json, at("options"), "name", name);
  EXPECT_EQ(name, "abc");
  i8b n = 0;
  get_value_from_jptr_integer_i8b_by_key(eh, json, at("terms"), "n", n, {.idx = 3});
  EXPECT_EQ(n, 3);
  bool flag = false;
  get_value_from_jptr_logical_by_key(eh, json, at("options"), "name", flag);
  EXPECT_EQ(eh.message_count, 3); // the earlier error, and the logical getter's message with its path
}

// The unclosed parenthesis makes the path unreadable, which is an error and not an absent key. The
// failure must not linger in json, so that later calls can use it.
TEST_F(KeyGetters, MalformedPathIsReportedAsALibraryError) {
  i8b n = 0;
  get_value_from_jptr_integer_i8b_by_key(eh, json, root.get(), "terms(x", n);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "the following error was thrown by the JSON library");
  EXPECT_FALSE(json.failed());
}

} // namespace
} // namespace scalar_getters_test
} // namespace ondrel
