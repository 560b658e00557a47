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
// Graph. A quotient graph: an eliminated equation becomes an element whose list holds its sparse
// neighbours at the time (the columns its elimination would have filled in), and the elements it
// covered are absorbed into it; the dense columns of each row are kept as a set of bits. Each equation in
// play keeps a list of elements (those it belongs to) followed by its own columns from the equations (dense
// columns and columns out of the active range included, its own column left out); a column that an element of
// the equation now covers is pruned. So fill costs no storage, and the row of an equation is the union of its
// columns and its elements' lists. Equations placed without elimination, dropped or eliminated leave the
// graph lazily: they are skipped where met. The lists live in one array; dead lists are reclaimed by
// compaction.
//
// Counts. ICNT(e) counts the equations in e's row (dense and the diagonal included), a column of a
// group leader counting the whole group; after an elimination it is brought up to date for each
// neighbour as an upper bound: the least of the old count plus the new columns and the columns,
// counted through the neighbour's own columns, the new element and, for every other element, the part
// outside the new one. SC(e) counts e's sparse columns (itself included, groups not weighted) in the
// same way; the selection cost is ICNT(e) * SC(e). IGRP(e): k - 1 for the leader of a group of k,
// -leader for a member, 0 otherwise. ILNK: the group chain, leader -> last member -> ... -> first
// member -> leader (negative on the leader for groups of the second automatic rule). IDONE(e): -1
// once placed or eliminated. ICOST(e): the cached selection cost, 0 when not computed.
//
// Every array here is 64-bit and 1-based, owned by the ordering; the ordering is single-threaded. The
// scratch rows of a relocation and of a neighbour walk are kept per thread (thread_local) and grow with the
// longest list, so orderings of distinct graphs may run on different threads at once.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace ondrel {

// Largest number of equations waiting in SHRT.
inline constexpr i8b eord_shrt_max = 500;

// A neighbour of the pivot belonging to at least this many elements (a sire of thousands of progeny, a
// herd-year of a hundred records) is brought up to date only once its elements have grown by half
// since the last time: in between, the pivot joins its elements and its counts grow by the pivot's
// other neighbours, an upper bound. Walking its elements for every progeny eliminated would make the
// ordering quadratic.
inline constexpr std::int32_t eord_long_list = 64;

// The same for a neighbour with at least this many own columns (a sire's progeny and mates, before
// many of them are eliminated): due once the elements it took reach half their number.
inline constexpr std::int32_t eord_long_own = 256;

// Whether a neighbour with `elements` elements and `own` own columns, `stale` elements taken since its
// list was last walked, is left unwalked.
inline bool eord_lazy(std::int32_t elements, std::int32_t own, std::int32_t stale) {
  return (elements >= eord_long_list && 2 * stale < elements) || (own >= eord_long_own && 2 * stale < own);
}

// An allocator whose resize leaves the new entries unset: the list array is written in full after it
// is sized, and zeroing it first would cost as much again.
template <class T> struct eord_unset_alloc : std::allocator<T> {
  using value_type = T;
  template <class U> struct rebind { using other = eord_unset_alloc<U>; };
  eord_unset_alloc() = default;
  template <class U> eord_unset_alloc(const eord_unset_alloc<U> &) noexcept {}
  template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <class U, class... A> void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(static_cast<A &&>(a)...);
  }
};

// The list of neighbours that k7veab found to share the pivot's count; placed next without a graph
// update of their own.
struct eord_shrt {
  i8b n = 0;
  i8b e[eord_shrt_max]{};
};

// The quotient graph (index by equation; only sparse equations have lists). List positions are
// 64-bit, equations in the lists 32-bit (checked when the graph is built).
struct eord_graph {
  enum : char { in_play = 0, element = 1, absorbed = 2, gone = 3 };
  i8b NDENSE = 0, N = 0;
  using lists = std::vector<std::int32_t, eord_unset_alloc<std::int32_t>>;
  lists iw;                            // the lists
  lists spare;                         // the array the lists are compacted into
  std::vector<i8b> pe;                 // start of each list in iw
  std::vector<std::int32_t> len, elen; // length of the list; of it, the elements at its front
  std::vector<std::int32_t> cap;       // the room of the list in iw (len <= cap)
  // By equation: elements added to its list since its list was last brought up to date (see k7veab).
  std::vector<std::int32_t> stale;
  std::vector<char> lazy; // during one elimination: the neighbour's list is not walked
  // By equation: the stamp of the last walk that found it in an element of a row being tidied.
  std::vector<i8b> cover;
  i8b cover_tag = 0;
  // By equation: its state (in_play also for equations out of the range that stay columns) in the
  // low two bits, its weight as a column (its group's size) in the next 22, above them the tag of the
  // last pivot whose list holds it.
  std::vector<i8b> vm;
  // By equation: rows may name it while its own list does not name them (the store's row was
  // lopsided), so a drop asks every row in play.
  std::vector<char> partial;
  std::vector<char> empty; // the store's row was empty: its row is the single column 0
  std::vector<i8b> SC;     // sparse columns of the row, itself included
  // By equation: the dense columns of its row as bits (column c as bit (c - 1) mod 64: exact while
  // NDENSE <= 64). Element lists hold sparse columns only; the dense columns an elimination fills
  // in are carried by these bits.
  std::vector<std::uint64_t> dm;
  // By element: its list's weight and columns still in play, and during one elimination the parts
  // outside the pivot's list with the pivot's tag. `live` repeats state() == element, so that the
  // walks over the neighbours' element lists read one cache line per element and none of `vm`.
  struct alignas(32) elem {
    i8b mark;
    std::int32_t size, sc, wrem, wsc;
    bool live;
  };
  std::unique_ptr<elem[]> el;
  i8b total = 0;   // sparse columns of the rows in play
  i8b garbage = 0; // dead entries of iw
  i8b tag = 0;

  char state(i8b v) const { return static_cast<char>(vm[static_cast<std::size_t>(v)] & 3); }
  void set_state(i8b v, char s) {
    i8b &x = vm[static_cast<std::size_t>(v)];
    x = (x & ~i8b{3}) | s;
    if (el)
      el[static_cast<std::size_t>(v)].live = s == element;
  }
  static constexpr int tag_shift = 24;
  static constexpr i8b weight_bits = (i8b{1} << 22) - 1;
  bool marked(i8b v) const { return (vm[static_cast<std::size_t>(v)] >> tag_shift) == tag; }
  void mark(i8b v) {
    i8b &x = vm[static_cast<std::size_t>(v)];
    x = (tag << tag_shift) | (x & ((i8b{1} << tag_shift) - 1));
  }
  i8b weight(i8b v) const { return vm[static_cast<std::size_t>(v)] >> 2 & weight_bits; }
  std::int32_t *list(i8b e) { return iw.data() + pe[static_cast<std::size_t>(e)]; }
  const std::int32_t *list(i8b e) const { return iw.data() + pe[static_cast<std::size_t>(e)]; }
  // The columns of e's row, ascending: itself, its own columns and its elements' lists, equations
  // that left the graph skipped; {0} for the empty row; nothing for an equation out of play.
  std::vector<i8b> row(i8b e) const;
  // Calls f(column) for each column of e's row, ascending.
  template <class F> void each(i8b e, F &&f) const {
    for (const i8b c : row(e))
      f(c);
  }
};

// The ordering's pointers and group counts that the group and nesting set-up move.
struct eord_range {
  i8b bottom = 0;
  i8b top = 0;
  i8b outer = 0;
  i8b members = 0; // unplaced group members
};

// The graph-side arrays of one ordering.
struct eord_arrays {
  farray2<i8b> &IORD;
  eord_graph &g;
  farray1<i8b> &ICNT;
  farray1<i8b> &IMARK;
  farray1<i8b> &IDONE;
  farray1<i8b> &ICOST;
  farray1<i8b> &IGRP;
  farray1<i8b> &ILNK;
  farray1<i8b> &list; // work, N
  eord_shrt &shrt;
};

// Builds the graph of the sparse equations from the equation store (linked-list form, row heads at
// entries 1..N-NDENSE, columns ascending, diagonal last, head column 0 for an empty row).
//   in:  N, NDENSE, store
//   out: g (allocated afresh), ICNT, IMARK (N each; IMARK 3 where the stored diagonal is exactly 0)
// Work: g's tables (about 14 of N + 1 entries, one element record per equation) and its list array, sized
// from the store's cells, are the graph's own; the walk of the store takes a copy of the cells each row
// keeps (at most LX) and a start per row (N + 2), released on return.
// Failure: allocation failure (-999 with the cells asked for); the outputs are then unusable.
void l_get_ixr(error_handler &eh, i8b N, i8b NDENSE, const sparse_mtx_llist &store, eord_graph &g,
               farray1<i8b> &ICNT, farray1<i8b> &IMARK);

// The selection cost of equation e: ICNT(e) times the number of sparse columns in its row (0 for a
// dense equation or a row without sparse columns).
i8b l_icountrowa(i8b e, i8b NDENSE, const eord_graph &g, const farray1<i8b> &ICNT);

// The position, between bottom and K (the top), of the equation to eliminate next.
//   in:     NDENSE, bottom, K, IORD, ICNT, IGRP, g
//   in/out: h (the scan position held between calls), best (the best cost known), ICOST (cache)
// No work arrays.
i8b l_nextbest(i8b NDENSE, i8b bottom, i8b K, i8b &h, i8b &best, const farray2<i8b> &IORD,
               const farray1<i8b> &ICNT, farray1<i8b> &ICOST, const farray1<i8b> &IGRP, const eord_graph &g);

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
// counts by d, makes it an element over its neighbour list (absorbing its elements and any element
// of a neighbour that the list covers), brings the neighbours' counts up to date (not for rows already
// counting n + 5000, nor for an apparent clique above 500), and collects in SHRT the neighbours whose
// counts now match its own.
//   in:     NDENSE, r (bottom, top), N, K, J, d, exact
//   in/out: a.g, a.IGRP (read), a.ICNT, a.ICOST, a.IORD, a.IMARK, a.shrt
//   work:   a.list (N)
// Failure: allocation failure of the graph's lists (-999); the graph is then unusable.
void k7veab(error_handler &eh, eord_arrays &a, const eord_range &r, i8b NDENSE, i8b N, i8b K, i8b J, i8b d,
            bool exact);

// Drops the equation at position J to the bottom position K (raising `bottom`) and removes its
// column, lowering each count by d, from the rows of the equations at positions K+1..top.
void k7vedr(eord_graph &g, farray1<i8b> &ICNT, farray2<i8b> &IORD, i8b NDENSE, i8b &bottom, i8b top, i8b J,
            i8b d);

// k7vedr with the decrement scale * IGRP + 1 of the equation at J (a member counts alone).
void l_drop(i8b J, i8b NDENSE, i8b &bottom, i8b top, eord_graph &g, i8b scale, farray1<i8b> &ICNT,
            const farray1<i8b> &IGRP, farray2<i8b> &IORD);

// Equation e leaves the graph (placed, dropped or eliminated; IDONE(e) is already -1 when placed):
// its elements no longer count it.
void eord_retire(eord_graph &g, i8b e);

// l_kk2top, then the retirement of e's cells; `bottom` is the bottom of the active range.
void eord_place_top(eord_graph &g, i8b e, i8b bottom, i8b &top, i8b &outer, farray2<i8b> &IORD,
                    farray1<i8b> &IDONE);

// The weights of the equations as columns: max(IGRP + 1, 1), the size of a leader's group. Read when
// the groups are formed; a placed leader's weight no longer matters.
void eord_set_weights(eord_graph &g, const farray1<i8b> &IGRP);

// Gives e's row up: it no longer counts in the cells in use; without `keep` its list is dropped.
void eord_free_row(eord_graph &g, i8b e, bool keep);

// Removes column col from the own columns of row r when it holds it there and it is not the row's
// only cell; true when removed.
bool eord_remove_cell(eord_graph &g, i8b r, i8b col, bool keep_last);

} // namespace ondrel
