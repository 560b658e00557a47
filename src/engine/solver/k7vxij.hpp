// Element look-up in a selected-inverse (or factor) store: a compressed-reverse container whose row r
// occupies positions IXROW(r-1)+1 .. IXROW(r), key 1 (the right-hand side) at the top position and
// the diagonal (key r) at the bottom, so that a scan towards position 1 meets the keys ascending.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// k7vxij: the value stored under `key`, scanning from `pos` towards position 1.
//   in/out eh     internal error "representation of sparse matrix not as expected" (999) when the
//                 scan reaches position 1 below the key; 0 is returned then
//   in     store  the container (IX(1,k) keys, X(k) values)
//   in/out pos    in: where the scan starts; out: one below the entry found, unchanged when absent
//   in     key    the wanted key; callers ask for keys up to the row's last key only
// Returns 0 for an absent key (the scan meets a larger key first). No allocation, no threads.
wp k7vxij(error_handler &eh, const sparse_mtx_llist &store, i8b &pos, i8b key);

} // namespace ondrel
