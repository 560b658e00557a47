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
// Graph. Each sparse equation's row is an ascending array of its columns, the equation itself and
// dense columns included. A cell removed from a row stays in the array with a dead flag until the
// array is next rewritten; `cells` counts the cells a row holds, dead ones left out. A column that is
// eliminated stays a cell of the rows that hold it (a stale cell) until a merge into the row walks
// past it: a merge passes every cell below the first live column not below the merged list's last
// column, so the stale cells below that column go. Each row keeps its stale cells in a min-heap, so
// that a merge finds them without walking the row; the merge itself looks its columns up by binary
// search. The selection cost reads the cell counts, not the rows.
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

// One row: cells as column * 2 + dead flag, ascending by column.
struct eord_row {
  std::vector<i8b> v;
  std::vector<i8b> stale; // min-heap of the stale cells' columns
  i8b cells = 0;          // cells held (stale ones included, dead ones not)
  i8b dense = 0;          // of them, columns NDENSE or less (the empty row's column 0 included)
  i8b dead = 0;           // dead entries still in v
  // Where the last drop's search in this row stopped: every entry before index `hint` holds a column
  // below `hint_col`. Reset whenever entries move.
  std::size_t hint = 0;
  i8b hint_col = 0;
};

// The rows by equation (index e; only sparse equations have rows).
struct eord_graph {
  i8b NDENSE = 0, N = 0;
  std::vector<eord_row> rows;
  // By equation: the row is in use (an eliminated equation's row is given up; a grouped member's
  // row stays readable so that its columns can be retired when it is placed).
  std::vector<char> live;
  // By equation: the row refused fill (it counted too much), or the build left it lopsided, so other
  // rows may name the equation while its own row does not name them.
  std::vector<char> partial;
  i8b total = 0; // cells of the rows in use
  // Calls f(column) for each cell of e's row, ascending (nothing for an equation without a row).
  template <class F> void each(i8b e, F &&f) const {
    if (e <= NDENSE || e > N)
      return;
    for (const i8b x : rows[static_cast<std::size_t>(e)].v)
      if ((x & 1) == 0)
        f(x >> 1);
  }
  // The cells of e's row, ascending.
  std::vector<i8b> row(i8b e) const {
    std::vector<i8b> out;
    each(e, [&](i8b c) { out.push_back(c); });
    return out;
  }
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
i8b l_icountrowa(i8b e, i8b NDENSE, const eord_graph &g, const farray1<i8b> &ICNT);

// The position, between bottom and K (the top), of the equation to eliminate next.
//   in:     NDENSE, bottom, K, IORD, ICNT, IGRP, g
//   in/out: h (the scan position held between calls), best (the best cost known), ICOST (cache)
i8b l_nextbest(i8b NDENSE, i8b bottom, i8b K, i8b &h, i8b &best, const farray2<i8b> &IORD,
               const farray1<i8b> &ICNT, farray1<i8b> &ICOST, const farray1<i8b> &IGRP,
               const eord_graph &g);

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

// Merges the ascending column list list(1..n) into the row of equation `row`, removing the stale
// cells the walk of the list would pass; each inserted column adds max(IGRP + 1, 1) to count.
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

// Marks equation e placed in the graph: its cell in every row that holds it becomes stale (IDONE(e)
// is already -1). When e's row may not name every row that holds e, the rows are searched: those of
// the positions from..to of IORD when given (the rows still in play), else all.
void eord_retire(eord_graph &g, i8b e, const farray2<i8b> *IORD = nullptr, i8b from = 0, i8b to = 0);

// l_kk2top, then the retirement of e's cells; `bottom` is the bottom of the active range.
void eord_place_top(eord_graph &g, i8b e, i8b bottom, i8b &top, i8b &outer, farray2<i8b> &IORD,
                    farray1<i8b> &IDONE);

// Gives e's row up; with `keep` its columns stay readable for eord_retire.
void eord_free_row(eord_graph &g, i8b e, bool keep);

// Removes column col from row r when the row holds it as a cell that is not its only one; true when
// removed.
bool eord_remove_cell(eord_graph &g, i8b r, i8b col, bool keep_last);

} // namespace ondrel
