// The C interface as a host sees it: only codr.h is included here.
#include "codr_host.hpp"
#include "ondrel/codr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace codr_abi_test {

namespace {

// A strlen count stops at the first null byte, so the table row that begins with "\0" has to state
// its own length of 4.
int32_t len(const char *s) {
  return static_cast<int32_t>(std::strlen(s));
}

using codr_testing::json_answer;
using codr_testing::output_json;

void recording_monitor(int32_t *status, const char *, int32_t) {
  *status = 0;
}

// An object of one kind behind a handle, cleaned up at the end of the test.
class object {
public:
  // h is null when the body runs, so the call makes a new object and has none to replace. A
  // failure is only kept in status_, so a test that depends on the object should look at created()
  // first.
  explicit object(const char *kind) { codr_initialise(&status_, &h, kind, len(kind)); }
  ~object() { codr_cleanup(&h); }
  // A copy would hold the same handle value, and both destructors would then clean it up.
  object(const object &) = delete;
  object &operator=(const object &) = delete;
  int32_t created() const { return status_; }
  codr_handle h = nullptr;

private:
  int32_t status_ = -1;
};

// The kind behind a handle, as a host can tell it: only a model-fit object takes a monitor function.
std::string kind_of(codr_handle *h) {
  // The probe changes what it looks at: on a model-fit object the monitor stays registered
  // afterwards.
  int32_t status = -1;
  codr_register_function(&status, h, recording_monitor, "monitor_function", 16);
  // Status 0 means the function was taken and 4 that the kind refuses it. Any other status goes
  // into the text, so a null handle gives "status 1" and a failed comparison shows the reason.
  return status == 0 ? "ODR" : status == 4 ? "AINV" : "status " + std::to_string(status);
}

// One row of the table: what goes into codr_initialise and what must come out.
struct initialise_case {
  const char *text;
  int32_t length; // -1: the text's own length
  int32_t status;
  const char *kind; // the kind made, when status is 0
};

// googletest finds this by argument-dependent lookup and prints it when a row fails. The length is
// shown because rows can share a text and differ only in how much of it is passed.
void PrintTo(const initialise_case &c, std::ostream *os) {
  *os << '"' << c.text << "\" length " << c.length;
}

class initialise_kinds : public ::testing::TestWithParam<initialise_case> {};

TEST_P(initialise_kinds, give_the_status_and_the_kind_of_the_table) {
  const initialise_case &c = GetParam();
  codr_handle h = nullptr;
  int32_t status = -1;
  // Because -1 stands for the text's own length here, the row for a negative length uses -3.
  codr_initialise(&status, &h, c.text, c.length == -1 ? len(c.text) : c.length);
  EXPECT_EQ(status, c.status) << c.text;
  // A refused kind must leave the null handle null; a made one is identified by how it behaves.
  if (c.status == 0)
    EXPECT_EQ(kind_of(&h), c.kind) << c.text;
  else
    EXPECT_EQ(h, nullptr) << c.text;
  // In the refused rows this is a cleanup of a null handle, which must also leave it null.
  codr_cleanup(&h);
  EXPECT_EQ(h, nullptr);
}

// Length 0 gives the default kind whatever the text says. Case and trailing blanks do not count,
// but a leading blank does. Status 1 is a kind that was read but is unknown, such as "ODRX" or a
// JSON type of "none"; status 2 is JSON that gives no type text: the member is missing, is a
// number, or is cut off inside its string.
INSTANTIATE_TEST_SUITE_P(
    codr, initialise_kinds,
    ::testing::Values(
        initialise_case{"whatever the pointer holds", 0, 0, "ODR"}, initialise_case{"odr", -1, 0, "ODR"},
        initialise_case{"ODR   ", -1, 0, "ODR"}, initialise_case{"Ondrel", -1, 0, "ODR"},
        initialise_case{"AINV", -1, 0, "AINV"}, initialise_case{"ainverse", -1, 0, "AINV"},
        initialise_case{R"({"type": "ainv", "other": [1, 2]})", -1, 0, "AINV"},
        initialise_case{"AINVX", 4, 0, "AINV"}, // the length cuts the text
        initialise_case{" ODR", -1, 1, ""}, initialise_case{"ODRX", -1, 1, ""},
        initialise_case{"\0ODR", 4, 1, ""}, initialise_case{"ODR", -3, 1, ""},
        initialise_case{R"({"kind": "AINV"})", -1, 2, ""}, initialise_case{R"({"type": 5})", -1, 2, ""},
        initialise_case{R"({"type": "AI)", -1, 2, ""}, initialise_case{R"({"type": "none"})", -1, 1, ""}));

TEST(codr, every_call_on_a_null_handle_returns_1_and_writes_nothing_else) {
  codr_handle h = nullptr;
  int32_t status = -1;
  // Setting status back to -1 after each check keeps a 1 left by one call from passing for the
  // answer of the next.
  auto expect_one = [&](const char *call) {
    EXPECT_EQ(status, 1) << call;
    status = -1;
  };
  codr_input_info(&status, &h, "{}", 2);
  expect_one("input_info");
  double data[2] = {1, 2};
  codr_input_real_2d(&status, &h, "{}", 2, data, 1, 2);
  expect_one("input_real_2d");
  codr_register_function(&status, &h, recording_monitor, "MONITOR_FUNCTION", 16);
  expect_one("register_function");
  // Seven letters and the terminator fill the 8 bytes, so n is the true room and a changed byte or
  // length shows up below.
  char buffer[8] = "abcdefg";
  int32_t n = 8;
  codr_check(&status, &h, buffer, &n);
  expect_one("check");
  EXPECT_EQ(n, 8);
  codr_process(&status, &h, "", 0);
  expect_one("process");
  codr_output_json(&status, &h, "VERSION_INFORMATION", 19, buffer, &n);
  expect_one("output_json");
  EXPECT_EQ(n, 8);
  EXPECT_STREQ(buffer, "abcdefg");
  double rv[2] = {7, 7};
  // The lengths are passed by address, so they start at the real array sizes and must come back
  // unchanged, not as 0 or as a needed length.
  int32_t iv[2] = {7, 7}, lrv = 2, liv = 2, lcv = 8;
  codr_output_real(&status, &h, "T", 1, rv, &lrv);
  expect_one("output_real");
  codr_output_integer(&status, &h, "T", 1, iv, &liv);
  expect_one("output_integer");
  codr_output_table_data(&status, &h, "T", 1, rv, &lrv, iv, &liv, buffer, &lcv);
  expect_one("output_table_data");
  EXPECT_EQ(lrv, 2);
  EXPECT_EQ(liv, 2);
  EXPECT_EQ(lcv, 8);
  EXPECT_EQ(rv[0], 7);
  EXPECT_EQ(iv[0], 7);
  double r = 7;
  int32_t i = 7;
  codr_output_real_scalar(&status, &h, "S", 1, &r);
  expect_one("output_real_scalar");
  codr_output_integer_scalar(&status, &h, "S", 1, &i);
  expect_one("output_integer_scalar");
  EXPECT_EQ(r, 7);
  EXPECT_EQ(i, 7);
  // codr_dump has no status argument; its complaint about the handle can only be read from
  // standard output.
  testing::internal::CaptureStdout();
  codr_dump(&h);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid handle for HND, type = -888"),
            std::string::npos);
  codr_cleanup(&h);
  EXPECT_EQ(h, nullptr);
}

TEST(codr, cleanup_twice_is_harmless_and_a_stale_handle_is_refused) {
  codr_handle h = nullptr;
  int32_t status = -1;
  codr_initialise(&status, &h, "AINV", 4);
  ASSERT_EQ(status, 0);
  // Taken before the cleanup, which sets h itself to null and would leave no old value to try.
  codr_handle copy = h;
  codr_cleanup(&h);
  EXPECT_EQ(h, nullptr);
  codr_cleanup(&h);
  EXPECT_EQ(h, nullptr);
  // The host's copy of the old value: refused, never followed.
  codr_input_info(&status, &copy, "{}", 2);
  EXPECT_EQ(status, 1);
  json_answer a = output_json(&copy, "VERSION_INFORMATION");
  EXPECT_EQ(a.status, 1);
  codr_cleanup(&copy); // reported to a handler nobody reads; the value stays
  EXPECT_NE(copy, nullptr);
  // A stale value does not reach an object made later.
  object later("ODR");
  ASSERT_EQ(later.created(), 0);
  // The new object is made after the first was cleaned up and must still get a different handle
  // value, otherwise the old copy would reach it.
  EXPECT_NE(later.h, copy);
  codr_process(&status, &copy, "", 0);
  EXPECT_EQ(status, 1);
}

TEST(codr, initialise_on_a_live_handle_replaces_its_object_unless_the_kind_is_unknown) {
  codr_handle h = nullptr;
  int32_t status = -1;
  codr_initialise(&status, &h, "ODR", 3);
  ASSERT_EQ(status, 0);
  codr_handle first = h;
  // An unknown kind is refused before the live object is touched: the handle keeps its value, and
  // kind_of shows that the object behind it still answers.
  codr_initialise(&status, &h, "XYZ", 3);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(h, first);
  EXPECT_EQ(kind_of(&h), "ODR");
  codr_initialise(&status, &h, "AINV", 4);
  EXPECT_EQ(status, 0);
  EXPECT_NE(h, first);
  EXPECT_EQ(kind_of(&h), "AINV");
  // The replaced object's value is now stale, so it gets the same status 1 as a handle that was
  // cleaned up.
  codr_handle old = first;
  codr_input_info(&status, &old, "{}", 2);
  EXPECT_EQ(status, 1);
  codr_cleanup(&h);
}

TEST(codr, initialise_on_a_foreign_value_neither_frees_nor_changes_it) {
  // Memory that the test owns and the library never handed out. The vector frees it at the end, so
  // a free by the library would be a second one, and the 42 shows whether it was written to.
  std::vector<long long> block(4, 42);
  codr_handle h = block.data();
  int32_t status = -1;
  codr_initialise(&status, &h, "AINV", 4);
  // Status 2 here, where an unknown kind gives 1; the other calls answer 1 for such a value.
  EXPECT_EQ(status, 2);
  EXPECT_EQ(h, block.data());
  EXPECT_EQ(block[0], 42);
  codr_cleanup(&h);
  EXPECT_EQ(h, block.data());
  codr_input_info(&status, &h, "{}", 2);
  EXPECT_EQ(status, 1);
}

TEST(codr, a_short_buffer_returns_the_needed_length_and_status_4) {
  object o("AINV");
  int32_t status = -1;
  // A null buffer with length 0 asks only for the size needed.
  int32_t n = 0;
  codr_output_json(&status, &o.h, "version_information", 19, nullptr, &n);
  EXPECT_EQ(status, 4);
  ASSERT_GT(n, 1);
  std::vector<char> buffer(static_cast<std::size_t>(n), 'x');
  // One byte too few. The refused call writes the needed length back into short_n, so the third
  // call can pass the same variable with the full room.
  int32_t short_n = n - 1;
  codr_output_json(&status, &o.h, "VERSION_INFORMATION", 19, buffer.data(), &short_n);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(short_n, n);
  EXPECT_EQ(buffer[0], 'x'); // nothing copied
  codr_output_json(&status, &o.h, "VERSION_INFORMATION", 19, buffer.data(), &short_n);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(short_n, n);
  // The returned length counts the terminator: the text is n - 1 characters long and its null sits
  // at index n - 1.
  EXPECT_EQ(buffer[static_cast<std::size_t>(n) - 1], '\0');
  EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(n) - 1);
  EXPECT_EQ(std::string(buffer.data()).rfind("{", 0), 0u);
}

TEST(codr, version_information_is_the_same_on_both_kinds) {
  object a("AINV"), o("ODR");
  json_answer x = output_json(&a.h, "VERSION_INFORMATION"), y = output_json(&o.h, "VERSION_INFORMATION");
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(x.text, y.text);
  EXPECT_NE(x.text.find("\"version_information\""), std::string::npos);
  EXPECT_NE(x.text.find("\"number\": \"0.1.0.1\""), std::string::npos);
}

TEST(codr, an_ainv_object_refuses_arrays_and_callbacks) {
  object o("AINV");
  int32_t status = -1;
  // Six values match the 2 by 3 shape in the JSON, so the refusal comes from the kind of object
  // and not from a bad size.
  double data[6] = {};
  codr_input_real_2d(&status, &o.h, R"({"number_of_observations": 2, "number_of_variables": 3})", 55, data, 2,
                     3);
  EXPECT_EQ(status, 999);
  // The error stays with the object, which still answers requests after status 999.
  json_answer e = output_json(&o.h, "ERROR_INFORMATION");
  EXPECT_NE(e.text.find("an ainv object does not take any 2D reall arrays"), std::string::npos) << e.text;
  codr_register_function(&status, &o.h, recording_monitor, "MONITOR_FUNCTION", 16);
  EXPECT_EQ(status, 4);
  e = output_json(&o.h, "ERROR_INFORMATION");
  EXPECT_NE(e.text.find("it is not valid to register a function to a handle holding an ainv object"),
            std::string::npos)
      << e.text;
}

TEST(codr, an_unknown_function_type_is_refused_with_code_6) {
  object o("ODR");
  int32_t status = -1;
  // 16 letters and two blanks make 18: trailing blanks and lower case are accepted in the function
  // type.
  codr_register_function(&status, &o.h, recording_monitor, "monitor_function  ", 18);
  EXPECT_EQ(status, 0);
  codr_register_function(&status, &o.h, recording_monitor, "progress", 8);
  EXPECT_EQ(status, 4);
  json_answer e = output_json(&o.h, "ERROR_INFORMATION");
  // The message shows the name in upper case although it was passed as "progress".
  EXPECT_NE(e.text.find("PROGRESS is an unknown function type"), std::string::npos) << e.text;
}

TEST(codr, check_on_a_new_ainv_object_returns_its_message_as_error_information) {
  object o("AINV");
  int32_t status = -1, n = 0;
  // Status 4 is both the short-buffer answer and the severity of the error. The second call has
  // enough room and still returns 4, so that one is the check's own result.
  codr_check(&status, &o.h, nullptr, &n);
  EXPECT_EQ(status, 4);
  ASSERT_GT(n, 1);
  std::vector<char> buffer(static_cast<std::size_t>(n));
  codr_check(&status, &o.h, buffer.data(), &n);
  EXPECT_EQ(status, 4);
  std::string text(buffer.data());
  EXPECT_NE(text.find("no information on the pedigree has been supplied"), std::string::npos) << text;
  EXPECT_NE(text.find("CODR_CHECK"), std::string::npos) << text;
  json_answer e = output_json(&o.h, "ERROR_INFORMATION");
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.text, text);
  // A model-fit object's check finds nothing.
  object f("ODR");
  // A length other than 0 beforehand shows that the check writes the 0 itself.
  n = 5;
  codr_check(&status, &f.h, buffer.data(), &n);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, 0);
}

TEST(codr, a_blank_request_fails_the_check_and_a_text_of_braces_passes_it) {
  object o("AINV");
  int32_t status = -1, n = 0;
  // Blank text is accepted on input but does not count as a request, so the check fails until "{}"
  // arrives.
  codr_input_info(&status, &o.h, "   ", 3);
  EXPECT_EQ(status, 0);
  codr_check(&status, &o.h, nullptr, &n);
  EXPECT_EQ(status, 4);
  codr_input_info(&status, &o.h, "{}", 2);
  codr_check(&status, &o.h, nullptr, &n);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, 0);
}

} // namespace

namespace {

TEST(codr, a_new_model_fit_object_answers_its_options_and_an_empty_store) {
  object o("ODR");
  json_answer a = output_json(&o.h, "current_options");
  EXPECT_EQ(a.status, 0);
  // The whole text is compared, so the order of the members and the two-space indent are part of
  // what a host may rely on.
  EXPECT_EQ(a.text, "{\n  \"options\": {\n    \"clean_up_sa_files\": true,\n    \"debug_level\": 0,\n"
                    "    \"tmp_file_root\": \"TEMP_SOMETHING\"\n  }\n}");
  // With nothing stored the answer is an empty JSON object, not an absent text.
  EXPECT_EQ(output_json(&o.h, "AVAILABLE_OUTPUT").text, "{}");
}

} // namespace

} // namespace codr_abi_test
