// Element look-up in a selected-inverse (or factor) store: a compressed-reverse container whose row r
// occupies positions IXROW(r-1)+1 .. IXROW(r), key 1 (the right-hand side) at the top position and
// the diagonal (key r) at the bottom, so that a scan towards position 1 meets the keys ascending.
// With it, the row copy into such a store and the permutation of a vector back to assembly order.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// k7vxij: the value stored under `key`, scanning from `pos` towards position 1.
//   in/out eh     internal error "representation of sparse matrix not as expected" (999) when the
//                 scan reaches position 1, or the end of the row (where the keys stop ascending),
//                 below the key; 0 is returned then
//   in     store  the container (IX(1,k) keys, X(k) values)
//   in/out pos    in: where the scan starts; out: one below the entry found, unchanged when absent
//   in     key    the wanted key
// Returns 0 for an absent key (the scan meets a larger key first). No allocation, no threads.
wp k7vxij(error_handler &eh, const sparse_mtx_llist &store, i8b &pos, i8b key);

// k7vxil: appends the chain of a linked-list store starting at `first` (keys ascending, a link <= 0
// ends it) to a compressed-reverse store, in chain order at decreasing positions.
//   in     from   linked-list store
//   in/out to     compressed-reverse store (grown by max(g, 10) beyond its use when too small)
//   in     first  first entry of the chain (nothing is copied when not positive)
//   out    count  entries in the chain (0 when none)
// No work arrays besides the growth of `to`; calling thread.
// Failures: the growth's own message; the routine then returns with `to` unchanged.
void k7vxil(error_handler &eh, const sparse_mtx_llist &from, sparse_mtx_llist &to, i8b first, i8b &count);

// k7vxxi: x(IORD(2, k)) = old x(k) for k = 2..N; x(1) never moves. Nothing when N < 2.
// Work: a copy of x(2..N) (N - 1 reals), released on return; calling thread, reentrant.
// Failure: allocation of the copy (-999 with N, "K7VXXI"), x unchanged.
void k7vxxi(error_handler &eh, wp *x, const farray2<i8b> &IORD, i8b N);

} // namespace ondrel
