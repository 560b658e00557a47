#include "engine/solver/k7vxxail.hpp"

#include "engine/dense/dsminodeabs.hpp"
#include "engine/dense/serial_blas.hpp"
#include "engine/solver/coefficient_dumps.hpp"
#include "engine/solver/k7vxij.hpp"
#include "engine/solver/k7vxilaaall2.hpp"
#include "engine/solver/putxij.hpp"
#include "engine/solver/root_block.hpp"
#include "engine/solver/subtree_tasks.hpp"
#include "engine/solver/symabsf.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/parallel_guard.hpp"
#include "foundation/parallel_parts.hpp"
#include "foundation/unit_io.hpp"
#include "numerics/random_streams.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b tri_offset(i8b j) {
  return j * (j - 1) / 2;
}

void report_alloc(error_handler &eh, i8b n) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
}

// Threads for a pass over a block of `cells` elements: one per `per_thread` of them, at most `threads`.
i8b block_threads(i8b cells, i8b threads, double per_thread) {
  return std::clamp<i8b>(static_cast<i8b>(static_cast<double>(cells) / std::max(per_thread, 1.0)), 1,
                         std::max<i8b>(threads, 1));
}

// column(j, t) for j = 0..n-1 on up to `threads` threads, t the thread's number (0 <= t < threads), the
// columns dealt in turn in groups of eight (a block's columns shorten from the first to the last).
// column must touch only what belongs to j or to t, and must not throw.
template <class Column> void by_columns(i8b n, i8b threads, Column &&column) {
  if (threads <= 1 || n < 16 || omp_in_parallel()) {
    for (i8b j = 0; j < n; ++j)
      column(j, 0);
    return;
  }
#pragma omp parallel num_threads(static_cast <int>(threads))
  {
    const int t = omp_get_thread_num();
#pragma omp for schedule(static, 8)
    for (i8b j = 0; j < n; ++j)
      column(j, t);
  }
}

// Row n of IL (slots s_first..s_end-1, up to its first key >= n) copied to SMTX_A at LXZ, LXZ-1, ...;
// returns its diagonal. A row of fewer than two slots becomes one entry (key 1, 0) and 0 is returned.
// SMTX_A.LX is left alone (the subtree tasks write rows at once).
wp copy_working_row(sparse_mtx_llist &SMTX_A, const working_matrix &IL, i8b &LXZ, i8b s_first, i8b s_end,
                    i8b n) {
  if (s_first + 1 < s_end) {
    // Through plain pointers: the arrays' bounds would otherwise be read again after every write.
    i8b *fkey = SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
    wp *fval = SMTX_A.X.data() - 1;
    const i4b *key = IL.key.data() - 1;
    const wp *value = IL.value.data() - 1;
    wp last = 0.0;
    i8b at = LXZ;
    for (i8b s = s_first; s < s_end; ++s) {
      const i8b k = key[s];
      fkey[2 * at] = k;
      fval[at] = last = value[s];
      --at;
      if (k >= n)
        break;
    }
    LXZ = at;
    return last;
  }
  SMTX_A.IX(1, LXZ) = 1;
  SMTX_A.X(LXZ) = 0.0;
  --LXZ;
  return 0.0;
}

// The merge of the two-row step (k7vxilall_merge) without its writes to C(1,1) and SMTX_A.LX: row n-1
// of IL merged with factor row n into the factor at LXZ, LXZ-1, ..., not below position `lowest`
// (`overflow` set, 0 returned, LXZ as on entry when it would pass it). Returns G, 0 with nothing
// written when the step cannot be taken.
wp merge_two_rows(sparse_mtx_llist &SMTX_A, const working_matrix &IL, i8b &LXZ, const farray1<i8b> &S,
                  farray1<i8b> &LAKEYM, i8b n, wp tolerance, std::vector<wp> &U, i8b lowest, bool &overflow) {
  const i8b a = LXZ, top = LAKEYM(n);
  overflow = false;
  LAKEYM(n - 1) = a;
  i8b s = S(n - 1);
  const i8b s_end = S(n);
  if (s >= s_end || IL.key(s) != 1)
    return 0.0;
  i8b *fkey = SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  wp *fval = SMTX_A.X.data() - 1;
  const wp dn = fval[a + 1];
  const wp w = a + 2 <= top && fkey[2 * (a + 2)] == n - 1 ? -fval[a + 2] / dn : 0.0;

  // Merge of working row n-1 and factor row n (keys ascending), written from a downwards; U holds
  // row n's value under each merged key.
  U.clear();
  i8b pf = top, out = a;
  wp G = 0.0;
  for (;;) {
    const i8b kw = s < s_end ? IL.key(s) : INT32_MAX;
    const i8b kf = pf > a ? fkey[2 * pf] : INT32_MAX;
    const i8b k = std::min(kw, kf);
    if (k == INT32_MAX)
      break;
    if (out < lowest) {
      overflow = true;
      return 0.0;
    }
    wp v = 0.0, u = 0.0;
    if (kw == k)
      v += IL.value(s++);
    if (kf == k) {
      u = fval[pf--];
      v += w * u;
    }
    fkey[2 * out] = k;
    fval[out] = v;
    U.push_back(u);
    --out;
    if (k >= n - 1) {
      G = v;
      break;
    }
  }
  const i8b m = a - out;
  if (!(std::abs(G) >= tolerance) || G == 0.0 || m < 2)
    return 0.0;
  LXZ = out;
  return G;
}

// The eliminated row r copied out of the factor store: keys (ascending, key 1 first, the diagonal
// last) and values, contiguous for the update loops.
struct factor_row {
  std::vector<i8b> key;
  std::vector<wp> value;
};

// The dense row k (k <= NDENSE) loses f times entries 0..last of the row (keys up to k).
// Four entries a step: the loop runs for every pair of the row's dense keys, and its own counting
// weighed as much as the updates (the entries in the same order, so the same sums).
void update_dense_row(const factor_row &row, std::size_t last, wp f, wp *C, i8b k) {
  wp *to = C + tri_offset(k);
  const i8b *key = row.key.data();
  const wp *value = row.value.data();
  std::size_t q = 0;
  for (; q + 3 <= last; q += 4) {
    to[key[q]] -= f * value[q];
    to[key[q + 1]] -= f * value[q + 1];
    to[key[q + 2]] -= f * value[q + 2];
    to[key[q + 3]] -= f * value[q + 3];
  }
  for (; q <= last; ++q)
    to[key[q]] -= f * value[q];
}

using waiting_row = factor_waiting_row;

// One task of independent subtrees (subtree_tasks.hpp) while a thread eliminates it: its own scatter
// arrays, the rows that wait for a key outside it (linked into the lists after every task has run,
// in task order) and its totals, merged in task order as well.
struct task_run {
  i8b id = -1;
  i8b *slot_of = nullptr, *stamp = nullptr;
  std::vector<wp> *U = nullptr;
  std::vector<i8b> held; // in the order they began to wait
  wp logdet = 0.0;
  i8b singular = 0;
  i8b stop = 0;                          // the row left to the serial pass, 0 when every row is done
  i8b missing_row = 0, missing_pair = 0; // as pass_state's
  i8b bad_pivot = 0;                     // a row whose pivot is not a finite number
};

struct pass_state {
  error_handler &eh;
  k7vxxail_controls &ctl;
  farray1<wp> &C;
  i8b NDENSE, N;
  farray2<i8b> &IORD;
  factor_arrays &f;
  working_matrix &IL; // kept in f.work
  wp t = 0.0, e = 0.0;
  i8b LXZ = 0;
  std::vector<std::array<i8b, 2>> repair_list;
  factor_row row;
  std::vector<wp> fall;
  // Single rows are applied to their later sparse rows when those rows come up (left-looking): a
  // row waits in the list of the next key it updates, pend_at its factor position of that key.
  // Each later row is then scattered once and updated by direct slot look-up instead of a scan of
  // the whole row per eliminated row.
  std::vector<i8b> &list_head, &slot_of, &stamp; // kept in f.work
  std::vector<waiting_row> &waiting;             // by row
  std::vector<wp> U;                             // row n under the merged keys of a two-row step
  i8b missing_row = 0, missing_pair = 0;         // a row whose key was missing from a later row
  i8b floor = 0;                                 // the lowest row the row-by-row elimination takes
  bool root_has_key1 = false;                    // the root block's first outside row is the data row
  i8b lo = 0;                                    // the root block's lowest row

  pass_state(error_handler &eh_, k7vxxail_controls &ctl_, farray1<wp> &C_, i8b nd, i8b n, farray2<i8b> &iord,
             factor_arrays &f_)
      : eh(eh_), ctl(ctl_), C(C_), NDENSE(nd), N(n), IORD(iord), f(f_), IL(f_.work.IL),
        list_head(f_.work.list_head), slot_of(f_.work.slot_of), stamp(f_.work.stamp),
        waiting(f_.work.waiting) {}

  i8b &group(i8b r) { return IORD(1, IORD(2, r)); }
  void count_accepted(i8b r) {
    const i8b g = group(r);
    if (g > 0 && g <= f.accepted.ubound())
      ++f.accepted(g);
  }
  void add_reduction(i8b r, wp fall) {
    const i8b g = std::abs(group(r));
    if (g > 0 && g <= f.reductions.ubound())
      f.reductions(g) += fall;
  }
  void declare_singular(i8b r) { declare_singular(r, f.singular); }
  void declare_singular(i8b r, i8b &count) {
    group(r) = -std::abs(group(r));
    ++count;
    f.solution(r, 1) = 0.0;
    f.D(r) = 0.0;
  }
  bool finite_pivot(i8b r, wp d) {
    if (std::isfinite(d))
      return true;
    eh.eht_add({.message = "the pivot of equation " + std::to_string(r) + " is not a finite number",
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true,
                .iv = r});
    return false;
  }
  bool allocate_lists();
  void catch_up(i8b k) { catch_up(k, nullptr); }
  void catch_up(i8b k, task_run *task);
  void link_row(task_run *task, i8b rr, i8b p, i8b top);
  void catch_up_down_to(i8b from, i8b low);
  bool report_missing();
  i8b sparse_row(i8b r);
  bool block_test(i8b r, wp d) { return block_test(r, d, LXZ); }
  bool block_test(i8b r, wp d, i8b at);
  bool eliminate_single(i8b r, wp d);
  void dense_single(i8b r, wp d, i8b top, i8b diag);
  void dense_pair(i8b r);
  // The subtree tasks (active when `split` has tasks): the factor positions of their rows, fixed in
  // advance (pre(r) = LAKEYM(r), pre(r - 1) its next free position), and the row each task stopped at.
  subtree_split *split = nullptr;
  std::vector<i8b> pre_at, task_stop;
  i8b pre(i8b r) const { return pre_at[static_cast<std::size_t>(r - split->floor + 1)]; }
  bool done(i8b r) const {
    const i8b t = split->task(r);
    return t >= 0 && r > task_stop[static_cast<std::size_t>(t)];
  }
  bool plan_tasks();
  i8b task_row(task_run &task, i8b r, i8b &LX);
  void run_task(task_run &task);
  bool run_tasks();
  wp two_row_step(i8b r, wp d);
  i8b root_start(i8b &lo) const;
  i8b root_rows(i8b r0);
  bool root_catch_up(root_block &B, i8b r0, const std::vector<i8b> &outside_of);
  wp root_pivot(root_block &B, i8b r0, i8b j, const std::function<wp(i8b)> &diag);
  i8b dense_row(i8b r, i8b &F, i8b &q, farray2<i8b> &request, fspan1<const i8b> sizes);
  void solve();
};

bool pass_state::allocate_lists() {
  try {
    // Fresh ones (the first pass) are advised to be backed by large pages: their faults on this one
    // thread cost more than the clearing.
    const auto n = static_cast<std::size_t>(N + 2);
    assign_large(list_head, n, i8b{0});
    assign_large(waiting, n, waiting_row{});
    assign_large(slot_of, n, i8b{0});
    assign_large(stamp, n, i8b{0});
  } catch (const std::bad_alloc &) {
    report_alloc(eh, 9 * (N + 2));
    return false;
  }
  return true;
}

// Row r' waits for its next sparse key below the position p (none when the rest are dense keys).
// A row waits in a list exactly when its `at` is not 0.
void link_next(std::vector<i8b> &head, std::vector<waiting_row> &waiting, const i8b *fkey, i8b NDENSE, i8b rr,
               i8b p, i8b top) {
  if (p > top || fkey[2 * p] <= NDENSE) {
    waiting[static_cast<std::size_t>(rr)].at = 0;
    return;
  }
  const auto k = static_cast<std::size_t>(fkey[2 * p]);
  waiting[static_cast<std::size_t>(rr)].at = p;
  waiting[static_cast<std::size_t>(rr)].next = head[k];
  head[k] = rr;
}

// Applies every single row waiting for row k (k > NDENSE) to IL row k: f = value(r', k)/d_r' times
// the entries of r' with keys up to k; each then waits for its next key.
void pass_state::catch_up(i8b k, task_run *task) {
  i8b rr = list_head[static_cast<std::size_t>(k)];
  if (rr == 0)
    return;
  list_head[static_cast<std::size_t>(k)] = 0;
  const i4b *key = IL.key.data() - 1;
  wp *value = IL.value.data() - 1;
  i8b *slot_of = task != nullptr ? task->slot_of : this->slot_of.data();
  i8b *stamp = task != nullptr ? task->stamp : this->stamp.data();
  for (i8b s = f.S(k); s < f.S(k + 1); ++s) {
    if (key[s] < 1 || key[s] > N) // not a column (a damaged saved key): never matched
      continue;
    slot_of[key[s]] = s;
    stamp[key[s]] = k;
  }
  i8b &missing_row = task != nullptr ? task->missing_row : this->missing_row;
  i8b &missing_pair = task != nullptr ? task->missing_pair : this->missing_pair;
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  const wp *fval = f.SMTX_A.X.data() - 1;
  while (rr != 0) {
    const auto u = static_cast<std::size_t>(rr);
    const waiting_row &w = waiting[u];
    const i8b next = w.next, p = w.at, top = w.top;
    const wp mult = fval[p] / w.pivot;
    if (std::abs(mult) >= w.threshold) {
      for (i8b q = top; q >= p; --q) {
        const wp v = fval[q];
        if (v == 0.0)
          continue;
        const i8b kq = fkey[2 * q];
        const auto kk = static_cast<std::size_t>(kq);
        if (kq < 1 || kq > N || stamp[kk] != k) {
          (w.pair != 0 ? missing_pair : missing_row) = w.pair != 0 ? w.pair : rr;
          continue;
        }
        value[slot_of[kk]] -= mult * v;
      }
    }
    link_row(task, rr, p + 1, top);
    rr = next;
  }
}

// link_next for a row of a task: a key outside the task is held back (its list belongs to rows that
// other tasks or the serial pass eliminate).
void pass_state::link_row(task_run *task, i8b rr, i8b p, i8b top) {
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  if (task == nullptr || p > top || fkey[2 * p] <= NDENSE) {
    link_next(list_head, waiting, fkey, NDENSE, rr, p, top);
    return;
  }
  const i8b k = fkey[2 * p];
  waiting[static_cast<std::size_t>(rr)].at = p;
  if (split->task(k) == task->id) {
    waiting[static_cast<std::size_t>(rr)].next = list_head[static_cast<std::size_t>(k)];
    list_head[static_cast<std::size_t>(k)] = rr;
  } else {
    task->held.push_back(rr);
  }
}

// Brings rows from..low up to date (in this order, so that rows passed on reach the lower ones).
void pass_state::catch_up_down_to(i8b from, i8b low) {
  for (i8b k = from; k >= std::max(low, NDENSE + 1); --k)
    catch_up(k);
}

bool pass_state::report_missing() {
  if (missing_pair != 0) {
    eh.eht_add({.message = "XILA error 837 [" + std::to_string(missing_pair) + "]",
                .etype = ehs_internal,
                .routine = "K7VXILALL"});
    return true;
  }
  if (missing_row == 0)
    return false;
  eh.eht_add({.message = "IL insertion error XXAO 683 (" + std::to_string(missing_row) + ")",
              .etype = ehs_internal,
              .routine = "K7VXXAIL"});
  return true;
}

i8b pass_state::sparse_row(i8b r) {
  catch_up(r);
  if (report_missing())
    return r - 1;
  f.LAKEYM(r) = LXZ;
  const wp d0 = k7vxilbll(f.SMTX_A, IL, LXZ, f.S(r), f.S(r + 1), r);
  const i8b top = f.LAKEYM(r), diag = LXZ + 1;
  const i8b entries = top - LXZ;
  if (f.SMTX_A.IX(1, top) == 0) {
    group(r) = 0;
    f.solution(r, 1) = 0.0;
    f.D(r) = 0.0;
    return r - 1;
  }
  if (entries == 1 || group(r) < 0) {
    declare_singular(r);
    return r - 1;
  }
  if (IL.key(f.S(r)) >= 2) {
    f.solution(r, 1) = 0.0;
    f.D(r) = 0.0;
    return r - 1;
  }
  wp d = d0;
  if (!finite_pivot(r, d))
    return r - 1;
  if (std::abs(d) < t) {
    bool repaired = false;
    if (ctl.iteration == 1 && entries >= 3) {
      for (i8b p = diag + 1; p <= top; ++p) {
        const i8b k = f.SMTX_A.IX(1, p);
        if (k <= NDENSE)
          break;
        const wp ck = f.SMTX_A.X(p);
        if (std::abs(ck) <= 100 * t)
          continue;
        catch_up_down_to(r - 1, k); // the current diagonal of k: every row eliminated so far applied
        if (report_missing())
          return r - 1;
        const wp ckk = IL.value(f.S(k + 1) - 1);
        if (std::abs(ckk) < t)
          continue;
        d = 2 * ck * ck / std::abs(ckk);
        f.SMTX_A.X(diag) = d;
        ++f.repairs;
        repair_list.push_back({r, k});
        repaired = true;
        break;
      }
    }
    if (!repaired) {
      declare_singular(r);
      return r - 1;
    }
  }
  if (!(std::abs(d) > t && std::abs(d) > f.D(r))) {
    declare_singular(r);
    return r - 1;
  }
  f.logdet += std::log(std::abs(d));
  f.D(r) = 1.0 / d;
  count_accepted(r);
  if (ctl.aiopt61 != 1 && r - 1 > NDENSE) {
    catch_up(r - 1);
    if (report_missing())
      return r - 1;
  }
  if (ctl.aiopt61 != 1 && block_test(r, d)) {
    // A supernode when row r - 1 also ends with r - 2, r - 1, far enough from the dense part.
    if (r - 1 > NDENSE + 100 && f.S(r) - 2 >= f.S(r - 1) && IL.key(f.S(r) - 2) == r - 2) {
      catch_up_down_to(r - 2, r - 95); // the block reads the current rows of its equations
      if (report_missing())
        return r - 1;
      i8b J = r;
      k7vxilaaall2(eh, f, C.data() - 1, LXZ, NDENSE, J, r, fall, floor, ctl.threads);
      if (eh.terminate)
        return r - 1;
      for (std::size_t i = 0; i < fall.size(); ++i) {
        const i8b e = r - static_cast<i8b>(i);
        if (i > 0)
          count_accepted(e);
        add_reduction(e, fall[i]);
      }
      return J - 1;
    }
    const i8b top = f.LAKEYM(r);
    const wp G = two_row_step(r, d);
    if (eh.terminate)
      return r - 1;
    if (G != 0.0) {
      if (!finite_pivot(r - 1, G))
        return r - 1;
      f.logdet += std::log(std::abs(G));
      f.D(r - 1) = 1.0 / G;
      count_accepted(r - 1);
      const wp h1 = f.SMTX_A.X(top), h2 = f.SMTX_A.X(f.LAKEYM(r - 1));
      add_reduction(r, h1 * h1 / d);
      add_reduction(r - 1, h2 * h2 / G);
      return r - 2;
    }
    // Equation r - 1 failed its pivot in the block: row r is applied alone and r - 1 comes next.
  }
  eliminate_single(r, d);
  return r - 1;
}

// Whether rows r and r - 1 go as one block: r - 1 is r's last off-diagonal key, it is not excluded,
// its working row ends with its diagonal and that diagonal stays above its tolerance.
bool pass_state::block_test(i8b r, wp d, i8b at) {
  const i8b next = at + 2;
  if (r - 1 < floor || next > f.LAKEYM(r) || f.SMTX_A.IX(1, next) != r - 1 || group(r - 1) < 0)
    return false;
  const i8b last = f.S(r) - 1;
  if (last < f.S(r - 1) || IL.key(last) != r - 1)
    return false;
  const wp c = f.SMTX_A.X(next);
  return std::abs(IL.value(last) - c * c / d) >= f.D(r - 1);
}

// Rows r and r - 1 as one block (k7vxilall's merge and pivot): their dense keys are applied now with
// the step's rank-two update, their sparse keys wait in the lists with no small-multiplier cut.
wp pass_state::two_row_step(i8b r, wp d) {
  const i8b a = LXZ;
  const wp G = k7vxilall_merge(eh, C, f.SMTX_A, IL, LXZ, f.S, f.LAKEYM, r, f.D(r - 1), U);
  if (G == 0.0 || eh.terminate)
    return G;
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  const wp *fval = f.SMTX_A.X.data() - 1;
  wp *dense = C.data() - 1;
  // Interior entries at a - i (1 <= i <= m - 2); keys ascend from a down, the dense ones first.
  const i8b interior = a - LXZ - 2;
  i8b i = 1;
  for (; i <= interior && fkey[2 * (a - i)] <= NDENSE; ++i) {
    const i8b j = fkey[2 * (a - i)];
    const wp Fm = fval[a - i] / G, Em = U[static_cast<std::size_t>(i)] / d;
    wp *row = dense + tri_offset(j);
    for (i8b l = 0; l <= i; ++l)
      row[fkey[2 * (a - l)]] -= fval[a - l] * Fm + U[static_cast<std::size_t>(l)] * Em;
  }
  for (const i8b rr : {r, r - 1}) {
    const auto u = static_cast<std::size_t>(rr);
    waiting[u] = {.top = f.LAKEYM(rr), .pivot = rr == r ? d : G, .threshold = 0.0, .pair = r - 1};
  }
  // Row r past its key r - 1 (position a + 2); row r - 1 below its diagonal.
  link_next(list_head, waiting, fkey, NDENSE, r, a + 3, f.LAKEYM(r));
  link_next(list_head, waiting, fkey, NDENSE, r - 1, LXZ + 2, a);
  return G;
}

// Row r alone: its dense keys are applied now, its sparse keys wait in the lists (catch_up).
bool pass_state::eliminate_single(i8b r, wp d) {
  const i8b top = f.LAKEYM(r), diag = LXZ + 1;
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  i8b dense_end = top;                      // positions top..dense_end+1 hold the keys <= NDENSE
  while (dense_end > diag && fkey[2 * dense_end] <= NDENSE)
    --dense_end;
  dense_single(r, d, top, diag);
  waiting[static_cast<std::size_t>(r)] = {.top = top, .pivot = d, .threshold = e, .pair = 0};
  link_next(list_head, waiting, fkey, NDENSE, r, diag + 1, dense_end);
  return true;
}

// The dense keys of single row r (factor positions top down to its diagonal at diag, pivot d) applied
// to the dense part, its fall of C(1,1) added to its term.
void pass_state::dense_single(i8b r, wp d, i8b top, i8b diag) {
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  const wp *fval = f.SMTX_A.X.data() - 1;
  i8b dense_end = top;
  while (dense_end > diag && fkey[2 * dense_end] <= NDENSE)
    --dense_end;
  const auto m = static_cast<std::size_t>(top - dense_end);
  row.key.resize(m);
  row.value.resize(m);
  for (std::size_t q = 0; q < m; ++q) {
    row.key[q] = fkey[2 * (top - static_cast<i8b>(q))];
    row.value[q] = fval[top - static_cast<i8b>(q)];
  }
  const wp c11 = C(1);
  wp *dense = C.data() - 1;
  for (std::size_t q = 0; q < m; ++q) {
    const wp mult = row.value[q] / d;
    if (std::abs(mult) >= e)
      update_dense_row(row, q, mult, dense, row.key[q]);
  }
  add_reduction(r, c11 - C(1));
}

// The dense keys of the two-row step r, r - 1 applied to the dense part as two_row_step applies them
// (from the factor rows: row r's values under the merged keys of row r - 1 looked up again), then the
// step's counts and falls of C(1,1).
void pass_state::dense_pair(i8b r) {
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  const wp *fval = f.SMTX_A.X.data() - 1;
  wp *dense = C.data() - 1;
  const i8b top = f.LAKEYM(r), a = f.LAKEYM(r - 1), m = a - pre(r - 2);
  const wp d = waiting[static_cast<std::size_t>(r)].pivot, G = waiting[static_cast<std::size_t>(r - 1)].pivot;
  const wp dn = fval[a + 1];
  // U[l]: row r under the merged key at a - l, for the merged keys that are dense.
  U.clear();
  for (i8b l = 0, pf = top; l < m && (l == 0 || fkey[2 * (a - l)] <= NDENSE); ++l) {
    const i8b k = fkey[2 * (a - l)];
    while (pf > a && fkey[2 * pf] < k)
      --pf;
    U.push_back(pf > a && fkey[2 * pf] == k ? fval[pf] : 0.0);
  }
  dense[1] -= fval[a] * fval[a] / G + U[0] * U[0] / dn;
  const i8b interior = m - 2;
  for (i8b i = 1; i <= interior && fkey[2 * (a - i)] <= NDENSE; ++i) {
    const i8b j = fkey[2 * (a - i)];
    const wp Fm = fval[a - i] / G, Em = U[static_cast<std::size_t>(i)] / d;
    wp *row = dense + tri_offset(j);
    for (i8b l = 0; l <= i; ++l)
      row[fkey[2 * (a - l)]] -= fval[a - l] * Fm + U[static_cast<std::size_t>(l)] * Em;
  }
  count_accepted(r);
  count_accepted(r - 1);
  const wp h1 = fval[top], h2 = fval[a];
  add_reduction(r, h1 * h1 / d);
  add_reduction(r - 1, h2 * h2 / G);
}

// The subtree tasks of this pass: worth it when the sparse rows above the block (floor..N) hold at
// least ctl.subtree_work estimated updates; their factor positions fixed from the row lengths.
bool pass_state::plan_tasks() {
  subtree_split &sp = f.work.split;
  split = nullptr;
  if (N - floor + 1 < 2 || ctl.subtree_tasks < 2)
    return false;
  double work = 0.0;
  for (i8b r = floor; r <= N; ++r) {
    const auto l = static_cast<double>(f.S(r + 1) - f.S(r));
    work += 0.5 * l * l;
  }
  if (work < ctl.subtree_work)
    return false;
  split_subtrees(IL, f.S, floor, N, ctl.subtree_tasks, sp);
  if (sp.tasks() < 2)
    return false;
  pre_at.assign(static_cast<std::size_t>(N - floor + 2), 0);
  i8b p = LXZ;
  for (i8b r = N; r >= floor; --r) {
    pre_at[static_cast<std::size_t>(r - floor + 1)] = p;
    p -= std::max<i8b>(f.S(r + 1) - f.S(r), 1);
  }
  pre_at[0] = p;
  if (p < 0)
    return false;
  task_stop.assign(sp.tasks(), 0);
  split = &sp;
  return true;
}

// Row r of a task: sparse_row's decisions, for a row whose updates all come from its own task. Its
// dense keys, count and fall of C(1,1) wait for dense_single and dense_pair (run after the tasks, in
// the order of the rows); no supernodes, and a two-row step only with a partner of the same task.
// Returns the next row, or 0 to stop the task here: a pivot that might be repaired (the serial pass
// takes the row again) or a fault (recorded in the task, reported after).
i8b pass_state::task_row(task_run &task, i8b r, i8b &LX) {
  catch_up(r, &task);
  if (task.missing_row != 0 || task.missing_pair != 0)
    return 0;
  f.LAKEYM(r) = LX;
  const wp d = copy_working_row(f.SMTX_A, IL, LX, f.S(r), f.S(r + 1), r);
  const i8b top = f.LAKEYM(r), diag = LX + 1;
  const i8b entries = top - LX;
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  if (fkey[2 * top] == 0) {
    group(r) = 0;
    f.solution(r, 1) = 0.0;
    f.D(r) = 0.0;
    return r - 1;
  }
  if (entries == 1 || group(r) < 0) {
    declare_singular(r, task.singular);
    return r - 1;
  }
  if (IL.key(f.S(r)) >= 2) {
    f.solution(r, 1) = 0.0;
    f.D(r) = 0.0;
    return r - 1;
  }
  if (!std::isfinite(d)) {
    task.bad_pivot = r;
    return 0;
  }
  if (std::abs(d) < t && ctl.iteration == 1 && entries >= 3) {
    // A repair looks at the current diagonal of a later row, which other tasks may still update.
    for (i8b p = diag + 1; p <= top && fkey[2 * p] > NDENSE; ++p)
      if (std::abs(f.SMTX_A.X(p)) > 100 * t)
        return 0;
  }
  if (!(std::abs(d) > t && std::abs(d) > f.D(r))) {
    declare_singular(r, task.singular);
    return r - 1;
  }
  task.logdet += std::log(std::abs(d));
  f.D(r) = 1.0 / d;
  const bool partner = ctl.aiopt61 != 1 && split->task(r - 1) == task.id;
  if (partner) {
    catch_up(r - 1, &task);
    if (task.missing_row != 0 || task.missing_pair != 0)
      return 0;
  }
  if (partner && block_test(r, d, LX)) {
    const i8b a = LX;
    bool overflow = false;
    const wp G =
        merge_two_rows(f.SMTX_A, IL, LX, f.S, f.LAKEYM, r, f.D(r - 1), *task.U, pre(r - 2) + 1, overflow);
    if (overflow) {
      task.missing_pair = r - 1;
      return 0;
    }
    if (G != 0.0) {
      if (!std::isfinite(G)) {
        task.bad_pivot = r - 1;
        return 0;
      }
      task.logdet += std::log(std::abs(G));
      f.D(r - 1) = 1.0 / G;
      waiting[static_cast<std::size_t>(r)] = {.top = top, .pivot = d, .threshold = 0.0, .pair = r - 1};
      waiting[static_cast<std::size_t>(r - 1)] = {.top = a, .pivot = G, .threshold = 0.0, .pair = r - 1};
      link_row(&task, r, a + 3, top);
      link_row(&task, r - 1, LX + 2, a);
      return r - 2;
    }
  }
  i8b dense_end = top;
  while (dense_end > diag && fkey[2 * dense_end] <= NDENSE)
    --dense_end;
  waiting[static_cast<std::size_t>(r)] = {.top = top, .pivot = d, .threshold = e, .pair = 0};
  link_row(&task, r, diag + 1, dense_end);
  return r - 1;
}

// A task's rows in their order, each at its fixed factor position.
void pass_state::run_task(task_run &task) {
  i8b next = N + 1;
  const auto t = static_cast<std::size_t>(task.id);
  for (auto x = static_cast<std::size_t>(split->start[t]); x < static_cast<std::size_t>(split->start[t + 1]);
       ++x) {
    const i8b r = split->rows[x];
    if (r > next)
      continue; // the partner of a two-row step
    i8b LX = pre(r);
    next = task_row(task, r, LX);
    if (next == 0) {
      task.stop = r;
      return;
    }
  }
}

// The tasks on up to ctl.threads threads (a thread per ctl.parallel_updates estimated updates), largest
// first; then, in task order, their faults, totals and held-back rows, and the dense keys of their rows
// in the order of the rows. Every thread count gives the same result: a task's arithmetic is its own,
// and everything shared is merged in a fixed order. False after a reported fault.
bool pass_state::run_tasks() {
  const subtree_split &sp = *split;
  const auto K = sp.tasks();
  std::vector<task_run> runs(K);
  std::vector<std::size_t> order(K);
  for (std::size_t k = 0; k < K; ++k) {
    runs[k].id = static_cast<i8b>(k);
    order[k] = k;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return sp.work[x] > sp.work[y]; });
  const double share = (sp.total - sp.top) / std::max(ctl.parallel_updates, 1.0);
  const int nt = static_cast<int>(std::clamp<i8b>(
      static_cast<i8b>(share), 1, std::min<i8b>(std::max<i8b>(ctl.threads, 1), static_cast<i8b>(K))));
  auto &scratch = f.work.scratch;
  scratch.resize(static_cast<std::size_t>(nt));
  std::atomic<std::size_t> next{0};
  auto work = [&](int t) {
    task_scratch &sc = scratch[static_cast<std::size_t>(t)];
    if (t == 0) {
      sc.slot_of.clear();
      sc.stamp.clear();
    } else {
      sc.slot_of.assign(static_cast<std::size_t>(N + 2), 0);
      sc.stamp.assign(static_cast<std::size_t>(N + 2), 0);
    }
    // Thread 0 scatters into the pass's own arrays, cleared by allocate_lists.
    i8b *so = t == 0 ? slot_of.data() : sc.slot_of.data();
    i8b *st = t == 0 ? stamp.data() : sc.stamp.data();
    for (;;) {
      const std::size_t j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= K)
        return;
      task_run &task = runs[order[j]];
      task.slot_of = so;
      task.stamp = st;
      task.U = &sc.U;
      run_task(task);
    }
  };
  if (nt == 1) {
    work(0);
  } else {
    parallel_guard guard(nt);
#pragma omp parallel num_threads(nt)
    guard.run([&] { work(omp_get_thread_num()); });
    if (guard.report(eh))
      return false;
  }
  for (const task_run &task : runs)
    if (task.missing_row != 0 || task.missing_pair != 0) {
      missing_row = task.missing_row;
      missing_pair = task.missing_pair;
      report_missing();
      return false;
    }
  for (const task_run &task : runs)
    if (task.bad_pivot != 0) {
      finite_pivot(task.bad_pivot, std::numeric_limits<wp>::quiet_NaN());
      return false;
    }
  for (std::size_t k = 0; k < K; ++k)
    task_stop[k] = runs[k].stop;
  f.subtree_rows = 0;
  for (i8b r = floor; r <= N; ++r)
    f.subtree_rows += done(r) ? 1 : 0;
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  for (const task_run &task : runs) {
    f.logdet += task.logdet;
    f.singular += task.singular;
    for (const i8b rr : task.held) {
      const waiting_row &w = waiting[static_cast<std::size_t>(rr)];
      const i8b k = fkey[2 * w.at];
      if (done(k)) { // a key the pattern does not give as an ancestor: a later row lacks fill
        missing_row = w.pair != 0 ? w.pair : rr;
        continue;
      }
      waiting[static_cast<std::size_t>(rr)].next = list_head[static_cast<std::size_t>(k)];
      list_head[static_cast<std::size_t>(k)] = rr;
    }
  }
  if (report_missing())
    return false;
  for (i8b r = N; r >= floor; --r) {
    if (!done(r) || f.D(r) == 0.0)
      continue;
    const waiting_row &w = waiting[static_cast<std::size_t>(r)];
    if (w.pair == 0) {
      count_accepted(r);
      dense_single(r, w.pivot, f.LAKEYM(r), pre(r - 1) + 1);
    } else if (w.pair == r - 1) {
      dense_pair(r);
    }
  }
  return true;
}

// The root block: the longest run of rows lo..r0 in which every row holds every key from lo up to its
// diagonal (a supernode). In iteration 1 only a run from NDENSE+1, so that a zero-pivot repair never
// looks past the block at a sparse row it has not brought up to date. Returns r0 (NDENSE: none), lo
// set.
i8b pass_state::root_start(i8b &lo) const {
  i8b best_lo = NDENSE + 1, best_r0 = NDENSE, run_lo = NDENSE + 1;
  for (i8b r = NDENSE + 1; r <= N; ++r) {
    const i8b s0 = f.S(r), s1 = f.S(r + 1);
    if (s1 <= s0 || IL.key(s1 - 1) != r) {
      if (ctl.iteration == 1)
        break;
      run_lo = r + 1;
      continue;
    }
    if (s1 - s0 < r - run_lo + 1 || IL.key(s1 - (r - run_lo + 1)) != run_lo) {
      if (ctl.iteration == 1)
        break;
      // The run of consecutive keys that ends at r's diagonal.
      i8b s = s1 - 1;
      while (s > s0 && IL.key(s - 1) == IL.key(s) - 1)
        --s;
      run_lo = std::max<i8b>(IL.key(s), NDENSE + 1);
    }
    if (r - run_lo > best_r0 - best_lo) {
      best_lo = run_lo;
      best_r0 = r;
    }
  }
  lo = best_lo;
  if (best_r0 < best_lo)
    return NDENSE;
  // Rows above the run join the block while each holds at least ctl.root_fill of the keys from lo to its
  // diagonal: their zeros cost less as dense work than the rows cost one by one, and stay exact zeros
  // (every update of an element outside the pattern is a product with an exact zero).
  i8b top = best_r0;
  for (i8b r = best_r0 + 1; r <= N; ++r) {
    const i8b s0 = f.S(r), s1 = f.S(r + 1);
    if (s1 <= s0 || IL.key(s1 - 1) != r)
      break;
    const i4b *keys = IL.key.data() - 1;
    const i8b in_block = keys + s1 - std::lower_bound(keys + s0, keys + s1, static_cast<i4b>(lo));
    if (static_cast<double>(in_block) < ctl.root_fill * static_cast<double>(r - lo + 1))
      break;
    top = r;
  }
  return top;
}

// The decision on row e = r0 - j of the root block, the tests of sparse_row on its current values.
wp pass_state::root_pivot(root_block &B, i8b r0, i8b j, const std::function<wp(i8b)> &diag) {
  const i8b e = r0 - j, s0 = f.S(e), slots = f.S(e + 1) - s0;
  if (slots >= 2 && IL.key(s0) == 0) {
    group(e) = 0;
    f.solution(e, 1) = 0.0;
    f.D(e) = 0.0;
    return 0.0;
  }
  if (slots < 2 || group(e) < 0) {
    declare_singular(e);
    return 0.0;
  }
  if (IL.key(s0) >= 2) {
    f.solution(e, 1) = 0.0;
    f.D(e) = 0.0;
    return 0.0;
  }
  wp d = B.at(j, j);
  if (!finite_pivot(e, d))
    return std::numeric_limits<wp>::quiet_NaN();
  if (std::abs(d) < t) {
    bool repaired = false;
    if (ctl.iteration == 1 && slots >= 3) {
      for (i8b k = e - 1; k >= lo; --k) {
        const wp ck = B.at(r0 - k, j);
        if (std::abs(ck) <= 100 * t)
          continue;
        const wp ckk = diag(r0 - k);
        if (std::abs(ckk) < t)
          continue;
        d = B.at(j, j) = 2 * ck * ck / std::abs(ckk);
        ++f.repairs;
        repair_list.push_back({e, k});
        repaired = true;
        break;
      }
    }
    if (!repaired) {
      declare_singular(e);
      return 0.0;
    }
  }
  if (!(std::abs(d) > t && std::abs(d) > f.D(e))) {
    declare_singular(e);
    return 0.0;
  }
  f.logdet += std::log(std::abs(d));
  f.D(e) = 1.0 / d;
  count_accepted(e);
  if (B.R > B.n && NDENSE >= 1 && B.at(B.n, j) != 0.0 && IL.key(s0) == 1 && root_has_key1)
    add_reduction(e, B.at(B.n, j) * B.at(B.n, j) / d);
  return 1.0 / d;
}

// The rows still waiting for keys of the root block, applied to it at once. Entry (l, k) of a row, k a
// block key and l <= k, updates block column r0 - k as catch_up would update row k. Each update is one
// element somewhere in a block far larger than any cache, so the few rows holding hundreds of block
// keys (a handful of them carry half the updates of a large animal model) go in groups: a group's
// updates are summed by one dense product per 16-column strip of the block and added once. The other
// rows are applied alone, in order of elimination; a group comes where it closes. With more than one
// thread each thread walks every unit and writes only its own columns (16-column strips dealt in
// turn), and a group's products have the same shapes for every thread count, so every element receives
// the same sums in the same order on any number of threads. Returns false when a thread failed
// (reported). Throws std::bad_alloc.
bool pass_state::root_catch_up(root_block &B, i8b r0, const std::vector<i8b> &outside_of) {
  const i8b n = B.n;
  const i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  const wp *fval = f.SMTX_A.X.data() - 1;
  // The rows in the lists of the block's keys, in order of elimination: a waiting row is listed under
  // the key at its position `at` (0 when it waits for none). One pass over the records instead of a
  // walk of the lists from row to row.
  std::vector<i8b> rows;
  for (i8b rr = N; rr > r0; --rr) {
    const i8b p = waiting[static_cast<std::size_t>(rr)].at;
    if (p >= 1 && fkey[2 * p] >= lo && fkey[2 * p] <= r0)
      rows.push_back(rr);
  }
  std::fill(list_head.begin() + lo, list_head.begin() + r0 + 1, 0);
  // Updates of the rows' own, from their lengths: a thread per ctl.parallel_updates, as few as give
  // each a share worth a team.
  double work = 0.0;
  for (const i8b rr : rows) {
    const waiting_row &w = waiting[static_cast<std::size_t>(rr)];
    work += 0.5 * static_cast<double>(w.top - w.at + 1) * static_cast<double>(w.top - w.at + 1);
  }
  const int nt = static_cast<int>(std::clamp<i8b>(
      static_cast<i8b>(work / std::max(ctl.parallel_updates, 1.0)), 1, std::max<i8b>(ctl.threads, 1)));

  // The groups: rows of at least long_row block keys, taken in order of elimination (the rows between
  // them stay alone), while the group's dense product, its rows times its keys times its block keys,
  // stays within `padding` times their own updates. Shorter rows gain nothing: their keys are spread
  // over the block and seldom shared, so a group's product would scatter as many elements as its rows.
  constexpr i8b long_row = 256;
  constexpr double padding = 8.0;
  // A unit: rows seq[first..last-1], a group's keys at unit_keys[key_at..key_at+width-1] (block keys
  // first, all descending); width 0 for rows applied alone.
  struct unit {
    std::size_t first, last, key_at, width, block;
  };
  std::vector<i8b> seq, unit_keys, index_of(static_cast<std::size_t>(r0 + 1), -1);
  std::vector<unit> units;
  seq.reserve(rows.size());
  const auto alone = [&](i8b rr) {
    if (units.empty() || units.back().width != 0)
      units.push_back({seq.size(), seq.size(), 0, 0, 0});
    seq.push_back(rr);
    units.back().last = seq.size();
  };
  {
    std::vector<i8b> group; // rows of the open group
    std::size_t keys_all = 0, keys_block = 0;
    double own = 0.0;
    // Closes the open group: its keys sorted (block keys first, all descending), or its one row alone.
    const auto close = [&] {
      if (group.empty())
        return;
      const std::size_t key_at = unit_keys.size() - keys_all;
      for (std::size_t a = key_at; a < unit_keys.size(); ++a)
        index_of[static_cast<std::size_t>(unit_keys[a])] = -1;
      if (group.size() == 1) {
        unit_keys.resize(key_at);
        alone(group[0]);
      } else {
        std::sort(unit_keys.begin() + static_cast<std::ptrdiff_t>(key_at), unit_keys.end(), std::greater<>());
        units.push_back({seq.size(), seq.size() + group.size(), key_at, keys_all, keys_block});
        seq.insert(seq.end(), group.begin(), group.end());
      }
      group.clear();
      keys_all = keys_block = 0;
      own = 0.0;
    };
    for (const i8b rr : rows) {
      const waiting_row &w = waiting[static_cast<std::size_t>(rr)];
      i8b q = w.at;
      while (q <= w.top && fkey[2 * q] >= lo)
        ++q;
      const auto m = static_cast<double>(q - w.at), len = static_cast<double>(w.top - w.at + 1);
      if (q - w.at < long_row) {
        alone(rr);
        continue;
      }
      std::size_t added = 0, added_block = 0;
      for (i8b u = w.at; u <= w.top; ++u)
        if (index_of[static_cast<std::size_t>(fkey[2 * u])] < 0) {
          ++added;
          added_block += fkey[2 * u] >= lo ? 1 : 0;
        }
      const double mine = m * len - 0.5 * m * m;
      if (!group.empty() && static_cast<double>(group.size() + 1) * static_cast<double>(keys_all + added) *
                                    static_cast<double>(keys_block + added_block) >
                                padding * (own + mine))
        close();
      for (i8b u = w.at; u <= w.top; ++u) {
        auto &mark = index_of[static_cast<std::size_t>(fkey[2 * u])];
        if (mark < 0) {
          mark = 0;
          unit_keys.push_back(fkey[2 * u]);
          ++keys_all;
          keys_block += fkey[2 * u] >= lo ? 1 : 0;
        }
      }
      group.push_back(rr);
      own += mine;
    }
    close();
  }

  // Per thread: the last row (position in seq) that found no slot for a key.
  std::vector<i8b> missing(static_cast<std::size_t>(nt), -1);
  // The block row of key l: its own position, or the outside row of a dense key (-1: no slot).
  auto block_row = [&](i8b l) -> i8b {
    if (l >= lo)
      return r0 - l;
    const i8b a = l >= 1 ? outside_of[static_cast<std::size_t>(l)] : -1;
    return a >= 0 ? n + a : -1;
  };
  struct work_arrays {
    std::vector<wp> V, Y, W, val;
    std::vector<i8b> idx;
  };
  // Unit ut applied to the columns of thread t.
  auto apply = [&](const unit &ut, int t, std::vector<i8b> &local_index, work_arrays &wk) {
    const auto mine = [&](i8b c) { return nt == 1 || static_cast<int>((c >> 4) % nt) == t; };
    i8b &miss = missing[static_cast<std::size_t>(t)];
    if (ut.width == 0) {
      for (std::size_t x = ut.first; x < ut.last; ++x) {
        const waiting_row &w = waiting[static_cast<std::size_t>(seq[x])];
        // The row's non-zero entries from its first block key on, read once: block row (the column
        // for a block key, which come first) and value.
        wk.idx.clear();
        wk.val.clear();
        std::size_t in_block = 0;
        for (i8b u = w.at; u <= w.top; ++u) {
          const wp v = fval[u];
          const i8b k = fkey[2 * u];
          if (v == 0.0)
            continue;
          in_block += k >= lo ? 1 : 0;
          wk.idx.push_back(block_row(k));
          wk.val.push_back(v);
        }
        const std::size_t len = wk.idx.size();
        for (std::size_t j = 0; j < in_block; ++j) {
          const i8b c = wk.idx[j];
          if (!mine(c))
            continue;
          const wp mult = wk.val[j] / w.pivot;
          if (!(std::abs(mult) >= w.threshold) || mult == 0.0)
            continue;
          wp *col = &B.at(0, c);
          for (std::size_t l = j; l < len; ++l) {
            const i8b i = wk.idx[l];
            if (i < 0) {
              miss = static_cast<i8b>(x);
              continue;
            }
            col[i] -= mult * wk.val[l];
          }
        }
      }
      return;
    }
    // V: each row's values under the group's keys (a column per row); Y: its multipliers of the block
    // keys.
    const auto g = static_cast<i8b>(ut.last - ut.first), m = static_cast<i8b>(ut.width),
               mb = static_cast<i8b>(ut.block);
    const i8b *keys = unit_keys.data() + ut.key_at;
    for (i8b a = 0; a < m; ++a)
      local_index[static_cast<std::size_t>(keys[a])] = a;
    wk.V.assign(static_cast<std::size_t>(m * g), 0.0);
    wk.Y.assign(static_cast<std::size_t>(mb * g), 0.0);
    for (i8b c = 0; c < g; ++c) {
      const waiting_row &w = waiting[static_cast<std::size_t>(seq[ut.first + static_cast<std::size_t>(c)])];
      for (i8b u = w.at; u <= w.top; ++u) {
        const i8b a = local_index[static_cast<std::size_t>(fkey[2 * u])];
        wk.V[static_cast<std::size_t>(c * m + a)] = fval[u];
        const wp mult = fval[u] / w.pivot;
        if (a < mb && std::abs(mult) >= w.threshold)
          wk.Y[static_cast<std::size_t>(c * mb + a)] = mult;
      }
    }
    for (i8b a = 0; a < m; ++a)
      local_index[static_cast<std::size_t>(keys[a])] = -1;
    // By the block's 16-column strips (the keys of a strip are adjacent, the columns ascend with b):
    // W = V(b0.., :) Y(b0..b1-1, :)', the strip's updates of the keys at or below its own, one product
    // whose shape does not depend on the threads.
    const wp one = 1.0, zero = 0.0;
    for (i8b b0 = 0, b1 = 0; b0 < mb; b0 = b1) {
      const i8b strip = (r0 - keys[b0]) >> 4;
      b1 = b0 + 1;
      while (b1 < mb && ((r0 - keys[b1]) >> 4) == strip)
        ++b1;
      if (!mine(r0 - keys[b0]))
        continue;
      const i8b rows_w = m - b0;
      wk.W.resize(static_cast<std::size_t>(rows_w * (b1 - b0)));
      const blas_int bm = static_cast<blas_int>(rows_w), bn = static_cast<blas_int>(b1 - b0),
                     bk = static_cast<blas_int>(g), ldv = static_cast<blas_int>(m),
                     ldy = static_cast<blas_int>(mb);
      dgemm_("N", "T", &bm, &bn, &bk, &one, wk.V.data() + b0, &ldv, wk.Y.data() + b0, &ldy, &zero,
             wk.W.data(), &bm, blas_char_len, blas_char_len);
      for (i8b b = b0; b < b1; ++b) {
        wp *col = &B.at(0, r0 - keys[b]);
        const wp *W = wk.W.data() + (b - b0) * rows_w;
        for (i8b a = b; a < m; ++a) {
          const wp x = W[a - b0];
          if (x == 0.0)
            continue;
          const i8b i = block_row(keys[a]);
          if (i < 0) {
            miss = static_cast<i8b>(ut.first);
            continue;
          }
          col[i] -= x;
        }
      }
    }
  };
  if (nt == 1) {
    work_arrays wk;
    for (const unit &ut : units)
      apply(ut, 0, index_of, wk);
  } else {
    parallel_guard guard(nt);
#pragma omp parallel num_threads(nt)
    guard.run([&] {
      // Only a group reads its keys' places.
      std::vector<i8b> local_index(unit_keys.empty() ? 0 : index_of.size(), -1);
      work_arrays wk;
      const int t = omp_get_thread_num();
      for (const unit &ut : units)
        apply(ut, t, local_index, wk);
    });
    if (guard.report(eh))
      return false;
  }
  const i8b worst = *std::max_element(missing.begin(), missing.end());
  if (worst >= 0) {
    const i8b rr = seq[static_cast<std::size_t>(worst)];
    const waiting_row &w = waiting[static_cast<std::size_t>(rr)];
    missing_row = w.pair != 0 ? w.pair : rr;
  }
  for (const unit &ut : units)
    f.grouped_rows += ut.width != 0 ? static_cast<i8b>(ut.last - ut.first) : 0;
  // Each row waits again for its next key below the block.
  for (const i8b rr : rows) {
    const waiting_row &w = waiting[static_cast<std::size_t>(rr)];
    i8b q = w.at;
    while (q <= w.top && fkey[2 * q] >= lo)
      ++q;
    link_next(list_head, waiting, fkey, NDENSE, rr, q, w.top);
  }
  return true;
}

// Rows r0..lo (each holding every key from lo up to its diagonal) by blocks: gathered into a dense
// block with the keys below lo they hold as outside rows, brought up to date, eliminated with the
// decisions of sparse_row and written to the factor; the outside rows (dense part and sparse rows
// below) then receive the block's update at once. Returns lo - 1, the next row.
i8b pass_state::root_rows(i8b r0) {
  const i8b n = r0 - lo + 1;
  const i4b *key = IL.key.data() - 1;
  const wp *value = IL.value.data() - 1;
  root_block &B = f.work.root;
  std::vector<i8b> outside_of, outside;
  std::vector<wp> g, Z;
  try {
    outside_of.assign(static_cast<std::size_t>(lo), -1);
    for (i8b e = lo; e <= r0; ++e)
      for (i8b s = f.S(e); s < f.S(e + 1) && key[s] < lo; ++s)
        if (key[s] >= 1)
          outside_of[static_cast<std::size_t>(key[s])] = 0;
    for (i8b k = 1; k < lo; ++k)
      if (outside_of[static_cast<std::size_t>(k)] == 0) {
        outside_of[static_cast<std::size_t>(k)] = static_cast<i8b>(outside.size());
        outside.push_back(k);
      }
    B.n = n;
    B.R = n + static_cast<i8b>(outside.size());
    if (B.R >= (i8b{1} << 31)) {
      report_alloc(eh, B.R);
      return NDENSE;
    }
    // 2 MB pages: the catch-up writes single elements all over the block (a walk of the page tables
    // for each would cost more than the element). The block is cleared on the team: a fresh one has
    // its pages mapped in there, a kept one (the passes after the first) is zeroed in parts.
    const auto cells = static_cast<std::size_t>(B.R * n);
    if (cells * sizeof(wp) < large_block_bytes) {
      B.M.assign(cells, 0.0);
    } else if (cells > B.M.capacity()) {
      fresh_block(B.M, cells, ctl.threads);
    } else {
      B.M.resize(cells);
      fill_parallel(B.M.data(), cells, 0.0, ctl.threads);
    }
  } catch (const std::bad_alloc &) {
    report_alloc(eh, B.R * n);
    return NDENSE;
  }
  root_has_key1 = !outside.empty() && outside[0] == 1;
  // The passes over the block's rows below touch column j of the block and row r0 - j alone: dealt to
  // the team by columns, each column written as on one thread.
  const i8b column_threads = block_threads(B.R * n, ctl.threads, ctl.parallel_updates);
  by_columns(n, column_threads, [&](i8b j, int) {
    const i8b e = r0 - j;
    for (i8b s = f.S(e); s < f.S(e + 1); ++s) {
      const i8b k = key[s];
      if (k >= lo)
        B.at(r0 - k, j) = value[s];
      else if (k >= 1)
        B.at(n + outside_of[static_cast<std::size_t>(k)], j) = value[s];
    }
  });
  bool complete = false;
  try {
    {
      const serial_blas one_thread; // the groups' products are small
      if (!root_catch_up(B, r0, outside_of))
        return NDENSE;
    }
    if (report_missing())
      return NDENSE;
    // The panels' products with the rest of the block on a thread per ctl.parallel_updates of their
    // multiply-adds; the small products inside a panel on this thread.
    complete = ldl_root_block(
        B,
        [&](root_block &b, i8b j, const std::function<wp(i8b)> &diag) { return root_pivot(b, r0, j, diag); },
        g, f.work.root_panel, static_cast<int>(std::max<i8b>(ctl.threads, 1)), ctl.parallel_updates);
    if (complete) {
      const serial_blas one_thread; // a few outside rows
      root_block_outer_update(B, g, Z);
    }
  } catch (const std::bad_alloc &) {
    report_alloc(eh, B.R * 128);
    return NDENSE;
  }
  if (!complete || eh.terminate)
    return NDENSE;
  // Fill the pattern lacks: an element of the block or an outside element that became non-zero where
  // the row has no slot. Each column is judged alone; the first column in order with such an element
  // inside the block names the row, else the first with one outside.
  std::vector<char> lacks;
  try {
    lacks.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, n);
    return NDENSE;
  }
  // The outside keys a column's row holds, marked with the column: one table per thread.
  std::vector<std::vector<i8b>> seen_of(static_cast<std::size_t>(column_threads));
  try {
    for (auto &v : seen_of)
      v.assign(outside.size(), -1);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, static_cast<i8b>(outside.size()) * column_threads);
    return NDENSE;
  }
  by_columns(n, column_threads, [&](i8b j, int t) {
    const i8b e = r0 - j;
    i8b s = f.S(e + 1) - 1;
    for (i8b k = e; k >= lo; --k) {
      while (s >= f.S(e) && key[s] > k)
        --s;
      if ((s < f.S(e) || key[s] != k) && B.at(r0 - k, j) != 0.0) {
        lacks[static_cast<std::size_t>(j)] = 1;
        break;
      }
    }
    std::vector<i8b> &seen = seen_of[static_cast<std::size_t>(t)];
    for (s = f.S(e); s < f.S(e + 1) && key[s] < lo; ++s)
      if (key[s] >= 1)
        seen[static_cast<std::size_t>(outside_of[static_cast<std::size_t>(key[s])])] = j;
    for (std::size_t a = 0; a < outside.size() && lacks[static_cast<std::size_t>(j)] == 0; ++a)
      if (seen[a] != j && B.at(n + static_cast<i8b>(a), j) != 0.0)
        lacks[static_cast<std::size_t>(j)] = 2;
  });
  for (const char kind : {1, 2})
    for (i8b j = 0; j < n && missing_row == 0; ++j)
      if (lacks[static_cast<std::size_t>(j)] == kind)
        missing_row = r0 - j;
  if (report_missing())
    return NDENSE;
  wp *dense = C.data() - 1;
  wp *work = IL.value.data() - 1;
  const auto E = static_cast<i8b>(outside.size());
  for (i8b a = 0; a < E; ++a) {
    const i8b ka = outside[static_cast<std::size_t>(a)];
    if (ka <= NDENSE) {
      for (i8b b = 0; b <= a; ++b)
        dense[tri_offset(ka) + outside[static_cast<std::size_t>(b)]] -= Z[static_cast<std::size_t>(b * E + a)];
      continue;
    }
    // A sparse row below the block: its slots ascend, and so do the outside keys.
    i8b s = f.S(ka);
    const i8b s_end = f.S(ka + 1);
    for (i8b b = 0; b <= a; ++b) {
      const wp z = Z[static_cast<std::size_t>(b * E + a)];
      const i8b kb = outside[static_cast<std::size_t>(b)];
      while (s < s_end && key[s] < kb)
        ++s;
      if (s == s_end || key[s] != kb) {
        if (z != 0.0 && missing_row == 0)
          missing_row = ka;
        continue;
      }
      work[s] -= z;
    }
  }
  if (report_missing())
    return lo - 1;
  // The rows go to the factor from LXZ down in the order r0, r0 - 1, ..., lo: their places are known
  // from their lengths, so they are written side by side.
  for (i8b e = r0; e >= lo; --e) {
    f.LAKEYM(e) = LXZ;
    // A row of fewer than two slots becomes one entry (key 1, 0).
    const i8b entries = std::max<i8b>(f.S(e + 1) - f.S(e), 1);
    LXZ -= entries;
    f.SMTX_A.LX += entries;
  }
  i8b *fkey = f.SMTX_A.IX.data() - 2; // fkey[2p] is IX(1, p)
  wp *fx = f.SMTX_A.X.data() - 1;
  by_columns(n, column_threads, [&](i8b j, int) {
    const i8b e = r0 - j;
    i8b at = f.LAKEYM(e);
    if (f.S(e + 1) - f.S(e) < 2) {
      fkey[2 * at] = 1;
      fx[at] = 0.0;
      return;
    }
    for (i8b s = f.S(e); s < f.S(e + 1); ++s, --at) {
      const i8b k = key[s];
      fkey[2 * at] = k;
      fx[at] = k >= lo  ? B.at(r0 - k, j)
               : k >= 1 ? B.at(n + outside_of[static_cast<std::size_t>(k)], j)
                        : value[s];
    }
  });
  return lo - 1;
}

i8b pass_state::dense_row(i8b r, i8b &F, i8b &q, farray2<i8b> &request, fspan1<const i8b> sizes) {
  wp *P = C.data() - 1;
  const i8b base = tri_offset(r);
  auto serve_request = [&] {
    if (F > 1 && r == F)
      k7vkam2(eh, C, request, F, q, sizes, f.D);
  };
  if (group(r) < 0) {
    declare_singular(r);
    serve_request();
    return r - 1;
  }
  const wp d = P[base + r];
  if (!finite_pivot(r, d))
    return r - 1;
  const wp Tr = f.D(r);
  bool accept = std::abs(d) >= Tr;
  if (!accept && std::abs(d) >= 0.01 * Tr) {
    bool strong = false;
    for (i8b j = r - 1; j >= NDENSE / 2 && j >= 2; --j) {
      const wp crj = std::abs(P[base + j]);
      if (crj > f.D(j) && crj > 0.001 && P[tri_offset(j) + j] > t) {
        strong = true;
        break;
      }
    }
    if (strong) {
      eh.eht_add({.message = "equation " + std::to_string(r) + " appears singular", .etype = ehs_notice});
      if (std::abs(d) > 0.1 * Tr && t == 1e-8) {
        eh.eht_add({.message = "assuming it is not singular, so setting the tolerance option to -1",
                    .etype = ehs_continuation});
        ctl.aiopt40 = -1;
        t /= 10;
        accept = true;
      } else {
        eh.eht_add({.message = "set the tolerance option to -2 if it should not be singular",
                    .etype = ehs_continuation});
      }
    }
  }
  if (!accept) {
    declare_singular(r);
    serve_request();
    return r - 1;
  }
  serve_request();
  if (eh.terminate)
    return r - 1;
  f.logdet += std::log(std::abs(d));
  const wp g = 1.0 / d;
  // A dense supernode from row 500, unless term ranks are being collected: a block would pass over
  // the term boundaries at which they are taken.
  if (r >= 500 && F <= 1) {
    const wp c = P[base + r - 1];
    if (std::abs(P[tri_offset(r - 1) + r - 1] - c * c * g) >= f.D(r - 1)) {
      i8b next = r - 1, negative = 0;
      // A thread per ctl.parallel_updates updates of the rows below (80 rows' worth).
      const double work = 40.0 * static_cast<double>(r) * static_cast<double>(r);
      const int nt = static_cast<int>(std::clamp<i8b>(
          static_cast<i8b>(work / std::max(ctl.parallel_updates, 1.0)), 1, std::max<i8b>(ctl.threads, 1)));
      dsminodeabs(eh, r, next, P, f.D.data() - 1, base, negative, g, f.logdet, &IORD, nt);
      if (eh.terminate)
        return r - 1;
      for (i8b i = r; i > next; --i) {
        f.D(i) = 1.0 / P[tri_offset(i) + i];
        const wp h = P[tri_offset(i) + 1];
        if (group(i) > 0) {
          count_accepted(i);
          add_reduction(i, f.D(i) * h * h);
        }
      }
      return next;
    }
  }
  f.D(r) = g;
  count_accepted(r);
  const wp c11 = P[1];
  P[1] -= g * P[base + 1] * P[base + 1];
  auto update = [&](i8b j) {
    const wp mult = g * P[base + j];
    if (std::abs(mult) <= t)
      return;
    wp *rowj = P + tri_offset(j);
    const wp *rowr = P + base;
    for (i8b c = 1; c <= j; ++c)
      rowj[c] -= mult * rowr[c];
  };
  // A thread per ctl.parallel_updates updates of the row: a team for a short row costs more than the
  // row, and a row at a time means a team per row.
  const double updates = 0.5 * static_cast<double>(r) * static_cast<double>(r);
  const int chunks = static_cast<int>(std::clamp<i8b>(
      static_cast<i8b>(updates / std::max(ctl.parallel_updates, 1.0)), 1, std::max<i8b>(ctl.threads, 1)));
  if (chunks == 1) {
    for (i8b j = 2; j < r; ++j)
      update(j);
  } else {
#pragma omp parallel for schedule(static, 1) num_threads(chunks)
    for (i8b j = 2; j < r; ++j)
      update(j);
  }
  add_reduction(r, c11 - P[1]);
  return r - 1;
}

void pass_state::solve() {
  const bool impute = ctl.impute[0] > 0;
  wp *P = C.data() - 1;
  for (i8b r = 2; r <= N; ++r) {
    const wp piv = f.D(r);
    if (piv == 0.0)
      continue;
    wp s = 0.0, s2 = 0.0;
    if (r > NDENSE) {
      const i8b top = f.LAKEYM(r), diag = f.LAKEYM(r - 1) + 1;
      if (f.SMTX_A.IX(1, top) == 1) {
        s = f.SMTX_A.X(top);
        for (i8b p = top - 1; p > diag; --p) {
          const i8b k = f.SMTX_A.IX(1, p);
          s -= f.SMTX_A.X(p) * f.solution(k, 1);
          if (impute)
            s2 -= f.SMTX_A.X(p) * f.solution(k, 2);
        }
      }
    } else {
      const i8b base = tri_offset(r);
      s = P[base + 1];
      for (i8b j = 2; j < r; ++j) {
        s -= P[base + j] * f.solution(j, 1);
        if (impute)
          s2 -= P[base + j] * f.solution(j, 2);
      }
    }
    f.solution(r, 1) = s * piv;
    const i8b e = IORD(2, r);
    if (impute && ctl.impute[0] < e && e <= ctl.impute[1])
      f.solution(r, 2) = piv * s2 + std::sqrt(std::abs(piv)) * k7vnrv(ctl.draw_scale, *ctl.streams);
  }
  for (i8b r = 2; r <= std::min(N, NDENSE); ++r)
    if (f.D(r) == 0.0)
      std::fill(P + tri_offset(r) + 1, P + tri_offset(r) + r + 1, 0.0);
  k7vxxi(eh, f.solution.column(1), IORD, N);
  if (impute && !eh.terminate)
    k7vxxi(eh, f.solution.column(2), IORD, N);
}

// The working tolerance of the pass.
wp working_tolerance(const k7vxxail_controls &ctl, i8b N) {
  const float p40 = std::pow(10.0f, static_cast<float>(ctl.aiopt40));
  wp t = static_cast<wp>(p40) * (ctl.tol_42 ? 1e-9 : 1e-8);
  if (N >= 1000001)
    t *= 5;
  if (ctl.iteration >= 2)
    t *= static_cast<wp>(std::pow(10.0f, static_cast<float>(ctl.aiopt41 - 1)));
  return t;
}

// Repair pairs move the partner k into the position r; the equations between move down one.
void apply_repairs(farray2<i8b> &IORD, std::vector<std::array<i8b, 2>> &pairs) {
  for (std::size_t a = 0; a < pairs.size(); ++a) {
    const i8b r = pairs[a][0], k = pairs[a][1];
    const i8b moving = IORD(2, k);
    for (i8b s = k; s < r; ++s)
      IORD(2, s) = IORD(2, s + 1);
    IORD(2, r) = moving;
    for (std::size_t b = a + 1; b < pairs.size(); ++b)
      for (auto &x : pairs[b])
        if (x > k && x < r)
          --x;
  }
}

// The term-matrix request: the boundary F and term q of the dense part; F = 0 when none is asked.
void setup_request(error_handler &eh, farray2<i8b> &request, i8b NDENSE, i8b N, i8b nterms,
                   fspan1<const i8b> sizes, i8b &F, i8b &q) {
  F = 0;
  q = 0;
  if (!request.allocated() || request.size() < 1 || request(1, 1) != -113)
    return;
  F = N;
  q = nterms;
  while (F > NDENSE && q >= 1)
    F -= sizes(q--);
  if (q >= 1 && sizes(q) == 0)
    --q;
  if (q < 1) {
    F = 0;
    return;
  }
  try {
    request.allocate(1, std::max<i8b>(q, 2), 1, q);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, std::max<i8b>(q, 2) * q);
    F = 0;
    return;
  }
  request(1, 1) = -113;
  request(2, 1) = q;
}

} // namespace

wp k7vxilbll(sparse_mtx_llist &SMTX_A, const working_matrix &IL, i8b &LXZ, i8b s_first, i8b s_end, i8b n) {
  const i8b before = LXZ;
  const wp d = copy_working_row(SMTX_A, IL, LXZ, s_first, s_end, n);
  SMTX_A.LX += before - LXZ;
  return d;
}

wp k7vxilall_merge(error_handler &eh, farray1<wp> &C, sparse_mtx_llist &SMTX_A, const working_matrix &IL,
                   i8b &LXZ, const farray1<i8b> &S, farray1<i8b> &LAKEYM, i8b n, wp tolerance,
                   std::vector<wp> &U) {
  const i8b a = LXZ;
  bool overflow = false;
  const wp G = merge_two_rows(SMTX_A, IL, LXZ, S, LAKEYM, n, tolerance, U, 1, overflow);
  if (overflow) {
    eh.eht_add({.message = "array out of bounds: LXZ <= 0", .etype = ehs_internal, .routine = "K7VXILALL"});
    return 0.0;
  }
  if (G == 0.0)
    return 0.0;
  SMTX_A.LX += a - LXZ;
  const wp *fval = SMTX_A.X.data() - 1;
  wp *dense = C.data() - 1;
  dense[1] -= fval[a] * fval[a] / G + U[0] * U[0] / fval[a + 1];
  return G;
}

wp k7vxilall(error_handler &eh, farray1<wp> &C, sparse_mtx_llist &SMTX_A, working_matrix &IL, i8b &LXZ,
             i8b NDENSE, const farray1<i8b> &S, farray1<i8b> &LAKEYM, i8b n, wp tolerance, i8b threads) {
  const i8b a = LXZ;
  std::vector<wp> U;
  const wp G = k7vxilall_merge(eh, C, SMTX_A, IL, LXZ, S, LAKEYM, n, tolerance, U);
  if (G == 0.0)
    return 0.0;
  const i8b m = a - LXZ;
  const i8b *fkey = SMTX_A.IX.data() - 2;
  const wp *fval = SMTX_A.X.data() - 1;
  const wp dn = fval[a + 1];
  wp *dense = C.data() - 1;

  const i4b *key = IL.key.data() - 1;
  wp *value = IL.value.data() - 1;
  const i8b *Sp = S.data() - 1;
  // Interior entry i (position a - i, 1 <= i <= m - 2) updates its own later row.
  auto one = [&](i8b i) {
    const i8b p = a - i;
    const i8b j = fkey[2 * p];
    const wp Fm = fval[p] / G, Em = U[static_cast<std::size_t>(i)] / dn;
    if (j <= NDENSE) {
      wp *row = dense + j * (j - 1) / 2;
      for (i8b l = 0; l <= i; ++l)
        row[fkey[2 * (a - l)]] -= fval[a - l] * Fm + U[static_cast<std::size_t>(l)] * Em;
      return true;
    }
    i8b t = Sp[j];
    const i8b t_end = Sp[j + 1];
    for (i8b l = 0; l <= i; ++l) {
      const i8b want = fkey[2 * (a - l)];
      while (t < t_end && key[t] < want)
        ++t;
      if (t == t_end || key[t] != want)
        return false;
      value[t] -= fval[a - l] * Fm + U[static_cast<std::size_t>(l)] * Em;
    }
    return true;
  };
  std::atomic<bool> complete{true};
  const i8b interior = m - 2;
  if (threads < 3 || interior <= 50) {
    for (i8b i = 1; i <= interior; ++i)
      if (!one(i))
        complete = false;
  } else {
    const int nt = static_cast<int>(std::min<i8b>(threads, interior / 50 + 1));
    parallel_guard guard(nt);
#pragma omp parallel for schedule(static, 1) num_threads(nt)
    for (i8b i = 1; i <= interior; ++i)
      guard.run([&] {
        if (!one(i))
          complete.store(false, std::memory_order_relaxed);
      });
    if (guard.report(eh))
      return G;
  }
  if (!complete.load())
    eh.eht_add({.message = "XILA error 837 [" + std::to_string(n - 1) + "]",
                .etype = ehs_internal,
                .routine = "K7VXILALL"});
  return G;
}

void k7vkam2(error_handler &eh, const farray1<wp> &C, farray2<i8b> &T, i8b &F, i8b &q,
             fspan1<const i8b> sizes, const farray1<wp> &D) {
  eht_scope scope(eh, "K7VKAM2");
  if (q < T(2, 1)) {
    i8b count = 0;
    for (i8b i = F + 1; i <= F + sizes(q + 1); ++i)
      if (D(i) != 0.0)
        ++count;
    T(q + 1, q + 1) = count;
  }
  if (F == 1) {
    F = 0;
    return;
  }
  const i8b old_q = q;
  F -= sizes(q);
  --q;
  if (old_q <= 1)
    return;
  i8b order = 0;
  for (i8b i = 1; i < old_q; ++i)
    order = std::max(order, sizes(i));
  std::vector<wp> w;
  try {
    w.resize(static_cast<std::size_t>(tri_offset(order + 1)) + 1);
  } catch (const std::bad_alloc &) {
    report_alloc(eh, order);
    return;
  }
  i8b c = 1;
  for (i8b i = 1; i < old_q; ++i) {
    const i8b J = sizes(i);
    for (i8b a = 1; a <= J; ++a)
      for (i8b b = 1; b <= a; ++b)
        w[static_cast<std::size_t>(tri_offset(a) + b)] = C(tri_offset(c + a) + c + b);
    i8b count = 0;
    for (i8b jj = J; jj >= 2; --jj) {
      const wp piv = w[static_cast<std::size_t>(tri_offset(jj) + jj)];
      if (!(std::abs(piv) > D(c + jj)))
        continue;
      ++count;
      for (i8b l = 1; l < jj; ++l) {
        const wp wl = w[static_cast<std::size_t>(tri_offset(jj) + l)];
        if (wl == 0.0)
          continue;
        const wp mult = wl / piv;
        for (i8b m = 1; m <= l; ++m)
          w[static_cast<std::size_t>(tri_offset(l) + m)] -= w[static_cast<std::size_t>(tri_offset(jj) + m)] * mult;
      }
    }
    if (J >= 1 && std::abs(w[1]) > D(c + 1))
      ++count;
    T(i, old_q) = count;
    c += J;
  }
}

void k7vxxail(error_handler &eh, k7vxxail_controls &ctl, farray1<wp> &C, const sparse_mtx_llist &store,
              const equations_view &eq, factor_arrays &f) {
  eht_scope scope(eh, "K7VXXAIL");
  const i8b NDENSE = eq.NDENSE, N = eq.NEQ, nterms = eq.NT;
  const fspan1<const i8b> term_sizes = eq.term_sizes;
  farray2<i8b> &IORD = f.IORD;
  farray2<i8b> &request = f.request;
  f.SMTX_A.LX = 0;
  if (N < 1 || NDENSE < 1 || NDENSE > N || C.size() < tri_offset(std::min(N, NDENSE) + 1) || f.S.size() < N + 1 ||
      f.D.size() < N || f.LAKEYM.size() < N || f.solution.ubound(1) < N || f.solution.ubound(2) < 2 ||
      (N > NDENSE && store.LX < N - NDENSE)) {
    eh.eht_add({.message = "arrays of the equations do not match their sizes",
                .etype = ehs_internal,
                .routine = "K7VXXAIL"});
    return;
  }
  if (ctl.impute[0] > 0 && ctl.streams == nullptr) {
    eh.eht_add({.message = "imputation draws asked for without a random stream",
                .etype = ehs_internal,
                .routine = "K7VXXAIL"});
    return;
  }
  pass_state ps(eh, ctl, C, NDENSE, N, IORD, f);
  farray1<i8b> &pos = f.work.pos;
  if (!fill_position_table(eh, IORD, N, pos))
    return;
  ps.t = working_tolerance(ctl, N);
  ps.e = ctl.tol_42 ? 1e-18 : 1e-17;
  i8b F = 0, q = 0;
  setup_request(eh, request, NDENSE, N, nterms, term_sizes, F, q);
  if (eh.terminate)
    return;
  for (i8b i = 2; i <= std::min(N, NDENSE); ++i)
    f.D(i) = std::max(std::abs(C(tri_offset(i) + i)) * ps.t, ps.t);
  // Dumps only from a job that writes files, into its folder; a marker file there asks for the text dump.
  const bool dumps = ctl.iteration == 1 && ctl.write_files;
  if (dumps) {
    if (ctl.dumps[0] == 0) {
      io_inquiry qy;
      if (io_inquire_file(dump_folder(ctl.job_path) + "cmat.rcv", qy) == 0 && qy.exists)
        ctl.dumps[0] = -1;
    }
    if (ctl.dumps[0] != 0)
      cwrite(eh, ctl.job_path, C, store, NDENSE, N, ctl.dumps[0]);
    if (eh.terminate)
      return;
  }

  // The working matrix: the saved pattern when the stamp allows and it holds every coefficient.
  bool built = false;
  if (f.S(1) == 0 && store.LX >= 1 && N > NDENSE) {
    // A team for the refill when the rows are many (the refill is a short pass over each).
    const i8b refill_threads = N - NDENSE >= 100000 ? ctl.threads : 1;
    built = l_il_saved(eh, NDENSE, N, ps.t, f.S, IORD, store, ps.IL, f.saved_keys, f.D, pos, refill_threads);
    if (eh.terminate)
      return;
  }
  if (!built) {
    // The old pattern is of no use to the new build: its keys need not stay beside the build's arrays.
    f.saved_keys.deallocate();
    l_il_not_saved(eh, NDENSE, N, f.repairs, ps.t, f.S, IORD, store, ps.IL, f.D, ctl.threads);
    if (eh.terminate)
      return;
  }
  if (dumps && ctl.dumps[1] > 0) {
    cpwrite(eh, ctl.job_path, C, store, ps.IL, NDENSE, N, f.S);
    if (!eh.terminate && ctl.dumps[2] > 0)
      ceowrite(eh, ctl.job_path, IORD, N);
    if (eh.terminate)
      return;
  }

  const i8b capacity = std::max<i8b>({ps.IL.LX, ctl.saved_factor_size, 1});
  reserve_factor(eh, f.SMTX_A, capacity, ctl.threads);
  if (eh.terminate)
    return;
  f.logdet = 0.0;
  ps.LXZ = ps.IL.LX;
  if (f.reductions.allocated())
    std::fill(f.reductions.data(), f.reductions.data() + f.reductions.size(), 0.0);
  if (f.accepted.allocated())
    std::fill(f.accepted.data(), f.accepted.data() + f.accepted.size(), i8b{0});
  f.result = 0;
  f.repairs = 0;
  f.singular = 0;
  for (i8b i = 1; i <= std::min(N, NDENSE); ++i)
    f.LAKEYM(i) = 0;

  if (N > NDENSE && !ps.allocate_lists())
    return;
  i8b r = N;
  // The rows that fill into a full triangle at the end of the sparse part go by blocks.
  const i8b r0 = N > NDENSE && ctl.aiopt61 != 1 ? ps.root_start(ps.lo) : NDENSE;
  const bool by_blocks = r0 > NDENSE && r0 - ps.lo + 1 >= std::max<i8b>(ctl.root_block, 2);
  ps.floor = by_blocks ? r0 + 1 : NDENSE + 1;
  f.root_rows = by_blocks ? r0 - ps.lo + 1 : 0;
  f.grouped_rows = 0;
  f.subtree_rows = 0;
  {
    const serial_blas one_thread; // the supernode panels are small
    // Independent subtrees first, then the rest of the rows above the block in their order.
    const bool tasks = ps.plan_tasks();
    if (tasks && !ps.run_tasks())
      return;
    while (r >= 2 && r >= ps.floor && !eh.terminate) {
      if (tasks) {
        while (r >= ps.floor && ps.done(r))
          --r;
        if (r < ps.floor)
          break;
        ps.LXZ = ps.pre(r);
      }
      r = ps.sparse_row(r);
    }
    if (tasks && !eh.terminate) {
      r = std::min(r, ps.floor - 1);
      ps.LXZ = ps.pre(ps.floor - 1);
      ps.split = nullptr;
    }
  }
  if (by_blocks && r == r0 && !eh.terminate) {
    r = ps.root_rows(r0);
    ps.floor = NDENSE + 1;
    const serial_blas one_thread;
    while (r >= 2 && r >= ps.floor && !eh.terminate)
      r = ps.sparse_row(r);
  }
  while (r >= 2 && !eh.terminate)
    r = ps.dense_row(r, F, q, request, term_sizes);
  if (eh.terminate)
    return;

  if (f.repairs > 0) {
    apply_repairs(IORD, ps.repair_list);
    // The old pattern does not fit the new order: the next pass builds anew.
    f.S(1) = -1;
  } else {
    if (F == 1)
      k7vkam2(eh, C, request, F, q, term_sizes, f.D);
    if (eh.terminate)
      return;
    f.LAKEYM(NDENSE) = ps.LXZ;
    if (dumps && ctl.dumps[2] > 0) {
      cawrite(eh, ctl.job_path, C, f.SMTX_A, NDENSE, N, f.LAKEYM, IORD);
      if (eh.terminate)
        return;
    }
    ps.solve();
    if (eh.terminate)
      return;
  }
  if (N <= NDENSE) {
    if (f.SMTX_A.LX == 0) {
      f.SMTX_A.IX(1, 1) = 1;
      f.SMTX_A.X(1) = 0.0;
    }
    f.LAKEYM(N) = 1;
  }
  f.SMTX_A.LX = ps.IL.LX;
  save_pattern(eh, ps.IL, f.saved_keys);
}

} // namespace ondrel
