// What the solutions writer does besides the table, with the solutions of particular terms: it resets
// the job's tau coefficient to a term's solution, stores the cross-validation term's predictions for
// the current fold, and prints the fitted curves of spline terms on the residual file.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct ainv_mtxs;

// The caller's data the writer reads and changes (null / empty: none).
struct solution_extras {
  i8b *tau_entry = nullptr;          // in/out: -term code, or an equation number; 0 none
  std::string *tau_text = nullptr;   // in/out: the tau coefficient's text
  farray2<wp> *cv_effects = nullptr; // in/out: (1, level) left-out fold, (2, level) full fit
  fspan1<const i8b> level_fold;      // the fold of each level of the cross-validation factor
  i8b fold_factor = 0;               // term code of the fold factor (its levels count the folds)
  i8b current_fold = 0;              // the fold this run leaves out; above the folds: the full fit
  fspan2<const i8b> spline_table;    // per spline number: (1) store position of its values, (2) z
  const ainv_mtxs *store = nullptr;  // the known matrices holding the spline values
};

// The tau reset. A negative entry names a term code: found among `term_codes` (equation order, with
// `term_sizes` equations each), the entry becomes its first equation; not found, a notice and the text
// stays. Then an entry n with 0 < n < neq makes the text SOLN(n + 1) in F12.3 (above 100) or F12.7.
void reset_tau(error_handler &eh, i8b &entry, std::string &text, fspan1<const i8b> term_codes,
               fspan1<const i8b> term_sizes, fspan1<const std::string> names, fspan1<const wp> SOLN, i8b neq);

// crossvalb: n = NLEV(predicted_factor) values; c above NLEV(fold_factor) fills out(2, 1..n), otherwise
// out(1, j) for the levels j of fold c.
void crossvalb(farray2<wp> &out, fspan1<const i8b> fold, fspan1<const wp> values, fspan1<const i8b> NLEV,
               i8b fold_factor, i8b predicted_factor, i8b c);

// A spline's fitted curve of one block: Y(q) = sum_j solutions(j) E(z + (q - 1) m + j), q = 1..P.
std::vector<wp> spline_curve(fspan1<const wp> solutions, fspan1<const wp> E, i8b z, i8b m, i8b P);

// What the spline section reads of the current term.
struct spline_term {
  i8b t = 0, u = 0;        // the term and its innermost component
  i8b first = 0;           // first equation of t
  fspan2<const i8b> INTER; // the term table
  fspan1<const i8b> NLEV;  // equations by term code
  std::string_view name;   // name of t
};

// The spline section after the rows of a term on a spline: the points once per spline number (tracked
// in `last_spline`), a curve per block, printed only with output_to_file and a non-zero last value.
// Returns false when the handler was given a terminating error.
bool spline_section(error_handler &eh, const communication &ct, const spline_term &term,
                    const solution_extras &x, fspan1<const wp> SOLN, i8b &last_spline);

} // namespace ondrel
