/*
 * Checks that an error left pending in the JSON library reaches the error handler when a
 * json_error_scope ends. A small reader is run on a string member and on an integer member, and
 * the messages then held by the handler are compared.
 */
#include "json_access/report_json_error_ib.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "message_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace ondrel {
namespace json_error_scope_test {
namespace {

using testing_support::messages_of;

// A reader that leaves the JSON error of a wrong-kind read pending and returns early, as a routine
// relying on the scope does.
void read_count(error_handler &eh, json_core &json, const json_value *node, bool explicit_call) {
  eht_scope scope(eh, "READ_COUNT");
  // Locals are destroyed in reverse order, so this scope ends while the eht_scope above it is
  // still open. Swapping the two would report the error after READ_COUNT had been left.
  json_error_scope json_errors(eh, json);
  std::int64_t n = 0;
  if (!json.get_integer(node, n)) {
    // Clears the pending error early, so the end of the scope finds nothing to report again.
    if (explicit_call)
      parse_any_json_errors(eh, json);
    return;
  }
  eh.eht_add({.message = "read", .etype = ehs_info});
}

class JsonErrorScope : public ::testing::Test {
protected:
  json_core json;
  json_tree root{json.parse(R"({"count": 3, "name": "x"})", "root")};
  error_handler eh;
  const json_value *member(const char *name) { return root->member(name); }
};

TEST_F(JsonErrorScope, PendingErrorReachesTheHandlerWhenTheScopeEnds) {
  read_count(eh, json, member("name"), false);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "the following error was thrown by the JSON library");
  EXPECT_EQ(m[0].ecode, ehc_invalid_json);
  EXPECT_EQ(m[0].routine, "PARSE_ANY_JSON_ERRORS");
  EXPECT_EQ(m[1].etype, ehs_continuation);
  EXPECT_FALSE(m[1].text.empty());
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminated_in.value_or(""), "PARSE_ANY_JSON_ERRORS");
  EXPECT_FALSE(json.failed()); // carried over, and cleared
  // The early return still unwinds the routine stack.
  EXPECT_EQ(eh.stack.depth, 0);
}

TEST_F(JsonErrorScope, ExplicitCallInsideTheScopeReportsOnce) {
  read_count(eh, json, member("name"), true);
  // One headline and its continuation; a second report would make it 4.
  EXPECT_EQ(eh.message_count, 2);
  EXPECT_FALSE(json.failed());
}

TEST_F(JsonErrorScope, NothingPendingAddsNothing) {
  read_count(eh, json, member("count"), false);
  const auto m = messages_of(eh);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "read");
  EXPECT_FALSE(eh.terminate);
}

} // namespace
} // namespace json_error_scope_test
} // namespace ondrel
