// Log-determinants of relationship matrices the user supplies already inverted (GIV matrices), with
// the numbers of singular and negative pivots met on the way, without forming an inverse.
//
// Sparse lower triangle by rows, order n >= 1 (the input of k7vld7):
//   row_end(0..n)      row_end(i) = elements stored in rows 1..i (row_end(0) is where row 1 starts;
//                      nnz = row_end(n) - row_end(0))
//   columns(1..nnz)    columns of the elements, ascending within a row, none above the row; every
//                      row's last element is its diagonal
//   values(1..nnz)     their values
// Row i occupies positions row_end(i-1) - row_end(0) + 1 .. row_end(i) - row_end(0).
//
// A pivot counts as singular when |d| <= 1e-7 in the sparse form (it then adds nothing and updates
// nothing), and when |d| < 1e-10 |a_kk| + 1e-10 in the dense form; a negative pivot beyond that
// counts as negative. Both forms return the same counts on matrices whose pivots stay clear of the two
// thresholds.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <vector>

namespace ondrel {

// k7vld7: log|M| of the sparse matrix above. The dense form (Cholesky, else elimination with singular
// rows dropped) serves n <= 39999 with nnz > n (n div 10); otherwise the sparse form (static
// neighbour-count order, elimination on a linked cell store with dense node blocks).
//   out  log_det               sum of ln|d| over the accepted pivots
//   out  n_singular, n_negative
// With any singular or negative pivot: the note "GIV matrix of order <n> has LogDet <F0.6>, <neg>
// negative pivots and <sing> singularities", and with a negative pivot the continuation "negative
// pivots may result in a non-positive definite AI matrix and poor convergence".
// Failure (outputs not to be used): "issue calculating the log determinant" (internal) for a column
// list that is malformed or ends early; a value that is not finite (error, code 3); allocation (-999).
// Threads: those of smidense and BLAS.
void k7vld7(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
            fspan1<const i8b> columns, wp &log_det, i8b &n_singular, i8b &n_negative);

// k7vvsd9: log|M| and the singular count of a dense packed matrix (not changed) through the factors of
// k7vsmi on a copy. With a negative pivot the warning "GIV matrix not positive definite: Negative
// pivots " is added once per handler. Allocation failure: -999 with max(n, n(n+1)/2).
void k7vvsd9(error_handler &eh, i8b n, fspan1<const wp> matrix, wp &log_det, i8b &n_singular);

namespace k7vld7_ib {

// The cell store of the sparse form: cell c holds column[c], next[c] (0 ends a row) and value[c];
// cells 1..n are the row heads, each row's columns ascend and its last cell is its diagonal. Element 0
// is unused. Sizes are 64-bit and the store grows geometrically.
struct link_store {
  std::vector<i8b> column, next;
  std::vector<wp> value;
  i8b n_links = 0;
};

// The dense form; cholesky_first false goes straight to the elimination.
void l_dense_form(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
                  fspan1<const i8b> columns, wp &log_det, i8b &n_singular, i8b &n_negative,
                  bool cholesky_first = true);

// The sparse form: orders the rows by their numbers of neighbours (sortrx), loads them into a cell
// store and eliminates (l_ld7).
void l_alt_not_dense_form(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
                          fspan1<const i8b> columns, wp &log_det, i8b &n_singular, i8b &n_negative);

// Elimination of the loaded store from node n down: single nodes by rank-one updates, runs of nested
// nodes (structure of 20 or more holding the next lower node) as blocks of up to 120 whose update goes
// through dgemm in panels of 120 rows.
//   in/out  links   the store (grows)
//   in/out  flags   n per-node flags (1 pending, 0 eliminated), set to 1 on entry
//   out     log_det, n_singular, n_negative
// Failure: allocation (-999 with n x 120), a BLAS dimension above 32 bits (internal error).
void l_ld7(error_handler &eh, link_store &links, i8b n, std::vector<i8b> &flags, wp &log_det, i8b &n_singular,
           i8b &n_negative);

} // namespace k7vld7_ib

} // namespace ondrel
