// The random-effect part of the mixed-model equations: G⁻¹ of every random model term added to the
// term's block (dense block and sparse rows, mme_rows.hpp), lower triangle only.
//
// Term codes: <= 0 fixed; 1..10000 scaled identity θ(g) I; from 10001 the direct product of
// q = g div 10000 structure terms from column g mod 10000 of STRUC, the last varying fastest. Identity
// and known factors are never expanded through the row server: a factor's inverse row is fetched once
// and replicated over the identity, or combined with the known matrix read in its stored form (sparse
// rows, diagonal or packed rows).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// k7vxxg ("K7VXXG"): adds G⁻¹ of every term of the current section (or of no section), last term first.
//   in/out eh           errors below; what earlier terms added stays (the iteration abandons it)
//   in/out work         the iteration's working store: term references name their inverse-side values
//                       there (first value a multiplier, second a divisor) and k7vxxr reads it
//   in/out dense        packed lower triangle of equations 1..ndense (dense_length values)
//   in/out sparse       linked-list rows of the later equations; every sparse equation of a term gets its
//                       diagonal cell; an equation whose inverse row is empty is marked absent
//   in     ndense, dense_length
//   in     N            work-vector size: at least the number of equations
//   in     nterms, term_sizes, term_sections, current_section, term_codes   model terms (nterms each)
//   in     GAMMAS       variance parameters θ
//   in     STRUC        structure table (rows 1 order, 2 parameter count, 3 class, 4 first parameter,
//                       6 factors, 7 zero specific variances)
//   in     amtxs        known-matrix store (known factors at position -class)
//   in     param_refs, term_refs   matrix references (six rows each; term_refs one column per structure
//                       term; its third row names the term scale, its sixth the inverse-side values)
//   out    xfa_flag     set when extended factor-analytic levels are substituted (not built yet)
//   in     iteration    the zero-diagonal check runs in iteration 1
//   work   term_row     (>= the largest structure order) passed to k7vxxr
// Messages: "nrm/grm matrix is not the expected size" (3), " Unexpected data when GRM diagonal element is
// ZERO" (3), "unhandled type with value 6" (999), -999 for the work vectors, code 4 for parts not built
// (the substitution of zero specific variances, a known matrix with a leading vector that leads a
// product), and what k7vxxr, k7vlli and k7vlld report. Work vectors are released on every exit.
// No threads.
void k7vxxg(error_handler &eh, ainv_mtxs &work, fspan1<wp> dense, sparse_mtx_llist &sparse, i8b ndense,
            i8b dense_length, i8b N, i8b nterms, fspan1<const i8b> term_sizes,
            fspan1<const i8b> term_sections, i8b current_section, fspan1<const wp> GAMMAS,
            fspan1<const i8b> term_codes, fspan2<const i8b> STRUC, const ainv_mtxs &amtxs,
            fspan2<const i8b> param_refs, fspan2<const i8b> term_refs, bool &xfa_flag, i8b iteration,
            fspan1<wp> term_row);

// k7vxxf ("K7VXXF"): folds the levels of an extended factor-analytic term whose specific variance is 0
// into its factor equations. Not built: nothing to do while the term has no zero specific variance
// (STRUC row 7 of column x not positive), "not implemented" (code 4) otherwise.
void k7vxxf(error_handler &eh, fspan2<const i8b> STRUC, i8b x, bool &xfa_flag);

} // namespace ondrel
