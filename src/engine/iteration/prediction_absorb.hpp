// The prediction rows eliminated through the factorised equations: predicted values x'b and their
// variance matrix X C⁻¹ X' without inverting C. Each equation, last position first, takes the
// coefficients its row holds, adds its share to PV and VPV and passes the scaled coefficients on to
// the equations it is coupled with, as the factorisation absorbed the equations into the response.
//
// Prediction store: cells 1..NEQ are the row heads of the equations (natural order on entry; a head of
// column 0 is an empty row); a row is a chain of (column = predicted value k, coefficient) in
// ascending column order; cells above lx are free. The store is consumed: rows are handed to a spare
// list as they are eliminated, so the step runs once on a freshly built store.
//
// Cell records (2, npvals): word 1 the offset o(k) of row k in VPV (written), word 2 the first
// stored column c(k) of row k with the estimability as its sign (> 0 estimable, made negative for an
// aliased row, 0 empty). VPV holds row k's columns c(k)..k at o(k) + j.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

#include <vector>

namespace ondrel {

// The factorised equations in elimination form (read only).
struct prediction_factor_view {
  i8b NEQ = 0;
  i8b NEQD = 1;
  fspan1<const wp> dense;           // NEQD(NEQD+1)/2: element (f, g) at f(f-1)/2 + g; (f, 1) the rhs
  const sparse_mtx_llist *sparse{}; // keys IX(1, .) (positions) and values X
  fspan1<const i8b> row_end;        // row f at row_end(f-1)+1 (pivot) .. row_end(f) (response, key 1)
  fspan1<const wp> inverse_pivots;  // (NEQ) 1/pivot, 0 for a singular equation
  fspan2<const i8b> equation_map;   // (2, NEQ): (1, e) the term code of equation e, (2, r) the
                                    // equation at position r
};

// What the factor-analytic redistribution and the singular-row test read of the model.
struct prediction_model_view {
  i8b NFACT = 0;
  fspan1<const i8b> term_sizes; // (NFACT) equations of each term
  fspan2<const i8b> STRUC;      // row 1 order, 3 class code, 4 first parameter, 6 factors
  fspan1<const i8b> TYFACT;     // (NFACT) structure code of each term
  fspan1<const wp> GAMMAS;      // the variance parameters
  i8b reference_status = 0;
  fspan1<const i8b> equation_status; // (NEQ) by natural equation
};

// The room the step took: the store's capacity and the laid-out block cells at their largest.
struct prediction_absorb_sizes {
  i8b store_cells = 0;
  i8b block_cells = 0;
};

// k7vpra ("K7VPRA").
//   in/out eh       -999 with NEQ (working lists) or NEQ + 1 (row starts); "predict absorb error - row
//                   is empty" / "- insert before" (999) from the block path; internal errors for
//                   records, VPV or an equation map that do not fit
//   in     fac, mdl the factor and the model
//   in/out cells    the prediction store (consumed; grown as needed); lx its used-cell count
//   in     npvals   the number of predicted values
//   in/out records  (2, >= npvals) cell records: word 1 written, word 2 made negative when aliased;
//                   word 1 of record 1 is -123456789 when the serial path met a column outside
//                   1..npvals (the step then ends)
//   out    PV       (>= npvals), VPV (its whole length is cleared)
//   in     threads  the couplings of a factor row of more than 200 positions run on this many threads;
//                   the results do not depend on it
//   out    sizes    (optional) what the step took
void k7vpra(error_handler &eh, const prediction_factor_view &fac, const prediction_model_view &mdl,
            farray1<linklist> &cells, i8b &lx, i8b npvals, fspan2<i8b> records, fspan1<wp> PV, fspan1<wp> VPV,
            i8b threads = 1, prediction_absorb_sizes *sizes = nullptr);

// The equations of an extended factor-analytic structure inside a model term: L levels (p specific,
// then the nfactors factor levels), crossed with `others` levels of the term's other structures;
// the structure runs slowest (slow) or fastest in the term, whose equations follow e0.
struct xfa_levels {
  i8b e0 = 1;
  i8b L = 0;
  i8b p = 0;
  i8b nfactors = 0;
  i8b others = 1;
  i8b q = 0; // its first parameter
  bool slow = false;
  i8b row(i8b a, i8b c) const { return slow ? e0 + (a - 1) * others + c : e0 + a + (c - 1) * L; }
};

// k7vprb: the coefficients of each specific level a whose specific variance (parameter q + a - 1) is
// exactly 0 moved onto the factor levels: row (p + j, c) += loading(a, j) x row (a, c), the loading
// the parameter q + j p + a - 1; row (a, c) keeps its cells with value 0.
//   in/out cells, lx   the store (new cells at lx + 1, grown as needed)
void k7vprb(error_handler &eh, farray1<linklist> &cells, i8b &lx, const xfa_levels &x,
            fspan1<const wp> GAMMAS);

// k7vprv: adds s times the listed pairs (cols(i), vals(i)), i < n, in ascending column order, into
// chained row g; new cells come from the spare list while it holds more than one cell, else at lx + 1
// (the store grown).
void k7vprv(error_handler &eh, farray1<linklist> &cells, i8b &lx, i8b &spare, i8b g, wp s, const i8b *cols,
            const wp *vals, i8b n);

// k7vprv21: adds s times the listed pairs into the laid-out block [start, end) of block columns
// `bcol` and values `bval`; no cell is created. Returns 0, 1 (the block is empty or ends before a
// column) or 2 (a column is missing before a larger one).
i8b k7vprv21(const i8b *bcol, wp *bval, i8b start, i8b end, wp s, const i8b *cols, const wp *vals, i8b n);

} // namespace ondrel
