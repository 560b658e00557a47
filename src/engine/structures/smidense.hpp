// Inverse of a large dense symmetric matrix (packed lower triangle, packed_triangle.hpp), or only its
// factorisation for the log-determinant, by elimination from the last row up. It works on a square copy
// (n x n reals more), a panel of rows at a time with level-3 BLAS; when the machine has no room for the
// square, in the packed triangle itself with the dense kernels of the sparse solver for large trailing
// blocks (dsminodeabs) and large blocks of the inverse (dsnodebackpass). Both give the same pivots,
// singular rows and counts up to rounding.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// smidense
//   in/out  a           packed triangle of order n: the generalised inverse (det_only < 1) or the
//                       eliminated form (det_only >= 1: pivots d on the diagonal, rows unscaled)
//   in      n           order, at least 1
//   out     log_det     sum of ln|d| over the accepted pivots
//   out     pivots      n reals: 1/d of every accepted pivot, 0 for a singular row (in the packed form
//                       the second phase may replace entries of rows inverted by dsnodebackpass by their
//                       inverse diagonal)
//   out     row_status  n integers: without det_only, compacted when any row is singular or negative:
//                       k for singular row k, -k for a negative pivot of row k, in increasing row order,
//                       then zeros; with det_only, k / -k / 0 at each row's own position
//   out     n_empty     always 0 (no separate count of empty rows is kept)
//   out     n_singular, n_negative
//   in      det_only    >= 1 stops after the factorisation
//   in      precision   relative criterion h: 1e-10 for <= 0, 1e-4 for 1..4, 10^-precision above
// Row k is singular when its reduced pivot d has |d| < h |a_kk| + 1e-10 (a_kk as passed in); its row
// and column of the inverse are zero. With any singular or negative pivot (and det_only < 1) the
// continuation "with singularity criterion " h ", " n_singular " Singular and " n_negative
// " negative" follows the caller's message.
// Threads: the BLAS products, and the copies between the triangle and the square (OpenMP); in the packed
// form the rank-one updates of rows 100 up and the products of the second phase run on at most 8 OpenMP
// threads and the supernode kernels use BLAS. Failure: allocation (-999 with the size) or a failed
// kernel, a then partly eliminated. Arrays too short: internal error.
void smidense(error_handler &eh, fspan1<wp> a, i8b n, wp &log_det, fspan1<wp> pivots, fspan1<i8b> row_status,
              i8b &n_empty, i8b &n_singular, i8b &n_negative, i8b det_only, i8b precision);

} // namespace ondrel
