// The working variables of the random-term variance parameters, w = (∂G/∂θ) G⁻¹ û, one column (the
// parameter's key) of the row-linked working-variable store per parameter, row e for equation e; and
// every random term's share of log|G|. Structured terms go through k7vwvr on their solutions.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// k7vwvg ("K7VWVG"): terms in ascending order, those of the current section (or of none).
//   in/out eh            -999 from growll; errors of k7vwvr, k7vwvp, k7vwvq; "XFA component MUST be first or
//                        last in a 3 way structure" (4, terminating); "NRM/GRM term must be last in XFA.S.GRM
//                        structure" (4, terminating)
//   in/out cells, used, capacity   the working-variable store; used := N on entry (heads 1..N), grown by N
//                        cells when a scaled-identity term might not fit
//   in     keys          parameter key records (first row: the parameter's key)
//   in     nterms, term_sizes, term_sections, current_section, term_codes   model terms; the iteration
//                        passes the terms' status and the active status as sections
//   in     GAMMAS        variance parameters θ
//   in/out u             solutions û over the equations (term t at f(t) + 1 .. f(t) + n(t)). Under
//                        xfa_flag, the equations of extended factor-analytic levels with ψ exactly 0 (a
//                        marked term, STRUC row 7 > 0, first or last of its product) hold the levels' residual
//                        sums on entry (what G⁻¹û holds there; times the partner's matrix on the way) and
//                        Σ_l λ(i, l) f̂_l on return
//   in     N             equations
//   in     STRUC         structure table (>= 15 rows, as k7vwvr reads them)
//   in/out work          working store (the structure terms' matrices)
//   in/out log_det       += c(t) log|θ| per scaled-identity term, the structure log-determinants of a
//                        product, less the partner's share of substituted levels
//   in     ld_counts     c(t) per model term
//   in     struc_ldets   log-determinant per structure term
//   in     param_refs, term_refs   matrix references (six slots per parameter / structure term)
//   in     amtxs         known-matrix store (the field after a known matrix's order: its fixed groups)
//   in     xfa_flag      set when extended factor-analytic levels were substituted: the working variables of
//                        that term's parameters come first from the residual sums, then the levels are
//                        folded from the factors and the other terms' working variables follow
// No threads.
void k7vwvg(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &capacity, fspan2<const i8b> keys,
            i8b nterms, fspan1<const i8b> term_sizes, fspan1<const i8b> term_sections, i8b current_section,
            fspan1<const wp> GAMMAS, fspan1<const i8b> term_codes, fspan1<wp> u, i8b N,
            fspan2<const i8b> STRUC, ainv_mtxs &work, wp &log_det, fspan1<const i8b> ld_counts,
            fspan1<const wp> struc_ldets, fspan2<const i8b> param_refs, fspan2<const i8b> term_refs,
            const ainv_mtxs &amtxs, bool xfa_flag);

} // namespace ondrel
