// Run options: the reset values, the keys of the "options" object, the rules applied after the last
// member, and the options that name model factors.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/core_data_type.hpp"
#include "job/run_options.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ondrel {
namespace run_options_test {
namespace {

class run_options : public ::testing::Test {
protected:
  // Sets the starting values that the tests expect for keys a text does not mention.
  void SetUp() override { cdt.cdt_initialise(eh); }
  // Reads the options object given as text.
  void read(const std::string &options) {
    // The tree is a member, so the document outlives this call; reset() also releases the one read
    // before.
    tree.reset(json.parse(options));
    // A failed ASSERT leaves this helper only. The calling test goes on with its own checks.
    ASSERT_FALSE(json.failed()) << options;
    update_options_from_jptr(eh, json, tree.get(), cdt);
  }
  // Messages are numbered from 1, so the count is also the index of the newest one. The result is
  // empty when there are none.
  std::string last_message() const { return eh.message_count > 0 ? eh.msg(eh.message_count).message : ""; }

  error_handler eh;
  core_data cdt;
  json_core json;
  json_tree tree;
};

TEST_F(run_options, no_options_keep_the_reset_values_and_apply_the_rules) {
  // A null object means no options at all, and the closing rules must run even then. They supply
  // values such as 50 knots and 21 ppoints, which are still 0 when a reading stops early.
  update_options_from_jptr(eh, json, nullptr, cdt);
  EXPECT_EQ(cdt.aipenalty, 10);
  EXPECT_EQ(cdt.knots, 50);
  EXPECT_EQ(cdt.ppoints, 21);
  EXPECT_EQ(cdt.AIOPT(57), 16);
  EXPECT_EQ(cdt.AIOPT(2), 3);
  EXPECT_EQ(cdt.AIOPT(64), 3);
  EXPECT_EQ(cdt.maxiterations, -999);
  EXPECT_EQ(cdt.process_stage, 99);
  EXPECT_EQ(cdt.design_mode, -1);
  EXPECT_EQ(cdt.tau, 1);
  EXPECT_EQ(cdt.summary_settings(1), 100.0);
  EXPECT_EQ(cdt.summary_settings(10), 10000.0);
  EXPECT_EQ(cdt.summary_settings(2), 0.0);
  EXPECT_EQ(eh.message_count, 0);
  // Reads into the same core data without a reset, so the rules must leave values they have
  // already settled as they are.
  read("{}");
  EXPECT_EQ(cdt.knots, 50);
  EXPECT_EQ(eh.message_count, 0);
}

struct option_case {
  const char *options;
  // A function instead of an expected number, since the keys land in fields of different types and
  // some set several at once.
  std::function<void(const core_data &)> check;
};

TEST_F(run_options, keys_set_their_fields) {
  // Many rows probe a limit or a special form. Two knots are too few and become 50, while 3 are
  // kept. An aipenalty of 0 turns into -1. The text NoValueSupplied gives a key its own default,
  // so blup becomes 2 where true gives 1.
  const option_case cases[] = {
      {R"({"aipenalty": 0})", [](const core_data &c) { EXPECT_EQ(c.aipenalty, -1); }},
      {R"({"knots": 2})", [](const core_data &c) { EXPECT_EQ(c.knots, 50); }},
      {R"({"knots": 3})", [](const core_data &c) { EXPECT_EQ(c.knots, 3); }},
      {R"({"blup": true})", [](const core_data &c) { EXPECT_EQ(c.blup, 1); }},
      {R"({"blup": "NoValueSupplied"})", [](const core_data &c) { EXPECT_EQ(c.blup, 2); }},
      {R"({"adjust": -2.7})",
       [](const core_data &c) {
         // The integer slot drops the fraction towards zero (-2.7 gives -2), while the real slot
         // keeps the full value. The df key writes to the same real slot, so the two keys share
         // it.
         EXPECT_EQ(c.AIOPT(9), -2);
         EXPECT_EQ(c.real_options(9), -2.7);
       }},
      {R"({"df": -3})", [](const core_data &c) { EXPECT_EQ(c.real_options(9), -3.0); }},
      {R"({"txtform": 2, "slnform": 5})",
       [](const core_data &c) {
         // One key sets three output forms together. slnform has a key of its own and holds that
         // value, 5.
         EXPECT_EQ(c.pvsform, 2);
         EXPECT_EQ(c.tabform, 2);
         EXPECT_EQ(c.yhtform, 2);
         EXPECT_EQ(c.slnform, 5);
       }},
      {R"({"tolerance": []})", [](const core_data &c) { EXPECT_EQ(c.AIOPT(40), 2); }},
      {R"({"tolerance": [7]})",
       [](const core_data &c) {
         // A single number fills the first slot and leaves the second at 0. An empty array gives 2
         // in the first slot.
         EXPECT_EQ(c.AIOPT(40), 7);
         EXPECT_EQ(c.AIOPT(41), 0);
       }},
      {R"({"tolerance": [7, 9]})", [](const core_data &c) { EXPECT_EQ(c.AIOPT(41), 9); }},
      {R"({"missing_values": ""})", [](const core_data &c) { EXPECT_EQ(c.missing_values, 0); }},
      {R"({"missing_values": "mv_remove"})", [](const core_data &c) { EXPECT_EQ(c.missing_values, -1); }},
      {R"({"missing_values": "other"})", [](const core_data &c) { EXPECT_EQ(c.missing_values, 1); }},
      {R"({"y_missing_values": "mv_fail"})", [](const core_data &c) { EXPECT_EQ(c.y_missing_fail, 1); }},
      {R"({"bend": 9})", [](const core_data &c) { EXPECT_EQ(c.AIOPT(26), 1); }},
      {R"({"testmode": true})", [](const core_data &c) { EXPECT_EQ(c.AIOPT(32), 15); }},
      {R"({"design": true})", [](const core_data &c) { EXPECT_EQ(c.design_mode, 0); }},
      {R"({"wvr": true, "cmat": false})", [](const core_data &c) { EXPECT_EQ(c.AIOPT(63), 3); }},
      {R"({"asuv": "NoValueSupplied", "ddf": "NoValueSupplied"})",
       [](const core_data &c) {
         // The key is spelled asuv but the field asmv, so a search for the key's name will not
         // find the field.
         EXPECT_EQ(c.asmv, 1);
         EXPECT_EQ(c.kenward, 6);
       }},
      {R"({"fcon": true})", [](const core_data &c) { EXPECT_EQ(c.typeiii, 1); }},
      {R"({"hold": [3, 1]})", [](const core_data &c) { EXPECT_EQ(c.hold.size(), 2); }},
      {R"({"process_stage": "preprocess"})", [](const core_data &c) { EXPECT_EQ(c.process_stage, 1); }},
      {R"({"drop_small_variance": false, "k7vxxail_tol_42": true})",
       [](const core_data &c) {
         EXPECT_EQ(c.fit_switches.drop_small_variance, 0);
         EXPECT_EQ(c.fit_switches.k7vxxail_tol_42, 1);
       }},
      {R"({"scale": "NoValueSupplied", "arlimit": "NoValueSupplied"})",
       [](const core_data &c) {
         EXPECT_EQ(c.scale, 1.0);
         EXPECT_EQ(c.real_options(7), 0.75);
       }},
  };
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.options);
    // The message count is checked for each row, so it has to start from zero each time.
    eh = error_handler{};
    cdt.cdt_initialise(eh, false);
    read(c.options);
    EXPECT_EQ(eh.message_count, 0) << last_message();
    c.check(cdt);
  }
}

// A key's form decides how a restart is set up. tsv without a value asks for the tsv source, while
// true just switches restart on. For continue, a text is the file name, but the number 3 selects
// the msv source under the default name. A final of 0 sets the default name yet leaves restart
// off.
TEST_F(run_options, restart_keys) {
  const option_case cases[] = {
      {R"({"tsv": "NoValueSupplied"})",
       [](const core_data &c) {
         EXPECT_EQ(c.restart, 1);
         EXPECT_EQ(c.restart_from_tsv, 1);
         EXPECT_EQ(c.restart_from_msv, 0);
       }},
      {R"({"tsv": true})",
       [](const core_data &c) {
         EXPECT_EQ(c.restart, 1);
         EXPECT_EQ(c.restart_from_tsv, 0);
       }},
      {R"({"final": 0})",
       [](const core_data &c) {
         EXPECT_EQ(c.restart_name, "*DEFAULT*");
         EXPECT_EQ(c.restart, 0);
       }},
      {R"({"continue": "old_run.rsv"})",
       [](const core_data &c) {
         EXPECT_EQ(c.restart, 1);
         EXPECT_EQ(c.restart_name, "old_run.rsv");
       }},
      {R"({"continue": 3})",
       [](const core_data &c) {
         EXPECT_EQ(c.restart_from_msv, 1);
         EXPECT_EQ(c.restart_name, "*DEFAULT*");
       }},
  };
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.options);
    cdt.cdt_initialise(eh, false);
    // Shows that the reset removed the name set by the row before, such as "*DEFAULT*" or
    // "old_run.rsv".
    EXPECT_EQ(cdt.restart_name, "");
    read(c.options);
    c.check(cdt);
  }
}

// Keys are case-sensitive: "Blup" is unknown and gives a warning, then "blup" after it is still
// read.
TEST_F(run_options, an_unknown_key_warns_and_the_reading_goes_on) {
  read(R"({"Blup": 3, "blup": 1})");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.msg(1).ecode, 4);
  EXPECT_EQ(eh.msg(1).etype, 3);
  EXPECT_NE(eh.msg(1).message.find("Blup"), std::string::npos);
  EXPECT_EQ(cdt.blup, 1);
}

TEST_F(run_options, a_bad_process_stage_terminates_before_the_rules) {
  read(R"({"process_stage": "everything", "knots": 1})");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(last_message(),
            "invalid value supplied for option process_stage, was expecting one of: preprocess or all");
  // Neither the 1 from the text nor the 50 of the rules: reading stopped at the earlier key, and
  // the rules were not applied.
  EXPECT_EQ(cdt.knots, 0);
  EXPECT_EQ(cdt.ppoints, 0);
}

// ppoints stays at 0, not the 5 given after the bad value and not the 21 the rules would supply.
// The order of the keys matters to this test.
TEST_F(run_options, a_value_the_getter_refuses_stops_the_reading) {
  read(R"({"knots": "many", "ppoints": 5})");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(cdt.ppoints, 0);
}

TEST_F(run_options, debug_sets_the_handler_level) {
  read(R"({"debug": "NoValueSupplied"})");
  // The level goes to the error handler, not to the core data, and takes 1023 when no value is
  // given.
  EXPECT_EQ(eh.debug_level, 1023);
}

TEST_F(run_options, impute_notes_the_seeds_of_the_first_stream) {
  read(R"({"impute": 3})");
  ASSERT_EQ(eh.message_count, 1);
  // The expected text is built from the streams themselves, so the test does not depend on
  // particular seed values.
  const random_streams &rs = cdt.streams;
  EXPECT_EQ(eh.msg(1).message, "random number seed " + std::to_string(rs.base_seed) + ", " +
                                   std::to_string(rs.seeds[0][0]) + ", " + std::to_string(rs.seeds[0][1]) +
                                   ", " + std::to_string(rs.seeds[0][2]));
  EXPECT_EQ(eh.msg(1).etype, 1);
}

TEST_F(run_options, factor_naming_options_take_numbers_and_names) {
  model_tables mt;
  // Appended in this order, the names get the numbers 1, 2 and 3, which the checks below use.
  for (const char *name : {"rep", "row", "col"})
    mt.mt_append_factor(eh, name);
  communication ct;
  tree.reset(json.parse(R"({"rowfactor": "row", "columnfactor": 3, "tau": "rep", "cinv": "NoValueSupplied",
                            "knots": 4})"));
  update_model_based_options_from_jptr(eh, ct, mt, json, tree.get(), cdt);
  EXPECT_EQ(eh.message_count, 0) << last_message();
  // A name is looked up and stored as its position (row is 2), while a number such as the 3 for
  // columnfactor is taken as it is.
  EXPECT_EQ(cdt.rowfactor, 2);
  EXPECT_EQ(cdt.columnfactor, 3);
  EXPECT_EQ(cdt.tau, -1);
  EXPECT_EQ(cdt.cinv, -1);
  EXPECT_EQ(cdt.knots, 0); // not a factor-naming key
  // No factor is called "fold", so the lookup must end the run. The reading above left no
  // messages, which makes this one number 1.
  tree.reset(json.parse(R"({"kcv": "fold"})"));
  update_model_based_options_from_jptr(eh, ct, mt, json, tree.get(), cdt);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "unable to find a factor called fold");
}

} // namespace
} // namespace run_options_test
} // namespace ondrel
