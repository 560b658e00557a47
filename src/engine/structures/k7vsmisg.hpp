// Inverse of a genomic relationship matrix G that may be singular, indefinite or hold empty rows
// (diagonal equal to the missing value), as an augmented matrix usable in the mixed-model equations.
//
// The lower half of W = [D I; I -G] (order 2n; D is zero except a one on the diagonal of each empty
// row) is absorbed from its last row up: the leading block becomes G^-1 over the rows that could be
// eliminated, and the rows of -G that cannot be (singular directions and empty rows) stay as s extra
// equations, giving a matrix of order N = n + s.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtx_type.hpp"

namespace ondrel {

// k7vsmisg
//   in/out  grm            a dense entry (code 9) of order n holding G packed; on return its order is
//                          N, its values the leading packed triangle of order N of W and its ldet the
//                          log-determinant (sum of ln|pivot| over the eliminated rows of G)
//   out     n_negative     negative pivots of G
//   out     empty_out      set to n_empty only when nothing is kept (s = 0), no pivot is negative and
//                          n_empty > 0; otherwise not written
//   in      n_empty        empty rows the caller found; they are never eliminated
//   in      tol            pivot tolerance: |pivot| < tol looks for a replacement row, then stops
//   out     n_kept         s, when anything is reported (else not written)
//   out     n_negative_out n_negative, when anything is reported (else not written)
// With s > 0 or a negative pivot: the notice "<s> singularities and <neg> negative pivots found
// inverting the GRM matrix, the inverse matrix has been augmented to order <N>", the continuations
// "includes the <n_empty> empty rows" (when n_empty > 0) and "singularity declared when |pivot| < "
// tol (e8.1), and values of the augmentation rows below tol in magnitude set to 0.
// Workspace: W, n(n+1) + n^2 reals, and 2n integers. Threads: the row updates of a long pivot row
// run on the OpenMP threads (each thread its own rows). Failure: allocation (-999 with the size of W),
// the entry unchanged; a failed reservation leaves the entry as the reservation made it.
void k7vsmisg(error_handler &eh, ainv_mtx &grm, i8b &n_negative, i8b &empty_out, i8b n_empty, wp tol,
              i8b &n_kept, i8b &n_negative_out);

} // namespace ondrel
