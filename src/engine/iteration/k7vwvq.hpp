// Products y = A x of a relationship matrix A whose store holds only its inverse: A⁻¹ y = x is solved by
// symmetric elimination of a private copy of the stored inverse (sparse rows with fill-in, diagonal, or
// packed dense with pivoting by exchange), the stored matrix left as it is.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// k7vwvq ("K7VWVQ"): for every slab k with slab_flags(k) exactly 0, the slab of y becomes A times the
// slab of x along the relationship index, for every middle index; other slabs of y are left alone.
// x and y are (ld1, ld2, .) arrays, first index fastest. a_position 1: the relationship index is the
// first one (slab k is x(1..n_a, 1..n_mid, k)); otherwise the third (slab k is x(k, 1..n_mid, 1..n_a)).
//   in/out eh          internal errors (999) for lengths that do not fit: n_a not the matrix's order,
//                      x, y or w too short for the layout, a work vector shorter than a row it must
//                      hold; -999 with 4n (sparse cells) or n(n + 1)/2 (dense copy);
//                      " CANNOT handle Lagrange equations in sparse Ainverse" (4, not terminating)
//                      for every sparse pivot below 1e-10 (that position is left undivided)
//   out    y           selected slabs; nothing is written after a failure
//   in     x
//   work   w           n_a x n_mid x (selected slabs)
//   in     matrix_ref  minus the position of the known-matrix entry (no identifier translation); 0 or
//                      more: nothing to do. Storage 7 sparse (lower rows, diagonal last), 8 diagonal,
//                      9 packed dense; +10 with a leading vector of n values skipped; any other code
//                      copies x into the selected slabs of y
//   work   col_work, val_work   the longest eliminated sparse row (with fill-in), or n (dense)
// Below order 111 the sparse rows are eliminated in their stored order, from 111 on in an order by
// descending row count. Every work array lives within one call. No threads.
void k7vwvq(error_handler &eh, fspan1<wp> y, fspan1<const wp> x, fspan1<wp> w, i8b a_position, i8b n_a,
            i8b n_mid, i8b ld1, i8b ld2, i8b matrix_ref, const ainv_mtxs &store, fspan1<i8b> col_work,
            fspan1<wp> val_work, fspan1<const wp> slab_flags, i8b n_slabs);

} // namespace ondrel
