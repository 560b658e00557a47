// Row chains of a linked-list sparse container (sm_type 1).
//
// Row r's chain starts at its head position (r, or r minus a block offset) and follows the links
// IX(2, .) until 0; keys IX(1, .) ascend strictly along it. A head never moves: a key smaller than
// the head's is written into the head, whose old content moves to a new position. Every chain must
// end in a node whose key is at least any key accumulated into or searched for in that row (the
// A-inverse and the equations keep the diagonal last), because k7vlli can only insert before a node.
//
// k7vlli is the innermost operation of the A-inverse and of the equation assembly: the walk is
// inline, and growth and failure leave it through out-of-line calls.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

namespace k7vlli_detail {
// Inserts `key` before node p (the slow half of k7vlli: may grow the container). Returns the
// position that now holds p's old content, or 0 when the growth failed.
i8b insert_before(error_handler &eh, sparse_mtx_llist &c, i8b p, i8b key, wp value);
// Reports a chain that ended before a node with a large enough key.
void chain_ended(error_handler &eh, i8b link, i8b from);
#ifdef ONDREL_CHECKED
void check_position(const sparse_mtx_llist &c, i8b p);
#else
inline void check_position(const sparse_mtx_llist &, i8b) {}
#endif
} // namespace k7vlli_detail

// Adds `value` to the element (row, key) of the row whose chain passes through `position`, inserting
// the key in order when the row lacks it. On return `position` is the node that holds the value,
// or, after an insertion, the node that now follows it; a caller that accumulates a row in
// ascending key order passes it on to the next call, so that one walk serves the whole row.
// At most one new position is used per call. A chain that ends first is an internal error.
inline void k7vlli(error_handler &eh, sparse_mtx_llist &c, i8b &position, i8b key, wp value) {
  // IX is column-major with two rows: node k's key and link are ix[2k-2] and ix[2k-1].
  const i8b *ix = c.IX.data() - 2;
  i8b p = position;
  bool first = true;
  for (;;) {
    k7vlli_detail::check_position(c, p);
    const i8b k = ix[2 * p];
    if (k == key) {
      c.X.data()[p - 1] += value;
      position = p;
      return;
    }
    if (k > key) {
      const i8b q = k7vlli_detail::insert_before(eh, c, p, key, value);
      if (q != 0)
        position = q;
      return;
    }
    const i8b next = ix[2 * p + 1];
    position = next;
    if (next <= 0 || next == p) {
      k7vlli_detail::chain_ended(eh, next, first ? 0 : p);
      return;
    }
    first = false;
    p = next;
  }
}

// Appends the node (key, link 0, value) after t, the last node of its chain (t's old link is lost).
void k7vlld(error_handler &eh, sparse_mtx_llist &c, i8b t, i8b key, wp value);

// The first node of row a's chain, from head a - offset, whose key is at least a; 0 when the head's
// link is negative (nothing linked to the head) or when the chain ends first.
i8b k7vxii(i8b a, const sparse_mtx_llist &c, i8b offset);

} // namespace ondrel
