// Supernode back pass: rows of the inverse of a dense symmetric block (packed lower triangle by rows,
// element (j, k) at j(j-1)/2 + k, 1-based), a panel of at most 40 rows at a time, once every row
// before the panel is inverted. The product with the inverted part runs in 80-row blocks through two
// dgemm calls per block.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// dsnodebackpass: rows i0..iend of the inverse Z, iend = min(i0 + 39, n) cut before the first row
// after i0 whose inverse pivot is 0.
//   in     k0     1, or 2 to leave equation 1 out (its row and column neither read nor written)
//   in     i0     at least 81; rows k0..i0-1 of P hold Z, D(i0) is not 0
//   out    iend
//   in/out P      rows i0.. hold the absorbed rows (entries (j, k), k < j, not divided by the pivot)
//                 in; rows i0..iend hold Z out
//   in/out D      1/pivot (0 singular) in; Z(j, j) out for the panel rows (D and P are 1-based:
//                 pass the address of element 1)
// Work: an L x 40 multiplier panel, an L x 40 product panel and an L x 80 row block, L = min(i0 + 39,
// n). No threads of its own (BLAS may thread). Failure: allocation (-999 with the size, identifier 1
// or 2), P and D then untouched.
void dsnodebackpass(error_handler &eh, i8b k0, i8b i0, i8b &iend, i8b n, wp *P, wp *D);

// getqr: column c (c = 1..nc) of the block (leading dimension ld) becomes row u = g + c - 1 of Z in
// rows 1..u (row 1 zero when k0 = 2), zero in rows u+1..g+nc-1; a zero column when D(u) = 0.
void getqr(const wp *D, const wp *P, wp *block, i8b ld, i8b g, i8b nc, i8b k0 = 1);

} // namespace ondrel
