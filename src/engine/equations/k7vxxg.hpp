// The random-effect part of the mixed-model equations: G⁻¹ of every random model term added to the
// term's block (dense block and sparse rows, mme_rows.hpp), lower triangle only.
//
// Term codes: <= 0 fixed; 1..10000 scaled identity θ(g) I; from 10001 the direct product of
// q = g div 10000 structure terms from column g mod 10000 of STRUC, the last varying fastest. Identity
// and known factors are never expanded through the row server: a factor's inverse row is fetched once
// and replicated over the identity, or combined with the known matrix read in its stored form (sparse
// rows, diagonal or packed rows).
#pragma once

#include "engine/engine_views.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// k7vxxg ("K7VXXG"): adds G⁻¹ of every term that takes part (eq's terms, last term first).
//   in/out eh           errors below; what earlier terms added stays (the iteration abandons it)
//   in     s            the variance structures: STRUC (rows 1 order, 2 parameter count, 3 class, 4 first
//                       parameter, 6 factors, 7 zero specific variances), GAMMAS θ, GAMREF and STRREF
//                       (six rows each; STRREF's third row names the term scale, its sixth the inverse-side
//                       values), the known-matrix store (known factors at position -class); in/out s.work,
//                       the working store, where term references name their inverse-side values (first
//                       value a multiplier, second a divisor) and k7vxxr reads them
//   in     eq           the equations: NDENSE, NEQ (at least the number of equations: the work-vector size)
//                       and the terms; the iteration passes the terms' status and the active status, so a
//                       term it dropped (status 11) or one of another submodel adds nothing
//   in/out dense        packed lower triangle of equations 1..NDENSE (dense_length values)
//   in/out sparse       linked-list rows of the later equations; every sparse equation of a term gets its
//                       diagonal cell; an equation whose inverse row is empty is marked absent, the
//                       data it held dropped and its couplings in later rows set to 0
//   out    xfa_flag     set when extended factor-analytic levels are substituted (k7vxxf)
//   in     iteration    the zero-diagonal check runs in iteration 1
//   work   term_row     (>= the largest structure order), caller's, passed to k7vxxr
// Messages: "nrm/grm matrix is not the expected size" (3), " Unexpected data when GRM diagonal element is
// ZERO" (3), "unhandled type with value 6" (999), -999 for the work vectors, code 4 for a known matrix
// with a leading vector that leads a product, and what k7vxxf, k7vxxr, k7vlli and k7vlld report. Work vectors
// (two of NEQ values) are the call's own and released on every exit. No threads.
void k7vxxg(error_handler &eh, const structures_view &s, const equations_view &eq, fspan1<wp> dense,
            i8b dense_length, sparse_mtx_llist &sparse, bool &xfa_flag, i8b iteration, fspan1<wp> term_row);

// k7vxxf ("K7VXXF"): the equations of an extended factor-analytic term of p levels and k factors (order
// n = p + k) nested with another factor of order m, before its G⁻¹ is added. Every sparse equation of the
// term gets its diagonal cell. When a specific variance ψ_i is exactly 0 the level's effect is
// Σ_l λ(i, l) f_l: the equations become T'CT (the level's row folded into the factor rows of its slot,
// its column substituted by the factor columns in every later row), the level's head takes column 0 (no
// part in the solution; its cells stay) and xfa_flag is set.
//   nest 1: the term leads (left order n, right order m): level (i, j) is f + (i - 1)m + j, factor
//           (l, j) is f + (p + l - 1)m + j; nest 2: it ends the product (left m, right n): level (b, i)
//           is f + (b - 1)n + i, factor (b, l) is f + (b - 1)n + p + l
//   in     theta   ψ_1..ψ_p, then λ(i, l) at p·l + i
// Messages: "unexpected value for nest" (999, after the diagonal cells), internal errors for a term
// that does not fit the equations, code 4 for a term in the dense block, -999, what k7vlli and k7vlld
// report. No threads.
void k7vxxf(error_handler &eh, sparse_mtx_llist &sparse, i8b ndense, i8b N, i8b f, fspan1<const wp> theta,
            i8b nest, i8b k, i8b left, i8b right, i8b p, bool &xfa_flag);

} // namespace ondrel
