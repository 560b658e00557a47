// TABLE_SLN: the solution of every equation (fixed-effect estimates and random-effect predictions)
// with its standard error, labelled by model term and level; optionally the GI effects.
#pragma once

#include "fit/reports/level_labels.hpp"
#include "fit/reports/solution_extras.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table;
struct aidrpt_state;
struct aidrpt_builders;

// What the solutions table reads besides the report state.
struct sln_label_state {
  level_label_tables labels;
  fspan1<const i8b> NLEV;   // equations of each term code
  fspan1<const i2b> FCLASS; // field class of each data field, from 0
  // neq x columns: 1 the solutions, 2 the GI effects, 3 their variances; when empty the state's SOLN
  // is the only column.
  fspan2<const wp> SOLN;
  i8b rbg_count = 0;      // > 0: every term is shown whatever its report flag
  i8b crossval_term = 0;  // term code of the cross-validation term, 0 when none
  solution_extras extras; // the tau coefficient, the cross-validation store and the spline table
  i8b vgsectors = 0;      // direction sectors of the variograms of spatial terms
  bool spatial = false;   // the spatial-diagnostics switch, passed on to them
};

// l_aidrpt_slnform_dump: resets `table` and builds TABLE_SLN, one row per shown equation.
//   in:     ct (sa_like: label and level in two columns; output_to_file: the summaries of structured
//           terms), s (terms, MAINEFF, AIOPT(51), SOLN, cinv_diag as standard errors, STRUC,
//           reduced_output, sln_labels), separator (of the solution file), sqrt_scale
//   in/out: s.sln_labels->labels.FCTRLL ("NA" outer labels renamed; the last entry used as scratch)
//   out:    table
// Besides the table: the tau reset, the cross-validation store and the fitted splines (on the residual
// file), and with output_to_file the variograms of spatial terms.
// Errors: GI with fewer than max(AIOPT(51), 3) solution columns, an interaction whose rest has no
// levels, tables that do not hold what the terms say: internal errors. Rows added before a terminating
// error stay.
void l_aidrpt_slnform_dump(error_handler &eh, const communication &ct, const aidrpt_state &s,
                           output_table &table, std::string_view separator, wp sqrt_scale);

// new_aidsln: `count` rows of one block of consecutive equations of one term.
//   in: offset (level offset), term_name, prefix_code (L: > 0 a number, < 0 a label slot of FCTRLL,
//       0 none), inner_class, solutions (rows 1..count, columns as SOLN), std_errors (1..count), scale,
//       term_info (INTER(1:4, t)), lt, prefix_text (used when not blank), gi
//   out: rows of table
void new_aidsln(error_handler &eh, const communication &ct, i8b count, i8b offset, std::string_view term_name,
                i8b prefix_code, i8b inner_class, fspan2<const wp> solutions, fspan1<const wp> std_errors,
                wp scale, fspan1<const i8b> term_info, const level_label_tables &lt,
                std::string_view prefix_text, bool gi, output_table &table);

// new_csvsln: one row; AOMstat is gi / sqrt(gi_variance), 0 for a variance of 0 or less.
void new_csvsln(error_handler &eh, const communication &ct, std::string_view label, std::string_view level,
                wp effect, wp std_error, wp gi, wp gi_variance, bool gi_flag, output_table &table);

// The made-up name of a stored outer label "NA" of outer level v of a term (l_fixna): "Factor_" and
// the factor number for the factor rows of an xfa term (`xfa_factor` > 0), else Class__4, Class_12,
// Class123, 5000, and from 1000000 on the number right-aligned in eight positions.
std::string fixed_na_label(i8b v, i8b xfa_factor);

// Puts l_aidrpt_slnform_dump into the report driver's builder slot.
void plug_solution_table(aidrpt_builders &b);

} // namespace ondrel
