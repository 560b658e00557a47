// The working-variable absorption: the working-variable rows (store B) are eliminated through the
// factor exactly as the equations were, and D(e) w_e w_e' of every eliminated equation is subtracted
// from the AI accumulator, which then holds W'PW (before the iteration's scaling). With it the
// folding of XFA rows (k7vwvb), the sparse row update (k7vwvl) and the block path over nested chains
// (k7vwvablock). Store B: cells of linklist, heads 1..N, columns 1..p ascending, head column 0 an
// empty row (engine/equations/row_linked_store.hpp).
#pragma once

#include "engine/solver/k7vwva.hpp"

namespace ondrel {

// How the step runs. Rows of at most dense_row_params parameters on at least `dense_from` equations are
// carried as dense rows: the subtrees of the elimination tree (each at most 1/64 of the factor's
// entries) are tasks shared out over `threads` in one parallel region, each summing what it sends to
// rows outside it and its share of AI by itself; those sums are added in the order of the tasks and
// the rows above the tasks follow on the calling thread. The split depends on the factor alone, so
// every thread count gives the same result to the last bit. Otherwise the rows stay linked lists, one
// row (or run of nested rows) at a time on the calling thread.
struct k7vwva_wv_run {
  i8b width = 1;      // block width of the linked-list path, at most 81
  i8b wv_unit = -1;   // named in a message only
  i8b threads = 1;    // threads of the dense path's tasks
  i8b dense_from = 0; // equations from which the dense path is taken (p <= dense_row_params)
};
constexpr i8b dense_row_params = 10;

// The step as k7vwva runs it (AIOPT(5) < 1): XFA folding, heads permuted into positions, then the
// elimination from N down to 2 (on the linked-list path the pattern is created first).
//   in     f (the factor: SMTX_A, LAKEYM positions, D 1/pivot, IORD; the rest not read), C (dense part,
//          absorbed), terms, NDENSE, N, p, run
//   in/out store (rows end in positions, carried through the factor), AI (packed p x p)
// Failures: allocation (-999), "trying to read from ... when we were not expecting it",
// "unexpected value for nwvfr = " (999, 2016), what growll, k7vwvb, k7vwvv, k7vwvl report.
// Work, all released on return: a flag per equation (N + 1) and, when the order is a permutation, a copy
// of the heads NDENSE..N; on the dense path the rows as (N + 1) x p reals, the task plan (parent and work
// per sparse row, the tasks' rows) and, per task, the sums it sends out (p per row reached) and its share
// of AI (p(p+1)/2); on the linked-list path three rows of p and k7vwvablock's. Store B grows through
// growll. Threads: the dense path's tasks over run.threads, the rest on the calling thread; reentrant for
// distinct stores and accumulators.
void k7vwva_working_variables(error_handler &eh, const factor_arrays &f, const k7vwva_store &store, i8b p,
                              farray1<wp> &AI, i8b NDENSE, i8b N, const k7vwva_terms &terms,
                              const farray1<wp> &C, const k7vwva_wv_run &run);

// k7vwvablock: eliminates the run of nested rows start, start-1, ... (at most width - 1, at most 2 when
// start < 225) together; on return start is the lowest equation eliminated.
//   in/out AI, store (cells, used, capacity: grown through growll when an insertion finds no room), start
//   in     factor (SMTX_A, LAKEYM, D), width, NDENSE, p
// Updates below 1e-12 in magnitude create no cell. Work: a p x L block (L the rows of the run), three
// vectors of L and a mark per parameter (p + 1), released on return; calling thread, reentrant.
// Failures: allocation (-999 with L x p), growth.
void k7vwvablock(error_handler &eh, const factor_arrays &factor, farray1<wp> &AI, const k7vwva_store &store,
                 i8b width, i8b NDENSE, i8b p, i8b &start);

// k7vwvb: row T += lambda(i, j) row S for every trait i with a zero specific variance, level h and
// factor j (mode 1: XFA first in a product, stride = level count = n_l; mode 2: XFA last or alone,
// stride p_t + k, levels n_l). gamma: the structure's parameters (psi(1..p_t), then lambda(i, j) at
// p_t j + i). New cells at used + 1; reaching the capacity is "something went wrong with the linked
// list" (999, "K7VWVB", identifier 1). No work arrays; calling thread.
void k7vwvb(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b capacity, i8b g, i8b levels,
            i8b stride, i8b mode, i8b k, fspan1<const wp> gamma, i8b p_t);

// k7vwvl: row += s * (values(i) at columns(i), i = 1..n), columns ascending; |s| < 1e-15 or entries
// whose product is at most 1e-15 in magnitude change nothing. Grows the store to twice its capacity
// when used > capacity - 2n and nwvfr < n ("reallocation error thrown in K7VWVL" after the growth's
// failure); used > capacity is "something went wrong, expected lx <= mx: lx = " (999, "K7VWVL"). No work
// arrays besides the growth of the store; calling thread.
void k7vwvl(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &free_head, i8b &nwvfr, i8b &capacity,
            i8b row, wp s, const wp *values, const i8b *columns, i8b n);

} // namespace ondrel
