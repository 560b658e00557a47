// The arrays that carry the mixed-model equations from their assembly to the selected inverse.
//
// Numbering. Equations 1..N; equation 1 is the data row (key 1 in any row is that row's right-hand
// side) and is never eliminated; 1..NDENSE form the dense part (a packed lower triangle); the sparse
// equations NDENSE+1..N have an assembly number and a position, and elimination runs from position N
// down to 2. Keys of the working matrix, the factor store and the pivot array are positions; keys of
// the equation store are assembly numbers.
//
// Index widths. Equation numbers and keys are 32-bit inside the working matrix (`working_matrix::key`,
// the saved pattern keys); slot positions, row starts S and every count of entries are 64-bit. The
// factor store `SMTX_A` is a `sparse_mtx_llist` (64-bit keys) because the selected inversion and the
// score routines read it as such.
//
// Equation store (linked-list `sparse_mtx_llist`): the head of equation e is cell e - NDENSE; a head
// holds key 1 (the right-hand side) and link -1 while the row has nothing else; keys ascend along a
// chain, diagonal last, link 0 ends it. Equation-order table IORD (2 x N): IORD(2, r) the equation at
// position r, IORD(1, e) the group code of e (term number; negative: treated as singular).
// Working row starts S(1..N+1): row r of the working matrix occupies slots S(r)..S(r+1)-1; S(1) is the
// pattern stamp (0: refill the saved pattern; anything else: build anew).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/large_pages.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <cstddef>
#include <vector>

namespace ondrel {

// The working matrix IL: row r (NDENSE < r <= N) in slots S(r)..S(r+1)-1, keys strictly ascending, at
// most r, key 1 first and the diagonal last in a row with coefficients; the fill is complete, so the
// absorption updates in place. A slot is a 32-bit key and a value in two parallel arrays (slot s is
// key(s), value(s), 1-based).
struct working_matrix {
  farray1<i4b> key;
  farray1<wp> value;
  i8b LX = 0;   // slots in use
  i8b SIZE = 0; // slots allocated

  void reset() {
    key.deallocate();
    value.deallocate();
    LX = SIZE = 0;
  }
  // Allocates exactly n slots (keys and values 0). False after an allocation failure (-999 with n
  // reported), the matrix then reset.
  bool allocate(error_handler &eh, i8b n);
};

// The position of every equation: pos(e) = r where IORD(2, r) = e > 0 (0 for an equation that no
// position names). pos is (re)allocated 1..N. False after an allocation failure (reported, -999 2N).
bool fill_position_table(error_handler &eh, const farray2<i8b> &IORD, i8b N, farray1<i8b> &pos);

// Whether the head of equation e (e > NDENSE) has cells besides itself.
inline bool row_has_cells(const sparse_mtx_llist &store, i8b NDENSE, i8b e) {
  return store.IX(2, e - NDENSE) > 0;
}

// Saves the slot keys of IL (its capacity's worth) as `saved` (1..max(SIZE, 1)): IL's key array is
// moved over, not copied, and IL is left without keys until a refill (l_il_saved) takes them back; a
// matrix without slots saves one key 0. False after an allocation failure (reported).
bool save_pattern(error_handler &eh, working_matrix &IL, farray1<i4b> &saved);

// recalculate_lakeym: turns the row counts LAKEYM(m+1..n) of a compressed-reverse container into row
// positions from its top: LAKEYM(n) = capacity, LAKEYM(k-1) = LAKEYM(k) - (old count of row k), so
// row k occupies LAKEYM(k-1)+1..LAKEYM(k). Nothing when m = n.
//   in/out eh      "SMTX_A is of an unexpected type" (999, "RECALCULATE_LAKEYM") for another form,
//                  LAKEYM then unchanged
//   in/out LAKEYM  counts in, positions out (elements m..n used)
void recalculate_lakeym(error_handler &eh, i8b m, i8b n, farray1<i8b> &LAKEYM, const sparse_mtx_llist &c);

// reserve_factor: A becomes a compressed-reverse store of exactly max(capacity, 10) positions with values:
// keys 0, every position free, values 0, LX = 0. Arrays of that size already held are cleared in place,
// on up to `threads` threads; fresh arrays have their pages mapped in on the team first (a large
// model's first pass spent seconds in their faults on one thread) and are then cleared likewise.
// Failure: allocation, reported by the container's own growth (-999).
void reserve_factor(error_handler &eh, sparse_mtx_llist &A, i8b capacity, i8b threads);

// Maps in the pages of [p, p + bytes) ahead of their first write, on up to `threads` threads, each its
// own 2 MB-aligned part: the kernel's zeroing of fresh pages, most of the cost of a large block's first
// touch, is then shared instead of falling on the one thread that fills the block. The contents are
// not changed; nothing for a small block or where the system cannot map in advance.
void prefault_pages(void *p, std::size_t bytes, i8b threads);

// v = n value-initialised elements in fresh storage (the old released first) whose pages were mapped
// in on up to `threads` threads (prefault_pages), so that the fill itself runs at the speed of memory.
// May throw std::bad_alloc.
template <class T, class A> void fresh_block(std::vector<T, A> &v, std::size_t n, i8b threads) {
  std::vector<T, A>().swap(v);
  reserve_large(v, n);
  prefault_pages(v.data(), n * sizeof(T), threads);
  v.resize(n);
}

} // namespace ondrel
