// The brief account of a fit on the main report: the solutions of the dense terms with standard errors
// and t-values (when the dense block is small, or always on request), one "effects fitted" line per
// sparse term, a warning when many fixed effects look unidentified, and the selection indexes of the
// one term the job's "tpredict" request names (the .sli file).
#pragma once

#include "fit/reports/cinv_hat_layout.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct aidrpt_state;
struct aidrpt_scale;
struct aidrpt_builders;
struct level_label_tables;

// l_aidrpt_brief_dump: with ct.output_to_file, the brief report on the report unit (7) and, for a
// selection-index request naming a sparse interaction term, the indexes into base_name + ".sli".
//   in: s (terms, SOLN, cinv_diag as standard errors, dense_cinv, MAINEFF, sln_labels, inverse and
//       row_end, sel_spec, base_name, position_text, reduced_output, sigma2), sc.scale
// A request that does not fit its term gives the notice "selection Index calculation failed" and no
// file. Errors: the file opener's; code -999 for the index values; internal errors for a term whose
// rows lie outside the solutions.
void l_aidrpt_brief_dump(error_handler &eh, const communication &ct, const aidrpt_state &s,
                         const aidrpt_scale &sc);

// getcii: s times a' C a over the block of the inverse that holds level c of a term with first row f,
// whose n equations per level lie `stride` rows apart (stride 1: level by level, rows f + (c-1)n ..;
// otherwise trait by trait, rows f + c - 1, f + c - 1 + stride, ..). Elements the selected inverse does
// not hold count as 0; a row without a run in it adds nothing.
//   in: a(1..n), inverse, row_end (per equation: the last position of its run; the run of e starts
//       after row_end(e - 1))
wp getcii(fspan1<const wp> a, i8b n, i8b c, i8b stride, const cinv_inverse_view &inverse,
          fspan1<const i8b> row_end, i8b f, wp s);

// The selection-index term as selind reads it.
struct selind_term {
  i8b t = 0;      // term number
  i8b first = 0;  // first row of the term
  i8b traits = 0; // m
  i8b indexes = 0;
  fspan1<const wp> coefficients; // index j's m coefficients from position (j-1)m + 1
};

// selind: one line per level of the term's genotype factor on `unit`: its name (A32) and each index's
// value and standard error (40F10.4).
//   in: SOLN, term, INTER, names (by term number), FCLASS and labels (level names), inverse, row_end,
//       sigma2
// Errors: code -999 (2q) for the result pairs; an internal error for rows outside SOLN or row_end.
void selind(error_handler &eh, fspan1<const wp> SOLN, const selind_term &term, fspan2<const i8b> INTER,
            fspan1<const std::string> names, fspan1<const i2b> FCLASS, const level_label_tables &labels,
            const cinv_inverse_view &inverse, fspan1<const i8b> row_end, wp sigma2, i4b unit);

// Plugs the brief report into the report driver's builder slot.
void plug_brief_report(aidrpt_builders &b);

} // namespace ondrel
