// The report driver of a finished fit: the result tables in their fixed order (variance components,
// factor tables, GBLUP, solutions, fitted values, Wald F, brief report, dense inverse file, regression
// screen) and, with report files, their printing and the driver's own lines.
//
// The fit hands its state over in one record (aidrpt_state): views over the fit's arrays, the items
// the driver changes marked "changed". The table builders of other modules plug in through
// aidrpt_builders; one that is not there yet answers with a "not implemented" warning (code 4, once
// per fit) and the driver goes on.
#pragma once

#include "fit/reports/cinv_hat_layout.hpp"
#include "fit/reports/wald_table.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table;
struct output_table_store;
struct ainv_mtxs;
struct marker_data;
struct sln_label_state;

// The variance scale that the variance-component tables fix for every later builder.
struct aidrpt_scale {
  wp scale = 1.0;      // sigma2 when the parameters are ratios to the residual scale, else 1
  wp sqrt_scale = 1.0; // its square root
  bool gamma_param = false;
};

struct aidrpt_state {
  // Model terms in equation order and the Wald inputs (TABLE_WALD).
  report_terms terms;
  fspan2<const wp> wald_stats; // AOVF: (k, 1) F-con, (k, 2) F-inc
  fspan2<const wp> wald_ddf;   // (1, k) lambda, (2, k) DenDF of the last DenDF calculation
  fspan1<const i8b> marg_code; // marginality codes of the conditional tests
  i8b cond_tests = 0;          // "fcon"
  i8b dendf_method = 0;        // DDFMETH as the Wald tests leave it
  i8b kr_adjust = 0;           // KADJ
  i8b resid_df = 0;            // NEDF
  fspan1<const i8b> MAINEFF;   // main-effect markers, for the solution table and the screen
  fspan1<const i8b> AIOPT;     // 1..80
  i8b family = 1;
  i8b link = 1;

  // Equations.
  i8b dense_order = 0;                         // order of dense_cinv (at least terms.ndense)
  fspan1<const wp> SOLN;                       // 1..neq: solutions
  const sln_label_state *sln_labels = nullptr; // the labels and GI columns of the solutions table
  fspan1<wp> cinv_diag;  // 1..neq: changed into standard errors (square roots of positive values)
  fspan1<wp> dense_cinv; // packed dense inverse, dense_order(dense_order + 1)/2 values; changed
  wp sigma2 = 0.0;       // changed: raised to 0 when negative
  wp sigma = 0.0;        // out: square root of sigma2
  // Solved without a factor: standard errors (cinv_diag) missing, F-inc missing.
  bool no_inverse = false;
  cinv_inverse_view inverse;   // the selected inverse of the sparse equations
  fspan1<const i8b> row_end{}; // per equation: the end of its run (the run of e starts after row_end(e - 1))

  // Variance structures k = 1..nstruct.
  i8b nstruct = 0;
  fspan2<const i8b> STRUC; // rows 1 order, 2 parameters, 3 model code, 14 owning name, 16 factor name
  fspan1<const std::string> structure_names; // names indexed by STRUC rows 14 and 16
  fspan1<const wp> score_stat;               // score statistic per structure
  fspan1<const wp> GAMMAS;                   // the variance parameters
  const ainv_mtxs *fit_matrices = nullptr;   // derived structure matrices of the fit
  const ainv_mtxs *known_matrices = nullptr; // the job's known matrices (the GBLUP entry)
  marker_data *markers = nullptr;            // the marker store of a genomic term
  fspan2<const i8b> STRREF;                  // (7:12, nstruct): each structure's matrices in fit_matrices
  fspan1<const std::string> model_names;     // variance-model names by code

  // Options.
  i8b solution_form = 0; // < 0: no solution table; else the kind of the .sln file
  i8b fitted_form = 0;   // kind of the .yht file
  bool write_vrb = false;
  i8b screen_terms = 0;   // "screen"
  i8b screen_max = 0;     // "smx"
  i8b reduced_output = 0; // > 0: no brief report, no Wald footnotes, no factor tables of order 8 or more
  i8b gblup_id = 0;       // > 0: GBLUP reports, the genomic matrix number (its G-inverse the known
                          // matrix gblup_id + 1); changed by the marker effects
  fspan1<const i8b> GCON; // constraint codes of the variance parameters
  // The selection-index request: (1) the coefficient count, (2) the term number, (3..) the coefficients
  // index after index; empty for none.
  fspan1<const wp> sel_spec{};
  std::string_view base_name;
  std::string_view position_text = "ASIS";

  // Records r = 1..NREC.
  i8b NREC = 0;
  fspan1<const i8b> POS; // the record's position in the working-variate vector, less 1
  fspan1<wp> working;    // working variates; the fitted values once TABLE_YHT is built
  fspan1<wp> residuals;  // column 1 of the residual array; changed
  fspan1<wp> hats;       // hat values; changed
  i8b fitted_length = 0; // length of `fitted`

  // Outputs.
  fspan1<wp> finc;    // per term: the F-inc of every tested term
  farray1<wp> fitted; // 1..fitted_length
  i8b NPNC = 0;       // the change count of the variance-component rows
};

// The builders of the report tables. Each gets the handler, the state and what the driver passes it
// besides; one left empty is not built yet.
struct aidrpt_builders {
  // TABLE_VARCOMP and TABLE_VARVAR; fixes the scale and sets state.NPNC to its change count.
  std::function<void(error_handler &, const communication &, output_table_store &, aidrpt_state &,
                     aidrpt_scale &)>
      chunk_of_aidrpt;
  // Factor tables of structure k under `label`; advances factor_count by each table it registers.
  std::function<void(error_handler &, output_table_store &, const aidrpt_state &, i8b k,
                     std::string_view label, i8b &factor_count)>
      matprt;
  // Marker effects; sets state.gblup_id to 0 when the model has no genomic term.
  std::function<void(error_handler &, aidrpt_state &)> gblupeffects;
  // Standard errors of the marker effects into marker_se.
  std::function<void(error_handler &, const aidrpt_state &, fspan1<wp> marker_se)> gbluppev;
  std::function<void(error_handler &, const aidrpt_state &, fspan1<const wp> marker_se)> gblupreport;
  // TABLE_SLN into the slot; `separator` the solution file's field separator.
  std::function<void(error_handler &, const communication &, const aidrpt_state &, output_table &slot,
                     std::string_view separator, wp sqrt_scale)>
      l_aidrpt_slnform_dump;
  // TABLE_YHT into the slot, the fitted values into state.working; returns the trace value.
  std::function<wp(error_handler &, const communication &, aidrpt_state &, output_table &slot)> new_aidrst;
  std::function<void(error_handler &, const communication &, const aidrpt_state &, const aidrpt_scale &)>
      l_aidrpt_brief_dump;
  // TABLE_AISCREEN into the slot.
  std::function<void(error_handler &, const aidrpt_state &, output_table &slot)> aiscrn;
};

// new_aidrpt: steps 1 to 13 of the report in order; returns at the first step that leaves the handler
// terminated.
//   in:     ct (output_to_file switches all printing and the result files), builders
//   in/out: otst (the tables), s (the items marked changed, the outputs)
// Errors: code -999 for the marker standard errors and `fitted`; the file opener's open errors; an
// internal error for a dense inverse shift that would read past the stored elements.
void new_aidrpt(error_handler &eh, const communication &ct, output_table_store &otst, aidrpt_state &s,
                const aidrpt_builders &builders = {});

} // namespace ondrel
