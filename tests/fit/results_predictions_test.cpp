// The prediction step of a fit's results phase: the report file opened only when the job writes
// files, the prediction messages (location 1) printed into it before and after the report and then
// removed, the file closed, PV and VPV freed; no routines, no step.
#include "fit/aiwork.hpp"
#include "fit/prediction_report_call.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/job_state.hpp"
#include "output/output_table_store_type.hpp"

#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace results_predictions_test {
namespace {

// What the stand-in routines saw.
struct seen_calls {
  std::string path; // where the stand-in opener puts the file
  std::vector<std::string> order;
  bool *opened = nullptr;
  // The starting value -1 cannot be a real size, so it shows that the report routine never ran.
  i8b pv_size = -1;
};
seen_calls seen;

void open_stand_in(error_handler &, const prediction_report_call &call) {
  seen.order.push_back("open");
  // The address is kept, not the value, so that a test can tell the job's own flag from a copy of
  // it.
  seen.opened = &call.opened;
  call.opened = true;
  io_settings how;
  io_settings_from_texts(how, "FORMATTED", "SEQUENTIAL", "WRITE", "UNKNOWN", "ASIS");
  EXPECT_EQ(io_open(prediction_report_unit, seen.path, how), io_ok);
  // This line marks where the opener stopped writing, so messages printed afterwards must follow
  // it in the file.
  io_write_line(prediction_report_unit, "heading");
}

// Adds one message with location 1 and one without, so the printing after the report has one to
// take and one to leave.
void report_stand_in(error_handler &eh, const prediction_report_call &call) {
  seen.order.push_back("report");
  // The size is read during the call because the step frees PV afterwards; bounds 1 to 3 give 3.
  seen.pv_size = call.state.PV.size();
  eh.eht_add({.message = "added by the report", .etype = ehs_warning, .location = 1});
  eh.eht_add({.message = "kept for the host", .etype = ehs_warning});
}

class PredictionsOfAFit : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    seen = seen_calls{};
    seen.path = dir_ + "/fit.pvs";
    comm.ct_reset(false);
    a.comm = &comm;
    a.otst = &otst;
    a.job = &job;
    a.results_job = &rj;
    s.PV.allocate(1, 3, 1.0);
    s.VPV.allocate(1, 6, 1.0);
    // These two are waiting before the step starts: the first has location 1 and can go to the
    // report file, the second must survive in either mode.
    eh.eht_add({.message = "pending prediction warning", .etype = ehs_warning, .location = 1});
    eh.eht_add({.message = "pending fit notice", .etype = ehs_notice});
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (i8b i = 1; i <= eh.message_count; ++i)
      out.push_back(eh.msg(i).message);
    return out;
  }

  error_handler eh;
  communication comm;
  output_table_store otst;
  job_state job;
  results_job_state rj;
  aiwork_args a;
  aiwork_state s;
  // Must stay below a and s: members are initialised in declaration order, and this one is built
  // from both.
  results_phase_state r{a, s};
  prediction_report_hooks hooks{.open = open_stand_in, .report = report_stand_in};
};

TEST_F(PredictionsOfAFit, WithFilesTheMessagesGoIntoTheReportFile) {
  comm.output_to_file = true;
  job.prediction_report = &hooks;
  results_callees c;
  connect_predictions(c, a, s);
  ASSERT_TRUE(c.predictions);
  c.predictions(eh, r);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"open", "report"}));
  // The opener was handed the flag inside rj itself, so setting it there is visible to the job. It
  // stays true even though the unit is closed by the end.
  EXPECT_EQ(seen.opened, &rj.PVSOPENED);
  EXPECT_TRUE(rj.PVSOPENED);
  EXPECT_EQ(seen.pv_size, 3);
  io_inquiry q;
  ASSERT_EQ(io_inquire_unit(prediction_report_unit, q), io_ok);
  EXPECT_FALSE(q.opened);
  // The heading comes first, so the pending warning was held back until the file was open; the
  // report's own warning could only be printed once the report had run.
  EXPECT_EQ(scratch_lines(scratch_read(seen.path)),
            (std::vector<std::string>{"heading", " Warning: pending prediction warning",
                                      " Warning: added by the report"}));
  // Of four messages the two with location 1 are gone, and the other two keep their order.
  EXPECT_EQ(messages(), (std::vector<std::string>{"pending fit notice", "kept for the host"}));
  EXPECT_FALSE(s.PV.allocated());
  EXPECT_FALSE(s.VPV.allocated());
}

TEST_F(PredictionsOfAFit, WithoutFilesNothingIsOpenedAndTheMessagesStay) {
  comm.output_to_file = false;
  job.prediction_report = &hooks;
  results_callees c;
  connect_predictions(c, a, s);
  ASSERT_TRUE(c.predictions);
  c.predictions(eh, r);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"report"}));
  EXPECT_FALSE(scratch_exists(seen.path));
  // With no file to print into, all four messages remain in the order they were added, location 1
  // or not.
  EXPECT_EQ(messages(), (std::vector<std::string>{"pending prediction warning", "pending fit notice",
                                                  "added by the report", "kept for the host"}));
  EXPECT_FALSE(s.PV.allocated());
}

TEST_F(PredictionsOfAFit, NoRoutinesLeaveTheStepToThePhase) {
  results_callees c;
  connect_predictions(c, a, s);
  EXPECT_FALSE(c.predictions);
  // An opener alone is not enough: without a report routine the callee stays empty, just as with
  // no hooks at all.
  prediction_report_hooks open_only{.open = open_stand_in};
  job.prediction_report = &open_only;
  connect_predictions(c, a, s);
  EXPECT_FALSE(c.predictions);
}

} // namespace
} // namespace results_predictions_test
} // namespace ondrel
