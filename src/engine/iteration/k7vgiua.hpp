// Outlier statistics of random effects: for every equation e of a random term, G⁻¹û (element e) and
// its variance (G⁻¹)_ee − S g_e'C⁻¹g_e, g_e column e of G⁻¹, the quadratic forms of all columns found
// at once by carrying the vectors g_e through the rows of the factor of C, last position first.
#pragma once

#include "engine/structures/k7vvar.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// The statistic store: cells 1..NEQ are the row heads (one per elimination position), the rest are
// taken from the free list (linked through next) before new cells above `used`. `visited` and `added`
// count the cells l_addgi steps on and the cells it takes.
struct k7vgiua_store {
  farray1<linklist> &cells;
  i8b &capacity;
  i8b used = 0;
  i8b free = 0;
  i8b visited = 0;
  i8b added = 0;
};

// l_addgi: adds v at column c of row r; the walk starts at the hint (a cell of row r) unless its column
// lies beyond c, and leaves the hint at the last cell it stood on. The caller has made room for one
// more cell.
void k7vgiua_addgi(k7vgiua_store &s, i8b r, i8b &hint, i8b c, wp v);

// The model terms and structures the statistics are formed for, as the equations were assembled.
struct k7vgiua_terms {
  i8b NFACT = 0;
  fspan1<const i8b> term_sizes; // equations per term
  fspan1<const i8b> TERMSUB;    // submodel of each term (< 1: every one)
  i8b CURSUB = 0;
  fspan1<const wp> GAMMAS;
  fspan1<const i8b> term_links; // 1..10000 parameter of a scaled identity; > 10000 direct product; < 0 joins
  fspan2<const i8b> STRUC;      // structure columns (row 1 the order)
  fspan2<const i8b> param_refs, term_refs;
  ainv_mtxs *work = nullptr; // the iteration's structure matrices
  const ainv_mtxs *amtxs = nullptr;
  fspan1<wp> term_row; // k7vxxr's term row (>= the largest structure order)
};

// The factor of C: dense positions 1..NEQD as a packed lower triangle in elimination form (pivot on
// the diagonal), sparse position r at factor positions row_end(r-1)+1 (its pivot, key r) ..
// row_end(r) (key 1), couplings to earlier positions between.
struct k7vgiua_factor {
  fspan1<const wp> dense;
  const sparse_mtx_llist *sparse = nullptr;
  i8b NEQD = 1;
  fspan1<const i8b> row_end;
};

// k7vgiua ("K7VGIUA").
//   in/out eh       memory failure (-999, NEQ) of the work vectors; internal errors for a term whose
//                   structures do not match its equations; errors of k7vxxr and growll end the call
//   in     t        the terms (see k7vgiua_terms)
//   in/out SOLS     (NEQ, >= 3) column 1 the solutions by equation; columns 2 and 3 written
//   in     EQTERM   (2, NEQ) row 1 the term code of each equation (< 0: singular, skipped), row 2 the
//                   equation at each position
//   in     fac      the factor (see k7vgiua_factor)
//   in/out AIOPT51  solution columns: below 3 nothing is done
//   in     S        the fit's scale (1 when the residual scale is fixed)
//   in/out cells, capacity  the statistic store (scratch; grown as needed)
void k7vgiua(error_handler &eh, const k7vgiua_terms &t, fspan2<wp> SOLS, i8b NEQ, fspan2<const i8b> EQTERM,
             const k7vgiua_factor &fac, i8b &AIOPT51, wp S, farray1<linklist> &cells, i8b &capacity);

} // namespace ondrel
