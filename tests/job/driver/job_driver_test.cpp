// The job driver: the order of the stages, the ways a job leaves the table early, the one final block
// on every way out, and the stages of the driver itself that every job passes.
#include "api/default_job_stages.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/driver/aidata_body.hpp"
#include "job/driver/job_stage_table.hpp"
#include "job/driver/job_stages.hpp"
#include "job/initial_values/store_initial_values_table.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_state.hpp"
#include "job/stages/structure_stages.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace job_driver_test {
namespace {

// Recording doubles: stage I logs its name and then does what the test asks of that name.
std::vector<std::string> stage_names;
// The names in the order in which the doubles ran. A stage is a plain function with no object to
// keep a log in, so the log, the names and the behaviour live at namespace scope and are cleared
// before each test.
std::vector<std::string> order;
// Left empty, the doubles only log. A test sets it to make a named stage fail, throw or ask for a
// jump.
std::function<void(const std::string &, error_handler &, job_state &)> behaviour;

// The name is logged before the behaviour runs, so a stage that throws still appears in the order.
template <std::size_t I> void recorder(error_handler &eh, job_state &job) {
  order.push_back(stage_names[I]);
  if (behaviour)
    behaviour(stage_names[I], eh, job);
}

// A template index must be known at compile time while the position in the stage table is known
// only at run time. Expanding the pack into an array of function addresses bridges the two:
// element 5 is recorder<5>.
template <std::size_t... I>
constexpr std::array<job_stage, sizeof...(I)> recorders(std::index_sequence<I...>) {
  return {&recorder<I>...};
}
// The table uses 53 of the 64 doubles. A stage table that outgrows them makes the checked access
// in record_all_but throw instead of reading past the end.
constexpr auto recorder_table = recorders(std::make_index_sequence<64>());

// One job object of its own: the records the object would own, a table and the call's inputs.
class job_driver : public ::testing::Test {
protected:
  // The namespace-scope log outlives a fixture, so it is emptied first. The front end is set after
  // cdt_initialise, which could otherwise replace it. The job holds only pointers into this
  // fixture, and a test that calls a stage directly sets the parts of the call that it needs.
  void SetUp() override {
    order.clear();
    behaviour = nullptr;
    stage_names.clear();
    cdt.cdt_initialise(eh);
    cdt.front_end = front_end_api;
    job = {.call = {},
           .driver = &driver,
           .cdt = &cdt,
           .model = &model,
           .ivals = &ivals,
           .predictions = &requests,
           .data = &data};
  }
  // Every stage of the table replaced by its recording double, except those named.
  void record_all_but(std::initializer_list<std::string_view> keep = {}) {
    // The index runs on through both lists and also counts the kept stages, so that double i
    // always finds its own name at stage_names[i].
    std::size_t i = 0;
    for (auto *list : {&stages.steps, &stages.final_block})
      for (job_stage_entry &e : *list) {
        // Kept stages are named too, since leaving one out would shift the names of the doubles
        // after it. They do not log, however, so a test has to leave them out of the order it
        // expects.
        stage_names.emplace_back(e.name);
        bool kept = false;
        for (std::string_view k : keep)
          kept = kept || k == e.name;
        if (!kept)
          e.run = recorder_table.at(i);
        ++i;
      }
  }
  // The tree stays in root after the call, so pointers into it remain valid until the next parse.
  // A failed assertion here returns from this helper only, not from the calling test.
  void run(const std::string &job_text) {
    root.reset(json.parse(job_text));
    ASSERT_FALSE(json.failed());
    aidata_body(eh, ct, otst, json, root.get(), job, stages);
  }
  // These are the names of the steps followed by those of the final block, including stages that
  // were kept and so never log.
  std::vector<std::string> all_names() const { return stage_names; }
  // Read from the table itself, so the expected orders follow the final block when it changes.
  std::vector<std::string> final_names() const {
    std::vector<std::string> f;
    for (const job_stage_entry &e : stages.final_block)
      f.emplace_back(e.name);
    return f;
  }
  // The names of the table from `first` to `last` (both included).
  std::vector<std::string> names_from(std::string_view first, std::string_view last) const {
    // Collection starts at the first name and stops after the last. If the last comes before the
    // first, or the first is not in the table, the result is empty.
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &n : stage_names) {
      in = in || n == first;
      if (in)
        out.push_back(n);
      if (n == last)
        break;
    }
    return out;
  }
  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::string scalar_text(std::string_view name) const {
    const i8b p = otst.otst_find_scalar(name);
    return p > 0 ? otst.scalar(p).sval.value_or("") : "<none>";
  }
  // An absent flag gives -1, which cannot be mistaken for the stored values 0, 1 and 2.
  i8b scalar_flag() const {
    const i8b p = otst.otst_find_scalar("SCALAR_CONVERGENCE_FLG");
    return p > 0 ? otst.scalar(p).ival : -1;
  }

  error_handler eh;
  communication ct;
  output_table_store otst;
  json_core json;
  json_tree root;
  core_data cdt;
  job_driver_state driver;
  model_tables model;
  initial_values ivals;
  prediction_request_arrays requests;
  job_data data;
  // Declared after the records it points to, and so destroyed before them.
  job_state job;
  // A fixture is built anew for each test, so replacing entries with doubles does not reach the
  // next test. A test that needs the real stages again within one run has to assign a fresh table.
  job_stage_table stages = default_job_stage_table();
};

// Comparing the log with the full list of names proves order and completeness at once: a stage run
// twice, skipped or moved would break the equality.
TEST_F(job_driver, runs_every_stage_in_order_and_the_final_block_once) {
  record_all_but();
  run("{}");
  EXPECT_EQ(order, all_names());
  EXPECT_EQ(order.front(), "entry");
  EXPECT_EQ(stage_names.size(), 47u + 6u);
  // The table has a slot for every stage that later work fills.
  for (std::string_view name : {"variable_descriptions", "pedigree", "model", "unsupported_items", "data",
                                "structure_sections", "fit", "failure_report", "variance_functions"})
    EXPECT_NE(stages.stage(name), nullptr) << name;
  EXPECT_EQ(stages.stage("no_such_stage"), nullptr);
}

// An empty resume_first means that the job goes straight to the final block, and resume_last is
// then not read.
struct way_out {
  const char *name;
  std::function<void(const std::string &, error_handler &, job_state &)> behaviour;
  const char *last_before_jump; // the stage after which the table leaves its order
  const char *resume_first;     // first stage run after the jump ("" for the final block)
  const char *resume_last;
};

// The doubles are installed once, and only the log, the handler and the behaviour are renewed
// between cases. The driver state is carried over, so the cases also show that a jump asked for by
// one job does not steer the next one.
TEST_F(job_driver, every_way_out_passes_the_final_block_exactly_once) {
  record_all_but();
  const auto terminate_at = [](const char *at) {
    // The name is captured by value because the returned function outlives the call that made it.
    // The string literal it points to lives as long as the program.
    return [at](const std::string &n, error_handler &eh, job_state &) {
      if (n == at)
        eh.eht_add({.message = "failed", .ecode = ehc_invalid_input});
    };
  };
  const way_out cases[] = {
      {"a failing stage", terminate_at("data"), "data", "", ""},
      {"a failing first stage", terminate_at("entry"), "entry", "", ""},
      {"preprocessing stops after its stage",
       [](const std::string &n, error_handler &, job_state &job) {
         if (n == "fit")
           job.driver->next = job_next::final_block;
       },
       "fit", "", ""},
      {"a structure status goes to the failure report, even when terminated",
       [](const std::string &n, error_handler &eh, job_state &job) {
         if (n == "structure_sections") {
           // Both signals are raised at once. A termination alone would lead to the final block,
           // so reaching failure_report shows that the requested jump takes precedence.
           eh.eht_add({.message = "failed", .ecode = ehc_invalid_input});
           job.driver->next = job_next::failure_report;
         }
       },
       "structure_sections", "failure_report", "variance_functions"},
      {"fit status 2 skips the failure report",
       [](const std::string &n, error_handler &, job_state &job) {
         if (n == "fit")
           job.driver->next = job_next::end_of_job;
       },
       "fit", "end_of_job", "variance_functions"},
      {"a stage that throws",
       [](const std::string &n, error_handler &, job_state &) {
         // The exception must not leave aidata_body: the job still has to pass the final block, as
         // it does after an ordinary failure.
         if (n == "model")
           throw std::runtime_error("boom");
       },
       "model", "", ""},
  };
  for (const way_out &c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    eh = error_handler{};
    behaviour = c.behaviour;
    run("{}");
    // For a jump at fit to end_of_job, the expected order is entry to fit, then end_of_job to
    // variance_functions, then the final block.
    std::vector<std::string> expected = names_from("entry", c.last_before_jump);
    if (*c.resume_first != '\0')
      expected = join(expected, names_from(c.resume_first, c.resume_last));
    EXPECT_EQ(order, join(expected, final_names()));
  }
  // The handler is renewed at the start of a case, so this reads the messages of the last one. The
  // throwing case must therefore stay at the end of the list.
  EXPECT_EQ(eh.msg(1).etype, ehs_internal); // the exception became an internal error
}

TEST_F(job_driver, a_stand_alone_design_run_goes_from_the_design_matrices_to_the_end_of_job) {
  // The real design_run_stop makes the decision here, from sa_like and the design setting; the
  // other stages only record that they were reached.
  record_all_but({"design_run_stop"});
  ct.sa_like = true;
  cdt.design = 1;
  run("{}");
  std::vector<std::string> expected = names_from("entry", "design_matrices");
  expected = join(expected, names_from("end_of_job", "variance_functions"));
  // The table's own stage ran in its place: drop it from the names of the doubles.
  std::erase(expected, "design_run_stop");
  EXPECT_EQ(order, join(expected, final_names()));
}

TEST_F(job_driver, a_job_without_a_model_ends_after_the_job_nodes_without_final_scalars) {
  // The two stages up to the missing model and the whole final block run for real. Any step in
  // between is a double and would show up in the order.
  record_all_but({"entry", "job_nodes", "messages_dump", "messages_print", "final_message", "close_files",
                  "timers_and_dumps", "release"});
  run(R"({"dataset": {}})");
  EXPECT_TRUE(order.empty()); // no double ran: the job went from the job nodes to the final block
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "missing key model");
  // The text was never set, which agrees with the absence of both final scalars below.
  EXPECT_EQ(driver.ERRTXT, std::string(120, ' '));
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_FINAL_MESSAGE"), 0);
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_CONVERGENCE_FLG"), 0);
}

// The text in errtxt is what the stage leaves for the final block, and final_message is what a
// host reads once the failure has been taken into account.
struct errtxt_stage_case {
  const char *stage;
  const char *errtxt;
  const char *final_message;
  const char *failing; // the stage that then fails, "" when the stage itself fails
};

TEST_F(job_driver, the_final_message_says_how_far_a_failed_job_came) {
  // The stages of the driver that set the text run for real; they answer "not implemented" meanwhile.
  for (const errtxt_stage_case &c :
       {errtxt_stage_case{"term_checks", " Invalid factor in model", "Terminated early", "conformity_check"},
        errtxt_stage_case{"design_matrices", "Forming Design Matrices",
                          "Terminated early whilst forming design matrices", ""}}) {
    SCOPED_TRACE(c.stage);
    // The previous case replaced table entries with doubles, so the real stages are brought back
    // first. The names are cleared as well: record_all_but appends to them, and leftovers would
    // make the doubles log the names of the wrong stages.
    stages = default_job_stage_table();
    stage_names.clear();
    record_all_but({c.stage, "final_message"});
    // No stage has an empty name, so with an empty string the doubles never fail and the failure
    // must come from the real stage.
    const std::string failing = c.failing;
    behaviour = [failing](const std::string &name, error_handler &e, job_state &) {
      if (name == failing)
        e.eht_add({.message = "a later stage failed", .ecode = ehc_invalid_input});
    };
    eh = error_handler{};
    otst = output_table_store{};
    run("{}");
    // Only trailing blanks are cut. The leading blank of the invalid factor text belongs to the
    // expected value.
    EXPECT_EQ(rtrim_view(driver.ERRTXT), c.errtxt);
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(scalar_text("SCALAR_FINAL_MESSAGE"), c.final_message);
    EXPECT_EQ(scalar_flag(), 0);
  }
}

TEST_F(job_driver, a_preprocessing_run_ends_with_flag_1) {
  record_all_but({"entry", "fit", "final_message"});
  cdt.process_stage = process_stage_preprocess;
  run("{}");
  // The real final_message runs but does not log, so it is taken out of the expected names. For
  // the same reason the order starts at job_nodes and ends at error_level, although entry and fit
  // ran too.
  std::vector<std::string> final_doubles = final_names();
  std::erase(final_doubles, "final_message");
  EXPECT_EQ(order, join(names_from("job_nodes", "error_level"), final_doubles));
  EXPECT_EQ(scalar_text("SCALAR_FINAL_MESSAGE"), "Finished Preprocessing");
  EXPECT_EQ(scalar_flag(), 1);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(job_driver, an_error_that_did_not_terminate_stops_an_api_job_when_the_structures_are_complete) {
  record_all_but({"error_level"});
  behaviour = [](const std::string &n, error_handler &eh, job_state &) {
    // The error is recorded without the terminate mark, so the stages after data still run. The
    // real error_level then turns it into a stop, and the log ends at variance_models.
    if (n == "data")
      eh.eht_add({.message = "odd data", .etype = ehs_error, .terminate = false});
  };
  run("{}");
  EXPECT_EQ(order, join(names_from("entry", "variance_models"), final_names()));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).message, "variance structure does not match data");
}

// The case holds the level asked for in the options, the level the handler must end with, and
// whether extended debugging is switched on.
struct debug_case {
  i8b level;
  i8b settled;
  bool extended;
};

TEST_F(job_driver, the_run_options_stage_settles_the_debug_level_and_the_timer_switches) {
  // Bit 256 switches the timers on and bit 128 makes them verbose. The settled level 1023 contains
  // both, 4 and 3 contain neither, and 256 gives active timers that are not verbose.
  for (const debug_case &c : {debug_case{9999, 1023, true}, debug_case{10003, 4, true},
                              debug_case{3, 3, false}, debug_case{256, 256, false}}) {
    SCOPED_TRACE(c.level);
    eh = error_handler{};
    // The core data is not renewed, so after the first case has switched the timers on, the second
    // shows that the stage also switches them off.
    driver = job_driver_state{};
    root.reset(json.parse(R"({"options": {"debug": )" + std::to_string(c.level) + "}}"));
    // Parsing again frees the tree of the previous case, so the pointers to its options and its
    // root have to be set anew.
    driver.P_GENERAL = root->member("options");
    job.call.json = &json;
    job.call.root = root.get();
    testing::internal::CaptureStdout(); // the selected debug sections print
    stage_run_options(eh, job);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(eh.debug_level, c.settled);
    EXPECT_EQ(driver.extended_debug, c.extended);
    EXPECT_EQ(cdt.timers.active, (c.settled & 256) != 0);
    EXPECT_EQ(cdt.timers.verbose, (c.settled & 128) != 0);
    // The fit's stage lines start with the job and follow the timings switch.
    EXPECT_EQ(driver.stage_times.active, (c.settled & 256) != 0);
    // Equal clocks mean that no time has yet been charged to a stage when the job starts.
    EXPECT_EQ(driver.stage_times.last_clock, driver.stage_times.start_clock);
    EXPECT_TRUE(driver.stage_times.fresh);
  }
}

// The three options are changed from the values expected after the reset or set to values that
// must survive, so a stage that did nothing, or one that cleared everything, would fail here.
TEST_F(job_driver, the_job_reset_keeps_the_front_end_and_resets_the_options) {
  cdt.maxiterations = 7;
  cdt.process_stage = process_stage_preprocess;
  cdt.label_width = 40;
  stage_core_reset(eh, job);
  EXPECT_EQ(cdt.maxiterations, -999);
  EXPECT_EQ(cdt.process_stage, 99);
  EXPECT_EQ(cdt.front_end, front_end_api);
  EXPECT_EQ(cdt.label_width, 40);
  EXPECT_EQ(cdt.version_text, "1.0");
}

TEST_F(job_driver, the_new_job_reset_registers_the_two_pedigree_parts) {
  // A matrix and a count of initial values are planted as leftovers of an earlier job. A total of
  // 2 instead of 3 shows that the old matrix was dropped before the two parts were registered.
  cdt.known_matrices.amtxs_register_to_ainv(eh, 5);
  ivals.count = 3;
  stage_new_job_reset(eh, job);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(cdt.missing_value, -1e-37);
  EXPECT_EQ(cdt.known_matrices.NAINV, 2);
  EXPECT_EQ(cdt.ainv_part_2, cdt.known_matrices.nainv_ids(2));
  EXPECT_EQ(cdt.data_settings.size(), 20);
  EXPECT_TRUE(cdt.FCTRLL.allocated());
  EXPECT_EQ(ivals.count, 0);
}

TEST_F(job_driver, notes_of_the_part_and_the_cycle) {
  root.reset(json.parse(R"({"dopart": 2})"));
  job.call = {.ct = &ct, .json = &json, .root = root.get(), .otst = &otst};
  // The blanks around the identifier are there to be cut: the note reads Part B is active.
  driver.part_id = " B ";
  driver.cycle_value = "0.5";
  driver.run_number = 3;
  stage_part_and_cycle_notes(eh, job);
  ASSERT_EQ(eh.message_count, 1); // without the stand-alone syntax "dopart" is not read
  EXPECT_EQ(eh.msg(1).message, "cycle 3 value is 0.5");
  eh = error_handler{};
  // The call holds a pointer to this communication, so the change reaches the second run of the
  // stage without rebuilding the call. The note on the part then comes before the one on the
  // cycle.
  ct.sa_like = true;
  stage_part_and_cycle_notes(eh, job);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "Part B is active");
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
}

TEST_F(job_driver, the_model_structures_section_without_initial_values_says_so) {
  job.call = {.ct = &ct, .json = &json, .root = nullptr, .otst = &otst};
  model.mt_append_factor(eh, "rep");
  testing::internal::CaptureStdout();
  dump_model_structures(eh, job);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(out.find("JUST PRIOR TO AIWORK"), std::string::npos);
  // The first and last matches differ only when the text occurs at least twice.
  EXPECT_NE(out.rfind("JUST PRIOR TO AIWORK"), out.find("JUST PRIOR TO AIWORK")); // opening and closing lines
  EXPECT_NE(out.find("INITIAL VALUES"), std::string::npos);
  EXPECT_NE(out.find("no information available"), std::string::npos);
  EXPECT_NE(out.find("rep"), std::string::npos);
  EXPECT_NE(out.find("NSTRUC"), std::string::npos);
}

// With start values the section prints their table (formats chosen from its columns), and the dump does
// not end the fit: printing it with no formats was an internal error that failed the job.
TEST_F(job_driver, the_model_structures_section_prints_the_initial_values) {
  job.call = {.ct = &ct, .json = &json, .root = nullptr, .otst = &otst};
  model.mt_append_factor(eh, "rep");
  string_array labels;
  // Labels, values and constraint codes belong together by position, so the three arrays have the
  // same length of 2.
  labels.sat_resize(eh, 2);
  labels.elements(1).text = "rep!IDV_V";
  labels.elements(2).text = "Residual!SCA_V";
  farray1<wp> GAMMAS(1, 2);
  farray1<i8b> GCON(1, 2);
  GAMMAS(1) = 0.25;
  GAMMAS(2) = 1.0;
  GCON.fill(1);
  store_initial_values_table(eh, otst, GAMMAS, GCON, labels);
  ASSERT_EQ(eh.message_count, 0);
  testing::internal::CaptureStdout();
  dump_model_structures(eh, job);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  // A message that did not terminate would pass the check above, so the count is checked as well.
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_NE(out.find("rep!IDV_V"), std::string::npos) << out;
  EXPECT_NE(out.find("Residual!SCA_V"), std::string::npos) << out;
  EXPECT_EQ(out.find("no information available"), std::string::npos);
}

} // namespace
} // namespace job_driver_test
} // namespace ondrel
