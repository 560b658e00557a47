// The working pieces of the fill-reducing equation ordering (k7veorb): the symbolic elimination graph
// of the sparse equations, the order bookkeeping, the selection cost, the symbolic elimination of one
// equation with its fill, and the dropping of an equation without fill.
//
// Numbering. Equations 1..N; 1..NDENSE are the dense part (they keep their positions and only appear
// as columns). IORD(2, p) is the equation at position p, IORD(1, e) the position of equation e; the
// two rows are kept inverse after every move. Elimination runs from position N downwards.
//
// Active range. Unplaced positions lie between `bottom` and `top`; `outer` (the outer top) is the
// highest unplaced position, top <= outer. Positions top+1..outer hold group members parked by the
// automatic grouping. Placing at the top takes position `outer` and lowers the pointers; placing at
// the bottom takes position `bottom` and raises it.
//
// Graph. IXR (2 x cells): IXR(1, c) a column, IXR(2, c) the next cell of the row (0 or less ends it).
// The row of sparse equation e starts at cell e - NDENSE, columns ascending, the equation itself and
// dense columns included. Free cells form a list: a freed cell is linked in front of `free_head`; the
// list counts as empty when its head cell has no successor (that sentinel is never handed out). New
// cells otherwise come from `next_fresh` (the last cell handed out from the fresh end), growing IXR
// geometrically.
//
// Counts. ICNT(e) counts the equations in e's row (dense and the diagonal included), a column of a
// group leader inserted by k7vell counting the whole group. IGRP(e): k - 1 for the leader of a group
// of k, -leader for a member, 0 otherwise. ILNK: the group chain, leader -> last member -> ... ->
// first member -> leader (negative on the leader for groups of the second automatic rule). IDONE(e):
// -1 once placed or eliminated. ICOST(e): the cached selection cost, 0 when not computed.
//
// Every array here is 64-bit and 1-based, owned by the ordering; the ordering is single-threaded.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <vector>

namespace ondrel {

// Largest number of equations waiting in SHRT.
inline constexpr i8b eord_shrt_max = 500;

// The list of neighbours that k7veab found to share the pivot's count; placed next without a graph
// update of their own.
struct eord_shrt {
  i8b n = 0;
  i8b e[eord_shrt_max]{};
};

// The graph cells and their two free ends; `live` (by equation) tells whether a row still owns its
// cells (an eliminated equation's row goes to the free list).
struct eord_graph {
  farray2<i8b> IXR;
  i8b next_fresh = 0;
  i8b free_head = 0;
  std::vector<char> live;
  // By equation: the row refused fill (it counted too much), so other rows may name the equation
  // while its own row does not name them.
  std::vector<char> partial;
  // Where the last drop's search stopped in each row (a cell holding a smaller column than the one
  // removed), valid while `epoch` has not moved: only drops leave the cells of other rows in place.
  i8b epoch = 0;
  std::vector<i8b> hint_cell, hint_epoch;
  i8b laid_out = 0;   // body cells at the last compaction
  i8b handed = 0;     // cells handed out since
  farray2<i8b> spare; // the cells before the last compaction, reused by the next one
};

// Builds the graph of the sparse equations from the equation store (linked-list form, row heads at
// entries 1..N-NDENSE, columns ascending, diagonal last, head column 0 for an empty row).
//   in:  N, NDENSE, store
//   out: g (allocated afresh), ICNT, IMARK (N each; IMARK 3 where the stored diagonal is exactly 0)
// Failure: allocation failure (-999 with the cells asked for); the outputs are then unusable.
void l_get_ixr(error_handler &eh, i8b N, i8b NDENSE, const sparse_mtx_llist &store, eord_graph &g,
               farray1<i8b> &ICNT, farray1<i8b> &IMARK);

// The selection cost of equation e: ICNT(e) times the number of sparse columns in its row (0 for a
// dense equation or a row without sparse columns).
i8b l_icountrowa(i8b e, i8b NDENSE, const farray2<i8b> &IXR, const farray1<i8b> &ICNT);

// The position, between bottom and K (the top), of the equation to eliminate next.
//   in:     NDENSE, bottom, K, IORD, ICNT, IGRP, IXR
//   in/out: h (the scan position held between calls), best (the best cost known), ICOST (cache)
i8b l_nextbest(i8b NDENSE, i8b bottom, i8b K, i8b &h, i8b &best, const farray2<i8b> &IORD,
               const farray1<i8b> &ICNT, farray1<i8b> &ICOST, const farray1<i8b> &IGRP,
               const farray2<i8b> &IXR);

// Exchanges the equations at positions i and j.
inline void l_swapij(i8b i, i8b j, farray2<i8b> &IORD) {
  const i8b a = IORD(2, i), b = IORD(2, j);
  IORD(2, i) = b;
  IORD(2, j) = a;
  IORD(1, b) = i;
  IORD(1, a) = j;
}

// Places equation e at the outer top and marks it done.
//   in/out: top, outer, IORD, IDONE
// An equation that already stands above the outer top is only marked.
void l_kk2top(i8b e, i8b &top, i8b &outer, farray2<i8b> &IORD, farray1<i8b> &IDONE);

// Places the equation at `position` at the bottom, with its group: members parked above the top
// are brought down after it (the top rising for each), members in the range are exchanged down.
//   in/out: members (unplaced group members), top, bottom, IORD, mark (IMARK: -1 for the moved)
void l_k2bot(i8b position, i8b &members, i8b &top, i8b &bottom, farray2<i8b> &IORD, farray1<i8b> &mark,
             const farray1<i8b> &ILNK, const farray1<i8b> &IGRP);

// Eliminates the equation at position J after moving it to position K: lowers its neighbours'
// counts by d, merges its neighbour list into every neighbour's row (no fill for rows already
// counting n + 5000, none for an apparent clique above 500), and collects in SHRT the neighbours whose
// counts now match its own.
//   in:     NDENSE, bottom, top, N, K, J, d, exact
//   in/out: g, IGRP (read), ICNT, ICOST, IORD, IDONE (read), IMARK, shrt
//   work:   list (N)
// Failure: "equation ordering aborted" (999) for a row that is not ascending; growth failures of the
// graph. The graph is then unusable.
void k7veab(error_handler &eh, eord_graph &g, const farray1<i8b> &IGRP, farray1<i8b> &ICNT,
            farray1<i8b> &ICOST, farray1<i8b> &list, farray2<i8b> &IORD, const farray1<i8b> &IDONE,
            farray1<i8b> &IMARK, i8b NDENSE, i8b bottom, i8b top, i8b N, i8b K, i8b J, i8b d, eord_shrt &shrt,
            bool exact);

// Merges the ascending column list list(1..n) into the row starting at cell `row`, removing the
// cells of eliminated columns met on the way; each inserted column adds max(IGRP + 1, 1) to count.
// Failure: the growth failure and "reallocation error thrown in K7VELL" (9999).
void k7vell(error_handler &eh, eord_graph &g, const farray1<i8b> &list, i8b n, i8b row, i8b &count,
            const farray1<i8b> &IDONE, const farray1<i8b> &IGRP);

// Drops the equation at position J to the bottom position K (raising `bottom`) and removes its
// column, lowering each count by d, from the rows of the equations at positions K+1..top.
void k7vedr(eord_graph &g, farray1<i8b> &ICNT, farray2<i8b> &IORD, i8b NDENSE, i8b &bottom, i8b top, i8b J,
            i8b d);

// k7vedr with the decrement scale * IGRP + 1 of the equation at J (a member counts alone).
void l_drop(i8b J, i8b NDENSE, i8b &bottom, i8b top, eord_graph &g, i8b scale, farray1<i8b> &ICNT,
            const farray1<i8b> &IGRP, farray2<i8b> &IORD);

// Lays the rows of the equations at positions first..last out afresh, the cells of each row after one
// another, so that walking a row reads memory in order; the other rows are given up (nothing walks
// them again). Row contents and order are unchanged. Without the memory for the copy nothing happens.
void eord_compact(eord_graph &g, i8b NDENSE, const farray2<i8b> &IORD, i8b first, i8b last);

// Any change of the graph other than a drop's own removals: the drops' search hints lapse.
inline void eord_touch(eord_graph &g) {
  ++g.epoch;
}

// Links cell c into the free list.
inline void eord_free_cell(eord_graph &g, i8b c) {
  g.IXR(2, c) = g.free_head;
  g.free_head = c;
}

// Frees the chain that starts at cell c (nothing for c <= 0).
void eord_free_chain(eord_graph &g, i8b c);

// Removes cell c from its row; `prev` is its predecessor, 0 for the head, which keeps its place and
// takes over its successor's content (a head that is the row's only cell stays).
void eord_unlink_cell(eord_graph &g, i8b prev, i8b c);

// A new cell (its contents unset): from the free list when its head has a successor, else the next
// fresh cell, growing the graph. 0 when the growth failed (reported).
i8b eord_new_cell(error_handler &eh, eord_graph &g);

} // namespace ondrel
