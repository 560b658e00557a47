// What the solved mixed-model equations show after a fit: a block of the inverse coefficient matrix
// (TABLE_CINV_INFO, TABLE_CINV and the .cii file), the hat value of every record, and the layout of
// the equations by model term on the main report.
//
// Equations: row 1 belongs to no term; term i occupies rows 2 + s(1) + ... + s(i-1) to
// 1 + s(1) + ... + s(i); rows 1..q are the dense block, q+1..n the sparse part.
#pragma once

#include "engine/engine_views.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;

// The selected inverse of the sparse part, as the solver leaves it: position p holds one element of
// the inverse, keys(p) its other (column) equation and values(p) its value. The run of an equation
// lies at consecutive positions with its other equations decreasing, so a walk back from the end of
// the run meets them in increasing order; a walk never goes below the first position of the views.
struct cinv_inverse_view {
  fspan1<const i8b> keys{};
  fspan1<const wp> values{};
};

// The model terms in equation order as these routines read them.
struct equation_terms {
  i8b nterms = 0;
  fspan1<const i8b> term_sizes{};    // 1..nterms: equations of the term
  fspan1<const i8b> marks{};         // 1..nterms: non-zero leaves the term out of the listings
  fspan1<const i8b> name_index{};    // 1..nterms: index into names
  fspan1<const std::string> names{}; // term names (trailing blanks are not shown)
};

// aircinv: the block of the inverse for term `term` (1..nterms) or, with -1, the whole sparse part,
// into TABLE_CINV_INFO and TABLE_CINV (values times S2), and with ct.output_to_file into the .cii file
// named from the base name up to its first blank, with one notice per listed term.
//   in:  n, q, terms, term, S2, inverse, row_end (per equation: the last position of its run; the run
//        of e starts after row_end(e - 1)), base_name, compact (number the equations over the unmarked
//        terms only)
// No tables and no message for an unknown term or one that starts in the dense block. The whole sparse
// part drops elements that are exactly 0. Errors: code -999 for the index arrays; "unable to open
// file " + name + " for output" (terminating); internal errors for views shorter than the counts.
void aircinv(error_handler &eh, const communication &ct, output_table_store &otst, i8b n, i8b q,
             const equation_terms &terms, i8b term, wp S2, const cinv_inverse_view &inverse,
             fspan1<const i8b> row_end, std::string_view base_name, bool compact);

// airhat: the hat value of every record, scale * w' C^-1 w over its design row w (the record's entries
// after its response, ending at the first column below 2).
//   in:     nrec, rows, q, activity (per equation; 0 marks an equation whose entries add nothing),
//           scale, dense_inverse (packed lower triangle by rows over 1..q), inverse, run_end (per
//           equation: the position from which its run is walked back)
//   out:    hats(1..nrec); associated(r) set to -1e-37 for a record whose response is missing (its hat
//           is then -1e-37 too); other entries of `associated` are left alone
// Single-threaded. Errors: "unexpected value for LC" (internal, routine "AIRHAT") for a sparse equation
// without a run; later records keep their previous hat values. Internal errors for a design row or a
// look-up outside its view.
void airhat(error_handler &eh, i8b nrec, const design_rows_view &rows, i8b q, fspan1<const wp> activity,
            fspan1<wp> associated, fspan1<wp> hats, wp scale, fspan1<const wp> dense_inverse,
            const cinv_inverse_view &inverse, fspan1<const i8b> run_end);

// camat: lists on the main report which equations each unmarked term holds: a header, then per term
// its name, size and first and last equation.
void camat(error_handler &eh, const equation_terms &terms);

} // namespace ondrel
