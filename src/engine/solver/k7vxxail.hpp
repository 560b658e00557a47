// The formation and absorption driver: one pass factorises the assembled mixed-model equations of an
// iteration (working matrix from the saved pattern or anew, elimination from position N down to 2
// with log|C|, singular equations and zero-pivot repairs), then solves them by substitution through
// the factor. Layout of the arrays: engine/solver/factor_storage.hpp.
//
// Factor store SMTX_A (compressed reverse): row r at positions LAKEYM(r) (its key-1 entry) down to
// LAKEYM(r') + 1 (its diagonal, the pivot d, not inverted), r' the row eliminated next; LAKEYM(NDENSE)
// is the last free position. Pivot array D: 1/d of an accepted equation, 0 of a singular one.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/solver/factor_storage.hpp"
#include "engine/solver/root_block.hpp"
#include "engine/solver/subtree_tasks.hpp"
#include "foundation/fspan.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct random_streams;

// Run controls of one pass.
struct k7vxxail_controls {
  bool tol_42 = false;         // fit_options::k7vxxail_tol_42: tolerances ten times tighter
  i8b iteration = 1;           // repairs and dumps happen in iteration 1 only
  i8b aiopt40 = 0;             // in/out: tolerance exponent (the dense test may lower it to -1)
  i8b aiopt41 = 1;             // tolerance exponent from iteration 2 (t x 10^(AIOPT(41) - 1))
  i8b threads = 1;             // threads of the parallel loops
  i8b aiopt61 = 0;             // 1: no block steps
  std::array<i8b, 3> dumps{};  // AIOPT(65..67): coefficient dumps (in/out: 65 set to -1 by "cmat.rcv")
  std::string_view job_path{}; // folder + base name of the job's files: where the dumps go
  bool write_files = false;    // a job without files dumps nothing and looks for no "cmat.rcv"
  std::array<i8b, 2> impute{}; // equations IMPUTE(1)+1..IMPUTE(2) get draws in solution column 2
  wp draw_scale = 0.0;
  random_streams *streams = nullptr; // needed when impute(0) > 0
  i8b saved_factor_size = 0;         // saved sizes: minimum capacity of SMTX_A
  i8b root_block = 400;              // rows at the end of the sparse part that fill into a full
                                     // triangle go by dense blocks when there are at least this many
  double root_fill = 0.5;            // rows above that triangle join the block while each holds at
                                     // least this share of the keys from its first row (above 1: none)
  double parallel_updates = 2e6;     // a thread of the parallel parts per this many updates
  double subtree_work = 1e6;         // the sparse rows above the root block go by independent subtrees
  i8b subtree_tasks = 64;            // of the elimination tree, in this many tasks, when they hold at
                                     // least subtree_work estimated updates (a row of l slots: l^2/2)
};

// An eliminated row waiting in a list of the refill: one record, so that a list walk touches one
// line per row.
struct factor_waiting_row {
  i8b next = 0;       // the next row of the same list
  i8b at = 0;         // factor position of the key it waits for
  i8b top = 0;        // its key-1 entry (LAKEYM)
  wp pivot = 0.0;     // d
  wp threshold = 0.0; // multipliers below this are not applied
  i8b pair = 0;       // the lower row of a two-row step, 0 for a single row
};

// The scatter arrays of a thread of the subtree tasks, and its merge row.
struct task_scratch {
  std::vector<i8b> slot_of, stamp;
  std::vector<wp> U;
};

// Work arrays of a pass kept for the next one: fresh arrays of the factor's length cost more in first
// touches of their pages than the refill done in them. They are cleared, not reallocated, when the
// next pass needs the same lengths. Contents mean nothing between passes.
struct refill_work {
  working_matrix IL; // the working matrix (its keys wait in factor_arrays::saved_keys between passes)
  farray1<i8b> pos;  // position of every equation
  std::vector<i8b> list_head, slot_of, stamp;
  std::vector<factor_waiting_row> waiting;
  subtree_split split;
  std::vector<task_scratch> scratch;
  root_block root;            // the dense root block
  std::vector<wp> root_panel; // its elimination's panel
};

// The arrays of the factor, owned by the iteration driver (S, saved_keys, the order and the request across
// passes; the rest overwritten by every pass).
struct factor_arrays {
  // (2, N) the equation order: IORD(2, p) the equation at position p, IORD(1, e) the group code of e
  // (the ordering's position table before a pass; negated for a singular equation by the pass).
  farray2<i8b> IORD;
  // The term-matrix request: T(1, 1) = -113 asks for the dense part's term ranks, answered in place.
  farray2<i8b> request;
  farray1<i8b> S;          // 1..N+1: working row starts; S(1) the pattern stamp
  farray1<i4b> saved_keys; // slot keys of the last working matrix (moved out and back by each refill)
  farray1<wp> D;           // 1..N: pivot array
  sparse_mtx_llist SMTX_A; // the factor
  farray1<i8b> LAKEYM;     // 1..N: factor row starts
  farray2<wp> solution;    // N x 2: solutions (assembly order); draws in column 2
  wp logdet = 0.0;         // log|C| over the accepted pivots
  farray1<wp> reductions;  // 1..T: fall of C(1,1) per term
  farray1<i8b> accepted;   // 1..T: accepted equations per term
  i8b singular = 0;        // singular equations
  i8b repairs = 0;         // zero-pivot repairs (the pass then ends unsolved)
  i8b root_rows = 0;       // sparse rows eliminated in the dense root block
  i8b grouped_rows = 0;    // rows applied to the root block in groups (the rest one by one)
  i8b subtree_rows = 0;    // sparse rows eliminated by the subtree tasks
  i8b result = 0;
  refill_work work; // kept between passes
};

// k7vxxail: one pass.
//   in     ctl (aiopt40 and dumps(0) in/out), eq (NDENSE, N = eq.NEQ, the NT term sizes; links and
//          status not read)
//   in/out C (packed dense part, 1-based; absorbed in place, singular rows zeroed), store (the
//          assembled equations; read only), f (see factor_arrays; S, saved_keys, D, LAKEYM and solution
//          allocated by the caller: N+1, -, N, N, N x 2): f.IORD (group codes negated for singular
//          equations; order edited by the pre-pass and by repairs), f.request (term matrix: T(1,1) =
//          -113 asks for the dense part's term ranks)
// Sparse rows: single rows and two-row steps are applied left-looking: each waits in a list under
// the next later row it updates and is applied when that row comes up (scattered once, updated by
// direct slot look-up); supernodes update their later rows at once. Equal pivots and decisions to a
// row-by-row elimination up to rounding. Work: 9 (N+2) words for the lists, the merged row of a step.
// The last sparse rows, when at least ctl.root_block of them fill into a full triangle (the root of
// the elimination tree), are eliminated as one dense block by panels with level-3 BLAS on ctl.threads
// threads, at most one per thousand rows (engine/solver/root_block.hpp), with the same decisions: pivots,
// singular rows, repairs, log|C| and the factor agree with the row-by-row elimination (ctl.aiopt61 = 1) up to
// rounding. Rows above that triangle holding at least ctl.root_fill of its keys join the block.
// Independent subtrees: when the sparse rows above the block hold at least ctl.subtree_work estimated
// updates, the largest subtrees of the elimination tree of at most 1/ctl.subtree_tasks of them are
// eliminated as tasks (subtree_tasks.hpp) before the rows above them: factor positions fixed in
// advance from the row lengths, rows waiting for a key outside their task held back and linked in task
// order, dense keys, per-term counts and falls of C(1,1) applied afterwards in the order of the rows;
// no supernodes and no two-row step across a task's edge inside them, and a pivot that a repair might
// mend leaves the rest of its task to the rows above. The split depends on the pattern alone.
// Threads: the refill of a saved pattern (from 10^5 sparse rows), the writing of a new working matrix
// (symabsf), the clearing of the factor's arrays, the
// tasks, the sparse supernodes' update of later rows (k7vxilaaall2), the dense row update, the dense
// supernodes' update and the root block run parallel
// over ctl.threads, a thread per ctl.parallel_updates estimated updates of each (the rows waiting for the
// block by column strips, each column in the one-thread order; a dense supernode on one region per block;
// the root block's gathering, its fill check and its writing to the factor by columns, a thread per
// ctl.parallel_updates of its elements);
// results are the same for every thread count; errors met inside them are reported after. Every BLAS call
// runs on one thread (serial_blas) but the root block's (a thread per thousand rows). Failures: allocation
// (-999), missing fill ("IL insertion error XXAO 683 (" r ")", 999), a pivot that is not a finite number (4),
// a malformed store (999).
void k7vxxail(error_handler &eh, k7vxxail_controls &ctl, farray1<wp> &C, const sparse_mtx_llist &store,
              const equations_view &eq, factor_arrays &f);

// k7vxilbll: copies row n of IL (slots S(n)..S(n+1)-1, up to its first key >= n) to SMTX_A at LXZ,
// LXZ-1, ...; returns its diagonal. A row of fewer than two slots becomes one entry (key 1, 0) and 0
// is returned. SMTX_A must have room.
wp k7vxilbll(sparse_mtx_llist &SMTX_A, const working_matrix &IL, i8b &LXZ, i8b s_first, i8b s_end, i8b n);

// k7vxilall: the two-equation step. Row n is in the factor (LAKEYM(n) down to LXZ+1, its pivot d_n
// accepted by the caller); row n-1 of IL is merged with it into the factor at LXZ, LXZ-1, ...
// (LAKEYM(n-1) set), giving G, the pivot of n-1; both rows are then applied to every later row with
// one rank-two update, C(1,1) included.
//   in/out C, SMTX_A, IL (later rows updated), LXZ, LAKEYM (n-1 written)
//   in     NDENSE, S, n, tolerance (D(n-1)), threads (the update runs parallel over the merged row's
//          entries when it has more than 50 and 3 threads or more are given)
// Returns G; 0 when row n-1 does not start with key 1 or G fails its tolerance: then nothing is
// written (LXZ as on entry) and the caller applies row n alone.
// Failure: a merged key missing from a later row, "XILA error 837 [" n-1 "]" (999), reported after
// the loop.
wp k7vxilall(error_handler &eh, farray1<wp> &C, sparse_mtx_llist &SMTX_A, working_matrix &IL, i8b &LXZ,
             i8b NDENSE, const farray1<i8b> &S, farray1<i8b> &LAKEYM, i8b n, wp tolerance, i8b threads);

// k7vxilall_merge: the first half of k7vxilall, without the update of the later rows: the merge into
// the factor at LXZ, LXZ-1, ... (LAKEYM(n-1) set), the pivot test and the fall of C(1,1) from the
// key-1 entries of both rows.
//   in/out C (C(1) only), SMTX_A, LXZ, LAKEYM
//   in     IL, S, n, tolerance (D(n-1))
//   out    U   row n's value under each merged key, U[i] for factor position (LXZ on entry) - i
// Returns G, or 0 with nothing written as k7vxilall. Work: U (the merged row's length). No threads.
// Failure: "array out of bounds: LXZ <= 0" (999), 0 returned.
wp k7vxilall_merge(error_handler &eh, farray1<wp> &C, sparse_mtx_llist &SMTX_A, const working_matrix &IL,
                   i8b &LXZ, const farray1<i8b> &S, farray1<i8b> &LAKEYM, i8b n, wp tolerance,
                   std::vector<wp> &U);

// k7vkam2: serves the term-matrix request at the boundary equation F (the last equation of term q):
// T(q+1, q+1) from the inverse pivots of the term just eliminated, then for every term i below q the
// count T(i, q) of its equations that pass a trial elimination of a copy of its diagonal block; F and q
// move on to the next term down. At F = 1, F becomes 0.
//   in     C (packed dense part), sizes(1..q0), D
//   in/out T (term matrix), F, q
// Failure: the work triangle (-999 with its order); F and q are advanced, this call's T(i, q) unset.
void k7vkam2(error_handler &eh, const farray1<wp> &C, farray2<i8b> &T, i8b &F, i8b &q,
             fspan1<const i8b> sizes, const farray1<wp> &D);

} // namespace ondrel
