// Building the working matrix IL anew for the current equation order: the zero-diagonal pre-pass, the
// fill of every row (symabsf) and the build of systems of fewer than three equations. The layout of
// the arrays is that of engine/solver/factor_storage.hpp.
#pragma once

#include "engine/solver/factor_storage.hpp"

namespace ondrel {

// l_il_not_saved: resets IL, runs the zero-diagonal pre-pass unless repairs are pending (repairs >= 1),
// then symabsf (N >= 3) or l_initialise_il (N < 3).
//   in     NDENSE, N, repairs, t (working tolerance), store (the assembled equations)
//   in/out IORD (the pre-pass may move equations), S (rows NDENSE+1..N+1 written), D (pivot array:
//          tolerances of the sparse rows written)
//   out    IL
// Work: that of the pre-pass and of symabsf or l_initialise_il. Threads: symabsf's (up to `threads`), the
// rest single-threaded. On a terminating message IL is reset.
void l_il_not_saved(error_handler &eh, i8b NDENSE, i8b N, i8b repairs, wp t, farray1<i8b> &S,
                    farray2<i8b> &IORD, const sparse_mtx_llist &store, working_matrix &IL, farray1<wp> &D,
                    i8b threads = 1);

// The zero-diagonal pre-pass: a sparse equation whose stored diagonal is exactly 0 (a constraint)
// takes over the position of its lowest-placed strong partner (|C| > 1e-8), which moves up to be
// eliminated just before it.
//   in     store, NDENSE, N
//   in/out IORD (positions NDENSE+1..N)
// Work: the call's own position table and flags (N + 1 each) and the list of moved equations.
// Single-threaded.
void zero_diagonal_prepass(error_handler &eh, const sparse_mtx_llist &store, i8b NDENSE, i8b N,
                           farray2<i8b> &IORD);

// symabsf (N >= 3): every row's pattern after the elimination of all later rows, the coefficients
// placed, 0 in the fill. A row's fill is pushed only to its parent (its largest off-diagonal sparse
// key), so each fill element is made once. An element (e, g) lives in the row of the later of the two
// positions; an element whose later row holds only its head is dropped. A row left with only its head
// gets one slot (key 1, the head's value) and no tolerance; any other row ends with its diagonal
// (value 0 when none was assembled) and gets D(j) = max(|C(j,j)| t, t).
//   in     store (read only), NDENSE, N, t, IORD
//   out    IL (slots 1..LX, SIZE = LX), S(NDENSE+1..N+1) (S(NDENSE+1) = 1, S(N+1) = LX + 1)
//   in/out D (sparse rows)
// Work: the call's own: seven tables of N + 1 integers, the rows of the assembled pattern (keys and
// values, one per stored element), and the key buffer (twice that count at least, grown while the fill
// is formed: every row's keys, from which IL is written); all released on return. Failures: allocation
// (-999 with the size), a malformed store ("sparse matrix linked list not set up as expected", 999).
// Threads: the pattern is formed on the calling thread; the pages of the assembled rows and of the key
// buffer (ahead of the keys, 2^24 at a time) and IL's are mapped in on up to `threads` threads, and IL's
// slots written there, a thread per 2^20 slots. IL and D are the same for every count.
void symabsf(error_handler &eh, const sparse_mtx_llist &store, working_matrix &IL, i8b NDENSE, i8b N,
             farray1<i8b> &S, farray1<wp> &D, wp t, const farray2<i8b> &IORD, i8b threads = 1);

// l_initialise_il (N < 3): the working matrix of a system too small to have fill (startkeya counts the
// slots, the cells are placed, each row's keys are put in ascending order). S(1) receives the store's
// cell count. Failures: "VVAO ABS Setup overflow B (" r ")" and "VVAO ABS Setup overflow A (" r ", " k
// ")" (999, value 1211) for cells that overrun their rows; allocation failures. Work: the call's own
// cursor table (N + 2). Single-threaded.
void l_initialise_il(error_handler &eh, i8b NDENSE, i8b N, wp t, farray1<i8b> &S, const farray2<i8b> &IORD,
                     const sparse_mtx_llist &store, working_matrix &IL, farray1<wp> &D,
                     const farray1<i8b> &pos);

// startkeya: S(1..N+1) from the slot count of every row (see l_initialise_il). Work: the call's own count
// table (N + 2). Single-threaded.
void startkeya(const sparse_mtx_llist &store, const farray2<i8b> &IORD, const farray1<i8b> &pos, i8b NDENSE,
               i8b N, farray1<i8b> &S);

} // namespace ondrel
