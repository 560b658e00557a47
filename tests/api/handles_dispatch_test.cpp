// Handles, dispatch by kind, the call status and the host callback, from the inside.
#include "odr_host.hpp"
#include "ondrel/codr.h"

#include "api/ainv_object_type.hpp"
#include "api/handle_type.hpp"
#include "api/object_dispatch.hpp"
#include "api/odr_object.hpp"
#include "api/version_info_ib.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace handles_dispatch_test {
namespace {

// Messages are numbered from 1, so the message count is also the index of the newest one. With no
// messages the placeholder text makes a failed comparison readable instead of indexing a message
// that is not there.
std::string last_text(const error_handler &eh) {
  return eh.message_count > 0 ? eh.msg(eh.message_count).message : std::string("<none>");
}

TEST(handles, type_codes_read_as_identifiers_and_phrases) {
  struct row {
    i8b code;
    std::string ident, phrase;
  };
  for (const row &r : std::vector<row>{{111, "handle_for_odr_object (111)", "an odr object"},
                                       {222, "handle_for_ainv_object (222)", "an ainv object"},
                                       {0, "handle_is_unknown (0)", "an unknown object"},
                                       {-888, "handle_is_null (-888)", "a null object"},
                                       {-999, "handle_is_invalid (-999)", "an invalid object"},
                                       {5, "<UNKNOWN> (5)", "<UNKNOWN>"}}) {
    // The two defaults differ: an identifier carries its code, while a phrase leaves it out when
    // the second argument is empty. For 111 that gives "handle_for_odr_object (111)" and "an odr
    // object".
    EXPECT_EQ(handle_for_int_2_string(r.code), r.ident);
    EXPECT_EQ(handle_for_int_2_string(r.code, {}, true), r.phrase);
  }
  // An explicit second argument overrides either default, so the phrase gains its code here and
  // the identifier loses it on the next line.
  EXPECT_EQ(handle_for_int_2_string(-888, true, true), "a null object (-888)");
  EXPECT_EQ(handle_for_int_2_string(222, false), "handle_for_ainv_object");
}

TEST(handles, resolve_classifies_null_foreign_and_live_values) {
  error_handler eh;
  host_handle h = nullptr;
  // The count is compared with this starting value rather than with zero, so handles held
  // elsewhere in the process do not disturb the test.
  const i8b before = live_handle_count();
  allocate_handle(eh, handle_for_ainv_object, h);
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_EQ(live_handle_count(), before + 1);

  object_handle *record = nullptr;
  i8b type = 0;
  cptr_to_handle_type(h, record, type);
  EXPECT_EQ(type, handle_for_ainv_object);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->tag, object_handle_tag);
  cptr_to_handle_type(nullptr, record, type);
  EXPECT_EQ(type, handle_is_null);
  EXPECT_EQ(record, nullptr);
  // The address of a plain local stands for a host value that is readable memory but no handle
  // record. It has to be told apart from null, and the record pointer must not be left pointing at
  // it.
  long long foreign = 7;
  cptr_to_handle_type(&foreign, record, type);
  EXPECT_EQ(type, handle_is_invalid);
  EXPECT_EQ(record, nullptr);

  // A caller ready only for a model-fit object gets the handle message for an A-inverse handle.
  odr_object *odr = reinterpret_cast<odr_object *>(&foreign);
  eh.eht_enter("CODR_TEST");
  // Only the model-fit slot is supplied and the A-inverse slot is null, so a live handle of type
  // 222 has nowhere to go. Both outputs start with wrong values, a non-null odr and the invalid
  // type left by the previous call, which proves that the call clears the one and sets the other.
  handle_to_object(eh, h, type, &odr, nullptr, "HND");
  EXPECT_EQ(odr, nullptr);
  EXPECT_EQ(type, handle_for_ainv_object);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(last_text(eh), "invalid handle for HND, type = 222");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  // The routine recorded with the message is the name entered by the caller above, so a host sees
  // which exported function rejected its handle.
  EXPECT_EQ(eh.msg(1).routine, "CODR_TEST");
  error_handler eh2;
  // Without an argument name the " for HND" part drops out of the message, and a null handle is
  // reported by its code, -888.
  handle_to_object(eh2, nullptr, type, &odr);
  EXPECT_EQ(last_text(eh2), "invalid handle, type = -888");

  error_handler eh3;
  // Releasing takes the handle by reference and nulls it, so the caller keeps no stale value, and
  // the live count returns to where it began.
  deallocate_handle(eh3, h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(eh3.message_count, 0);
  EXPECT_EQ(live_handle_count(), before);
}

TEST(handles, creation_and_destruction_refuse_unknown_kinds_and_foreign_values) {
  error_handler eh;
  host_handle h = nullptr;
  // 333 is neither of the two kinds that can be created. The handle stays null and the message
  // carries the routine name, although the test entered none.
  allocate_handle(eh, 333, h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(last_text(eh), "Unknown handle");
  EXPECT_EQ(eh.msg(1).routine, "ALLOCATE_HANDLE");

  long long foreign = 7;
  h = &foreign;
  error_handler eh2;
  deallocate_handle(eh2, h);
  // A refused release leaves the host's value as it was; only a successful one nulls it.
  EXPECT_EQ(h, &foreign);
  EXPECT_EQ(last_text(eh2), "Invalid handle");
  EXPECT_EQ(eh2.msg(1).routine, "DEALLOCATE_HANDLE");
  error_handler eh3;
  // Creation also refuses a variable that already holds a foreign value, and does not overwrite
  // it.
  allocate_handle(eh3, handle_for_odr_object, h);
  EXPECT_EQ(h, &foreign);
  EXPECT_EQ(last_text(eh3), "Invalid handle");
}

TEST(dispatch, pointer_check_reports_only_through_a_given_handler) {
  i8b status = -1;
  // Status and handler are both optional outputs. Without a handler the failure shows only in the
  // return value and in a status of 1; the next call passes a handler and no status.
  EXPECT_FALSE(xxx_check_pointers(handle_for_ainv_object, nullptr, nullptr, &status));
  EXPECT_EQ(status, 1);
  error_handler eh;
  xxx_check_pointers(handle_for_ainv_object, nullptr, nullptr, nullptr, &eh);
  EXPECT_EQ(last_text(eh), "unassociated pointer has been supplied for an ainv object");
  error_handler eh2;
  xxx_check_pointers(-888, nullptr, nullptr, &status, &eh2);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(last_text(eh2), "unknown pointer type, type = -888");
  ainv_object a;
  // Only the pointer that belongs to the kind matters, so a null model-fit pointer is accepted
  // beside a valid A-inverse object.
  EXPECT_TRUE(xxx_check_pointers(handle_for_ainv_object, nullptr, &a, &status));
  EXPECT_EQ(status, 0);
}

// The call status from the messages a call left.
TEST(dispatch, record_errors_takes_the_largest_severity_signed_by_termination) {
  struct row {
    const char *what;
    std::vector<eht_add_args> messages;
    i4b status;
  };
  // The magnitude is that of the worst message: 1 for a note, 3 for a warning, 6 for an error, 999
  // for an internal error. It is positive when the call terminated and negative otherwise, so a
  // lone warning gives -3, and an error followed by an info gives 6. A message without an etype
  // counts as a terminating error, and a continuation does not raise the status of its note.
  const std::vector<row> rows = {
      {"none", {}, 0},
      {"a warning", {{.message = "w", .etype = ehs_warning}}, -3},
      {"a terminating error and an info",
       {{.message = "e", .ecode = ehc_invalid_input}, {.message = "i", .etype = ehs_info}},
       6},
      {"an internal error", {{.message = "x", .etype = ehs_internal}}, 999},
      {"a note and its continuation",
       {{.message = "n", .etype = ehs_note}, {.message = "more", .etype = ehs_continuation}},
       -1},
  };
  for (const row &r : rows) {
    ainv_object a;
    // This older message shows whether the object's list is kept or replaced: after an error and
    // an info the count must be 2, not 3.
    a.eht.eht_add({.message = "earlier", .etype = ehs_warning});
    error_handler call;
    call.eht_enter("CODR_TEST");
    for (const eht_add_args &m : r.messages)
      call.eht_add(m);
    // The start value is no possible result, so the row without messages also proves that a 0 is
    // written.
    i4b status = -12345;
    xxx_record_errors(handle_for_ainv_object, nullptr, &a, status, call);
    EXPECT_EQ(status, r.status) << r.what;
    // No messages: the object keeps what it held; otherwise it holds exactly the call's.
    EXPECT_EQ(a.eht.message_count, r.messages.empty() ? 1 : static_cast<i8b>(r.messages.size())) << r.what;
    EXPECT_EQ(a.eht.terminate, call.terminate) << r.what;
  }
  error_handler call;
  call.eht_add({.message = "x", .etype = ehs_warning});
  i4b status = 0;
  // With no object to record into, the status is 1, not the -3 that the warning alone would give.
  xxx_record_errors(handle_is_null, nullptr, nullptr, status, call);
  EXPECT_EQ(status, 1);
}

TEST(dispatch, only_a_model_fit_object_answers_a_debug_section) {
  odr_object o;
  ainv_object a;
  // The level sits in the options of a model-fit object but directly in an A-inverse object. Both
  // get the same value, so the different answers below come from the kind and not from the
  // setting.
  o.options.debug_level = 16;
  a.debug_level = 16;
  EXPECT_TRUE(xxx_debug_dump(handle_for_odr_object, &o, nullptr, "input_json"));
  EXPECT_TRUE(xxx_debug_dump(handle_for_odr_object, &o, nullptr, "INPUT_JSON"));
  EXPECT_FALSE(xxx_debug_dump(handle_for_odr_object, &o, nullptr, "einfo"));
  EXPECT_FALSE(xxx_debug_dump(handle_for_odr_object, &o, nullptr, "object"));
  EXPECT_FALSE(xxx_debug_dump(handle_for_ainv_object, nullptr, &a, "input_json"));
  EXPECT_FALSE(xxx_debug_dump(handle_is_null, nullptr, nullptr, "input_json"));
}

TEST(dispatch, a_dump_with_bad_pointers_writes_one_line) {
  std::string text;
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  xxx_dump(handle_is_null, nullptr, nullptr);
  ASSERT_EQ(io_captured_text(unit_stdout, text), io_ok);
  io_close(unit_stdout);
  EXPECT_EQ(text, " something went wrong with the pointers when trying to dump data\n");
}

TEST(version, text_is_cut_after_the_parts_asked_for) {
  EXPECT_EQ(version_info_ib::version_string(), "0.1.0.1");
  EXPECT_EQ(version_info_ib::version_string(4), "0.1.0.1");
  EXPECT_EQ(version_info_ib::version_string(3), "0.1.0");
  EXPECT_EQ(version_info_ib::version_string(2), "0.1");
  EXPECT_EQ(version_info_ib::version_string(1), "0");
  // A count below 1 is treated as 1, so the major number is left in the text.
  EXPECT_EQ(version_info_ib::version_string(-4), "0");
  const std::string j = version_info_ib::version_info_to_jstr();
  // Nine members in their order.
  std::size_t at = 0;
  for (const char *key :
       {"\"version_information\"", "\"number\": \"0.1.0.1\"", "\"major\": 0", "\"minor\": 1", "\"patch\": 0",
        "\"build\": 1", "\"tagstr\": \"\"", "\"year\"", "\"month\"", "\"day\""}) {
    // Each search starts at the previous hit, so a member written ahead of its predecessor is not
    // found and the order is checked along with the presence.
    const std::size_t p = j.find(key, at);
    ASSERT_NE(p, std::string::npos) << key << " in " << j;
    at = p;
  }
  EXPECT_GE(ondrel_version::year, 2024);
  EXPECT_GE(ondrel_version::month, 1);
  EXPECT_LE(ondrel_version::month, 12);
}

// The host's monitor function as the tests drive it.
struct monitor_log {
  std::vector<std::string> texts;
  std::vector<i4b> lengths;
  std::vector<i4b> status_on_entry;
  i4b answer = 0;
  // When false, the monitor returns without touching the status, like a host that ignores it.
  bool answer_written = true;
};
// The callback signature has no room for user data, so the function finds its log through this
// global. The fixture sets it before each test and clears it afterwards; test_monitor does not
// check it for null.
monitor_log *current_log = nullptr;

void test_monitor(i4b *status, const char *text, i4b length) {
  current_log->status_on_entry.push_back(*status);
  // The string is built from the given length rather than up to the first nul, so a nul counted in
  // the length stays visible to the checks.
  current_log->texts.emplace_back(text, static_cast<std::size_t>(length));
  current_log->lengths.push_back(length);
  if (current_log->answer_written)
    *status = current_log->answer;
}

class monitor : public ::testing::Test {
protected:
  void SetUp() override {
    current_log = &log;
    ct.ct_reset(false);
  }
  void TearDown() override { current_log = nullptr; }
  monitor_log log;
  communication ct;
};

TEST_F(monitor, texts_reach_the_host_trimmed_with_a_counted_nul_and_a_status_of_0) {
  error_handler eh;
  EXPECT_FALSE(ct.ct_has_monitor_function(1, 1));
  // Trailing blanks in the function name are ignored, although its case is not.
  ct.ct_register_function(eh, test_monitor, "MONITOR_FUNCTION   ");
  ASSERT_EQ(eh.message_count, 0);
  EXPECT_TRUE(ct.ct_has_monitor_function());
  // A host that does not answer leaves the status at 0: go on.
  log.answer_written = false;
  bool sent = false;
  ct.ct_monitor_function(eh, 2, 2, "abc  ", {}, &sent);
  // A text of blanks only is still sent, as a single nul of length 1. The flag checked below is
  // the one from this second call; the log size of 2 confirms the first.
  ct.ct_monitor_function(eh, 2, 2, "   ", {}, &sent);
  EXPECT_TRUE(sent);
  EXPECT_EQ(eh.message_count, 0);
  ASSERT_EQ(log.texts.size(), 2u);
  // The explicit size of 4 is needed because a string built from the literal alone would stop at
  // the nul and hold 3 characters.
  EXPECT_EQ(log.texts[0], std::string("abc\0", 4));
  EXPECT_EQ(log.lengths[0], 4);
  EXPECT_EQ(log.texts[1], std::string("\0", 1));
  EXPECT_EQ(log.status_on_entry, (std::vector<i4b>{0, 0}));
  // Another front end is not called.
  ct.ct_monitor_function(eh, 2, 1, "abc", {}, &sent);
  EXPECT_FALSE(sent);
}

TEST_F(monitor, the_host_answer_aborts_or_finishes_once) {
  error_handler eh;
  ct.ct_register_function(eh, test_monitor, "MONITOR_FUNCTION");
  log.answer = -1;
  ct.ct_monitor_function(eh, 2, 2, "x");
  // A negative answer asks to finish and does not terminate. Giving it again adds no second
  // message, though the host is still called.
  ct.ct_monitor_function(eh, 2, 2, "x");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(last_text(eh), "User sent a finish code, code = -1");
  EXPECT_FALSE(eh.terminate);
  log.answer = 3;
  ct.ct_monitor_function(eh, 2, 2, "x");
  EXPECT_EQ(last_text(eh), "User sent an abort code, code = 3");
  EXPECT_TRUE(eh.terminate);
  bool sent = true;
  // Once the positive answer has set terminate, the host is no longer called. The flag starts true
  // to prove it is reset, and the log stays at 3 texts: two finishes and one abort.
  ct.ct_monitor_function(eh, 2, 2, "x", {}, &sent);
  EXPECT_FALSE(sent);
  EXPECT_EQ(log.texts.size(), 3u);
}

TEST_F(monitor, registration_is_case_sensitive_here) {
  error_handler eh;
  ct.ct_register_function(eh, test_monitor, "Monitor_Function");
  EXPECT_EQ(last_text(eh), "Monitor_Function is an unknown function type");
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
  // A rejected name leaves no function registered.
  EXPECT_FALSE(ct.ct_has_monitor_function());
}

} // namespace
} // namespace handles_dispatch_test
} // namespace ondrel

namespace ondrel {
namespace handles_dispatch_test {
namespace {

// The exported functions echo a JSON text they received when the model-fit object selects the
// "input_json" section, whether or not the object took the text.
TEST(dispatch, input_texts_are_echoed_when_the_object_asks_for_them) {
  odr_testing::odr_host o;
  testing::internal::CaptureStdout();
  o.input("{\"a\": 1}");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The section is selected on the same object between two identical inputs, so the echo can only
  // come from this setting. The echoed text gains a newline.
  o.object().options.debug_level = 16;
  testing::internal::CaptureStdout();
  o.input("{\"a\": 1}");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"a\": 1}\n");
}

TEST(dispatch, a_dump_of_a_new_ainv_object_says_there_is_nothing) {
  codr_handle h = nullptr;
  int32_t status = -1;
  codr_initialise(&status, &h, "AINV", 4);
  testing::internal::CaptureStdout();
  codr_dump(&h);
  // The expected banner reads "ODR object" for an A-inverse handle too.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ODR object ...\n no information available\n... ODR object\n");
  codr_cleanup(&h);
}

} // namespace
} // namespace handles_dispatch_test
} // namespace ondrel
