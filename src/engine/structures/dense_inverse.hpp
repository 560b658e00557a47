// Dense symmetric inverses of packed lower triangles (packed_triangle.hpp): a Cholesky inverse for
// positive-definite matrices, and generalised inverses by elimination from the last row up for any
// symmetric matrix, with singular rows set aside and negative pivots counted.
//
// Row tolerance of the eliminations: tol(i) = max(1e-10 |a_ii|, 1e-12) from the diagonal as passed in;
// a partly reduced pivot d of row k with |d| < tol(k) declares the row singular: its row and column of
// the result are zero and it adds nothing to the log-determinant.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// smilm: inverse of a positive-definite matrix through dpotrf, dtrtri and dlauum, or only its
// log-determinant.
//   in/out  a        packed triangle of order n (n(n+1)/2 elements from its lower bound); replaced by
//                    the inverse on success when det_only is false, otherwise not written
//   in      n        order (at least 0; must fit a 32-bit BLAS integer)
//   out     log_det  2 sum ln U(i,i) of a = U'U; 0 unless the factorisation succeeds
//   in      det_only stop after the log-determinant
//   out     info     0 on success; > 0: the leading minor of that order is not positive definite (no
//                    message, a unchanged, log_det 0); < 0 or a failed dtrtri/dlauum: internal error
//                    "DPOTRF error = ", "DTRTRI error = ", "DLAUUM error = " with the status, a
//                    unchanged; -999 when the n x n work matrix cannot be had
// Workspace: n x n reals. Threads: those of the BLAS provider.
void smilm(error_handler &eh, fspan1<wp> a, i8b n, wp &log_det, bool det_only, i8b &info);

// k7vsmige: generalised inverse of any symmetric matrix, eliminating from row n up with pivot blocks
// of four, two or one rows (blocks only from row 10 up), then inverting by bordering.
//   in/out  a           packed triangle of order n, replaced by the generalised inverse
//   out     log_det     sum of ln|pivot| over accepted pivots (a block adds ln|its determinant|)
//   out     n_singular  rows declared singular
//   in      n           order, at least 1
//   out     n_negative  negative single-row pivots; blocks are taken only where they are positive
//                       definite, so for a non-singular matrix this is the number of negative eigenvalues
//   out     pivot_list  optional: n elements, the row status (1 regular or second row of a pair, 0
//                       singular, -1 negative, 2 first row of a pair, 3 and 4 rows of a quadruple),
//                       its first n_singular + n_negative elements then overwritten by i for each
//                       singular and -i for each negative row, in increasing row order
// Workspace: n tolerances and n statuses. Threads: the row updates from row 100 up are divided among
// the OpenMP threads (each thread writes its own rows); results do not depend on the thread count.
// Failure: allocation (-999 with n(n+1)/2), outputs as on entry. An order below 1 or an array too
// short is an internal error.
void k7vsmige(error_handler &eh, fspan1<wp> a, wp &log_det, i8b &n_singular, i8b n, i8b &n_negative,
              farray1<i8b> *pivot_list = nullptr);

// k7vsmige1: the same with single-row pivots only, on the calling thread.
//   out     row_list    at least n elements: each singular row k appended as k, each negative pivot of
//                       row k as -k, in the order of elimination (row n first)
// A singular row's row and column of the result are zero, as in k7vsmige. For a non-singular matrix
// n_negative is the number of negative eigenvalues.
void k7vsmige1(error_handler &eh, fspan1<wp> a, wp &log_det, fspan1<i8b> row_list, i8b &n_singular, i8b n,
               i8b &n_negative);

namespace dense_inverse_detail {
// row(i) for i = last down to 1 on the calling thread, or for i = 1..last divided among the OpenMP
// threads (static schedule) when `threaded`. row must not throw nor call the error handler.
template <class Row> void for_rows(i8b last, bool threaded, Row &&row) {
  if (!threaded) {
    for (i8b i = last; i >= 1; --i)
      row(i);
    return;
  }
#pragma omp parallel for schedule(static)
  for (i8b i = 1; i <= last; ++i)
    row(i);
}

// Rows first..last of the packed triangle a (0-based data, order >= k) receive the rank-one update of
// pivot row k: a(i, 1..i) -= (a(k, i) inv_d) a(k, 1..i); rows with a(k, i) = 0 are skipped. Rows are
// divided among the OpenMP threads when `threaded`. Nothing inside calls the error handler.
void rank_one_update(wp *a, i8b k, wp inv_d, i8b last, bool threaded);
// w(1..m) = M v(1..m) for the symmetric packed leading block M of order m (0-based data; w, v 0-based);
// rows j with skip(j) true (skip may be null) are treated as zero rows and columns.
void packed_symv(const wp *a, i8b m, const wp *v, wp *w, const wp *skip_pivots = nullptr);
// w(j) += the contributions of rows lo..hi of that block to M v (w not cleared).
void packed_symv_rows(const wp *a, i8b lo, i8b hi, const wp *v, wp *w, const wp *skip_pivots = nullptr);
} // namespace dense_inverse_detail

} // namespace ondrel
