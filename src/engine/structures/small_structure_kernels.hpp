// Small kernels of the structure formers, on packed triangles (packed_triangle.hpp): the trace of a
// product, the conversions of an L D L' factor (L unit lower triangular below the diagonal, D on it),
// the values of a scaled identity, and the inverse of a tridiagonal Toeplitz matrix.
//
// Sizes (n(n+1)/2 elements from the lower bound) are checked under ONDREL_CHECKED (bounds_error) and
// are otherwise the caller's obligation; n <= 0 touches nothing. None of these kernels allocates, starts
// threads or fails, except k7vva0, which registers in the working store and reports through the handler.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// in: A, B (packed, symmetric). Returns tr(A B), the sum over all i, j of A(i,j) B(i,j).
wp k7vvtr(fspan1<const wp> A, fspan1<const wp> B, iwb n);

// in/out: A, the factor L, D on entry; V = L D L' on return.
void k7vldl(fspan1<wp> A, iwb n);

// in/out: A, the factor L, D on entry; L^-1 below the diagonal and 1/d_i on it on return, except that
// a pivot with |d_i| <= 1e-20 is left as it is. out: log_det, the sum of log|d_i| over the other pivots.
void k7vldi(fspan1<wp> A, wp &log_det, iwb n);

// in/out: A, a factor L (unit lower, below the diagonal) with D on the diagonal; L' D L on return.
// After k7vldi it gives (L D L')^-1.
void k7vudu(fspan1<wp> A, iwb n);

// Registers the one-value views "VAL2" (holding b) and "VAL" (holding a) in the working store under
// the label "LDL on information scale" and writes the reference record (0, 0, id of "VAL", 0, 0,
// id of "VAL2"). in: a, b; out: ref (six slots from its lower bound); in/out: store. A terminate state
// after the registration leaves the record unwritten.
void k7vva0(error_handler &eh, fspan1<i8b> ref, ainv_mtxs &store, wp a, wp b);

// out: T_inv (packed) = T^-1 for the n x n tridiagonal Toeplitz T with d on the diagonal and o beside
// it. o = 0 gives the diagonal 1/d. The recurrence behind it is rescaled as it runs, so that long
// orders neither overflow nor underflow; d and o are not tested otherwise (a singular T gives
// infinities).
void k7vvma(wp d, wp o, fspan1<wp> T_inv, iwb n);

} // namespace ondrel
