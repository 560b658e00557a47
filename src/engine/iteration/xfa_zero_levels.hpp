// The levels of an extended factor-analytic structure term whose specific variance is exactly 0: their
// equations were substituted by the factors (u_i = Σ_l λ(i, l) f_l), so their residual sums and the
// score of their loadings come from the assembled equations, which keep the levels' original cells.
#pragma once

#include "engine/engine_views.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <vector>

namespace ondrel {

// The equations of a model term whose structure terms s..L hold an extended factor-analytic term at an
// end with a zero specific variance: level a (1..nx, the factors after the p levels) in slot j
// (1..slots, the other terms' combined index) is equation eq(a, j).
struct xfa_zero_term {
  i8b column = 0;           // the factor-analytic term's column of STRUC; 0 none
  i8b first_eq = 0;         // the model term's first equation
  i8b nx = 0, k = 0, p = 0; // order, factors, levels
  i8b slots = 0;            // equations of the model term over nx
  i8b product_terms = 0;    // structure terms of the model term
  bool leading = true;      // the factor-analytic term comes first (its index the slowest)
  i8b g = 0;                // its first parameter: ψ(1..p), then λ(i, l) at g + l p + i - 1
  std::vector<i8b> zeros;   // the levels whose ψ is exactly 0

  i8b eq(i8b a, i8b j) const {
    return leading ? first_eq + (a - 1) * slots + j - 1 : first_eq + (j - 1) * nx + a - 1;
  }
  // Level (1..nx) and slot of a term equation; false outside the term.
  bool place(i8b e, i8b &a, i8b &j) const;
};

// The term's layout when the structure terms s..L (model term of P equations from first_eq) hold a
// marked extended factor-analytic term (class 15, STRUC row 7 positive) first or last with a ψ of exactly
// 0; column 0 otherwise. A marked term between the ends is not taken. Tables too short: internal error,
// false.
bool xfa_zero_term_of(error_handler &eh, fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS, i8b s, i8b L,
                      i8b P, i8b first_eq, xfa_zero_term &t);

// Writes into u at every zero level's equation its residual sum (W′R⁻¹(y − W ŝ)) of the original
// equations, with the level's solution λ′f̂. The store is the assembled equation store (heads of
// eliminated levels carry column 0 and their right-hand side). Malformed store: internal error.
void xfa_level_residuals(error_handler &eh, const sparse_mtx_llist &store, i8b NDENSE, i8b N, fspan1<wp> u,
                         fspan1<const wp> GAMMAS, const xfa_zero_term &t);

// The same for every model term that takes part (eq's terms, as k7vwvg takes them) whose structure
// terms hold such a term; eq.NDENSE and eq.NEQ as above.
void xfa_level_residuals(error_handler &eh, const sparse_mtx_llist &store, const equations_view &eq,
                         fspan1<wp> u, fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS);

// Whether a model term of the current section (or of none) holds such a term in a product of three or more
// structure terms: the form whose fit is not built.
bool xfa_zero_term_unfitted(error_handler &eh, const equations_view &eq, fspan2<const i8b> STRUC,
                            fspan1<const wp> GAMMAS);

// The cross-products of each zero level (in the order of t.zeros, slot fastest: index (z - 1) slots + j)
// with the equations of the substituted system: (column, value) pairs, the level's own diagonal and its
// cells with other zero levels moved to the factor columns by the loadings. Malformed store: internal
// error, false.
bool xfa_level_products(error_handler &eh, const sparse_mtx_llist &store, i8b NDENSE, i8b N,
                        fspan1<const wp> GAMMAS, const xfa_zero_term &t,
                        std::vector<std::vector<std::pair<i8b, wp>>> &products);

// An element (a, b) of the selected inverse, either order: the packed dense part for a, b <= NDENSE,
// else row max(a, b) of `inverse` (row r at positions row_end(r - 1) + 1 .. row_end(r), the keys
// ascending from its last position); 0 outside its pattern.
wp selected_inverse_at(error_handler &eh, fspan1<const wp> dense, i8b NDENSE, fspan1<const i8b> row_end,
                       const sparse_mtx_llist &inverse, i8b a, i8b b);

// The selected inverse made that of the original equations: every element in a zero level's row or
// column, and its diagonal in D, becomes the loadings' combination of the factors' elements
// (C⁻¹(u_i, c) = Σ_l λ(i, l) C⁻¹(f_l, c)), so that the design of the records, which keeps the levels'
// columns, meets the inverse of the substituted model. Elements outside the pattern count as 0.
void xfa_inverse_consistency(error_handler &eh, sparse_mtx_llist &inverse, fspan1<const i8b> row_end,
                             fspan1<const wp> dense, fspan1<wp> D, i8b NDENSE, i8b N, fspan1<const wp> GAMMAS,
                             const xfa_zero_term &t);

// The same for every model term that takes part (eq's terms) whose structure terms hold such a term.
void xfa_inverse_consistency(error_handler &eh, sparse_mtx_llist &inverse, fspan1<const i8b> row_end,
                             fspan1<const wp> dense, fspan1<wp> D, const equations_view &eq,
                             fspan2<const i8b> STRUC, fspan1<const wp> GAMMAS);

} // namespace ondrel
