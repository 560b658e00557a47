#include "engine/solver/equation_store_compaction.hpp"

#include <utility>

namespace ondrel {

namespace {

// The store's cells as flat arrays, positions from 1: key and link of cell k at ix[2k - 2], ix[2k - 1].
struct cells {
  i8b *ix;
  wp *x;
  i8b &key(i8b k) const { return ix[2 * k - 2]; }
  i8b &link(i8b k) const { return ix[2 * k - 1]; }
  wp &value(i8b k) const { return x[k - 1]; }
};

// Marks every chain cell (negated key), head `heads` first. False at the first cell that may not move
// (see compact_store_rows), with every mark taken off again.
bool claim_chains(const cells &s, i8b heads, i8b LX) {
  i8b fault_row = 0, fault_count = 0;
  for (i8b h = heads; h >= 1 && fault_row == 0; --h) {
    i8b count = 0;
    for (i8b c = s.link(h); c > 0; c = s.link(c)) {
      if (c <= heads || c > LX || s.key(c) <= 0) {
        fault_row = h;
        break;
      }
      s.key(c) = -s.key(c);
      ++count;
      if (s.link(c) < 0) {
        fault_row = h;
        break;
      }
    }
    fault_count = count;
  }
  if (fault_row == 0)
    return true;
  // Undo: the chains before the faulty one were marked whole and share no cell, so walking them again
  // finds each mark once; the faulty chain was marked up to fault_count cells.
  for (i8b h = heads; h >= fault_row; --h) {
    i8b left = h == fault_row ? fault_count : -1;
    for (i8b c = s.link(h); c > 0 && left != 0; c = s.link(c), --left)
      s.key(c) = -s.key(c);
  }
  return false;
}

} // namespace

bool compact_store_rows(sparse_mtx_llist &store, i8b NDENSE, i8b N) {
  const i8b heads = N - NDENSE, LX = store.LX;
  if (heads <= 0)
    return true;
  if (LX < heads || !store.IX.allocated() || !store.X.allocated() || store.IX.lbound(1) != 1 ||
      store.IX.ubound(1) != 2 || store.IX.lbound(2) != 1 || store.X.lbound() != 1 ||
      store.IX.ubound(2) < LX || store.X.ubound() < LX)
    return false;
  const cells s{store.IX.data(), store.X.data()};
  if (!claim_chains(s, heads, LX))
    return false;

  // Cell by cell in the new order, each chain cell is swapped into the next free position p. The cell
  // that gave way moves to the chain cell's old position q > p, and the placed cell's link, which the
  // layout makes redundant, keeps q: a link to a position below p is followed through these forwards
  // to where its cell lies now. A cell's forwards are followed once, by its one predecessor, so the
  // forwards cost no more than the moves. Marks are taken off as cells are placed.
  i8b p = heads + 1;
  for (i8b h = heads; h >= 1; --h) {
    i8b c = s.link(h);
    if (c <= 0)
      continue;
    s.link(h) = p;
    for (;;) {
      while (c < p)
        c = s.link(c);
      const i8b after = s.link(c);
      if (c != p) {
        std::swap(s.key(c), s.key(p));
        std::swap(s.link(c), s.link(p));
        std::swap(s.value(c), s.value(p));
        s.link(p) = c;
      }
      s.key(p) = -s.key(p);
      ++p;
      if (after == 0)
        break;
      c = after;
    }
  }
  // The links of the new layout: each chain runs from its head's link to the next chain's start.
  i8b end = p;
  for (i8b h = 1; h <= heads; ++h) {
    const i8b start = s.link(h);
    if (start <= 0)
      continue;
    for (i8b k = start; k < end - 1; ++k)
      s.link(k) = k + 1;
    s.link(end - 1) = 0;
    end = start;
  }
  return true;
}

} // namespace ondrel
