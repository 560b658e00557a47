// Processing a model-fit object: the order of the steps, what survives a failed run, the arguments
// the job driver receives, and the monitor protocol between the fit and the host.
#include "odr_host.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace odr_process_test {
namespace {

// What the stand-ins saw.
struct seen_by_steps {
  int standardise_calls = 0;
  bool full = false;
  std::string standardised; // the tree handed to the standardisation, compact
  int drive_calls = 0;
  const communication *ct = nullptr;
  json_core *json = nullptr;
  std::string job; // the tree handed to the driver, compact
  core_data *cdt = nullptr;
  output_table_store *otst = nullptr;
  // The -1 means that the driver did not run, while 0 means that it ran and found nothing. The
  // initial values of the numbers below work the same way.
  i8b tables_at_entry = -1, scalars_at_entry = -1;
  std::string path_text, date_time, base_name, job_name, file_position, banner, cycle_value;
  bool base_name_is_a_copy = false;
  i8b version = -1, cycle = -1, last_cycle = -1;
  std::vector<std::string> monitor_texts; // what the driver hands to the monitor, in order
  std::vector<bool> sent;
};
seen_by_steps seen;

void standardise_and_record(error_handler &, const communication &, json_core &json, json_value *root,
                            bool full) {
  ++seen.standardise_calls;
  seen.full = full;
  // The tree is written out at once because it belongs to the call and is gone when the test looks
  // at the result.
  seen.standardised = json.serialize(root, {.compact = true});
}

void drive_and_record(error_handler &eh, job_state &job) {
  ++seen.drive_calls;
  const job_driver_state &d = *job.driver;
  output_table_store &otst = *job.call.otst;
  seen.ct = job.call.ct;
  seen.json = job.call.json;
  seen.job = job.call.json->serialize(job.call.root, {.compact = true});
  seen.cdt = job.cdt;
  seen.otst = &otst;
  seen.tables_at_entry = otst.otst_is_used() ? 1 : 0;
  // The lookup gives the scalar's position counted from 1, or 0 when there is none. "OLD" is what
  // SetUp saved, so 0 shows that the store was emptied before the driver.
  seen.scalars_at_entry = otst.otst_find_scalar("OLD");
  seen.path_text = d.path_text;
  seen.date_time = d.date_time;
  seen.base_name = d.base_name;
  seen.job_name = d.job_name;
  // Equal text is not enough here: different addresses show that the driver can overwrite one name
  // without touching the other.
  seen.base_name_is_a_copy = d.base_name.data() != d.job_name.data();
  seen.file_position = d.position_text;
  seen.banner = d.banner;
  seen.version = d.version;
  seen.cycle = d.run_number;
  seen.last_cycle = d.last_run_number;
  seen.cycle_value = d.cycle_value;
  // Working texts are the driver's to overwrite.
  job.driver->base_name = "changed";
  job.driver->position_text = "APPE";
  // Marks the results as those of this run; the tests read the value back through the C interface.
  otst.otst_save_scalar_real_wp(eh, "NEW", 2.0);
  // The loop goes on after an abort on purpose of the test: it is the monitor function that has to
  // hold back the later texts, and `sent` records whether it did.
  for (const std::string &t : seen.monitor_texts) {
    bool sent = false;
    job.call.ct->ct_monitor_function(eh, 2, front_end_api, t, std::nullopt, &sent);
    seen.sent.push_back(sent);
  }
}

class process : public ::testing::Test {
protected:
  void SetUp() override {
    seen = seen_by_steps();
    // The results of an earlier run.
    odr_object &o = host.object();
    // Saved directly in the store, so there are earlier results without a run. Whether they can
    // still be read tells how far a run got, since the store is emptied just before the driver.
    o.otst.otst_save_scalar_real_wp(o.eht, "OLD", 1.5);
  }
  // Reads through the C interface, as a host would. The 3 is the length of the name, and the
  // status starts at -1 so that a call that leaves it alone does not count as success.
  bool old_results_readable() {
    double v = 0;
    int32_t status = -1;
    codr_output_real_scalar(&status, &host.h, "OLD", 3, &v);
    return status == 0 && v == 1.5;
  }

  odr_host host;
};

TEST_F(process, hands_the_driver_exactly_the_arguments_of_a_run) {
  run_steps_guard guard(host);
  guard.standardise(standardise_and_record).drive(drive_and_record);
  ASSERT_EQ(host.input(R"({"api_options": {"tmp_file_root": "job_x"}, "model": {"fixed": "y ~ 1"}})"), 0);
  ASSERT_EQ(host.process(R"({"wald": {}})"), 0);
  odr_object &o = host.object();
  EXPECT_EQ(seen.standardise_calls, 1);
  EXPECT_TRUE(seen.full);
  // The process text stands in front of the stored one. "api_options" keeps its place because its
  // key was already in the right block.
  EXPECT_EQ(seen.standardised,
            R"({"wald":{},"api_options":{"tmp_file_root":"job_x"},"model":{"fixed":"y ~ 1"}})");
  ASSERT_EQ(seen.drive_calls, 1);
  // Addresses are compared because the driver must work on the object's own members: results saved
  // in a copy would be lost after the run.
  EXPECT_EQ(seen.ct, &o.ct);
  EXPECT_EQ(seen.cdt, &o.cdt);
  EXPECT_EQ(seen.otst, &o.otst);
  EXPECT_EQ(seen.job, seen.standardised);
  EXPECT_EQ(seen.tables_at_entry, 0); // the store was emptied just before the driver
  EXPECT_EQ(seen.scalars_at_entry, 0);
  EXPECT_EQ(seen.path_text, "");
  // The 24 characters are groups of 2, 3, 4, 2, 2, 2 and 3 with one separator between each two:
  // blanks at 2, 6 and 11, colons at 14 and 17, a dot at 20. Positions count from 0.
  ASSERT_EQ(seen.date_time.size(), 24u);
  EXPECT_EQ(seen.date_time[2], ' ');
  EXPECT_EQ(seen.date_time[6], ' ');
  EXPECT_EQ(seen.date_time.substr(11, 1) + seen.date_time.substr(14, 1) + seen.date_time.substr(17, 1) +
                seen.date_time.substr(20, 1),
            " ::.");
  EXPECT_EQ(seen.base_name, "job_x");
  EXPECT_EQ(seen.job_name, "job_x");
  EXPECT_TRUE(seen.base_name_is_a_copy);
  EXPECT_EQ(seen.file_position, "ASIS");
  EXPECT_EQ(seen.banner, "XXXX");
  EXPECT_EQ(seen.version, 420);
  EXPECT_EQ(seen.cycle, 1);
  EXPECT_EQ(seen.last_cycle, 0);
  EXPECT_EQ(seen.cycle_value, "");
  // The driver's working texts are the run's: the option stays as it was.
  EXPECT_EQ(o.options.tmp_file_root.value_or(""), "job_x");
  // The results are the new run's.
  EXPECT_FALSE(old_results_readable());
  double v = 0;
  int32_t status = -1;
  codr_output_real_scalar(&status, &host.h, "NEW", 3, &v);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(v, 2.0);
  // A process text is never stored; a second run merges the same pieces again.
  EXPECT_EQ(o.n_jstr, 1);
  // Without a process text the "wald" block is gone from the merged job, while the stored text is
  // still there.
  ASSERT_EQ(host.process(), 0);
  EXPECT_EQ(seen.standardised, R"({"api_options":{"tmp_file_root":"job_x"},"model":{"fixed":"y ~ 1"}})");
}

TEST_F(process, takes_the_api_options_of_the_merged_job_before_the_driver) {
  run_steps_guard guard(host);
  guard.standardise(standardise_and_record).drive(drive_and_record);
  ASSERT_EQ(host.input(R"({"options": {"maxit": 3}})"), 0);
  // The two "options" blocks fold into the stored one, which then holds maxit, tmp_file_root and
  // debug_level. Lifting the API keys leaves maxit behind and puts the other two into a new block
  // in their fixed order.
  ASSERT_EQ(host.process(R"({"options": {"debug_level": 5, "tmp_file_root": "from_process"}})"), 0);
  EXPECT_EQ(host.object().options.debug_level, 5);
  EXPECT_EQ(seen.base_name, "from_process");
  // The keys left "options" for "api_options" before the driver saw the job.
  EXPECT_EQ(seen.job,
            R"({"options":{"maxit":3},"api_options":{"debug_level":5,"tmp_file_root":"from_process"}})");
}

TEST_F(process, a_bad_api_option_in_the_merged_job_stops_the_run_and_changes_nothing) {
  run_steps_guard guard(host);
  guard.standardise(standardise_and_record).drive(drive_and_record);
  // The flag comes before the bad value, so the options must be taken over only when the whole
  // block has been read without an error.
  EXPECT_EQ(host.process(R"({"api_options": {"clean_up_sa_files": false, "debug_level": "x"}})"), 4);
  EXPECT_TRUE(host.object().options.clean_up_sa_files);
  EXPECT_EQ(seen.drive_calls, 0);
  // The failure comes before the store is emptied, so the results of the earlier run stay.
  EXPECT_TRUE(old_results_readable());
}

TEST_F(process, a_merge_failure_at_the_third_stored_text_keeps_the_earlier_results) {
  run_steps_guard guard(host);
  guard.standardise(standardise_and_record).drive(drive_and_record);
  ASSERT_EQ(host.input(R"({"model": {}})"), 0);
  ASSERT_EQ(host.input(R"({"wald": {}})"), 0);
  error_handler eh;
  // host.input would refuse this text, so it is put into the store directly as the third one.
  host.object().aot_store_jstr(eh, "{\"predict\": ");
  EXPECT_EQ(host.process(), 4);
  EXPECT_EQ(seen.standardise_calls, 0);
  EXPECT_EQ(seen.drive_calls, 0);
  EXPECT_TRUE(old_results_readable());
  const std::vector<std::string> m = host.messages();
  // The message in the middle is the detail between the heading and the label; its wording is not
  // checked.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "the following error was thrown by the JSON library");
  EXPECT_EQ(m[2], "JSON error occurred in the 3rd stored JSON file");
}

TEST_F(process, a_failed_model_expansion_stops_the_run_before_the_results_go) {
  // No guard here: the object's own standardisation has to reject a model that is a number.
  ASSERT_EQ(host.input(R"({"model": 3})"), 0);
  EXPECT_EQ(host.process(), 4);
  EXPECT_TRUE(old_results_readable());
  const std::vector<std::string> m = host.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "something went wrong processing model");
}

// Only the standardisation is replaced, so the job driver itself finds that the model is missing.
// By then the store has been emptied: unlike after a failed merge, the old results are gone, and
// no convergence flag has been saved in their place.
TEST_F(process, a_job_without_a_model_ends_with_the_missing_key_and_no_final_scalars) {
  run_steps_guard guard(host);
  guard.standardise(standardise_nothing);
  EXPECT_EQ(host.process(), 4);
  EXPECT_EQ(host.messages(), (std::vector<std::string>{"missing key model"}));
  EXPECT_FALSE(old_results_readable());
  int32_t status = -1, flag = -1;
  codr_output_integer_scalar(&status, &host.h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
  EXPECT_NE(status, 0);
}

TEST_F(process, a_stage_not_built_yet_ends_the_job_through_the_final_block) {
  run_steps_guard guard(host);
  guard.standardise(standardise_nothing);
  // The job needs a data set and a model to get past the earlier checks, so that the "subset" item
  // is what ends it.
  ASSERT_EQ(host.input(R"({"dataset": {"name": "d", "variables": [{"name": "y"}]}, "model": {},
      "subset": "!SUB 2"})"),
            0);
  EXPECT_EQ(host.process(), 4);
  EXPECT_EQ(host.messages(), (std::vector<std::string>{"the job items subset and group is not implemented yet"}));
  // The final message is blank at that stage: no final scalars.
  int32_t status = -1, flag = -1;
  codr_output_integer_scalar(&status, &host.h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
  EXPECT_NE(status, 0);
  // The object keeps its front end across jobs and its driver record after the job, but no pointer
  // into the job tree, which went with the call.
  EXPECT_EQ(host.object().cdt.front_end, front_end_api);
  // The text field has a fixed width, so blank means 120 spaces and not an empty string.
  EXPECT_EQ(host.object().driver.ERRTXT, std::string(120, ' '));
  EXPECT_EQ(host.object().driver.P_MODEL, nullptr);
}

TEST_F(process, check_adds_nothing) {
  // The count starts at 7 so that the 0 expected below must have been written by the call.
  int32_t status = -1, n = 7;
  char buffer[8];
  codr_check(&status, &host.h, buffer, &n);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, 0);
}

// The host's side of the monitor protocol: every call recorded, answers taken from a queue.
struct host_monitor {
  std::vector<std::string> texts; // the bytes received, NUL included
  std::vector<int32_t> lengths;
  // Taken from the front, one for each call. A test that wants the host to abort or finish fills
  // it before the run.
  std::deque<int32_t> answers; // 0 when empty
};
// The callback gets no context argument, so the recorder has to be reached as a global.
host_monitor monitor;

void recording_monitor(int32_t *status, const char *text, int32_t length) {
  // Built from pointer and length so that the final NUL is kept and can be compared. Building it
  // from the pointer alone would stop in front of it.
  monitor.texts.emplace_back(text, static_cast<std::size_t>(length));
  monitor.lengths.push_back(length);
  *status = 0;
  if (!monitor.answers.empty()) {
    *status = monitor.answers.front();
    monitor.answers.pop_front();
  }
}

class monitor_protocol : public process {
protected:
  void SetUp() override {
    // The base version has to run first, because it resets `seen` and saves the old scalar.
    process::SetUp();
    monitor = host_monitor();
    guard.standardise(standardise_nothing).drive(drive_and_record);
  }
  // The host lives in the base class and is therefore complete before this member is built from
  // it.
  run_steps_guard guard{host};
};

TEST_F(monitor_protocol, texts_reach_the_host_trimmed_with_a_nul_that_the_length_counts) {
  ASSERT_EQ(host.register_monitor(recording_monitor, "monitor_function"), 0);
  // "abc  " loses its blanks and arrives as 3 characters and the NUL, length 4. A blank text is
  // still sent, as the NUL alone with length 1. The last text has 16 characters and so length 17.
  seen.monitor_texts = {"abc  ", "   ", R"({"iteration": 1})"};
  EXPECT_EQ(host.process(), 0);
  EXPECT_EQ(monitor.texts, (std::vector<std::string>{std::string("abc\0", 4), std::string("\0", 1),
                                                     std::string("{\"iteration\": 1}\0", 17)}));
  EXPECT_EQ(monitor.lengths, (std::vector<int32_t>{4, 1, 17}));
  EXPECT_EQ(seen.sent, (std::vector<bool>{true, true, true}));
}

TEST_F(monitor_protocol, an_abort_terminates_and_no_text_follows_it) {
  ASSERT_EQ(host.register_monitor(recording_monitor), 0);
  // "one" is answered with 0 and "two" with 3, a positive code that aborts. "two" counts as sent
  // because it did reach the host; "three" does not go out and the last 0 stays in the queue.
  monitor.answers = {0, 3, 0};
  seen.monitor_texts = {"one", "two", "three"};
  EXPECT_EQ(host.process(), 5);
  EXPECT_EQ(monitor.texts.size(), 2u);
  EXPECT_EQ(seen.sent, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(host.messages(), (std::vector<std::string>{"User sent an abort code, code = 3"}));
}

TEST_F(monitor_protocol, a_finish_is_held_once_and_does_not_terminate) {
  ASSERT_EQ(host.register_monitor(recording_monitor), 0);
  // Negative answers ask for a finish. The repeated -1 adds no second message, but the different
  // code -2 does. All three texts still go out, and the status is -5, a negative value, where an
  // abort gives 5.
  monitor.answers = {-1, -1, -2};
  seen.monitor_texts = {"one", "two", "three"};
  EXPECT_EQ(host.process(), -5);
  EXPECT_EQ(monitor.texts.size(), 3u);
  EXPECT_EQ(host.messages(), (std::vector<std::string>{"User sent a finish code, code = -1",
                                                       "User sent a finish code, code = -2"}));
}

TEST_F(monitor_protocol, without_a_function_nothing_is_sent) {
  seen.monitor_texts = {"one"};
  // Having no monitor is not an error: the run succeeds and the text is only marked as not sent.
  EXPECT_EQ(host.process(), 0);
  EXPECT_EQ(seen.sent, (std::vector<bool>{false}));
  EXPECT_TRUE(monitor.texts.empty());
}

TEST_F(monitor_protocol, a_second_registration_replaces_the_first) {
  // This function answers 9, which would abort the run. Status 0 and one recorded text show that
  // only the second registration is in force.
  ASSERT_EQ(host.register_monitor([](int32_t *s, const char *, int32_t) { *s = 9; }), 0);
  ASSERT_EQ(host.register_monitor(recording_monitor, "MONITOR_FUNCTION"), 0);
  seen.monitor_texts = {"one"};
  EXPECT_EQ(host.process(), 0);
  EXPECT_EQ(monitor.texts.size(), 1u);
}

} // namespace
} // namespace odr_process_test
} // namespace ondrel::odr_testing
