// The loadings of extended factor-analytic structures: their canonical orientation, and starting
// values from an unstructured matrix. Loadings are a t x k block, factor by factor with the level index
// fastest (level i of factor f at (f - 1) t + i).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// k7vvxfar ("K7VVXFAR"): rotates the loadings in place to the principal axes of Λ'Λ (decreasing
// eigenvalue), each axis pivoted onto its own diagonal element with a positive sign, then each loading
// vector negated when fewer than t/2 (integer division) of its values are positive; Λ Λ' is unchanged.
// An axis that cannot be pivoted gives "Failed to rotate XFA loadings" (severity 4, not terminating)
// and the rotation goes on. When the eigen-decomposition reports a non-zero status the loadings stay.
// Allocation failure: -999 with k.
void k7vvxfar(error_handler &eh, fspan1<wp> loadings, i8b t, i8b k);

// us2xfa ("US2XFA"): out (k + 1) t values ψ_1..ψ_t then the loadings, from the packed unstructured
// matrix of order t: the loadings of factor f are the f-th principal component scaled by the root of
// its eigenvalue (zero loadings when the eigenvalue is not positive), ψ_i the rest of the diagonal.
// Nothing is written for t > 20, k > t or k < 1. Allocation failure: -999 with t².
void us2xfa(error_handler &eh, fspan1<const wp> unstructured, i8b t, fspan1<wp> out, i8b k);

} // namespace ondrel
