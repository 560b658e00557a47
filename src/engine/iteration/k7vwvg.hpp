// The working variables of the random-term variance parameters, w = (∂G/∂θ) G⁻¹ û, one column (the
// parameter's key) of the row-linked working-variable store per parameter, row e for equation e; and
// every random term's share of log|G|. Structured terms go through k7vwvr on their solutions.
#pragma once

#include "engine/engine_views.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// k7vwvg ("K7VWVG"): terms in ascending order, those that take part (eq's terms).
//   in/out eh            -999 from growll; errors of k7vwvr, k7vwvp, k7vwvq; "XFA component MUST be first or
//                        last in a 3 way structure" (4, terminating); "NRM/GRM term must be last in XFA.S.GRM
//                        structure" (4, terminating)
//   in/out cells, used, capacity   the working-variable store; used := NEQ on entry (heads 1..NEQ), grown by
//                        NEQ cells when a scaled-identity term might not fit
//   in     keys          parameter key records (first row: the parameter's key)
//   in     eq            the equations: NEQ and the model terms; the iteration passes the terms' status and
//                        the active status, so a dropped term or one of another submodel has none
//   in     v             the variance structures: GAMMAS θ, STRUC (>= 15 rows, as k7vwvr reads them),
//                        STRLDET (log-determinant per structure term), GAMREF and STRREF (six slots per
//                        parameter / structure term), the known-matrix store (the field after a known
//                        matrix's order: its fixed groups); in/out v.work (the structure terms' matrices)
//   in/out u             solutions û over the equations (term t at f(t) + 1 .. f(t) + n(t)). Under
//                        xfa_flag, the equations of extended factor-analytic levels with ψ exactly 0 (a
//                        marked term, STRUC row 7 > 0, first or last of its product) hold the levels'
//                        residual sums on entry (what G⁻¹û holds there; times the partner's matrix on the
//                        way) and Σ_l λ(i, l) f̂_l on return
//   in/out log_det       += c(t) log|θ| per scaled-identity term, the structure log-determinants of a
//                        product, less the partner's share of substituted levels
//   in     ld_counts     c(t) per model term
//   in     xfa_flag      set when extended factor-analytic levels were substituted: the working variables of
//                        that term's parameters come first from the residual sums, then the levels are
//                        folded from the factors and the other terms' working variables follow
// Work: vectors of a term's order, the call's own. No threads.
void k7vwvg(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &capacity, fspan2<const i8b> keys,
            const equations_view &eq, const structures_view &v, fspan1<wp> u, wp &log_det,
            fspan1<const i8b> ld_counts, bool xfa_flag);

} // namespace ondrel
