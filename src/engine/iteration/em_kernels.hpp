// Packed symmetric kernels of the EM updates of unstructured variance matrices. Symmetric matrices
// are packed lower triangles by rows, element (i, j), j <= i, at i(i-1)/2 + j counted from the view's
// lower bound; an element (i, j) with j > i is read as (j, i). Square matrices are by columns.
// None of them starts threads or keeps state between calls.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// k7vemp ("K7VEMP"): P = G X G, all packed of order n.
//   out P (n(n+1)/2); in G, X (n(n+1)/2); P must not share storage with G or X.
// Failure: allocation of the work vector (-999 with n), P untouched.
void k7vemp(error_handler &eh, fspan1<wp> P, fspan1<const wp> G, fspan1<const wp> X, i8b n);

// k7vems: y = A x, A packed of order n. y needs no clearing; n < 1 does nothing.
void k7vems(fspan1<const wp> A, fspan1<const wp> x, fspan1<wp> y, i8b n);

// k7vemb: solves A x = b in place (b receives x), A packed of order n and destroyed. Elimination from
// the last row up skips pivots of 1e-8 or less; the substitution divides by every diagonal element.
// Returns false when the solution is not finite (a zero pivot): b then holds no usable values.
bool k7vemb(fspan1<wp> b, fspan1<wp> A, i8b n);

// k7vemm ("K7VEMM"): S := P S P', P square n x n by columns, S packed of order n.
// Failure: allocation (-999 with n(n+1)/2), S untouched.
void k7vemm(error_handler &eh, fspan1<const wp> P, fspan1<wp> S, i8b n);

// em_basic_step: the EM step of a US matrix G of order n through the scores of its elements,
// out = G + (1/q) G W G with W the packed scores and W's diagonal doubled (that is 2D).
//   out out (n(n+1)/2), not sharing storage with G; in scores, G (n(n+1)/2); in q the partner's size
// Failure: allocation (-999 with n(n+1)/2, or n from k7vemp), out untouched. Returns !terminate.
bool em_basic_step(error_handler &eh, fspan1<wp> out, fspan1<const wp> scores, fspan1<const wp> G, i8b n, wp q);

// em_score_correction: after parameters F..F+NP-1 moved from `before` to `now`, the scores of the
// AI rows whose parameter is free (code 9 or less) move along the saved AI matrix:
// SCORES(j) -= S(j, r) (now(k) - before(k)), r = AIMAP(1, k), over every k of the block and j != r.
//   S packed of order NAI; AIMAP(1, p) the AI row of p, AIMAP(2, j) the parameter of row j.
void em_score_correction(fspan1<wp> SCORES, fspan1<const wp> S, const farray2<i8b> &AIMAP,
                         const farray1<i8b> &PCON, i8b NAI, i8b F, i8b NP, const farray1<wp> &now,
                         const farray1<wp> &before);

} // namespace ondrel
