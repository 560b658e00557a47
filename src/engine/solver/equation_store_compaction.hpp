// Laying the row chains of the assembled equation store (linked-list form, the head of equation e at
// cell e - NDENSE) out contiguously, in place: a solver that walks every chain once per cycle then
// streams through the cells instead of jumping from link to link.
#pragma once

#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// Moves the cells of every chain (all cells after its head; heads never move) to the positions after
// the heads, equation N's chain first, then N - 1's, and so on down to NDENSE + 1's: each chain keeps
// its cells in the same order and ends where the next one begins, and every link but a chain's last
// is then its own position + 1. Keys, values and the order along each chain are unchanged, LX too;
// cells that no chain reaches end up after the last chain, in no particular order. A head whose link
// is 0 or below has no chain and is left as it is.
//
// True when the store is laid out so. False, with the store untouched, when it is not a store whose
// chains can be moved: a link to a head or beyond LX, a cell reached twice (chains that merge or loop), a
// chain cell whose key is 0 or below, or a chain whose last link is not 0. No memory beyond the store's own:
// the cells of the chains are marked by negating their keys while they are counted, and a cell that gives way
// to one placed at its position leaves its new position in the link of the placed one. Runs on the calling
// thread; reentrant for distinct stores.
bool compact_store_rows(sparse_mtx_llist &store, i8b NDENSE, i8b N);

} // namespace ondrel
