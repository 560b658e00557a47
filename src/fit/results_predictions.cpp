/*
 * Connects the job's prediction report to the results phase as one step, which opens the output
 * unit, runs the report between two message prints, closes the unit and frees the prediction
 * arrays.
 */
#include "fit/aiwork.hpp"
#include "fit/prediction_report_call.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/unit_io.hpp"
#include "job/job_state.hpp"

namespace ondrel {

void connect_predictions(results_callees &c, aiwork_args &a, aiwork_state &s) {
  // Returning here leaves c.predictions as it was; only the report hook is required, since the
  // open hook is tested at the call.
  if (a.comm == nullptr || a.otst == nullptr || a.job == nullptr || a.job->prediction_report == nullptr ||
      a.job->prediction_report->report == nullptr)
    return;
  const prediction_report_hooks &hooks = *a.job->prediction_report;
  // The step holds references, so a, s and the job's hooks must outlive it.
  c.predictions = [&a, &s, &hooks](error_handler &eh, results_phase_state &r) {
    const bool files = a.comm->output_to_file;
    bool opened_here = false;
    // With a job record the flag persists between calls; otherwise each call starts from false.
    bool &opened = a.results_job != nullptr ? a.results_job->PVSOPENED : opened_here;
    const prediction_report_call call{.comm = *a.comm,
                                      .otst = *a.otst,
                                      .phase = r,
                                      .args = a,
                                      .state = s,
                                      .opened = opened,
                                      .cells = fspan2<const i8b>(s.prediction_cells)};
    const k7vcormsg_args location1{
        .location = 1, .blank_before = false, .blank_after = false, .remove = true};
    if (files && hooks.open != nullptr)
      hooks.open(eh, call);
    k7vcormsg_print(eh, files, prediction_report_unit, location1);
    hooks.report(eh, call);
    // A report that failed leaves its messages for the host; the file is closed either way.
    if (!eh.terminate)
      k7vcormsg_print(eh, files, prediction_report_unit, location1);
    if (files)
      io_close(prediction_report_unit);
    // Reached after a failed report too, as nothing above returns early.
    s.PV.deallocate();
    s.VPV.deallocate();
  };
}

} // namespace ondrel
