// Cell count lists: how many data records fall into each cell of a prediction table.
//
// A list is read as pairs of 64-bit words; pair j is words(2j-1), words(2j). Cell numbers are 1-based
// mixed-radix numbers of one table (earlier factor slowest). Two forms, chosen by the owner when it
// starts the list and kept with it:
//   sparse  pair j = (cell, count) for occupied cells, cells strictly ascending over the non-hole
//           pairs; a hole is (0, 0); pairs 1 and n are never holes, and no two holes are adjacent;
//           pair n+1 is (0, 0) after an append; h counts the holes among pairs 1..n.
//   direct  one counter per cell: word 1 of pair j counts cell j, n is the table size; the averaging
//           weights write -111 into word 2 of pair 1 for readers that only see the words.
// The form is never inferred from n: a sparse list whose length with holes reaches the table size
// stays sparse. Counts are non-negative; a restricted (zeroed) cell keeps its pair.
// The words grow as insertions need them, geometrically; a growth that fails reports code -999.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

struct cell_count_list {
  farray1<i8b> words;  // the pairs, words(1 .. 2 x capacity)
  i8b n = 0;           // pairs in use
  i8b h = 0;           // holes among pairs 1..n (sparse form)
  bool direct = false; // one counter per cell

  i8b cell(i8b j) const { return words(2 * j - 1); }
  // The count of pair j: word 2 in sparse form, word 1 (the counter of cell j) in direct form.
  i8b count(i8b j) const { return direct ? words(2 * j - 1) : words(2 * j); }
  void set_count(i8b j, i8b c) { words(direct ? 2 * j - 1 : 2 * j) = c; }
};

// Marker of a direct-form list in word 2 of pair 1.
inline constexpr i8b direct_list_marker = -111;

// Starts an empty sparse list with room for `room` pairs (at least 2). Returns false (code -999
// reported, list unchanged) when the words cannot be had.
bool start_sparse_list(error_handler &eh, cell_count_list &list, i8b room);
// Starts a direct list of `cells` zero counters (at least 1).
bool start_direct_list(error_handler &eh, cell_count_list &list, i8b cells);

// Adds `increment` to the count of `cell` (1-based; in direct form at most n). n and h follow.
// Ascending insertions append; an earlier cell costs a binary search narrowed to six pairs and a
// shift up to the next hole, or a spread that leaves a hole behind every pair after the insertion
// point. Returns false, the list as before, when the words could not grow (code -999) or the cell
// lies outside the table (below 1, or beyond n in direct form: an internal error).
bool k7vprds(error_handler &eh, cell_count_list &list, i8b cell, i8b increment);

// Closes the holes of a sparse list: n becomes the number of non-hole pairs and h 0. When the holes
// found do not match h, an internal error "unexpected values: " n h kept+1 last-position is
// reported (terminating) and n is left as it was.
void k7vprdt(error_handler &eh, cell_count_list &list);

// Restriction of a table to the levels a statement lists for one factor: the cells of the other
// levels get count 0. The table is seen as `outer` repeats of `levels` blocks of `inner` cells. A
// level is listed when some value rounds (halves away from zero) to it; values outside 1..levels
// list nothing.
// Direct form: every cell of an unlisted level is zeroed.
void l_zeropden(error_handler &eh, cell_count_list &list, i8b inner, i8b levels, i8b outer,
                fspan1<const wp> values);
// Sparse form: every pair whose level ((cell-1) div inner) mod levels + 1 is unlisted gets count 0
// (its cell stays). Nothing changes when every level is listed.
void l_zeropspa(error_handler &eh, cell_count_list &list, i8b inner, i8b levels, fspan1<const wp> values);

// The count of `level` in the first n (level, count) pairs of `pairs` (levels ascending), 0 when
// the level is not listed.
i8b prnumber(fspan1<const i8b> pairs, i8b n, i8b level);

} // namespace ondrel
