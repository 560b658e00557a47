// What the results phase hands to the prediction report of a fit, and the two routines of the
// prediction layer that make it: opening the prediction report file and the report itself. The job
// owner points job_state::prediction_report at them; without them the phase answers "not implemented"
// for the predictions.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;
struct aiwork_args;
struct aiwork_state;
struct results_phase_state;
struct job_state;

// The unit the prediction report file is held on while the report runs.
inline constexpr i4b prediction_report_unit = 27;

struct prediction_report_call {
  const communication &comm;
  output_table_store &otst;
  results_phase_state &phase; // AOVF, the Wald DenDF and OPENMODE
  aiwork_args &args;          // the job, ISUB, S2, the stem
  aiwork_state &state;        // PV, VPV, NFIXT, AIC
  bool &opened;               // the report file was opened before in this job
  // The prediction design's cells as the absorb step left them ((2, C); none: the fit formed no
  // prediction design), and the last position of the design vector.
  fspan2<const i8b> cells{};
  i8b N = 0;
};

struct prediction_report_hooks {
  // The job's predict statements (the fit forms their design when there is one).
  i8b (*statement_count)(const job_state &) = nullptr;
  // The prediction design of the fit (before its first iteration): sets the state's prediction store,
  // cells and first count, AIOPT(24) and args.NPV, and keeps the design for the report.
  void (*design)(error_handler &, aiwork_args &, aiwork_state &) = nullptr;
  void (*open)(error_handler &, const prediction_report_call &) = nullptr;
  void (*report)(error_handler &, const prediction_report_call &) = nullptr;
};

} // namespace ondrel
