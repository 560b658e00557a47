// The results phase of a fit: once the iterations have ended, every result in one fixed order (the
// notices, the heading, the CYCLE summary, the information criteria and scalars, the equation layout,
// the C-inverse and hat values, the Wald tests, the report, the status text, the residual diagnostics,
// the binary residual file) and last the failure status of the fit.
//
// The phase views the fit's own records (results_phase_state holds them by reference, beside views of
// the term tables and the phase's own inputs and outputs); the results of other modules plug in through
// results_callees, and one not connected yet answers with a "not implemented" warning (code 4, once per
// fit) so that the phase runs to its end.
#pragma once

#include "fit/reports/cinv_hat_layout.hpp"
#include "fit/solution_notices.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/results_job_state.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;
struct aiwork_args;
struct aiwork_state;

// The warning of a fit whose adjusted F statistics ("kadj") have nothing to be formed from.
inline constexpr std::string_view adjusted_f_not_formed =
    "Kenward-Roger adjusted F statistics need denominator DF by the derivatives planned before the fit: "
    "the F statistics are not adjusted";

struct results_phase_state {
  // The fit's records, viewed: the phase reads the fit's results there and sets the fit's status
  // (JOBSTAT, ERRTXT, FAULT, IFAIL), its Wald switches (DDFMETH, KADJ, WALDREQ) and AIOPT(51); in the
  // driver's state AIC, hat_scale, DDFOK and NFIXT, and it closes the round files (aiv_unit, bui_unit).
  aiwork_args &args;
  aiwork_state &driver;

  // Views the fit's term tables and solutions (empty while the fit has none).
  results_phase_state(aiwork_args &a, aiwork_state &s);

  // Views of the equations and model terms in equation order.
  equation_terms terms;              // term sizes, flags, term-to-factor map, labels by factor
  fspan1<const i8b> factor_type{};   // by factor: -9 marks the model term "units"
  fspan1<const wp> SOLS{};           // column 1 of the solutions, 1..NEQ
  fspan1<const wp> term_ss{};        // 1..NFIXT: sum of squares of dense term i, from the iteration
  fspan1<const i8b> term_numdf{};    // 1..NFIXT: its numerator degrees of freedom
  fspan1<const i8b> response_list{}; // entries >= 1 point into response_labels
  fspan1<const std::string> response_labels{};

  // Residuals and the job's plot settings.
  fspan1<wp> residuals{};    // column 1 of the residual array, per record in section order
  fspan1<const wp> fitted{}; // per record: the fitted value, once the report has shown it
  i8b residual_kind = 4;
  i8b residual_covariance = 0;    // the residual-covariance option
  i8b cycles = 0, extra_runs = 0; // CYCLE values and extra runs of the job (plot numbers)
  i8b exclusion_counts = 0;       // sum of the three exclusion counts of the binary residual file
  std::string OPENMODE = "asis";

  // Hat values (the inverse of the solved equations, as the solver leaves it).
  design_rows_view design;
  fspan1<const wp> activity{};
  fspan1<wp> hats{};
  fspan1<const wp> dense_inverse{};
  cinv_inverse_view inverse;
  fspan1<const i8b> run_end{}; // per equation: where its run of the selected inverse is walked back from
  fspan1<const i8b> row_end{}; // per equation: the end of its run (the run of e starts after row_end(e - 1))
  bool no_inverse = false;     // solved without a factor: hat values missing, no DenDF, no F-inc

  // Out.
  i8b NDENSEPK = 0;
  i8b NPNC = 0; // from the report
  // The F statistics of the terms, max(NFIXT + 1, NFACT) x 4; freed after the report.
  farray2<wp> AOVF;
  // Out of the Wald tests, read by the report: (1, k) lambda and (2, k) DenDF of term k (empty: none),
  // and the marginality codes of the conditional tests.
  farray2<wp> WALD_DDF;
  farray1<i8b> WALD_MARG;
  i8b C_INVERSE_POSITION = -1; // the selected C-inverse part
};

// The run of the CYCLE list a fit belongs to, as the job driver counts them (1 of 1, no text, without
// a job).
struct cycle_run {
  i8b CYCNUM = 1, CYCLAST = 1;
  std::string_view CYCTXT; // blank when the job does not cycle
};
cycle_run cycle_of(const aiwork_args &a);

// The routines the phase calls that other modules own. Each gets the handler and the phase record.
struct results_callees {
  using step = std::function<void(error_handler &, results_phase_state &)>;
  step ruzedoz_summary; // TABLE_VPARSUM, its listing, the restart and parameter files (k7vimpt ...)
  step keepgm_print;    // the parameter history
  step prscore;         // the score file
  // The Wald tests (k7vaovcalc) with the details unit: fills AOVF and the Wald tables.
  std::function<void(error_handler &, results_phase_state &, i4b aov_unit)> wald_tests;
  step predictions; // open_pvslu, new_k7vprr
  step report;      // new_aidrpt: sets NPNC
  // Per residual section s: the spatial variogram (spatvg), the residual covariance (varres), the checks
  // (reschk, whose outlier list the skip flag switches on; it leaves the flag) and the plots (auto2d).
  std::function<void(error_handler &, results_phase_state &, i8b s, i8b r0, i8b rows)> spatvg;
  std::function<void(error_handler &, results_phase_state &, i8b s)> varres;
  std::function<void(error_handler &, results_phase_state &, i8b s, i8b plot, i8b r0, i8b rows, i8b cols,
                     bool &skip)>
      reschk;
  std::function<void(error_handler &, results_phase_state &, i8b s, i8b plot, i8b r0, i8b rows, i8b cols,
                     std::string_view label)>
      auto2d;
  step binary_residual_file; // l_write_binres_file
};

// The entries of the phase.
enum class results_entry { with_notices, without_notices };

// The results phase, steps 1-37. A terminated handler ends it at once; what was produced stays.
//   in:     ct (output_to_file gates every report line and file; sa_like the wording), entry, callees
//   in/out: otst (scalars and tables), s, job (the values kept across the fits of the job)
void results_phase(error_handler &eh, const communication &ct, output_table_store &otst,
                   results_phase_state &s, results_job_state &job, results_entry entry,
                   const results_callees &callees = {});

// Step 19's choice of the C-inverse part: a term position, or -1 for every random term; adds the
// notices.
i8b select_cinverse_part(error_handler &eh, const results_phase_state &s);

} // namespace ondrel
