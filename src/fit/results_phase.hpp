// The results phase of a fit: once the iterations have ended, every result in one fixed order (the
// notices, the heading, the CYCLE summary, the information criteria and scalars, the equation layout,
// the C-inverse and hat values, the Wald tests, the report, the status text, the residual diagnostics,
// the binary residual file) and last the failure status of the fit.
//
// The phase works on one record of what the fit driver holds (results_phase_state); the results of
// other modules plug in through results_callees, and one not connected yet answers with a "not
// implemented" warning (code 4, once per fit) so that the phase runs to its end.
#pragma once

#include "fit/reports/cinv_hat_layout.hpp"
#include "fit/solution_notices.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/driver/results_job_state.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;
struct stage_timing;
struct timing_store;

// The warning of a fit whose adjusted F statistics ("kadj") have nothing to be formed from.
inline constexpr std::string_view adjusted_f_not_formed =
    "Kenward-Roger adjusted F statistics need denominator DF by the derivatives planned before the fit: "
    "the F statistics are not adjusted";

struct results_phase_state {
  // Likelihood and status.
  wp LOGL = 0.0;      // relative to the base
  wp logl_base = 0.0; // multiple of 100000
  wp S2 = 0.0;
  i8b NEDF = 0;
  wp AIC = 0.0; // out (overwritten by the residual plots)
  i8b ITER = 0, MAXIT = 0;
  bool FINAL = false;
  i8b FAULT = 0, IFAIL = 0, JOBSTAT = 0, BLUP = 0;
  std::string ERRTXT = std::string(120, ' ');
  bool SEWRONG = false, NOOUTPUT = false;
  fspan1<i8b> AIOPT{};       // 1..80; element 51 changed
  fspan1<const wp> RSTAT{};  // element 20: parameter count of the information criteria
  fspan1<const wp> GAMMAS{}; // 1..NGAMMA
  fspan1<const i8b> PCON{};  // 1..NGAMMA
  i8b NGAMMA = 0;

  // Equations and model terms in equation order.
  i8b NEQ = 0, NEQD = 0;
  i8b NDENSEPK = 0; // out
  i8b NFACT = 0, NFIXT = 0, NDATA = 0;
  equation_terms terms;              // term sizes, flags, term-to-factor map, labels by factor
  fspan1<const i8b> factor_type{};   // by factor: -9 marks the model term "units"
  fspan1<const wp> SOLS{};           // column 1 of the solutions, 1..NEQ
  fspan1<const wp> term_ss{};        // 1..NFIXT: sum of squares of dense term i, from the iteration
  fspan1<const i8b> term_numdf{};    // 1..NFIXT: its numerator degrees of freedom
  fspan1<const i8b> response_list{}; // entries >= 1 point into response_labels
  fspan1<const std::string> response_labels{};

  // Residual sections and structures.
  i8b NSECT = 0, NSPAT = 0, NTRT = 1, NRESCOL = 1;
  fspan2<const i8b> NRSECT{};  // (1, s) record count, (2, s) residual parameter of section s
  fspan2<const i8b> STRUC{};   // (1, k) order, (2, k) parameters, (3, k) class code; third-last row: term
  fspan1<wp> residuals{};      // column 1 of the residual array, per record in section order
  fspan1<const wp> fitted{};   // per record: the fitted value, once the report has shown it
  i8b known_matrix1_order = 0; // order of known matrix 1 at set-up
  i8b residual_kind = 4;
  i8b residual_covariance = 0;    // the residual-covariance option
  i8b cycles = 0, extra_runs = 0; // CYCLE values and extra runs of the job (plot numbers)
  i8b CYCNUM = 1, CYCLAST = 1;
  std::string CYCTXT;       // blank when the job does not cycle
  i8b exclusion_counts = 0; // sum of the three exclusion counts of the binary residual file

  // Family, requests and options.
  i8b FAMILY = 1, LINK = 1, QUADGF = 0;
  i8b NIMP = 0, NROUNDS = 0, NPRED = 0;
  bool PREDPASS = false;
  i8b NUSMOD = 0, NAISING = 0;
  i8b DDFMETH = 0, KADJ = 0, WALDREQ = 0;
  i8b DDFSTAT1 = -113; // first element of the derivative status pair
  bool DDFOK = true;
  i8b PRINTLEVEL = 0, CINVREQ = 0, SCOREREQ = 0, RESLEVEL = 0;
  i8b NPNC = 0; // out, from the report
  std::string stem, OPENMODE = "asis";
  i4b ruzedoz_units[2] = {-1, -1};

  // Hat values (the inverse of the solved equations, as the solver leaves it).
  design_rows_view design;
  fspan1<const wp> activity{};
  fspan1<wp> hats{};
  fspan1<const wp> dense_inverse{};
  cinv_inverse_view inverse;
  fspan1<const i8b> run_end{}; // per equation: where its run of the selected inverse is walked back from
  fspan1<const i8b> row_end{}; // per equation: the end of its run (the run of e starts after row_end(e - 1))
  wp hat_scale = 0.0;          // out: S2, or 1 (step 17)
  bool no_inverse = false;     // solved without a factor: hat values missing, no DenDF, no F-inc

  // Stage lines and the timers of group "AIWORK" (none when null).
  stage_timing *timing = nullptr;
  timing_store *TIMERS = nullptr;
  i4b timing_unit = 6;

  // Out: the F statistics of the terms, max(NFIXT + 1, NFACT) x 4; freed after the report.
  farray2<wp> AOVF;
  // Out of the Wald tests, read by the report: (1, k) lambda and (2, k) DenDF of term k (empty: none),
  // and the marginality codes of the conditional tests.
  farray2<wp> WALD_DDF;
  farray1<i8b> WALD_MARG;
  i8b C_INVERSE_POSITION = -1; // out: the selected C-inverse part
};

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
