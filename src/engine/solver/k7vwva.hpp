// The selected inversion of one iteration: the working-variable rows are carried through the factor
// (the AI matrix W'PW), then the factor is replaced in place by the elements of the inverse of the
// coefficient matrix on its own pattern, and both are handed over in assembly numbering.
// Layout of the factor arrays: engine/solver/factor_storage.hpp and k7vxxail.hpp.
#pragma once

#include "engine/solver/k7vwvi.hpp"
#include "engine/solver/k7vxxail.hpp"
#include "engine/solver/l_mtnode.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace ondrel {

// Store B, the working-variable rows (one per equation, heads at cells 1..N in assembly numbering on
// entry, columns the parameter numbers 1..p ascending; a head of column 0 is an empty row, a negative
// one a row kept on the working-variable file). Owned by the fit driver; grown here through growll.
struct k7vwva_store {
  farray1<linklist> &cells;
  i8b &used;      // cells in use
  i8b &free_head; // head of the free-cell chain
  i8b &nwvfr;     // cells on the free chain
  i8b &capacity;  // cells allocated
};

// The model terms, for the folding of XFA rows with zero specific variances (read only).
struct k7vwva_terms {
  i8b nterms = 0;
  fspan1<const i8b> term_sizes; // 1..nterms: equations per term
  fspan2<const i8b> STRUC;      // rows 1 dimension, 3 class (15 XFA), 4 first parameter, 6 factors
  fspan1<const i8b> term_codes; // 1..nterms: > 9999 a direct product (nf = c div 10000 from c mod 10000)
  fspan1<const wp> GAMMAS;      // the variance parameters
};

// The work arrays of the selected inversion, kept by a caller that inverts every iteration: fresh
// arrays of the factor's and the equations' length cost more in first touches of their pages than
// much of the work done in them. Contents mean nothing between calls.
struct k7vwva_work {
  std::unique_ptr<i8b[]> keys; // stride-1 copy of the factor's keys
  std::size_t keys_size = 0;
  std::vector<i8b> parent, task, top, rows, start, fill; // the walk's plan
  std::vector<double> pair_work, weight;
  std::vector<wp> block, Y, G, g;          // the dense chain
  std::vector<std::vector<wp>> chain_work; // per thread: a block of the chain's columns
  std::vector<i8b> where, below;
  std::vector<wp> m, row_work; // the calling thread's walk
  // The units of the rows above the subtree tasks and the order in which units and tasks become ready.
  struct units_work {
    std::vector<i8b> of;                                        // by row - first: its run, then its unit
    std::vector<i8b> run_begin, run_parent, run_task, run_unit; // by run
    std::vector<i8b> rows, start, wait, child_start, children, roots;
    std::vector<double> run_work, weight;
  } units;
  mtnode_work node_work;
  handover_work handover;

  k7vwva_work() = default;
  // A copy starts without arrays: they hold nothing worth copying.
  k7vwva_work(const k7vwva_work &) {}
  k7vwva_work &operator=(const k7vwva_work &) { return *this; }
  k7vwva_work(k7vwva_work &&) = default;
  k7vwva_work &operator=(k7vwva_work &&) = default;
};

// Run controls.
struct k7vwva_controls {
  i8b aiopt3 = 0; // > 0: the bordered dense inverse (k7vwvk) after the working-variable step
  fspan1<const i8b> bordered_roles; // per AI position: its role in the bordered inverse (k7vwvk)
  i8b aiopt5 = 0;                   // >= 1: the working-variable step is skipped
  i8b aiopt61 =
      0; // 1: the node path of the sparse inversion is never used (every row takes the element path)
  i8b threads = 1; // threads of the parallel loops (at least 1)
  // Equations from which working-variable rows of at most 10 parameters are carried as dense rows in
  // subtree tasks over ctl.threads (k7vwva_working_variables); below, linked rows on one thread.
  i8b wv_dense_from = 10000;
  i8b wv_unit = -1;  // unit of the working-variable file; only named in a message
  i8b exchanges = 0; // exchanged dense pairs reported by the absorption (0 in every call)
  i8b size_hint = 0; // expected entry count of the inverse
  // Rows of the dense chain at the root (each holding every key from the chain's first row to its
  // diagonal, then the rows after it holding at least half of those keys) inverted as one block with
  // level-3 BLAS when it has at least this many; shorter chains and ctl.aiopt61 = 1 stay row by row.
  // The block changes sums, not values; its blocks of columns are shared out over ctl.threads.
  i8b dense_chain = 400;
  i8b handover_entries = handover_grain; // factor entries per thread of the hand-over (k7vwvi), at least
  // Rows of at least this many entries share their classes: over ctl.threads while no other work is
  // ready, else with the threads that wait for work (each is a quarter of a millisecond of work or
  // more); shorter ones stay on the thread that walks them.
  i8b team_entries = 512;
  // Nodes of the node path whose pattern has at least this many columns form their products in pieces,
  // which threads waiting for work take (l_mtnode); the inverse is the same for every thread count.
  i8b node_split = node_split_default;
  i8b *chain_rows = nullptr;   // out when given: the rows inverted as one block (0 none)
  k7vwva_work *work = nullptr; // in/out when given: work arrays kept from call to call (null: this call's)
};

// The dense chain at the root of the sparse rows: rows lo..hi inverted as one block (see k7vwva.cpp),
// S the keys below lo its rows hold, ascending (the right-hand-side key 1 left out).
struct dense_chain {
  i8b lo = 0, hi = -1;
  std::vector<i8b> &below;
};

// invert_chain: the dense chain's rows of the inverse.
//   in/out f      the chain's rows (multipliers, diagonal first, right-hand-side entry last) and f.D(lo..hi)
//                 (inverse pivots, 0 singular) in; the rows of the inverse and its diagonal out. Z(S, S)
//                 is read from the rows of S (already inverted)
//   in     c      the chain and S
//   out    kept   kept.block the chain's block of the inverse (nb x nb, column nb - 1 - (r - lo) for
//                 row r, lower part); the other arrays of the chain are workspace
//   in     threads
// Runs threads (BLAS on one thread in each); the same bits for every thread count. Failures:
// allocation (-999) and Z(S, S) not found in the rows of S; the rows then hold partial results.
bool invert_chain(error_handler &eh, const inverse_factor &f, const dense_chain &c, k7vwva_work &kept,
                  i8b threads);

// k7vwva: working-variable absorption, selected inversion and hand-over.
//   out    bordered   released on entry; the bordered dense inverse when ctl.aiopt3 > 0
//   in/out C          packed dense part (1-based, NDENSE(NDENSE+1)/2 values): absorbed rows in, inverse
//                     of the dense block out (singular rows, columns and column 1 zero)
//   in/out inverse    storage for the hand-over (see k7vwvi): emptied on entry, its arrays kept when
//                     they can serve; the factor's arrays out
//   in/out f          the factor of the pass (k7vxxail): f.SMTX_A, f.LAKEYM the factor in, the inverse on
//                     the factor's pattern out, assembly numbering; f.D 1/pivot (0 singular) in, the
//                     diagonal of the inverse in assembly numbering out; f.IORD (2 x N equation order)
//                     read; the rest not read
//   in/out store      store B (carried through the factor), p parameters, AI the packed accumulator
//                     (AI -= sum over equations of D(e) w_e w_e')
//   in     NDENSE, N, terms
// Threads: the working-variable step on dense rows (ctl.wv_dense_from) runs its subtree tasks over
// ctl.threads; the dense rows 100..499 run parallel loops over ctl.threads; the sparse walk shares out
// over ctl.threads, in one parallel region, the small subtrees of the elimination tree and units of the
// rows above them (subtrees and unbranched paths of runs of rows each the parent of the next), each
// taken once the unit holding its root's parent is done; while a single one is ready the calling thread
// runs it, the fixed classes of a row of ctl.team_entries or more shared over ctl.threads; later, the
// threads that wait for a unit to become ready take such classes, and the pieces of large nodes
// (ctl.node_split), from the threads that run them. BLAS on one thread (serial_blas). The subtrees are
// sized from the pair work outside the dense chain. The split depends on the factor alone and long rows
// are summed by fixed classes, so the inverse is the same for every thread count. Nested chains of
// sparse rows take the node path (l_mtnode) unless ctl.aiopt61 = 1. The dense chain
// (ctl.dense_chain) runs its blocks of columns as tasks in two parallel regions over ctl.threads, BLAS on one
// thread; the hand-over shares its passes over factor rows over ctl.threads (one per ctl.handover_entries
// entries). Each is the same for every thread count. Failures:
// allocation (-999), a malformed inverse row, the messages of the working-variable step; SMTX_A then holds
// partial results and nothing is handed over.
void k7vwva(error_handler &eh, farray1<wp> &bordered, farray1<wp> &C, sparse_mtx_llist &inverse,
            factor_arrays &f, const k7vwva_store &store, i8b p, farray1<wp> &AI, i8b NDENSE, i8b N,
            const k7vwva_terms &terms, const k7vwva_controls &ctl);

} // namespace ondrel
