// Working variables of a direct-product variance structure V = V1 ⊗ V2 ⊗ ...: for every parameter θ
// of structure term j, (I ⊗ (∂Vj/∂θ) Vj⁻¹ ⊗ I) x, added element by element to the row-linked
// working-variable store under the parameter's key (element i at row rows.offset + i). x is the
// residual vector of a section, or a structured random term's solutions. The last structure term
// varies fastest.
//
// Matrix references: six slots per record from the view's first row, (kind, size, identifier) of the
// matrix (a parameter: its derivative) then of the inverse side (a structure term: Vj⁻¹, which
// pre-multiplies x). param_refs has one column per parameter, term_refs one per structure term.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/iteration/k7vwvu.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// k7vwvr ("K7VWVR"): k7vwvr_multi when traits.npattern >= 1, else k7vwvr_uni.
//   in/out eh            -999 with n; " XFA x G WV error in WVR" (4, 2015); "workspace issues" (999, 6);
//                        "something wrong with the struc setup" (999, 2111); errors of k7vwvp, k7vwvu,
//                        growll, k7vxxm; bad tables are internal
//   in/out rows          the working-variable store's rows from rows.offset, grown in place
//   in     n, first_term (table column of the structure's first term), x (n)
//   in     xfa_flag      XFA x G linkage (false from the iteration)
//   in     s             the variance structures: GAMMAS, the matrix references GAMREF and STRREF (see
//                        above), STRUC (rows 1 order, 2 parameter count, 3 class, 4 first parameter, 5
//                        derivative offset, 6 factors, 7 extended factor-analytic marker, 15 form code;
//                        >= 15 rows), the known-matrix store; in/out s.work, the iteration's working store
//   in     keys          parameter key records, keys(first row, g) the key of parameter g
//   in     K             structure terms of the structure
//   in     traits        several traits (npattern 0: one)
//   in     mode          below 0 residual mode (every term but a marked extended factor-analytic one); 0 or
//                        more XFA x G mode (only that term; its levels with ψ exactly 0 take x itself in
//                        place of the inverse product, which has no row for them)
//   in     value_scale   residual mode: the square roots s of the values' weights (n), empty for none.
//                        The section's residual matrix is then R = S⁻¹ V S⁻¹ (S the diagonal of s), whose
//                        working variables are (∂R/∂θ) R⁻¹ x = S⁻¹ (∂V/∂θ) V⁻¹ S x; a value of weight 0
//                        has none. Scaled-identity terms commute with S and are formed as they are.
// Work: the call's own vectors of n values (S x, the products). Working variables already added stay on
// failure. No threads.
void k7vwvr(error_handler &eh, const wv_rows &rows, i8b n, i8b first_term, fspan1<const wp> x, bool xfa_flag,
            const structures_view &s, fspan2<const i8b> keys, i8b K, const trait_patterns_view &traits,
            i8b mode, fspan1<const wp> value_scale = {});

// k7vwvr_uni ("K7VWVR_UNI"): one vector laid out as a direct product; the arguments of k7vwvr without the
// trait and pattern ones.
void k7vwvr_uni(error_handler &eh, const wv_rows &rows, i8b n, i8b first_term, fspan1<const wp> x,
                bool xfa_flag, const structures_view &s, fspan2<const i8b> keys, i8b K, i8b mode);

// k7vwvr_multi ("K7VWVR_MULTI"): several traits (traits.ntrait values per record, trait fastest): w =
// blockdiag(record blocks of R⁻¹ by pattern, k7vxxm) x, then the unstructured trait term's derivatives
// applied to w (k7vwvu, class 9, level = trait) under the keys of the trait term's parameters. Reads
// STRUC, the known-matrix store and the working store of s.
void k7vwvr_multi(error_handler &eh, const wv_rows &rows, i8b n, i8b first_term, fspan1<const wp> x,
                  fspan2<const i8b> keys, const structures_view &s, const trait_patterns_view &traits);

} // namespace ondrel
