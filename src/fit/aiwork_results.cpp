/*
 * Prepares a results phase and runs it: the view of the arguments and state is built first, the
 * callees are connected to that same data, and results_phase then works through them.
 */
#include "fit/aiwork_results.hpp"

#include "fit/aiwork.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "fit/results_wald.hpp"

namespace ondrel {

void aiwork_results(error_handler &eh, aiwork_args &a, aiwork_state &s, bool with_notices) {
  results_phase_state r(a, s);
  wald_phase_inputs(r);
  results_job_state local_job;
  // Without a job-wide results state, one that lives only for this call is used.
  results_job_state &job = a.results_job ? *a.results_job : local_job;
  results_callees callees;
  connect_wald_tests(callees, a, s);
  connect_report(callees, r, a, s);
  connect_residual_file(callees, a, s);
  connect_history_files(callees, a, s);
  connect_residual_checks(callees, a, s);
  connect_spatial_diagnostics(callees, a, s);
  connect_imputation_summary(callees, a, s);
  connect_predictions(callees, a, s);
  results_phase(eh, *a.comm, *a.otst, r, job,
                with_notices ? results_entry::with_notices : results_entry::without_notices, callees);
}

} // namespace ondrel
