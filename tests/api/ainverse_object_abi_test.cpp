// The A-inverse object end to end as a host drives it: only codr.h is included here.
#include "codr_host.hpp"
#include "ondrel/codr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ainverse_object_abi_test {

namespace {

// The interface takes each text as a pointer and an int32_t length, so sizes are narrowed here.
int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

// Three animals: C has the parents A and B.
const std::string trio = R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"]})";

// The status starts at an odd value, so a call that leaves it unset cannot be taken for a success.
// The three vectors hold the table's real, integer and character parts.
struct table_data {
  int32_t status = -12345;
  std::vector<double> reals;
  std::vector<int32_t> integers;
  std::string text;
};

// Each test gets its own "ainverse" object through the handle h, created in SetUp and released in
// TearDown, so no results pass from one test to another.
class ainverse : public ::testing::Test {
protected:
  void SetUp() override {
    int32_t status = -1;
    codr_initialise(&status, &h, "ainverse", 8);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override { codr_cleanup(&h); }

  // Stores the request, runs it and returns the status of the run. Storing is expected to succeed
  // even for malformed JSON, so errors in a request have to show in the status of codr_process and
  // not in that of codr_input_info.
  int32_t process(const std::string &request, const std::string &process_text = "") {
    int32_t status = -1;
    codr_input_info(&status, &h, request.data(), len(request));
    EXPECT_EQ(status, 0);
    codr_process(&status, &h, process_text.data(), len(process_text));
    return status;
  }

  std::string json(const std::string &id) {
    const codr_testing::json_answer a = codr_testing::output_json(&h, id);
    // An empty answer is replaced by its status code, so a failed search in the text prints
    // something useful.
    return a.length > 0 ? a.text : "<status " + std::to_string(a.status) + ">";
  }

  // A whole table, row by row, sized by a first call without room.
  table_data table(const std::string &id) {
    table_data t;
    int32_t lrv = 0, liv = 0, lcv = 0;
    // Null buffers with zero lengths make this call report the sizes needed in lrv, liv and lcv.
    // The second call passes the same variables as the room available. It also overwrites the
    // status, so the tests see that of the second call.
    codr_output_table_data(&t.status, &h, id.data(), len(id), nullptr, &lrv, nullptr, &liv, nullptr, &lcv);
    t.reals.resize(static_cast<std::size_t>(lrv));
    t.integers.resize(static_cast<std::size_t>(liv));
    t.text.resize(static_cast<std::size_t>(lcv));
    codr_output_table_data(&t.status, &h, id.data(), len(id), t.reals.data(), &lrv, t.integers.data(), &liv,
                           t.text.data(), &lcv);
    return t;
  }

  codr_handle h = nullptr;
};

TEST_F(ainverse, a_trio_gives_the_inverse_the_recoded_pedigree_and_the_log_determinant) {
  ASSERT_EQ(process(trio), 0) << json("ERROR_INFORMATION");

  // The lower triangle row by row, each row's diagonal last: reals then (row, column) per row.
  const table_data a = table("TABLE_AINV_A");
  EXPECT_EQ(a.status, 0);
  // A and B have no known parents and start with a diagonal of 1. C keeps half of the variance, so
  // its diagonal is 1 / 0.5 = 2, each parent gets -1 against C, and 0.5 is added to the parents'
  // block: 1 + 0.5 = 1.5 on the diagonal and 0.5 between A and B.
  EXPECT_EQ(a.reals, (std::vector<double>{1.5, 0.5, 1.5, -1, -1, 2}));
  EXPECT_EQ(a.integers, (std::vector<int32_t>{1, 1, 2, 1, 2, 2, 3, 1, 3, 2, 3, 3}));

  double logdet = 0;
  int32_t status = -1;
  codr_output_real_scalar(&status, &h, "SCALAR_LOGDET", 13, &logdet);
  EXPECT_EQ(status, 0);
  // The value belongs to the relationship matrix and not to its inverse: 1 x 1 x 0.5 = 0.5, where
  // the inverse would give log 2.
  EXPECT_NEAR(logdet, std::log(0.5), 1e-12);
  int32_t inverted = -1;
  // The name is given in small letters here and must still find the scalar.
  codr_output_integer_scalar(&status, &h, "scalar_inverted", 15, &inverted);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(inverted, 1);
  double as_real = -7;
  // The scalar is held as an integer, so asking for it as a real must give status 4 and leave the
  // caller's variable as it was.
  codr_output_real_scalar(&status, &h, "SCALAR_INVERTED", 15, &as_real);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(as_real, -7);

  // Each animal has three numbers: its own, its male parent's and its female parent's, with 0 for
  // unknown. C is therefore 3, 1, 2.
  EXPECT_EQ(table("TABLE_AINV_PEDIGREE").integers, (std::vector<int32_t>{1, 0, 0, 2, 0, 0, 3, 1, 2}));
  // The explicit length 6 is needed because a plain literal would end at the first NUL.
  EXPECT_EQ(table("TABLE_AINV_UID").text, std::string("A\0B\0C\0", 6));
  // Four values for three animals: the array starts at index 0, the number the pedigree uses for
  // an unknown parent, and that element holds -1.
  EXPECT_EQ(table("TABLE_AINV_INBREEDING").reals, (std::vector<double>{-1, 0, 0, 0}));
}

TEST_F(ainverse, the_store_lists_its_tables_and_scalars_in_order) {
  ASSERT_EQ(process(trio), 0);
  const std::string list = json("AVAILABLE_OUTPUT");
  std::size_t at = 0;
  for (const char *name : {"TABLE_AINV_INBREEDING", "TABLE_AINV_PEDIGREE", "TABLE_AINV_A", "TABLE_AINV_UID",
                           "SCALAR_LOGDET", "SCALAR_INVERTED"}) {
    // Each search starts at the previous hit, so the names must appear in this order. The quotes
    // make the whole name match, not just the beginning of a longer one.
    const std::size_t p = list.find('"' + std::string(name) + '"', at);
    ASSERT_NE(p, std::string::npos) << name << " after " << at << " in " << list;
    at = p;
  }
  // The trio gives no sex codes, so no gender table may appear.
  EXPECT_EQ(list.find("TABLE_AINV_GENDER"), std::string::npos);
  // The inverse's table type 4 has no name; the matrix columns are VALUES, ROWID, COLID.
  const std::string a = json("TABLE_AINV_A");
  EXPECT_NE(a.find("\"type\": \"<UNKNOWN>\""), std::string::npos) << a;
  // Three animals give 3 x 4 / 2 = 6 stored elements, one table row each.
  EXPECT_NE(a.find("\"nrows\": 6"), std::string::npos) << a;
  EXPECT_LT(a.find("\"VALUES\""), a.find("\"ROWID\""));
  EXPECT_LT(a.find("\"ROWID\""), a.find("\"COLID\""));
}

TEST_F(ainverse, sex_codes_give_a_gender_table) {
  ASSERT_EQ(process(R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"],
                        "sex": [0, 1, 1]})"),
            0)
      << json("ERROR_INFORMATION");
  const table_data g = table("TABLE_AINV_GENDER");
  EXPECT_EQ(g.status, 0);
  // One value per animal, with no extra element for the unknown parent as in the inbreeding table.
  EXPECT_EQ(g.reals.size(), 3u);
  const std::string list = json("AVAILABLE_OUTPUT");
  EXPECT_LT(list.find("TABLE_AINV_INBREEDING"), list.find("TABLE_AINV_GENDER"));
  EXPECT_LT(list.find("TABLE_AINV_GENDER"), list.find("TABLE_AINV_PEDIGREE"));
}

// Every option the engine reads, each at the value it takes when left out, gives the trio's inverse.
TEST_F(ainverse, the_options_that_are_read_at_their_defaults_give_the_same_inverse) {
  ASSERT_EQ(process(R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"],
                        "mv": ["NA"], "fgen2": 0.01, "groups": 0, "groupoffset": 0, "selfing": 0,
                        "inbreed": 0, "mgs": 0, "psort": false, "options": {"debug": 0}})"),
            0)
      << json("ERROR_INFORMATION");
  EXPECT_EQ(table("TABLE_AINV_A").reals, (std::vector<double>{1.5, 0.5, 1.5, -1, -1, 2}));
  EXPECT_EQ(table("TABLE_AINV_PEDIGREE").integers, (std::vector<int32_t>{1, 0, 0, 2, 0, 0, 3, 1, 2}));
}

TEST_F(ainverse, every_process_leaves_one_set_of_results_of_the_stored_request) {
  ASSERT_EQ(process(trio), 0);
  const std::string first = json("AVAILABLE_OUTPUT");
  int32_t status = -1;
  // The second argument pair is a valid JSON text of 13 characters for another animal. The run
  // must still use the request stored before it, and must replace the results rather than add a
  // second set.
  codr_process(&status, &h, "{\"id\": [\"X\"]}", 13);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(json("AVAILABLE_OUTPUT"), first); // the process text is not used
  ASSERT_EQ(process(R"({"id": ["P", "Q"], "male": ["0", "P"], "female": ["0", "0"]})"), 0);
  EXPECT_EQ(table("TABLE_AINV_UID").text, std::string("P\0Q\0", 4));
  // Two animals have 2 x 3 / 2 = 3 elements, so nothing of the trio's six is left.
  EXPECT_EQ(table("TABLE_AINV_A").reals.size(), 3u);
}

TEST_F(ainverse, debug_bits_print_the_request_and_the_store) {
  const std::string request =
      R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"], "options": {"debug": 16}})";
  testing::internal::CaptureStdout();
  ASSERT_EQ(process(request), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("INPUT JSON ..."), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"options\": {\"debug\": 16}"), std::string::npos) << printed;
  EXPECT_NE(printed.find("... INPUT JSON"), std::string::npos) << printed;
  testing::internal::CaptureStdout();
  // The debug setting belongs to the request: one without options prints nothing, even straight
  // after a request that had them.
  ASSERT_EQ(process(trio), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // 32 dumps the store in full after populating, 64 in its other form, 96 as 32.
  auto store_dump = [&](int bits) {
    const std::string with_debug =
        R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"], "options": {"debug": )" +
        std::to_string(bits) + "}}";
    testing::internal::CaptureStdout();
    EXPECT_EQ(process(with_debug), 0);
    return testing::internal::GetCapturedStdout();
  };
  const std::string full = store_dump(32), info = store_dump(64);
  // A search backwards from position 0 can match only at the very start, so this tests the first
  // line of the output.
  EXPECT_EQ(full.rfind("ALL OUTPUT ...\n", 0), 0u) << full;
  EXPECT_NE(full.find("TABLE_AINV_UID"), std::string::npos);
  EXPECT_EQ(info.rfind("ALL OUTPUT ...\n", 0), 0u) << info;
  EXPECT_NE(info, full);
  // 96 is 32 + 64; with both bits set the full form wins.
  EXPECT_EQ(store_dump(96), full);
}

struct bad_request {
  const char *what;
  std::string request;
  const char *message; // in ERROR_INFORMATION
};

// GoogleTest finds this function through the namespace of its argument, so it must stay beside
// bad_request. Failures then show the short description instead of raw bytes.
void PrintTo(const bad_request &b, std::ostream *os) {
  *os << b.what;
}

// Joins the fixture with the parameter interface, so the parameterised test can use process and
// json as the plain tests do.
class ainverse_bad_input : public ainverse, public ::testing::WithParamInterface<bad_request> {};

TEST_P(ainverse_bad_input, fails_with_a_clear_message_and_keeps_the_earlier_results) {
  // A good run comes first, so the bad request meets an object that already holds results, not a
  // fresh one.
  ASSERT_EQ(process(trio), 0);
  const bad_request &b = GetParam();
  const int32_t status = process(b.request);
  EXPECT_GT(status, 0) << b.what;
  const std::string e = json("ERROR_INFORMATION");
  EXPECT_NE(e.find(b.message), std::string::npos) << b.what << ": " << e;
  // The object stays usable.
  EXPECT_EQ(process(trio), 0) << b.what;
}

INSTANTIATE_TEST_SUITE_P(
    codr, ainverse_bad_input,
    ::testing::Values(
        bad_request{"malformed JSON", R"({"id": ["A", "B"], "male": ["0", )",
                    "the following error was thrown by the JSON library"},
        bad_request{"an empty request", "", "the following error was thrown by the JSON library"},
        bad_request{"no id", R"({"male": ["0"], "female": ["0"]})", "Individuals not found in JSON object."},
        bad_request{"a cycle", R"({"id": ["A", "B"], "male": ["B", "A"], "female": ["0", "0"]})",
                    "Unable to sort pedigree so all parents are before their progeny."},
        bad_request{"an own parent", R"({"id": ["A", "B"], "male": ["0", "B"], "female": ["0", "0"]})",
                    "B cannot be its own male parent."},
        // Identities come back as NUL-ended texts: a NUL inside one would make two animals of it.
        bad_request{"a NUL inside an identity", R"({"id": ["A\u0000B", "B", "C"], "male": ["0", "0", "0"],
                        "female": ["0", "0", "0"]})",
                    "The identity of individual 1 holds a NUL character at position 2."},
        bad_request{"a NUL inside a parent", R"({"id": ["A", "B", "C"], "male": ["0", "0", "A\u0000"],
                        "female": ["0", "0", "B"]})",
                    "The male parent of individual 3 holds a NUL character at position 2."},
        // A misspelt option would otherwise be passed over and another inverse formed.
        bad_request{"a misspelt option", R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"],
                        "female": ["0", "0", "B"], "inbred": 0.1})",
                    "inbred is an unknown key"},
        bad_request{"a debug option that is no integer",
                    R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"],
                        "options": {"debug": "x"}})",
                    "invalid value supplied, was expecting an integer scalar, supplied value = x"}));

} // namespace

} // namespace ainverse_object_abi_test
