/*
 * Checks a store that keeps output tables and scalars, each kind numbered from 1 and found again
 * by name, with 0 standing for not found. A table is first registered for a number and then set up
 * with a name through the record behind that number, while a scalar is saved in one call that
 * finds or creates its entry. Each test builds its own error_handler and store, so counts start at
 * zero and problems are read back from the handler's messages. The last two tests read the whole
 * store as JSON, in a short and a full form.
 */
#include "output_test_support.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/json_core.hpp"
#include "foundation/test_hooks.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

namespace output_store_test {

using namespace ondrel;
using namespace ondrel::output_testing;

namespace {

// Parsing and writing the text again removes layout differences, so tests compare content only.
// Text that does not parse becomes "<invalid>", which matches no expected value.
std::string compact(std::string_view text) {
  json_core json;
  json_tree t(json.parse(text));
  return t ? json.serialize(t.get(), {.compact = true}) : "<invalid>";
}

} // namespace

TEST(OutputStore, EmptyStore) {
  output_table_store s;
  EXPECT_FALSE(s.otst_is_used());
  EXPECT_EQ(s.otst_find_table("T"), 0);
  EXPECT_EQ(s.otst_find_scalar("S"), 0);
  // Both start at 9 so that a call that leaves them untouched shows up as 18 instead of 0.
  i8b t = 9, c = 9;
  s.otst_find_table_and_column("T:C", t, c);
  EXPECT_EQ(t + c, 0);
  error_handler eh;
  EXPECT_EQ(s.otst_to_jstr(eh), "{}");
  EXPECT_EQ(s.otst_to_jstr(eh, true), "{}");
}

TEST(OutputStore, RegistrationAndLookup) {
  error_handler eh;
  output_table_store s;
  EXPECT_EQ(s.otst_register_table(eh), 1);
  EXPECT_TRUE(s.otst_is_used());
  EXPECT_EQ(s.otst_find_table(""), 0); // not set up: no name yet
  output_table &first = s.table(1);
  first.ott_setup(eh, "TABLE_SLN");
  EXPECT_EQ(s.otst_register_table(eh), 2);
  EXPECT_EQ(&s.table(1), &first); // records do not move
  // Registering a name that is already present hands back its number, so the count stays at 2.
  EXPECT_EQ(s.otst_register_table(eh, "TABLE_SLN"), 1);
  EXPECT_EQ(s.ntables, 2);
  EXPECT_EQ(s.tables.size(), 2);
  // Trailing blanks are ignored in a lookup; case and leading blanks count.
  EXPECT_EQ(s.otst_find_table("TABLE_SLN   "), 1);
  EXPECT_EQ(s.otst_find_table("table_sln"), 0);
  EXPECT_EQ(s.otst_find_table(" TABLE_SLN"), 0);
  // Two tables may carry the same name, and the lookup then gives the lower number.
  s.table(2).ott_setup(eh, "TABLE_SLN");
  EXPECT_EQ(s.otst_find_table("TABLE_SLN"), 1);
  s.otst_reset();
  EXPECT_FALSE(s.otst_is_used());
  EXPECT_EQ(s.ntables + s.nscalars, 0);
  // Numbering starts at 1 again after a reset.
  EXPECT_EQ(s.otst_register_table(eh), 1);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(OutputStore, FailedRegistration) {
  error_handler eh;
  output_table_store s;
  s.otst_register_table(eh);
  for (i4b id : {2, 3}) {
    // The argument is how many guarded allocations still succeed first: 0 for id 2, 1 for id 3.
    test_hooks::fail_guarded_allocation(id - 2); // the longer list, then the record
    EXPECT_EQ(s.otst_register_table(eh), 0);
    // Neither failure may raise the count, or a number would point at a record that does not
    // exist.
    EXPECT_EQ(s.ntables, 1);
    EXPECT_EQ(eh.msg(eh.message_count).id, id);
    EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_alloc_fail);
  }
  test_hooks::fail_guarded_allocation(0);
  s.otst_save_scalar_real_wp(eh, "S", 1.0);
  EXPECT_EQ(s.nscalars, 0);
  EXPECT_EQ(eh.msg(eh.message_count).id, 1);
  // The failed attempts used up no number, so this table gets 2.
  EXPECT_EQ(s.otst_register_table(eh), 2);
}

TEST(OutputStore, TableAndColumnByIdentifier) {
  error_handler eh;
  output_table_store s;
  s.table(s.otst_register_table(eh)).ott_setup(eh, "T");
  s.table(1).ott_add_column(eh, 2, "A");
  s.table(1).ott_add_column(eh, 2, "B");
  struct c {
    const char *id;
    i8b table, column;
  };
  // Empty parts between colons are skipped, so "T::B" means T and B. Two filled parts are the
  // limit, and an unknown column clears the table number as well.
  for (const c &k : {c{"T", 1, 0}, c{"T:B", 1, 2}, c{" T : B ", 1, 2}, c{"T:", 1, 0}, c{"T::B", 1, 2},
                     c{"T:X", 0, 0}, c{"T:B:C", 0, 0}, c{"U", 0, 0}, c{"", 0, 0}, c{":::", 0, 0}}) {
    i8b t = -1, col = -1;
    s.otst_find_table_and_column(k.id, t, col);
    EXPECT_EQ(t, k.table) << k.id;
    EXPECT_EQ(col, k.column) << k.id;
  }
}

TEST(OutputStore, Scalars) {
  error_handler eh;
  output_table_store s;
  s.otst_save_scalar_integer(eh, "S", 4);
  // Saving under a known name replaces value and type in place: S turns from integer (1) to real
  // (2) and stays scalar 1.
  s.otst_save_scalar_real_wp(eh, "S", 2.5);
  EXPECT_EQ(s.nscalars, 1);
  EXPECT_EQ(s.scalar(1).type, 2);
  // A logical has no type of its own here; true is kept as the integer 1.
  s.otst_save_scalar_logical(eh, "SCALAR_INVERTED", true);
  s.otst_save_scalar_string(eh, "MSG", "done  ");
  EXPECT_EQ(s.scalar(2).type, 1);
  EXPECT_EQ(s.scalar(2).ival, 1);
  EXPECT_EQ(*s.scalar(3).sval, "done  ");

  wp r = 0;
  i8b i = 0;
  // The caller passes a pointer for the type it wants and null for the other.
  s.otst_output_scalar(eh, "SCALAR_INVERTED", nullptr, &i);
  EXPECT_EQ(i, 1);
  s.otst_output_scalar(eh, "S", &r, nullptr);
  EXPECT_EQ(r, 2.5);
  EXPECT_EQ(eh.message_count, 0);
  // With -1 in both, a refused call that still wrote something would be noticed.
  r = -1;
  i = -1;
  s.otst_output_scalar(eh, "SCALAR_INVERTED", &r, nullptr);
  s.otst_output_scalar(eh, "S", &r, &i); // the integer destination decides
  s.otst_output_scalar(eh, "MSG", &r, nullptr);
  // The trailing blanks of the name are gone in the message below.
  s.otst_output_scalar(eh, "NONE  ", &r, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(
      messages_of(eh),
      (std::vector<msg_view>{
          {"the output information with ID SCALAR_INVERTED can not be output via this call due to its type",
           4, 3, 0, 0},
          {"the output information with ID S can not be output via this call due to its type", 4, 3, 0, 0},
          {"the output information with ID MSG can not be output via this call due to its type", 4, 3, 0, 0},
          {"the output information with ID NONE does not exist", 4, 3, 0, 0}}));
}

TEST(OutputStore, SavedEvenAfterAnEarlierTerminatingError) {
  error_handler eh;
  // This message sets the terminate flag, and the savers must still store, since the final message
  // is wanted most after a failed run.
  eh.eht_add({.message = "the run failed", .ecode = 3});
  ASSERT_TRUE(eh.terminate);
  output_table_store s;
  s.otst_save_scalar_string(eh, "SCALAR_FINAL_MESSAGE", "Terminated early");
  s.otst_save_scalar_integer(eh, "SCALAR_CONVERGENCE_FLG", 0);
  EXPECT_EQ(*s.scalar(s.otst_find_scalar("SCALAR_FINAL_MESSAGE")).sval, "Terminated early");
  EXPECT_EQ(s.scalar(s.otst_find_scalar("SCALAR_CONVERGENCE_FLG")).type, 1);
}

TEST(OutputStore, SaveJson) {
  error_handler eh;
  json_core json;
  json_tree job(
      json.parse(R"({"response": "yield", "levels": [1, 2], "opts": {}, "odd \"name\"": {"a": 1}})"));
  output_table_store s;
  s.otst_save_json(eh, "INFO_RESPONSE", json, job->member("response"));
  s.otst_save_json(eh, "L", json, job->member("levels"));
  s.otst_save_json(eh, "O", json, job->member("opts"));
  // Children count from 1, so this is the member whose name contains quotes; it must come out
  // escaped again.
  s.otst_save_json(eh, "Q", json, job->child(4));
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(s.scalar(1).type, ot_col_type_json);
  // The stored text is an object around the value, keyed by the member's name in the job and not
  // by the scalar's ID.
  EXPECT_EQ(compact(*s.scalar(1).sval), R"({"response":"yield"})");
  EXPECT_EQ(compact(*s.scalar(2).sval), R"({"levels":[1,2]})");
  EXPECT_EQ(compact(*s.scalar(3).sval), R"({"opts":{}})");
  EXPECT_EQ(compact(*s.scalar(4).sval), R"({"odd \"name\"":{"a":1}})");
  EXPECT_EQ(job->child_count(), 4); // the job is left as it was
}

TEST(OutputStore, ResizeByName) {
  error_handler eh;
  output_table_store s;
  output_table &t = s.table(s.otst_register_table(eh));
  t.ott_setup(eh, "TABLE_TRACE", {.nrows = 10});
  t.ott_add_column(eh, 2, "A");
  t.ott_next_row(eh);
  // An unknown name is passed over without a message.
  s.otst_resize(eh, "NO_SUCH");
  EXPECT_EQ(t.alloc_nrows, 10);
  s.otst_resize(eh, "TABLE_TRACE");
  EXPECT_EQ(t.alloc_nrows, 1);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(AvailableOutput, TablesThenScalars) {
  error_handler eh;
  output_table_store s;
  // Saved before any table exists, yet listed after T below, because tables come first whatever
  // the order of the calls.
  s.otst_save_scalar_string(eh, "MSG", "x");
  output_table &t = s.table(s.otst_register_table(eh));
  fill_mixed_table(t, eh);
  t.ott_add_title(eh, "title");
  s.otst_register_table(eh); // never set up: not listed
  // This table has a column but no row, which also keeps it out of the list.
  output_table &empty = s.table(s.otst_register_table(eh));
  empty.ott_setup(eh, "EMPTY");
  empty.ott_add_column(eh, 2, "A");
  s.otst_save_scalar_real_wp(eh, "LOGL", -3.5);
  s.otst_save_scalar_integer(eh, "UNSET", 0);
  // Scalar 3 is UNSET; type 0 makes it appear as ot_col_type_unknown.
  s.scalar(3).type = 0;

  json_core json;
  json_tree short_form(json.parse(s.otst_to_jstr(eh)));
  std::vector<std::string> names;
  for (const json_value *m = short_form->first_child(); m != nullptr; m = m->next())
    names.emplace_back(m->name());
  EXPECT_EQ(names, (std::vector<std::string>{"T", "MSG", "LOGL", "UNSET"}));
  const json_value *table = short_form->member("T");
  // Three rows times two real columns give 6, and times one integer column 3. The strings hold 5
  // characters in 6 cells, and 5 + 6 = 11.
  EXPECT_EQ(table->member("lrv")->integer_value(), 6);
  EXPECT_EQ(table->member("liv")->integer_value(), 3);
  EXPECT_EQ(table->member("lcv")->integer_value(), 11);
  EXPECT_EQ(table->member("titles"), nullptr);
  // A scalar is listed with its type only, without its value, and the full form does the same.
  EXPECT_EQ(json.serialize(short_form->member("MSG"), {.compact = true}), R"({"type":"ot_col_type_string"})");
  EXPECT_EQ(json.serialize(short_form->member("UNSET"), {.compact = true}),
            R"({"type":"ot_col_type_unknown"})");

  json_tree full_form(json.parse(s.otst_to_jstr(eh, true)));
  EXPECT_NE(full_form->member("T")->member("titles"), nullptr);
  // Even the full form leaves out a list that has no entries.
  EXPECT_EQ(full_form->member("T")->member("footnotes"), nullptr);
  EXPECT_EQ(json.serialize(full_form->member("MSG"), {.compact = true}), R"({"type":"ot_col_type_string"})");
  EXPECT_EQ(eh.message_count, 0);
}

TEST(AvailableOutput, SmallCaseFromTheSizes) {
  // 3 rows, 2 real columns, 1 integer column, a string column holding "a", "bc" and "".
  error_handler eh;
  output_table_store s;
  output_table &t = s.table(s.otst_register_table(eh));
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  t.ott_add_column(eh, 2, "B");
  t.ott_add_column(eh, 1, "N");
  t.ott_add_column(eh, 3, "S");
  for (const char *str : {"a", "bc", ""}) {
    t.ott_next_row(eh);
    t.ott_set_string_values(eh, str);
  }
  // The first 29 characters end right after the lcv figure: 3 characters in 3 cells give 6.
  EXPECT_EQ(compact(s.otst_to_jstr(eh)).substr(0, 29), R"({"T":{"lrv":6,"liv":3,"lcv":6)");
}

} // namespace output_store_test
