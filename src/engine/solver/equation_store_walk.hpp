// Walking the row chains of the assembled equation store (linked-list form, the head of equation e at
// cell e - NDENSE) with the links checked, so that a malformed store is reported, never followed out
// of range or round a cycle.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <string_view>

namespace ondrel {

// Calls visit(key, value) for every cell of equation e's chain, the head first. False when a link
// leaves the cells in use or the chain is longer than the store (a cycle); keys are not checked.
template <class Visit>
bool walk_store_row(const sparse_mtx_llist &store, i8b NDENSE, i8b N, i8b e, Visit &&visit) {
  const i8b head = e - NDENSE;
  if (head < 1 || head > store.LX || e > N)
    return false;
  i8b c = head;
  for (i8b steps = 0; steps <= store.LX; ++steps) {
    visit(store.IX(1, c), store.X(c));
    const i8b next = store.IX(2, c);
    if (next <= 0)
      return true;
    if (next > store.LX)
      return false;
    c = next;
  }
  return false;
}

// "sparse matrix linked list not set up as expected" (999) under the routine name given.
inline void report_malformed_store(error_handler &eh, std::string_view routine) {
  eh.eht_add({.message = "sparse matrix linked list not set up as expected",
              .etype = ehs_internal,
              .routine = routine});
}

} // namespace ondrel
