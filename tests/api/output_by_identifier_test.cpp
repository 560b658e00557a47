// Output by identifier, scalars and table data through the C interface, on an object whose store the
// test fills itself: a table T (a title; a real column C, an integer column N, a string column W), an
// empty table E, a real scalar S, an integer scalar I, a 64-bit integer scalar BIG and a string
// scalar STR.
#include "codr_host.hpp"
#include "ondrel/codr.h"

#include "api/ainv_object_type.hpp"
#include "api/handle_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ondrel {
namespace output_by_identifier_test {
namespace {

using answer = codr_testing::json_answer;

// Fills an object's output store directly and then reads it back through the C calls, so the
// expected texts, sizes and errors follow from known values and no model is fitted. SetUp creates
// the handle, reaches the object behind it and stores the tables and scalars; the tests then go
// through the handle alone. The object also carries the messages of earlier calls, so the order of
// requests within a test matters: a failing call has to be followed by its ERROR_INFORMATION
// request before another call fails. Each test gets a fresh object, which TearDown releases.
class identifiers : public ::testing::Test {
protected:
  void SetUp() override {
    int32_t status = -1;
    // The 4 is the length of "AINV"; the identifiers in the calls below are likewise passed with
    // an explicit length.
    codr_initialise(&status, &h, "AINV", 4);
    ASSERT_EQ(status, 0);
    error_handler eh;
    i8b type = 0;
    ainv_object *object = nullptr;
    // The C interface hands out only the handle, so the object is looked up from it to reach its
    // output store, otst.
    handle_to_object(eh, h, type, nullptr, &object);
    ASSERT_NE(object, nullptr);
    output_table_store &st = object->otst;
    output_table &t = st.table(st.otst_register_table(eh));
    t.ott_setup(eh, "T", {.nrows = 2});
    t.ott_add_column(eh, ot_col_type_real, "C", {.name = "Column C"});
    t.ott_add_column(eh, ot_col_type_integer, "N");
    t.ott_add_column(eh, ot_col_type_string, "W");
    t.ott_add_title(eh, "T title");
    // A row has to be opened before its values are set. The setters are split by type, so each row
    // takes one real, one integer and one string, matching columns C, N and W.
    t.ott_next_row(eh);
    t.ott_set_real_values(eh, 1.5);
    t.ott_set_integer_values(eh, 7);
    t.ott_set_string_values(eh, "ab");
    t.ott_next_row(eh);
    t.ott_set_real_values(eh, -2.25);
    t.ott_set_integer_values(eh, 8);
    t.ott_set_string_values(eh, "c");
    // E is registered and named but gets no columns, title or values: its name is known, yet it
    // has nothing to output.
    st.table(st.otst_register_table(eh)).ott_setup(eh, "E");
    st.otst_save_scalar_real_wp(eh, "S", 2.5);
    st.otst_save_scalar_integer(eh, "I", 42);
    // 2^33 + 5 = 8589934597 lies beyond the 32-bit range, so the integer scalar call has to refuse
    // it instead of cutting it to 5.
    st.otst_save_scalar_integer(eh, "BIG", (i8b{1} << 33) + 5);
    st.otst_save_scalar_string(eh, "STR", "hello");
    // The handle lookup and the filling calls share eh, so this one check covers them all.
    ASSERT_EQ(eh.message_count, 0);
  }
  void TearDown() override { codr_cleanup(&h); }

  answer json(const std::string &id) { return codr_testing::output_json(&h, id); }
  // Goes through the same JSON call as other requests, yet reading the messages does not replace
  // them, so it can be repeated.
  std::string error_information() { return json("ERROR_INFORMATION").text; }

  codr_handle h = nullptr;
};

TEST_F(identifiers, keywords_names_and_the_parts_accounted_for) {
  const answer list = json("AVAILABLE_OUTPUT");
  ASSERT_EQ(list.status, 0);
  // Tables with a description (not E), then the scalars with "type" only.
  const std::size_t t = list.text.find("\"T\""), s = list.text.find("\"S\""), str = list.text.find("\"STR\"");
  // The names are searched with their quotes, so that "S" is not found inside "STR" and "T" not
  // inside a longer name.
  EXPECT_NE(t, std::string::npos);
  EXPECT_LT(t, s);
  EXPECT_NE(str, std::string::npos);
  EXPECT_EQ(list.text.find("\"E\""), std::string::npos);
  EXPECT_EQ(list.text.find("2.5"), std::string::npos);
  EXPECT_EQ(json("available_Output").text, list.text);

  const answer full_s = json("AVAILABLE_OUTPUT_FULL:S");
  EXPECT_NE(full_s.text.find("\"type\": \"ot_col_type_real\""), std::string::npos) << full_s.text;
  EXPECT_NE(full_s.text.find("\"value\": 2.5"), std::string::npos) << full_s.text;
  const answer short_s = json("AVAILABLE_OUTPUT:S");
  EXPECT_NE(short_s.text.find("ot_col_type_real"), std::string::npos);
  EXPECT_EQ(short_s.text.find("value"), std::string::npos);
  EXPECT_EQ(json("S").text, "{\n  \"S\": 2.5\n}");
  // Case does not matter, and the OPTIONAL prefix changes nothing when the identifier exists.
  EXPECT_EQ(json("s").text, json("OPTIONAL:S").text);

  const answer titles = json("T:TITLES");
  EXPECT_NE(titles.text.find("T title"), std::string::npos);
  // Empty parts, a trailing colon and blanks around a part are dropped before the lookup, so these
  // all reduce to T and TITLES.
  for (const char *same : {"T::TITLES", "T:TITLES:", " t : titles ", "OPTIONAL:T:TITLES"})
    EXPECT_EQ(json(same).text, titles.text) << same;
  // A table that exists but has no footnotes or titles answers with an empty JSON object, not with
  // an error.
  EXPECT_EQ(json("T:FOOTNOTES").text, "{}");
  EXPECT_EQ(json("E:TITLES").text, "{}");
  EXPECT_EQ(json("T:C").text, "{\n  \"C\": [\n    1.5,\n    -2.25\n  ]\n}");
  const answer column = json("AVAILABLE_OUTPUT:T:N");
  EXPECT_NE(column.text.find("\"tag\": \"N\""), std::string::npos) << column.text;
  // lcv counts the text bytes with one NUL per string: "ab" takes 3 and "c" takes 2, giving 5.
  EXPECT_NE(json("T").text.find("\"lcv\": 5"), std::string::npos);
}

TEST_F(identifiers, what_names_nothing_fails_or_with_the_prefix_gives_the_empty_text) {
  struct row {
    const char *id;
    const char *message; // expected in ERROR_INFORMATION; null: the empty text with status 0
  };
  // The messages quote the identifier in upper case, as "t:titles:x" shows. With the OPTIONAL
  // prefix the same kinds of request end with status 0 and leave the answer empty.
  const std::vector<row> rows = {
      {"X", "the output information with ID X can not be output via JSON"},
      {"OPTIONAL:X", nullptr},
      {"t:titles:x", "the output information with ID T:TITLES:X can not be output via JSON"},
      {"OPTIONAL:T:TITLES:X", nullptr},
      {"ERROR_INFORMATION:X", "ID ERROR_INFORMATION:X can not be output via JSON"},
      {"CURRENT_OPTIONS", "ID CURRENT_OPTIONS can not be output via JSON"},
      {"OPTIONAL:CURRENT_OPTIONS", nullptr},
      {"INPUT_JSON", "ID INPUT_JSON can not be output via JSON"},
      {"VERSION_INFORMATION:X", "ID VERSION_INFORMATION:X can not be output via JSON"},
      {"OPTIONAL:VERSION_INFORMATION", nullptr},
      {"AVAILABLE_OUTPUT:T:C:X", "ID AVAILABLE_OUTPUT:T:C:X can not be output via JSON"},
      {"AVAILABLE_OUTPUT:T:X", "unable to find X in table T"},
      {"OPTIONAL:AVAILABLE_OUTPUT:T:X", nullptr},
      {"AVAILABLE_OUTPUT:S:X", "ID AVAILABLE_OUTPUT:S:X can not be output via JSON"},
      {"T:X", "ID T:X can not be output via JSON"},
  };
  for (const row &r : rows) {
    const answer a = json(r.id);
    if (r.message == nullptr) {
      EXPECT_EQ(a.status, 0) << r.id;
      // Length tells the two outcomes apart: 1 for a valid but empty answer, 0 for a failed
      // request.
      EXPECT_EQ(a.length, 1) << r.id;
      EXPECT_EQ(a.text, "") << r.id;
    } else {
      EXPECT_EQ(a.status, 4) << r.id; // a terminating error of severity 4
      EXPECT_EQ(a.length, 0) << r.id;
      const std::string e = error_information();
      EXPECT_NE(e.find(r.message), std::string::npos) << r.id << ": " << e;
      EXPECT_NE(e.find("CODR_OUTPUT_JSON"), std::string::npos) << e;
    }
  }
}

TEST_F(identifiers, an_empty_table_and_an_empty_request_give_no_message) {
  for (const char *id : {"E", "AVAILABLE_OUTPUT:E"}) {
    const answer a = json(id);
    EXPECT_EQ(a.status, 0) << id;
    EXPECT_EQ(a.length, 1) << id;
  }
  // None of these leaves a part to look up once blanks, colons and the prefix are gone. The call
  // succeeds, sets the length to 0 and leaves the buffer alone, unlike the known but empty table
  // E, which gives length 1.
  for (const char *id : {"", "   ", ":::", "OPTIONAL", "OPTIONAL::"}) {
    char buffer[4] = "xyz";
    int32_t n = 4, status = -1;
    codr_output_json(&status, &h, id, static_cast<int32_t>(std::strlen(id)), buffer, &n);
    EXPECT_EQ(status, 0) << '"' << id << '"';
    EXPECT_EQ(n, 0) << '"' << id << '"';
    EXPECT_STREQ(buffer, "xyz");
  }
}

TEST_F(identifiers, error_information_keeps_the_last_call_that_left_messages) {
  json("X");
  const std::string first = error_information();
  EXPECT_NE(first.find("ID X can not"), std::string::npos);
  // A successful call leaves no message, so the record of the failed "X" must survive it.
  EXPECT_EQ(json("S").status, 0);
  EXPECT_EQ(error_information(), first);
  // A short buffer ends the call without recording.
  int32_t status = -1, n = 1;
  char c = 0;
  // One byte cannot hold the answer for S, so the call fails and returns a larger size in n.
  codr_output_json(&status, &h, "S", 1, &c, &n);
  EXPECT_EQ(status, 4);
  EXPECT_GT(n, 1);
  EXPECT_EQ(error_information(), first);
}

// ---- scalars ----

TEST_F(identifiers, scalars_are_read_only_through_the_call_of_their_type) {
  int32_t status = -1, i = -7;
  double r = -7;
  codr_output_real_scalar(&status, &h, "s", 1, &r);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r, 2.5);
  codr_output_integer_scalar(&status, &h, "I", 1, &i);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(i, 42);

  struct row {
    const char *id;
    bool integer_call;
    const char *message;
  };
  // Types are not converted in either direction: an integer is not widened to a real, nor a real
  // cut to an integer. These calls do not know the OPTIONAL prefix and take it as part of the
  // name, and a table's name does not count as a scalar.
  const std::vector<row> rows = {
      {"I", false, "the output information with ID I can not be output via this call due to its type"},
      {"S", true, "the output information with ID S can not be output via this call due to its type"},
      {"STR", false, "ID STR can not be output via this call due to its type"},
      {"STR", true, "ID STR can not be output via this call due to its type"},
      {"OPTIONAL:S", false, "the output information with ID OPTIONAL:S does not exist"},
      {"T", false, "the output information with ID T does not exist"},
      {"BIG", true,
       "ID BIG can not be output via this call: its value 8589934597 does not fit a 32-bit integer"},
  };
  for (const row &x : rows) {
    // Both outputs are reset to -7 for each row, so the checks below show that a refused call
    // writes to neither.
    i = -7;
    r = -7;
    if (x.integer_call)
      codr_output_integer_scalar(&status, &h, x.id, static_cast<int32_t>(std::strlen(x.id)), &i);
    else
      codr_output_real_scalar(&status, &h, x.id, static_cast<int32_t>(std::strlen(x.id)), &r);
    EXPECT_EQ(status, 4) << x.id;
    EXPECT_EQ(i, -7) << x.id;
    EXPECT_EQ(r, -7) << x.id;
    const std::string e = error_information();
    EXPECT_NE(e.find(x.message), std::string::npos) << x.id << ": " << e;
  }
}

// ---- table data ----

TEST_F(identifiers, table_data_follows_the_capacity_protocol) {
  // All capacities 0: the size message returns the sizes needed.
  int32_t status = -1, lrv = 0, liv = 0, lcv = 0;
  // The capacities are read on entry and overwritten with the sizes needed, which is why null
  // arrays can go with zeros here. The next call passes the returned 2, 2 and 5 straight back as
  // its capacities.
  codr_output_table_data(&status, &h, "t", 1, nullptr, &lrv, nullptr, &liv, nullptr, &lcv);
  EXPECT_EQ(status, 4);
  EXPECT_NE(error_information().find("size of at least one supplied array is too small"), std::string::npos);
  EXPECT_EQ(lrv, 2);
  EXPECT_EQ(liv, 2);
  EXPECT_EQ(lcv, 5);
  // Exactly the room needed: the text arrives whole, its last byte the NUL that ends the last string.
  std::vector<double> rv(2);
  std::vector<int32_t> iv(2);
  std::string cv(8, 'x');
  codr_output_table_data(&status, &h, "T", 1, rv.data(), &lrv, iv.data(), &liv, cv.data(), &lcv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rv, (std::vector<double>{1.5, -2.25}));
  EXPECT_EQ(iv, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(lcv, 5);
  // The length 8 is given explicitly because the literal would otherwise end at its first NUL. The
  // three trailing x show that nothing is written past the capacity of 5.
  EXPECT_EQ(cv, std::string("ab\0c\0xxx", 8));
  // More room: one more NUL follows.
  lcv = 7;
  cv.assign(8, 'x');
  codr_output_table_data(&status, &h, "T:", 2, rv.data(), &lrv, iv.data(), &liv, cv.data(), &lcv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lcv, 7);
  // Byte 5 becomes the extra NUL while byte 6, still within the capacity of 7, keeps its x: the
  // spare room is not cleared. On success lcv also stays at 7 and is not lowered to 5.
  EXPECT_EQ(cv, std::string("ab\0c\0\0xx", 8));
  // Less room: nothing written, the size needed returned.
  lcv = 4;
  cv.assign(8, 'x');
  // The real and integer arrays are large enough here; a single short array is enough to fail the
  // call.
  codr_output_table_data(&status, &h, "T", 1, rv.data(), &lrv, iv.data(), &liv, cv.data(), &lcv);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(lcv, 5);
  EXPECT_EQ(cv, std::string(8, 'x'));
}

TEST_F(identifiers, one_column_or_one_kind_of_value_through_the_narrow_calls) {
  int32_t status = -1, lrv = 2, liv = 2;
  std::vector<double> rv(2, 0);
  std::vector<int32_t> iv(2, 0);
  // This call has no arguments for integers or texts, so the whole of T fails even though its two
  // reals would fit. Naming column C, as below, removes the other kinds.
  codr_output_real(&status, &h, "T", 1, rv.data(), &lrv);
  EXPECT_EQ(status, 4); // no room for the integers and the texts
  EXPECT_EQ(lrv, 2);
  codr_output_real(&status, &h, "T:C", 3, rv.data(), &lrv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rv, (std::vector<double>{1.5, -2.25}));
  codr_output_integer(&status, &h, "t:n", 3, iv.data(), &liv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(iv, (std::vector<int32_t>{7, 8}));
  lrv = -5;
  // A negative capacity is handled as too small, and the size needed replaces it.
  codr_output_real(&status, &h, "T:C", 3, rv.data(), &lrv);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(lrv, 2);
  // The table calls reject an empty identifier, which the JSON call accepts silently, and a scalar
  // such as S does not exist for them. The capacity keeps its value of 2.
  for (const char *id : {"T:C:X", "T:Q", "S", "", "X"}) {
    lrv = 2;
    codr_output_real(&status, &h, id, static_cast<int32_t>(std::strlen(id)), rv.data(), &lrv);
    EXPECT_EQ(status, 4) << id;
    EXPECT_EQ(lrv, 2) << id;
    EXPECT_NE(error_information().find("does not exist"), std::string::npos) << id;
  }
}

TEST_F(identifiers, a_table_without_strings_gives_a_single_nul_as_its_text) {
  int32_t status = -1, lrv = 2, liv = 0, lcv = 3;
  std::vector<double> rv(2, 0);
  char cv[3] = {'x', 'x', 'x'};
  // Column C holds reals only, so a null integer array with capacity 0 is enough. The text still
  // gets one NUL to end it, and the byte after it is untouched.
  codr_output_table_data(&status, &h, "T:C", 3, rv.data(), &lrv, nullptr, &liv, cv, &lcv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cv[0], '\0');
  EXPECT_EQ(cv[1], 'x');
}

} // namespace
} // namespace output_by_identifier_test
} // namespace ondrel
