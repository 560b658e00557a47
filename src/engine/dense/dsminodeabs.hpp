// Dense supernode absorption: a block of up to 80 consecutive equations of a packed lower triangle is
// eliminated from its top equation down, then subtracted from every row below it with level-3 BLAS.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// dsminodeabs: equation n (the block's top, already pivoted by the caller, 1/d_n given) and the
// equations below it up to 79 more are eliminated; rows 1..next then receive the block's update.
//   in     n (at least 401), Tn = n(n-1)/2, inv_dn, IORD (optional: a negative group code IORD(1, r)
//          or a pivot below D(r), signed, ends the block; without it D(r) > |pivot| does)
//   in/out P (packed triangle, 1-based: element (j, c) at j(j-1)/2 + c; accepted pivots stored at
//          their diagonals), D (tolerances in, 1/pivot out for the accepted rows), negative (count of
//          negative pivots), logdet
//   out    next: the equation the caller continues with (the first not accepted, or n - 80)
// Work: an n x 80 panel and small arrays, allocated here. Threads: `threads` (0: OpenMP's count) share
// the update in two regions, one over the first rows by pairs, one over the rest by chunks of rows;
// every product runs on one thread (a team per small product costs more than the product), so the
// result is the same for every thread count. Failures: allocation (-999 with max(n, 80) x 80 before
// anything changes, or c x n per thread after the block is factorised, the rows below then not
// updated); BLAS dimensions above 32 bits (error). Nothing is reported inside the loops.
void dsminodeabs(error_handler &eh, i8b n, i8b &next, wp *P, wp *D, i8b Tn, i8b &negative, wp inv_dn,
                 wp &logdet, const farray2<i8b> *IORD = nullptr, int threads = 0);

} // namespace ondrel
