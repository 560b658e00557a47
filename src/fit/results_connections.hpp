// The routines the results phase calls for a fit run by aiwork, connected to the fit's arguments and
// state. Each group lives in its own file; a group leaves its callees empty while it is not connected,
// and the phase answers "not implemented" for them.
#pragma once

namespace ondrel {

struct aiwork_args;
struct aiwork_state;
struct results_callees;
struct results_phase_state;
struct sln_label_state;
struct job_state;

// The Wald tests (k7vaovcalc with its denominator-DF routines): results_wald.cpp.
void connect_wald_tests(results_callees &c, aiwork_args &a, aiwork_state &s);

// The report (new_aidrpt with its table builders) and the hat values' inputs in the phase record r:
// results_report.cpp.
void connect_report(results_callees &c, results_phase_state &r, aiwork_args &a, aiwork_state &s);

// The binary residual file: results_residual_file.cpp.
void connect_residual_file(results_callees &c, aiwork_args &a, aiwork_state &s);

// The parameter history and the score files: results_history.cpp.
void connect_history_files(results_callees &c, aiwork_args &a, aiwork_state &s);

// The variograms and residual checks of the residual sections: results_residual_checks.cpp.
void connect_residual_checks(results_callees &c, aiwork_args &a, aiwork_state &s);
// The tau coefficient, cross-validation store and spline table the solutions table works with (same file).
void connect_solution_extras(sln_label_state &labels, const job_state &job);
// The residual covariance matrices (varres) and the two-dimensional residual diagnostics (auto2d):
// results_spatial.cpp.
void connect_spatial_diagnostics(results_callees &c, aiwork_args &a, aiwork_state &s);

// The prediction report (open_pvslu, new_k7vprr) through the routines job_state::prediction_report
// names, with the location-1 messages printed into the report file before and after it; PV and VPV
// are freed afterwards: results_predictions.cpp.
void connect_predictions(results_callees &c, aiwork_args &a, aiwork_state &s);

// The summary of imputation rounds (k7vimpt, TABLE_VPARSUM, the convergence chart): results_imputation.cpp.
void connect_imputation_summary(results_callees &c, aiwork_args &a, aiwork_state &s);

} // namespace ondrel
