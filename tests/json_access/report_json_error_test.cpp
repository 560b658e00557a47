/*
 * Checks the wording, code, severity and terminate flag of messages about JSON input. A table
 * drives report_json_error through its kinds, and separate tests cover a pending library error,
 * array elements, duplicate keys, parse failures and errors tied to a source line. Each test reads
 * the messages back from a local error_handler. Where a JSON library object is involved, several
 * tests also check whether its pending error was left or cleared, since the routines differ in
 * that.
 */
#include "json_access/report_json_error_ib.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace ondrel {
namespace report_json_error_test {
namespace {

using testing_support::messages_of;

// The tree every wording case works on: "options" holds "method", "group" is an object of its own.
constexpr const char *job_text = R"({"options": {"method": "abc", "other": "xyz"}, "group": {"a": 1}})";

// One call and the message it must produce. A row cannot hold node pointers, because the tree is
// parsed anew for each test, so it names the node by path and the test fills in the pointers.
struct wording_case {
  // Also turned into the test's name, so labels must stay distinct after punctuation is replaced
  // by underscores.
  const char *label;
  report_json_error_args args;
  const char *node_path; // node of job_text passed as jptr (nullptr: none)
  const char *expected;
  // The code the message carries, which often differs from the kind in args: the missing-key kind,
  // for example, is reported with code 6.
  i8b code;
  i8b etype;
  bool terminates;
  const char *continuation; // nullptr: none follows
};

class ReportJsonErrorWording : public ::testing::TestWithParam<wording_case> {};

TEST_P(ReportJsonErrorWording, WordsOneMessage) {
  const wording_case &c = GetParam();
  json_core json;
  json_tree root(json.parse(job_text, "root"));
  ASSERT_TRUE(root);
  // The parameter is const and shared, so the pointers go into a copy.
  report_json_error_args a = c.args;
  if (c.node_path != nullptr) {
    a.json = &json;
    a.jptr = json.get(root.get(), c.node_path);
    // Without this stop, a mistyped path in the table would test the wording for a missing node
    // instead.
    ASSERT_NE(a.jptr, nullptr);
  }
  error_handler eh;
  report_json_error(eh, a);
  const auto m = messages_of(eh);
  // Fatal, because the checks below index into the list.
  ASSERT_EQ(m.size(), c.continuation != nullptr ? 2u : 1u) << c.label;
  EXPECT_EQ(m[0].text, c.expected) << c.label;
  EXPECT_EQ(m[0].ecode, c.code) << c.label;
  EXPECT_EQ(m[0].etype, c.etype) << c.label;
  EXPECT_EQ(m[0].routine, "REPORT_JSON_ERROR") << c.label;
  EXPECT_EQ(eh.terminate, c.terminates) << c.label;
  if (c.continuation != nullptr) {
    EXPECT_EQ(m[1].text, c.continuation) << c.label;
    EXPECT_EQ(m[1].etype, ehs_continuation) << c.label;
    // The continuation repeats the code of its headline, not a code of its own.
    EXPECT_EQ(m[1].ecode, c.code) << c.label;
  }
  // Looking up the path and value of a node must leave no error pending in the library.
  EXPECT_FALSE(json.failed()) << c.label;
}

// The place named in a message is a path, then an index, then a key: "terms", 3 and "name" give
// "terms[3].name". A node supplies the path when none is given, and jptr_is_value makes the node
// itself the value, so no key is added. A blank path drops the index, and with nothing to name, a
// shorter wording is used. The wording kinds carry code 6, not implemented carries 4, and the
// general and unlisted kinds carry their own number and do not terminate unless asked to. An own
// message replaces the wording and moves the place to a continuation.
const wording_case wording_cases[] = {
    {"missing key inside a named object",
     {.key = "variables", .kind = json_error_missing_key},
     "group",
     "missing key group.variables",
     6,
     ehs_error,
     true,
     nullptr},
    {"missing key without node or path",
     {.key = "variables", .kind = json_error_missing_key},
     nullptr,
     "missing key variables",
     6,
     ehs_error,
     true,
     nullptr},
    {"invalid value from the member itself",
     {.kind = json_error_invalid_value, .jptr_is_value = true},
     "options.method",
     "abc is an invalid value for options.method",
     6,
     ehs_error,
     true,
     nullptr},
    {"invalid value with everything blank",
     {.kind = json_error_invalid_value},
     nullptr,
     "invalid value",
     6,
     ehs_error,
     true,
     nullptr},
    {"unrecognised value words as invalid",
     {.value = "q", .key = "k", .kind = json_error_unrecognised_value},
     nullptr,
     "q is an invalid value for k",
     6,
     ehs_error,
     true,
     nullptr},
    {"path, index and key",
     {.key = "name", .path = "terms", .idx = 3, .kind = json_error_unknown_key},
     nullptr,
     "terms[3].name is an unknown key",
     6,
     ehs_error,
     true,
     nullptr},
    {"index ignored without a path",
     {.key = "name", .path = "  ", .idx = 3, .kind = json_error_unknown_key},
     nullptr,
     "name is an unknown key",
     6,
     ehs_error,
     true,
     nullptr},
    {"unknown key without a path",
     {.kind = json_error_unknown_key},
     nullptr,
     "unknown key",
     6,
     ehs_error,
     true,
     nullptr},
    {"value ignored",
     {.key = "k", .path = "p", .kind = json_error_value_ignored},
     nullptr,
     "value supplied for p.k has been ignored, probably due to duplicate or conflicting values being "
     "supplied",
     6,
     ehs_error,
     true,
     nullptr},
    {"value ignored without a path",
     {.kind = json_error_value_ignored},
     nullptr,
     "a value has been ignored, probably due to duplicate or conflicting values being supplied",
     6,
     ehs_error,
     true,
     nullptr},
    {"value not specified",
     {.kind = json_error_value_not_specified, .jptr_is_value = true},
     "options.method",
     "a value was not specified for options.method",
     6,
     ehs_error,
     true,
     nullptr},
    {"multiple values",
     {.key = "k", .kind = json_error_multiple_values},
     "group",
     "multiple values have been supplied for group.k when only one was expected",
     6,
     ehs_error,
     true,
     nullptr},
    {"multiple values without a path",
     {.kind = json_error_multiple_values},
     nullptr,
     "multiple values have been supplied when only one was expected",
     6,
     ehs_error,
     true,
     nullptr},
    {"not implemented is a warning that does not stop",
     {.kind = ehc_not_implemented, .etype = ehs_warning, .terminate = false, .jptr_is_value = true},
     "options.other",
     "the options.other key (value:xyz) is not implemented and will be ignored",
     4,
     ehs_warning,
     false,
     nullptr},
    {"not implemented without a value",
     {.key = "k", .path = "p", .kind = ehc_not_implemented},
     nullptr,
     "the p.k key is not implemented and will be ignored",
     4,
     ehs_error,
     true,
     nullptr},
    {"not implemented without a path",
     {.kind = ehc_not_implemented},
     nullptr,
     "a key has not been implemented and will be ignored",
     4,
     ehs_error,
     true,
     nullptr},
    {"general kind carries its own code",
     {.key = "k", .kind = json_error_general},
     nullptr,
     "something went wrong processing k",
     1003,
     ehs_error,
     false,
     nullptr},
    {"any other kind is a handler code",
     {.path = "p", .kind = 7},
     nullptr,
     "something went wrong processing p",
     7,
     ehs_error,
     false,
     nullptr},
    {"no argument at all", {}, nullptr, "something went wrong processing ", 6, ehs_error, true, nullptr},
    {"texts are joined as given",
     {.value = "v ", .key = "k ", .path = "p ", .kind = json_error_invalid_value},
     nullptr,
     "v  is an invalid value for p .k ",
     6,
     ehs_error,
     true,
     nullptr},
    {"own text with a path gets the continuation",
     {.message = "invalid value supplied, was expecting a real scalar",
      .kind = json_error_general,
      .terminate = true,
      .jptr_is_value = true},
     "options.method",
     "invalid value supplied, was expecting a real scalar",
     1003,
     ehs_error,
     true,
     "issue occurred trying to process path: options.method"},
    {"own text keeps kind 1007 as its code",
     {.message = "bad", .key = "k", .kind = json_error_unrecognised_value},
     nullptr,
     "bad",
     1007,
     ehs_error,
     false,
     "issue occurred trying to process path: k"},
    {"own text without a kind carries code 6",
     {.message = "bad"},
     nullptr,
     "bad",
     6,
     ehs_error,
     true,
     nullptr},
    {"own text with a blank path has no continuation",
     {.message = "bad", .kind = json_error_general},
     nullptr,
     "bad",
     1003,
     ehs_error,
     false,
     nullptr},
};

// GoogleTest accepts letters, digits and underscores in these names, so "path, index and key"
// becomes "path__index_and_key", with one underscore for the comma and one for the blank.
std::string case_name(const ::testing::TestParamInfo<wording_case> &info) {
  std::string n = info.param.label;
  for (char &ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Table, ReportJsonErrorWording, ::testing::ValuesIn(wording_cases), case_name);

// The same call without a pending error words the message as "abc is an invalid value for
// options.method". While an error is pending the value is left out, yet the path is still found.
// The earlier error must survive, so that a later parse_any_json_errors can report it.
TEST(ReportJsonError, PendingExceptionIsLeftAndValueStaysBlank) {
  json_core json;
  json_tree root(json.parse(job_text));
  const json_value *method = json.get(root.get(), "options.method");
  json.throw_exception("earlier failure");
  error_handler eh;
  report_json_error(eh,
                    {.kind = json_error_invalid_value, .json = &json, .jptr = method, .jptr_is_value = true});
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "invalid value for options.method");
  EXPECT_TRUE(json.failed());
  EXPECT_EQ(json.error_message(), "earlier failure");
}

// An array element has no name of its own, so the path is that of the array and the index is added
// once: "terms[3]", not "terms[3][3]". The leading 3 in the message is the element's value, not
// its index.
TEST(ReportJsonError, ArrayElementTakesThePathOfItsArray) {
  json_core json;
  json_tree root(json.parse(R"({"terms": [{"a": 1}, "x", 3]})"));
  const json_value *third = json.get(root.get(), "terms[3]");
  error_handler eh;
  report_json_error(
      eh, {.idx = 3, .kind = json_error_invalid_value, .json = &json, .jptr = third, .jptr_is_value = true});
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "3 is an invalid value for terms[3]");
}

// The three "gindex" members are not adjacent, so the search has to go past "other". Three
// occurrences still give one message, and a key found once gives none.
TEST(ReportJsonError, KeyGivenThreeTimesIsReportedOnce) {
  json_core json;
  json_tree root(json.parse(R"({"model": {"gindex": 1, "other": 0, "gindex": 2, "gindex": 3}})"));
  const json_value *model = json.get(root.get(), "model");
  error_handler eh;
  report_if_json_key_duplicated(eh, json, model, "gindex");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "multiple values have been supplied for model.gindex when only one was expected");
  EXPECT_EQ(eh.msg(1).ecode, 6);
  EXPECT_TRUE(eh.terminate);

  error_handler once;
  report_if_json_key_duplicated(once, json, model, "other");
  EXPECT_EQ(once.message_count, 0);
}

// The trailing blanks of "a  " do not stop it from matching the key "a", but they are kept in the
// message, hence the three blanks before "when". Members of the root get no path in front of the
// key.
TEST(ReportJsonError, DuplicateKeyHonoursSeverityAndTerminate) {
  json_core json;
  json_tree root(json.parse(R"({"a": 1, "a": 2})"));
  error_handler eh;
  report_if_json_key_duplicated(eh, json, root.get(), "a  ", ehs_warning, false);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "multiple values have been supplied for a   when only one was expected");
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_FALSE(eh.terminate);
}

TEST(ParseAnyJsonErrors, TurnsThePendingExceptionIntoAnErrorAndClearsIt) {
  json_core json;
  // A failed parse returns null and leaves its error pending, which is the state this test needs.
  EXPECT_EQ(json.parse("{\"a\": "), nullptr);
  ASSERT_TRUE(json.failed());
  // Saved before the call, because reporting clears the error and its text could no longer be
  // compared.
  const std::string library_text = json.error_message();
  error_handler eh;
  parse_any_json_errors(eh, json);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "the following error was thrown by the JSON library");
  EXPECT_EQ(m[0].ecode, ehc_invalid_json);
  EXPECT_EQ(m[0].etype, ehs_error);
  EXPECT_EQ(m[0].routine, "PARSE_ANY_JSON_ERRORS");
  EXPECT_EQ(m[1].text, library_text);
  EXPECT_EQ(m[1].etype, ehs_continuation);
  EXPECT_TRUE(eh.terminate);
  EXPECT_FALSE(json.failed());

  // With nothing pending a second call adds no message, so callers may call it without testing
  // failed() first.
  parse_any_json_errors(eh, json);
  EXPECT_EQ(eh.message_count, 2);
}

// The item loses its trailing blanks inside the sentence, so "y ~ x +   " ends at the plus sign.
// The extra text follows as a message of its own, and with no code given the headline carries 6.
TEST(ReportInterfaceError, MessageItemAndExtra) {
  error_handler eh;
  report_interface_error(
      eh, {.message = "incomplete term in the model statement", .text = "y ~ x +   ", .extra = "y ~ x +"});
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text, "incomplete term in the model statement");
  EXPECT_EQ(m[0].ecode, 6);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(m[1].text, "issue occurred trying to process y ~ x +");
  EXPECT_EQ(m[1].etype, ehs_continuation);
  EXPECT_EQ(m[2].text, "y ~ x +");
}

TEST(ReportInterfaceError, LineRecordWithAndWithoutItem) {
  // The text of the line comes first, then its number, which is kept as a string.
  const source_line line{"!ASSIGN x 2", "17"};
  error_handler eh;
  report_interface_error(eh, {.message = "bad", .detail = "more", .line = &line, .text = "x", .code = 3});
  auto m = messages_of(eh);
  // The order is headline, detail, place, then the line itself. The place names both item and line
  // number when both are known.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].ecode, 3);
  EXPECT_EQ(m[1].text, "more");
  EXPECT_EQ(m[2].text, "issue occurred trying to process x on line 17");
  EXPECT_EQ(m[3].text, "!ASSIGN x 2");

  error_handler eh2;
  // Without detail and item the list shrinks to three, and the place names just the line. The
  // given routine name must appear on the continuation as well as on the headline.
  report_interface_error(eh2, {.message = "bad", .line = &line, .routine = "MY_ROUTINE"});
  m = messages_of(eh2);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].routine, "MY_ROUTINE");
  EXPECT_EQ(m[1].text, "issue occurred trying to process line 17");
  EXPECT_EQ(m[1].routine, "MY_ROUTINE");
  EXPECT_EQ(m[2].text, "!ASSIGN x 2");
}

} // namespace
} // namespace report_json_error_test
} // namespace ondrel
