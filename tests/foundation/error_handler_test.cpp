/*
 * Exercises the error handler directly: how a message gets its severity, text and routine, when it
 * stops the callers, how duplicates and full arrays are treated, and how the stack of routine
 * names behaves. Most tests enter a routine, call eht_add with designated arguments, and then read
 * the handler's public fields; messages are numbered from 1 through msg(). Allocation failures are
 * injected through test_hooks, whose setting lives outside the handler, so a test that arms a
 * failure has to think about what it leaves behind. Text written to the error unit is read back
 * through captured_unit. Two tables of cases, one for severity and termination and one for making
 * room, hold the rules in their most compact form.
 */
#include "captured_unit.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/k7verrlev.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace error_handler_test {

using namespace ondrel;
using ondrel::test_support::captured_unit;

namespace {

// Routine names of the stack as texts, outermost first.
std::vector<std::string> names_of(const error_stack &s) {
  // Reads only the first depth entries, because names is the allocated array and can be longer: a
  // live stack with one routine on it already has 20 slots.
  std::vector<std::string> out;
  for (i8b i = 0; i < s.depth; ++i)
    out.emplace_back(s.names[static_cast<std::size_t>(i)].name);
  return out;
}

// A test name from a case's description.
std::string test_name(const char *what) {
  // GoogleTest accepts only letters, digits and underscores in parameterised names, so "code 9, iv
  // -3" becomes code_9__iv__3. Names must also be unique, so two descriptions may not differ in
  // punctuation alone. The cast is needed because isalnum is undefined for negative char values.
  std::string s;
  for (const char *p = what; *p; ++p)
    s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

// A handler entered in ROUTINE_A, as nearly every routine of the library sees it.
struct entered_handler : ::testing::Test {
  // GoogleTest builds a new fixture object for each test, so messages, prefix and stack never
  // carry over from one test to the next.
  error_handler eh;
  void SetUp() override { eh.eht_enter("ROUTINE_A"); }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// eht_add: severity, terminate decision, text and routine for the cases callers rely on

struct add_case {
  // Also the source of the generated test name, so it must differ between rows. Rows with a count
  // of 0 have their terminate value checked, but etype, ecode and text are then ignored.
  const char *what;
  eht_add_args args;
  i8b count;        // messages held afterwards
  i8b etype;        // of message 1
  i8b ecode;        // of message 1
  bool terminate;   // of the handler and of message 1
  const char *text; // of message 1
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// add_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const add_case &c, std::ostream *os) {
  *os << c.what;
}

class EhtAddCases : public ::testing::TestWithParam<add_case> {};

TEST_P(EhtAddCases, SeverityTerminateAndText) {
  const add_case &c = GetParam();
  error_handler eh;
  eh.eht_enter("ROUTINE_A");
  eh.eht_add(c.args);
  ASSERT_EQ(eh.message_count, c.count) << c.what;
  EXPECT_EQ(eh.terminate, c.terminate) << c.what;
  // A dropped message leaves nothing to inspect at position 1, so the handler's own terminate
  // flag, checked just above, is the last thing such a row can show.
  if (c.count == 0)
    return;
  const error_message &m = eh.msg(1);
  EXPECT_EQ(m.etype, c.etype) << c.what;
  EXPECT_EQ(m.ecode, c.ecode) << c.what;
  EXPECT_EQ(m.terminate, c.terminate) << c.what;
  EXPECT_EQ(m.message, c.text) << c.what;
  EXPECT_EQ(m.routine, "ROUTINE_A") << c.what;
  EXPECT_TRUE(m.last_in_block) << c.what;
  EXPECT_FALSE(m.adjusted) << c.what;
  EXPECT_EQ(names_of(m.stack), std::vector<std::string>{"ROUTINE_A"}) << c.what;
}

// The rows show an order of precedence. An explicit terminate wins; otherwise a given severity
// decides, so code 3 with severity 2 does not terminate but severity 999 does; otherwise the code
// decides, and 3, 8 and -999 terminate while 7, 9 and 136 do not. A missing severity becomes
// error, or user for codes 8 and 9. Codes 8, 9 and -999 supply a text when none is given, with iv
// appended if present. Code 0 drops the message even when it has text.
INSTANTIATE_TEST_SUITE_P(
    Table, EhtAddCases,
    ::testing::Values(
        add_case{"nothing given", {}, 0, 0, 0, false, ""},
        add_case{"text only", {.message = "t"}, 1, ehs_error, not_given, false, "t"},
        add_case{"code 3", {.ecode = 3}, 1, ehs_error, 3, true, ""},
        add_case{"code 3, severity 2", {.etype = 2, .ecode = 3}, 1, ehs_notice, 3, false, ""},
        add_case{"code 7", {.ecode = 7}, 1, ehs_error, 7, false, ""},
        add_case{"code 0", {.ecode = 0}, 0, 0, 0, false, ""},
        add_case{"code 0 with text", {.message = "t", .ecode = 0}, 0, 0, 0, false, ""},
        add_case{"code 8, iv 12",
                 {.ecode = 8, .iv = 12},
                 1,
                 ehs_user,
                 8,
                 true,
                 "User sent an abort code, code = 12"},
        add_case{"code 8", {.ecode = 8}, 1, ehs_user, 8, true, "User sent an abort code"},
        add_case{"code 9, text", {.message = "done", .ecode = 9}, 1, ehs_user, 9, false, "done"},
        add_case{"code 9, iv -3",
                 {.ecode = 9, .iv = -3},
                 1,
                 ehs_user,
                 9,
                 false,
                 "User sent a finish code, code = -3"},
        add_case{"code -999, iv 1000",
                 {.ecode = -999, .iv = 1000},
                 1,
                 ehs_error,
                 -999,
                 true,
                 "Memory allocation failure, failed to allocate memory of size 1000"},
        add_case{"code -999", {.ecode = -999}, 1, ehs_error, -999, true, "Memory allocation failure"},
        add_case{"not-given code", {.ecode = not_given}, 1, ehs_error, not_given, false, ""},
        add_case{"unnamed code", {.ecode = 136}, 1, ehs_error, 136, false, ""},
        add_case{"severity 999", {.message = "x", .etype = 999}, 1, ehs_internal, not_given, true, "x"},
        add_case{"severity 999, terminate false",
                 {.message = "x", .etype = 999, .terminate = false},
                 1,
                 ehs_internal,
                 not_given,
                 false,
                 "x"},
        add_case{"code 3, terminate false", {.ecode = 3, .terminate = false}, 1, ehs_error, 3, false, ""},
        add_case{"warning, terminate true",
                 {.message = "w", .etype = 3, .terminate = true},
                 1,
                 3,
                 not_given,
                 true,
                 "w"},
        add_case{"blank text only", {.message = "   "}, 0, 0, 0, false, ""},
        add_case{"continuation on an empty handler", {.message = "c", .etype = 9999}, 0, 0, 0, false, ""},
        add_case{
            "continuation with code on an empty handler", {.etype = 9999, .ecode = 3}, 0, 0, 0, false, ""}),
    [](const ::testing::TestParamInfo<add_case> &i) { return test_name(i.param.what); });

TEST_F(entered_handler, MessageCarriesValuesAndGivenRoutineEvenWhenEmpty) {
  eh.eht_add(
      {.message = "m", .etype = 3, .ecode = 7, .iv = 5, .rv = 2.5, .routine = "", .id = 4, .location = 9});
  const error_message &m = eh.msg(1);
  // An empty routine that was passed explicitly is kept. Only a routine that is not passed at all
  // is taken from the top of the stack, which would be ROUTINE_A here.
  EXPECT_EQ(m.routine, "");
  EXPECT_EQ(m.iv, 5);
  EXPECT_EQ(m.rv, 2.5);
  EXPECT_EQ(m.id, 4);
  EXPECT_EQ(m.location, 9);
  eh.eht_add({.message = "n", .routine = "OTHER"});
  EXPECT_EQ(eh.msg(2).routine, "OTHER");
}

TEST_F(entered_handler, ContinuationInheritsAndTakesNoPrefix) {
  eh.eht_set_msg_prefix("P: ");
  eh.eht_add({.message = "first", .etype = 3, .ecode = 7, .routine = "R1", .id = 6, .location = 2});
  // The location 5 passed here is ignored: a continuation belongs to the place of the message it
  // continues, so 2 is expected below. Code, id and routine are inherited as well because none is
  // given.
  eh.eht_add({.message = "more", .etype = 9999, .location = 5});
  ASSERT_EQ(eh.message_count, 2);
  const error_message &a = eh.msg(1);
  const error_message &c = eh.msg(2);
  EXPECT_EQ(a.message, "P: first");
  // Adding the continuation moves the end-of-block mark from the first message to the new one, so
  // the block still has exactly one last message.
  EXPECT_FALSE(a.last_in_block);
  EXPECT_EQ(c.message, "more");
  EXPECT_EQ(c.etype, ehs_continuation);
  EXPECT_EQ(c.ecode, 7);
  EXPECT_EQ(c.routine, "R1");
  EXPECT_EQ(c.id, 6);
  EXPECT_EQ(c.location, 2);
  EXPECT_TRUE(c.last_in_block);
  // A given code and id win over the inherited ones.
  eh.eht_add({.message = "more", .etype = 9999, .ecode = 3, .id = 1});
  EXPECT_EQ(eh.msg(3).ecode, 3);
  EXPECT_EQ(eh.msg(3).id, 1);
  EXPECT_FALSE(eh.msg(3).terminate); // a given severity: the code does not decide
}

TEST_F(entered_handler, PrefixIsPartOfTheDuplicateComparison) {
  eh.eht_set_msg_prefix("Data 1: ");
  // Starts as true so that the false expected after the first call proves that eht_add wrote the
  // result.
  bool dup = true;
  eh.eht_add({.message = "bad", .etype = 3, .duplicate = &dup});
  EXPECT_FALSE(dup);
  eh.eht_add({.message = "bad  ", .etype = 3, .duplicate = &dup}); // unique by default: not recorded
  EXPECT_TRUE(dup);
  EXPECT_EQ(eh.message_count, 1);
  // Asking for the duplicate result normally implies unique. Passing unique = false separates the
  // two: the duplicate is still reported, but the message is recorded and the count goes from 1 to
  // 2.
  eh.eht_add({.message = "bad", .etype = 3, .unique = false, .duplicate = &dup});
  EXPECT_TRUE(dup);
  EXPECT_EQ(eh.message_count, 2);
  // A different id, severity or routine is another message; iv, rv and location are not compared.
  eh.eht_add({.message = "bad", .etype = 3, .iv = 1, .rv = 2.0, .unique = true, .location = 7});
  EXPECT_EQ(eh.message_count, 2);
  // Three additions that each differ in one compared field, namely id, severity and routine, take
  // the count from 2 to 5.
  eh.eht_add({.message = "bad", .etype = 3, .id = 1, .unique = true});
  eh.eht_add({.message = "bad", .etype = 2, .unique = true});
  eh.eht_add({.message = "bad", .etype = 3, .routine = "B", .unique = true});
  EXPECT_EQ(eh.message_count, 5);
  // Without unique and duplicate, nothing is searched.
  eh.eht_add({.message = "bad", .etype = 3});
  EXPECT_EQ(eh.message_count, 6);
  EXPECT_EQ(eh.msg(6).message, "Data 1: bad");
}

TEST_F(entered_handler, DuplicateTerminatingMessageStillStopsTheCallers) {
  eh.eht_add({.message = "bad", .ecode = 3});
  // Releasing without new values clears the handler's terminate flag but leaves the text and code
  // in place, so the next message can still be recognised as a duplicate of this one.
  eh.eht_replace_terminating_message({.release = true});
  ASSERT_FALSE(eh.terminate);
  eh.eht_add({.message = "bad", .ecode = 3, .unique = true});
  EXPECT_EQ(eh.message_count, 1);
  // Not recording a duplicate must not swallow its effect: the count stays at 1, yet the flag that
  // callers test is raised again.
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_code, 3);
}

TEST_F(entered_handler, FirstTerminatingMessageIsTheOneRemembered) {
  eh.eht_add({.message = "w", .etype = 3});
  EXPECT_FALSE(eh.terminated_in.has_value());
  eh.eht_enter("ROUTINE_B");
  eh.eht_add({.message = "first", .ecode = 3});
  eh.eht_leave("ROUTINE_B");
  // This one terminates as well and is flagged so, but the handler keeps the routine, severity and
  // code of the first terminating message: ROUTINE_B, error and 3, not ROUTINE_A and 6.
  eh.eht_add({.message = "second", .ecode = 6});
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_TRUE(eh.msg(3).terminate);
  EXPECT_EQ(eh.terminated_in, "ROUTINE_B");
  EXPECT_EQ(eh.terminate_etype, ehs_error);
  EXPECT_EQ(eh.terminate_code, 3);

  // Replace the latest terminating message and release the handler.
  eh.eht_replace_terminating_message({.message = "replaced", .etype = 3, .match_code = 6});
  EXPECT_EQ(eh.msg(3).message, "second"); // terminate_code is 3, not 6: nothing happens
  // match_code is compared with the handler's terminate_code, which comes from message 2, while
  // the message rewritten is the latest one flagged as terminating, message 3 with code 6.
  eh.eht_replace_terminating_message({.message = "replaced", .etype = 3, .match_code = 3, .release = true});
  EXPECT_EQ(eh.msg(3).message, "replaced");
  EXPECT_EQ(eh.msg(3).etype, 3);
  EXPECT_EQ(eh.msg(3).routine, "ROUTINE_A");
  EXPECT_TRUE(eh.msg(3).adjusted);
  EXPECT_FALSE(eh.msg(3).terminate);
  EXPECT_TRUE(eh.msg(2).terminate);
  EXPECT_FALSE(eh.terminate);
  EXPECT_FALSE(eh.terminated_in.has_value());
  EXPECT_EQ(eh.terminate_code, not_given);
  EXPECT_EQ(eh.terminate_etype, not_given);
  // Not terminated: nothing happens.
  eh.eht_replace_terminating_message({.message = "again"});
  EXPECT_EQ(eh.msg(2).message, "first");
}

TEST(EhtAdd, FirstMessageOnAHandlerNeverEnteredRecordsWhereItTerminated) {
  error_handler eh;
  // Adding to a handler that was never entered initialises it on the way. Initialising clears the
  // terminate flag, so it has to happen before this message's own termination is stored, or the
  // flag would be lost.
  eh.eht_add({.message = "x", .ecode = 3, .routine = "R"});
  EXPECT_TRUE(eh.eht_has_been_initialised());
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminated_in, "R");
  EXPECT_EQ(eh.terminate_etype, ehs_error);
  EXPECT_EQ(eh.terminate_code, 3);
  EXPECT_EQ(static_cast<i8b>(eh.messages.size()), 20);
}

TEST(EhtAdd, TextBufferAndStackKeepModes) {
  error_handler eh;
  eh.text_buffer = "from buffer";
  eh.eht_add({.etype = 3, .use_text_buffer = true});
  EXPECT_EQ(eh.msg(1).message, "from buffer");
  EXPECT_EQ(eh.msg(1).stack.depth, 0); // no name was on the stack
  eh.eht_enter("A");
  eh.eht_enter("B");
  // In this mode a message of severity 3 is stored without a stack and an error is stored with
  // one. The message without a stack gets keep mode 0 in its own copy, while the error's copy
  // keeps mode 1.
  eh.stack.keep_mode = 1;
  eh.eht_add({.message = "w", .etype = 3});
  eh.eht_add({.message = "e", .ecode = 1});
  EXPECT_EQ(eh.msg(2).stack.depth, 0);
  EXPECT_EQ(eh.msg(2).stack.keep_mode, 0);
  EXPECT_EQ(names_of(eh.msg(3).stack), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(eh.msg(3).stack.keep_mode, 1);
  EXPECT_EQ(eh.msg(3).stack.names.size(), 2u); // a copy holds exactly its names
}

TEST(EhtAdd, GrowsByTwentyAndResetKeepsTheCapacity) {
  error_handler eh;
  eh.eht_enter("A");
  // The first 20 messages fill the initial array and the 21st forces it to grow to 40. Numbered
  // texts make a message lost or misplaced during the move visible.
  for (int i = 1; i <= 21; ++i)
    eh.eht_add({.message = std::to_string(i), .etype = 1});
  EXPECT_EQ(eh.message_count, 21);
  EXPECT_EQ(static_cast<i8b>(eh.messages.size()), 40);
  for (int i = 1; i <= 21; ++i)
    EXPECT_EQ(eh.msg(i).message, std::to_string(i));
  eh.text_buffer = "x";
  eh.eht_set_msg_prefix("p");
  eh.eht_reset();
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(static_cast<i8b>(eh.messages.size()), 40);
  EXPECT_EQ(eh.text_buffer, "");
  EXPECT_EQ(eh.message_prefix, "");
}

TEST(EhtAdd, AddingToItselfThroughItsOwnTextsIsSafe) {
  error_handler eh;
  // Room for a single message, so the second eht_add is certain to reallocate while its argument
  // still points into the old array. The text has to be copied before the old storage goes away.
  eh.eht_initialise(1);
  eh.eht_add({.message = "short", .etype = 3});
  // The array grows while the text is a view into message 1.
  eh.eht_add({.message = eh.msg(1).message, .etype = 2});
  EXPECT_EQ(eh.msg(2).message, "short");
  // Source and target are the same object, so the number of messages to copy must be fixed before
  // the loop starts. Otherwise every appended message would be picked up again; with it fixed, 2
  // messages become 4.
  eh.eht_append(eh);
  ASSERT_EQ(eh.message_count, 4);
  EXPECT_EQ(eh.msg(4).message, "short");
  EXPECT_EQ(eh.msg(4).etype, 2);
}

TEST(EhtReset, ByLocationRemovesWholeBlocksAndKeepsOrder) {
  error_handler eh;
  eh.eht_enter("A");
  eh.eht_add({.message = "a", .etype = 3, .location = 1});
  eh.eht_add({.message = "b", .etype = 3, .location = 2});
  eh.eht_add({.message = "b+", .etype = 9999});
  eh.eht_add({.message = "c", .etype = 3, .location = 1});
  eh.eht_add({.message = "d", .etype = 4, .terminate = true, .location = 2});
  eh.eht_set_msg_prefix("p");
  // The empty first argument leaves the terminate flag alone and the second selects location 2.
  // That removes b together with its continuation b+, which inherited the location, and d, and
  // closes the gap so that a and c become messages 1 and 2.
  eh.eht_reset({}, 2);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "a");
  EXPECT_EQ(eh.msg(2).message, "c");
  // Position 3 lies beyond message_count but still inside the allocated array, so it can be read
  // to see that the slot was wiped.
  EXPECT_EQ(eh.msg(3).message, ""); // removed entries are reset
  EXPECT_TRUE(eh.terminate);        // not asked to reset it
  EXPECT_EQ(eh.message_prefix, "");
  // Here the first argument clears the terminate flag and the last one resets the routine stack,
  // which returns to an uninitialised state with the default keep mode 2.
  eh.eht_reset(true, {}, true);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.stack.depth, 0);
  EXPECT_FALSE(eh.stack.est_has_been_initialised());
  EXPECT_EQ(eh.stack.keep_mode, 2);
}

// ---------------------------------------------------------------------------------------------------
// Room-making when the message array cannot grow

namespace {

// A handler of exactly `severities.size()` messages, full, whose next growth fails.
error_handler full_handler(const std::vector<i8b> &severities) {
  // Allocates exactly as many slots as there are severities, so the next message needs to grow the
  // array. The failure is armed after the filling, so that it hits that growth and not the set-up.
  // The list must not start with 9999: a continuation on an empty handler is dropped, and the
  // array would not be full.
  error_handler eh;
  eh.eht_initialise(static_cast<i8b>(severities.size()));
  for (std::size_t i = 0; i < severities.size(); ++i)
    eh.eht_add({.message = std::string(1, 'm').append(std::to_string(i + 1)),
                .etype = severities[i],
                .routine = "R"});
  test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 1);
  return eh;
}

std::vector<std::string> texts_of(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

} // namespace

// The texts in after refer to the numbering of full_handler, where m1 is the message built from
// held[0].
struct room_case {
  const char *what;
  std::vector<i8b> held;
  i8b new_etype;
  std::vector<std::string> after;
};

void PrintTo(const room_case &c, std::ostream *os) {
  *os << c.what;
}

class RoomMaking : public ::testing::TestWithParam<room_case> {};

TEST_P(RoomMaking, DropsTheLastLeastSevereBlockOrTheNewMessage) {
  const room_case &c = GetParam();
  error_handler eh = full_handler(c.held);
  // Taken before the addition, to show afterwards that room was made by dropping messages and not
  // by a growth that succeeded.
  const std::size_t capacity = eh.messages.size();
  eh.eht_add({.message = "new", .etype = c.new_etype});
  EXPECT_EQ(texts_of(eh), c.after) << c.what;
  EXPECT_EQ(eh.messages.size(), capacity) << c.what;
  // The zero-based index message_count is the first free slot. Slots vacated by a removed block
  // must be back to their defaults, or old texts would linger behind the held messages.
  for (std::size_t i = static_cast<std::size_t>(eh.message_count); i < eh.messages.size(); ++i) {
    EXPECT_EQ(eh.messages[i].etype, not_given) << c.what;
    EXPECT_EQ(eh.messages[i].message, "") << c.what;
  }
  // Disarms the hook for later tests. The checks above are EXPECT and not ASSERT, so this line is
  // reached even when one of them fails.
  test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 0);
}

// A block gives way only if it is less severe than message 1, and less severe than the new message
// too. With 4, 1, 2, 1 held and a 2 arriving, m4 goes, being the last of the two lowest. With 4,
// 3, 2 held, a new 2 does not outrank m3 and is dropped. With 3, 3, 4 held, nothing lies below
// message 1, so even a 999 finds no room. Continuations leave with their block: removing m4 of the
// first row takes m5 along.
INSTANTIATE_TEST_SUITE_P(
    Table, RoomMaking,
    ::testing::Values(room_case{"least severe block with its continuation",
                                {4, 3, 9999, 1, 9999, 2},
                                3,
                                {"m1", "m2", "m3", "m6", "new"}},
                      room_case{"last of equal least severe", {4, 1, 2, 1}, 2, {"m1", "m2", "m3", "new"}},
                      room_case{"new message not more severe", {4, 3, 2}, 2, {"m1", "m2", "m3"}},
                      room_case{"nothing below message 1", {3, 3, 4}, 999, {"m1", "m2", "m3"}},
                      room_case{
                          "continuation after the removed block", {4, 2, 9999, 9999}, 9999, {"m1", "new"}}),
    [](const ::testing::TestParamInfo<room_case> &i) { return test_name(i.param.what); });

TEST(RoomMakingEdge, NoMessagesHeldOrNoArrayDropsTheMessageButStillTerminates) {
  error_handler eh;
  // Initialised but with no slots, so there is no held message that could be dropped to make room
  // and the new one is lost. The callers must still be stopped, and terminated_in must still name
  // the routine.
  eh.eht_initialise(0);
  test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 1);
  eh.eht_add({.message = "lost", .ecode = 3, .routine = "R"});
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminated_in, "R");

  error_handler fresh;
  // Armed again for a second handler. When its very first array cannot be allocated, the handler
  // counts as not initialised.
  test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 1);
  fresh.eht_initialise();
  EXPECT_FALSE(fresh.eht_has_been_initialised());
  test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 0);
}

TEST(RoomMakingEdge, NewTerminatingMessageDroppedStillTerminates) {
  // Both held messages were added with an explicit severity 4 and do not terminate, so the flag
  // checked at the end can only come from the new message, which is dropped.
  error_handler eh = full_handler({4, 4});
  eh.eht_add({.message = "new", .ecode = 3});
  EXPECT_EQ(eh.message_count, 2);
  EXPECT_TRUE(eh.terminate);
}

// ---------------------------------------------------------------------------------------------------
// Routine stack

TEST(RoutineStack, ScopeLeavesOnEveryExitAndCopiesAreExact) {
  error_handler eh;
  {
    eht_scope a(eh, "A");
    EXPECT_TRUE(eh.eht_has_been_initialised());
    EXPECT_EQ(eh.stack.keep_mode, 2);
    EXPECT_EQ(eh.stack.names.size(), 20u);
    {
      // Scopes are destroyed in reverse order, so C leaves before B. That order matters because
      // leaving compares the given name with the top of the stack.
      eht_scope b(eh, "B");
      eht_scope c(eh, "C");
      EXPECT_EQ(eh.eht_current_rname(), "C");
      // The argument counts steps down from the top: with A, B, C on the stack, 2 gives A and 3
      // runs past the bottom. A negative value is treated as the top itself.
      EXPECT_EQ(eh.eht_current_rname(2), "A");
      EXPECT_EQ(eh.eht_current_rname(-4), "C");
      EXPECT_EQ(eh.eht_current_rname(3), "UNKNOWN");
      error_stack copy;
      eh.stack.est_copy(copy);
      EXPECT_EQ(names_of(copy), (std::vector<std::string>{"A", "B", "C"}));
      // The copy is allocated to its depth of 3, although the live stack has 20 slots.
      EXPECT_EQ(copy.names.size(), 3u);
    }
    EXPECT_EQ(names_of(eh.stack), std::vector<std::string>{"A"});
    EXPECT_EQ(eh.eht_current_rname(1), "UNKNOWN");
  }
  EXPECT_EQ(eh.stack.depth, 0);
  error_stack copy;
  // Copying an empty stack allocates nothing, so the copy also reports itself as not initialised.
  eh.stack.est_copy(copy);
  EXPECT_EQ(copy.depth, 0);
  EXPECT_FALSE(copy.est_has_been_initialised());
}

TEST(RoutineStack, LeavingWithTrailingBlanksIsANormalPop) {
  error_handler eh;
  captured_unit err(unit_stderr);
  eh.eht_leave("NEVER_ENTERED"); // a handler never entered: nothing happens
  eh.eht_enter("NAME");
  // Trailing blanks do not count when names are compared. A mismatch would write the diagnostic
  // and set keep mode 0, so the empty text and the mode 2 below both show an ordinary pop.
  eh.eht_leave("NAME   ");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(eh.stack.depth, 0);
  EXPECT_EQ(eh.stack.keep_mode, 2);
}

TEST(RoutineStack, PushPastThreeHundredAndTwentyWritesTheDiagnosticAndSwitchesOff) {
  error_handler eh;
  // Fills the stack to its limit of 320 names; the push after this one is the first to be refused.
  for (int i = 0; i < 320; ++i)
    eh.eht_enter("DEEP");
  EXPECT_EQ(eh.stack.depth, 320);
  EXPECT_EQ(eh.stack.names.size(), 320u);
  {
    captured_unit err(unit_stderr);
    eh.eht_enter("ONE_TOO_MANY");
    EXPECT_EQ(err.text(), " Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_ADD\n"
                          "        RNAME  = ONE_TOO_MANY\n"
                          "    Stack size = 320\n"
                          " Clearing stack and ignoring it going forward\n");
  }
  EXPECT_EQ(eh.stack.depth, 0);
  EXPECT_EQ(eh.stack.keep_mode, 0);
  EXPECT_FALSE(eh.stack.est_has_been_initialised());
  // A stack problem is reported on the error unit only. It neither adds a message nor terminates,
  // so the calling code carries on without a stack.
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(eh.terminate);
  // Switched off for good: the routines still running leave quietly, later ones are not kept.
  captured_unit quiet(unit_stderr);
  // With keep mode 0, leaving no longer compares names, so scopes that were open at the failure
  // can unwind without another diagnostic. The message added in between finds no current routine
  // and is stored with an empty one.
  eh.eht_leave("DEEP");
  eh.eht_enter("LATER");
  eh.eht_add({.message = "m", .etype = 3});
  eh.eht_leave("LATER");
  eh.eht_leave("DEEP");
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(eh.stack.depth, 0);
  EXPECT_EQ(eh.msg(1).routine, "");
  EXPECT_EQ(eh.msg(1).stack.depth, 0);
  EXPECT_EQ(eh.msg(1).stack.keep_mode, 0);
}

TEST(RoutineStack, LeavingUnderAnotherNameWritesTheDiagnostic) {
  error_handler eh;
  eh.eht_enter("A");
  eh.eht_enter("B");
  captured_unit err(unit_stderr);
  // B is on top, so this leave does not match. The whole stack is cleared instead of just popping
  // B, and recording of names stays off.
  eh.eht_leave("A");
  EXPECT_EQ(err.text(), " Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE\n"
                        "    Stack size = 2\n"
                        "    RNAME = A\n"
                        "    Top of Stack = B\n"
                        " F\n"
                        " Clearing stack and ignoring it going forward\n");
  EXPECT_EQ(eh.stack.depth, 0);
  EXPECT_EQ(eh.stack.keep_mode, 0);
  EXPECT_FALSE(eh.terminate);
}

TEST(RoutineStack, LeavingAnEmptyKeptStackOmitsTheTopLines) {
  error_handler eh;
  eh.eht_enter("A");
  eh.eht_leave("A");
  captured_unit err(unit_stderr);
  // The stack is empty but was initialised and is still kept, so this extra leave is reported. A
  // handler that was never entered ignores the same call silently.
  eh.eht_leave("A");
  EXPECT_EQ(err.text(), " Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE\n"
                        "    Stack size = 0\n"
                        "    RNAME = A\n"
                        " Clearing stack and ignoring it going forward\n");
}

TEST(RoutineStack, FailedGrowthIsAStackIssueAndFailedCopiesHoldNoNames) {
  error_handler eh;
  // Twenty names use up the first allocation, so the push of R21 further down has to grow the
  // array.
  for (int i = 0; i < 20; ++i)
    eh.eht_enter("R");
  // A failed copy costs the message only its stack: it is still recorded, and its routine name,
  // taken from the live stack, is intact.
  test_hooks::fail_error_handler_allocations(eht_alloc_site::stack_copy, 1);
  eh.eht_add({.message = "m", .etype = 3});
  EXPECT_EQ(eh.msg(1).stack.keep_mode, 0);
  EXPECT_EQ(eh.msg(1).stack.depth, 0);
  EXPECT_EQ(eh.msg(1).routine, "R");
  test_hooks::fail_error_handler_allocations(eht_alloc_site::stack_array, 1);
  {
    captured_unit err(unit_stderr);
    // A growth that fails takes the same path as exceeding the limit: the same diagnostic, here
    // with size 20, and then names are no longer kept.
    eh.eht_enter("R21");
    const std::string text = err.text();
    EXPECT_NE(text.find("        RNAME  = R21\n    Stack size = 20\n"), std::string::npos) << text;
  }
  EXPECT_EQ(eh.stack.keep_mode, 0);

  // A stack whose first 20 entries cannot be allocated is initialised but not kept.
  error_stack s;
  test_hooks::fail_error_handler_allocations(eht_alloc_site::stack_array, 1);
  s.est_initialise();
  EXPECT_TRUE(s.est_has_been_initialised());
  EXPECT_EQ(s.keep_mode, 0);
  // Adding to a stack that is not kept is ignored, so the missing array is never written to.
  s.est_add("X");
  EXPECT_EQ(s.depth, 0);
}

// ---------------------------------------------------------------------------------------------------
// Other operations

TEST_F(entered_handler, AppendCarriesMessagesThroughEhtAdd) {
  error_handler call;
  call.eht_enter("CALL");
  call.eht_add({.message = "w", .etype = 3, .iv = 7, .rv = 1.5, .routine = "", .id = 2, .location = 4});
  call.eht_add({.message = "w2", .etype = 9999, .location = 8});
  call.eht_add({.message = "e", .ecode = 3});
  call.msg(2).location = 99; // a continuation takes its location from the message before it
  eh.eht_set_msg_prefix("API: ");
  // Appending goes through eht_add, so the receiving handler's rules apply. Its prefix is put
  // before w but not before the continuation w2, and the stack stored is its own, ROUTINE_A. The
  // routine names come from the source, which is why terminated_in becomes CALL.
  eh.eht_append(call);
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(eh.msg(1).message, "API: w");
  EXPECT_EQ(eh.msg(1).routine, "");
  EXPECT_EQ(eh.msg(1).iv, 7);
  EXPECT_EQ(eh.msg(1).rv, 1.5);
  EXPECT_EQ(eh.msg(1).id, 2);
  EXPECT_EQ(eh.msg(2).message, "w2");
  EXPECT_EQ(eh.msg(2).location, 4);
  EXPECT_EQ(eh.msg(3).routine, "CALL");
  EXPECT_EQ(names_of(eh.msg(3).stack), std::vector<std::string>{"ROUTINE_A"});
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminated_in, "CALL");

  error_message m;
  m.emt_set_from_values({.text = "single", .etype = 2, .ecode = 0});
  // eht_add drops a message with code 0 even when it has text, so passing this code on would lose
  // the message. It is added as if no code had been given.
  eht_add_emt(eh, m); // code 0 is not carried over
  EXPECT_EQ(eh.message_count, 3);
}

TEST_F(entered_handler, LastMessageAdjustAndCurrentName) {
  EXPECT_EQ(eh.eht_last_message(), "");
  eh.eht_add({.message = "one", .etype = 3});
  eh.eht_add({.message = "two", .etype = 9999});
  eh.eht_add({.message = "three", .etype = 9999});
  // The result is the text that opens the last block, not the last text added: two continuations
  // follow "one" and are skipped. A new message that is not a continuation starts the next block.
  EXPECT_EQ(eh.eht_last_message(), "one");
  eh.eht_add({.message = "four", .etype = 2});
  EXPECT_EQ(eh.eht_last_message(), "four");

  // Four messages are held, so 0 and 5 lie just outside the valid range and must change nothing.
  eh.eht_adjust({.index = 0});
  eh.eht_adjust({.index = 5});
  for (i8b i = 1; i <= 4; ++i)
    EXPECT_FALSE(eh.msg(i).adjusted);
  // Without an index the last message is meant. It is marked as adjusted even though no value was
  // given, and its text stays as it was.
  eh.eht_adjust({});
  EXPECT_TRUE(eh.msg(4).adjusted);
  EXPECT_EQ(eh.msg(4).message, "four");
  eh.eht_adjust(
      {.message = "x", .etype = 1, .ecode = 5, .routine = "Q", .id = -1, .location = 3, .index = 1});
  const error_message &m = eh.msg(1);
  EXPECT_EQ(m.message, "x");
  EXPECT_EQ(m.etype, 1);
  EXPECT_EQ(m.ecode, 5);
  EXPECT_EQ(m.routine, "Q");
  EXPECT_EQ(m.id, -1);
  EXPECT_EQ(m.location, 3);
  EXPECT_TRUE(m.adjusted);
}

TEST(ErrorMessage, ResetAndCopies) {
  error_handler eh;
  eh.eht_enter("A");
  eh.eht_add({.message = "m", .etype = 3, .iv = 1, .rv = 2.0, .id = 3, .location = 4});
  error_message copy;
  // Takes over the whole message, including the names on its stack and the end-of-block mark.
  copy.emt_set_from_type(eh.msg(1));
  EXPECT_EQ(copy.message, "m");
  EXPECT_EQ(copy.iv, 1);
  EXPECT_EQ(copy.rv, 2.0);
  EXPECT_EQ(names_of(copy.stack), std::vector<std::string>{"A"});
  EXPECT_TRUE(copy.last_in_block);

  copy.emt_reset();
  EXPECT_EQ(copy.etype, not_given);
  EXPECT_EQ(copy.ecode, not_given);
  EXPECT_EQ(copy.message, "");
  EXPECT_EQ(copy.stack.depth, 0);
  EXPECT_EQ(copy.stack.keep_mode, 2);
  EXPECT_FALSE(copy.last_in_block);
  // The argument decides the keep mode the message's stack is left with: 2 by default, 0 when
  // false is passed.
  copy.emt_reset(false);
  EXPECT_EQ(copy.stack.keep_mode, 0);

  // Values left out become 0 for severity and code, unlike after emt_reset, which sets both to
  // not_given.
  copy.emt_set_from_values({.routine = "R", .terminate = true});
  EXPECT_EQ(copy.etype, 0);
  EXPECT_EQ(copy.ecode, 0);
  EXPECT_EQ(copy.routine, "R");
  EXPECT_TRUE(copy.terminate);
  EXPECT_TRUE(copy.last_in_block);
}

TEST(EhtInitialise, ClearsCountAndTerminateButKeepsTheArray) {
  error_handler eh;
  // A negative size is treated as 0: the handler counts as initialised but owns no slots, and the
  // first message then brings in the usual 20.
  eh.eht_initialise(-3);
  EXPECT_TRUE(eh.eht_has_been_initialised());
  EXPECT_EQ(eh.messages.size(), 0u);
  eh.eht_add({.message = "e", .ecode = 1});
  EXPECT_EQ(eh.messages.size(), 20u);
  eh.eht_set_msg_prefix("keep");
  eh.debug_level = 3;
  // Asking for 5 does not shrink the 20 slots already there. Prefix and debug level survive too,
  // whereas eht_reset clears the prefix.
  eh.eht_initialise(5);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.messages.size(), 20u);
  EXPECT_EQ(eh.message_prefix, "keep");
  EXPECT_EQ(eh.debug_level, 3);
}

TEST(Names, SeverityWordsAndCodeNames) {
  const std::pair<i8b, const char *> words[] = {
      {1, "note"}, {2, "notice"},     {3, "warning"},         {4, "error"},   {5, "user"},
      {6, "info"}, {999, "internal"}, {9999, "continuation"}, {7, "unknown"}, {0, "unknown"}};
  for (const auto &[e, w] : words)
    EXPECT_EQ(etype_as_string(e), w) << e;
  // A named code gives its name followed by the number in brackets, or the name alone when the
  // second argument is true. Codes 136 and 8 have no name and give just their digits, while the
  // unknown negative code at the end is labelled as not defined.
  EXPECT_EQ(code_as_string(1), "ehc_invalid_json (1)");
  EXPECT_EQ(code_as_string(-999), "ehc_alloc_fail (-999)");
  EXPECT_EQ(code_as_string(-999, true), "ehc_alloc_fail");
  EXPECT_EQ(code_as_string(136), "136");
  EXPECT_EQ(code_as_string(8, true), "8");
  EXPECT_EQ(code_as_string(0), "ehc_noerror (0)");
  EXPECT_EQ(code_as_string(7, true), "ehc_io");
  EXPECT_EQ(code_as_string(-987654), "ehc_not_defined (-987654)");

  // Starting from values that are not the defaults shows that every argument is overwritten. The
  // id goes to 0, while code and severity go to not_given.
  i8b c = 1, e = 1, id = 1;
  std::string m = "m", r = "r";
  set_eht_defaults(c, e, id, m, r);
  EXPECT_EQ(c, not_given);
  EXPECT_EQ(e, not_given);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(m, "");
  EXPECT_EQ(r, "");
}

TEST(K7verrlev, CountsMessagesAtOrAboveALevelWithoutContinuations) {
  error_handler eh;
  // A handler that was never entered or initialised can be asked as well and holds nothing to
  // count.
  EXPECT_EQ(k7verrlev(eh, 4), 0);
  eh.eht_enter("A");
  eh.eht_add({.message = "e", .etype = ehs_error});
  eh.eht_add({.message = "e+", .etype = ehs_continuation});
  eh.eht_add({.message = "i", .etype = ehs_internal});
  eh.eht_add({.message = "w", .etype = ehs_warning});
  EXPECT_EQ(k7verrlev(eh, 4), 2);
  EXPECT_EQ(k7verrlev(eh, 999), 1);
  // The continuation has severity 9999, which is numerically above 1000, so the 0 here proves that
  // continuations are skipped and not merely compared. For the same reason the low limit -5 gives
  // 3, not 4.
  EXPECT_EQ(k7verrlev(eh, 1000), 0);
  EXPECT_EQ(k7verrlev(eh, -5), 3);
}

} // namespace error_handler_test
