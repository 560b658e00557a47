#include "engine/solver/k7vwva.hpp"

#include "engine/solver/dsnodebackpass.hpp"
#include "engine/solver/k7vwvi.hpp"
#include "engine/solver/k7vxij.hpp"
#include "engine/solver/l_mtnode.hpp"
#include "engine/solver/serial_blas.hpp"
#include "engine/solver/working_variable_absorption.hpp"
#include "foundation/parallel_guard.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

inline i8b tri(i8b j) {
  return j * (j - 1) / 2;
}

// Rows and columns of singular dense equations, and column 1, are zero from here on.
void exclude_singular(wp *P, const wp *D, i8b NDENSE) {
  std::vector<i8b> excluded{1};
  for (i8b j = 2; j <= NDENSE; ++j) {
    wp *row = P + tri(j);
    if (D[j] != 0.0) {
      for (i8b k : excluded)
        row[k] = 0.0;
    } else {
      excluded.push_back(j);
      for (i8b k = 1; k <= j; ++k)
        row[k] = 0.0;
    }
  }
}

// The contributions of inverted row r to t = Z u: t(r) += sum_k Z(r, k) u(k), t(k) += Z(r, k) u(r), k < r.
inline void product_row(const wp *P, const wp *u, i8b r, wp *t) {
  const wp *z = P + tri(r);
  const wp ur = u[r];
  wp s = z[r] * ur;
  for (i8b k = 2; k < r; ++k) {
    s += z[k] * u[k];
    t[k] += z[k] * ur;
  }
  t[r] += s;
}

// Long rows and products split their outer loop into a fixed number of classes, each summing into
// its own column, the columns then added in class order: the result does not depend on the thread
// count (a thread takes every T-th class).
constexpr int classes = 8;

// t(2..j-1) = Z u over the inverted rows 2..j-1 (t and u indexed from 1).
void dense_product(const wp *P, const wp *D, i8b j, const wp *u, wp *t, i8b threads, std::vector<wp> &work) {
  std::fill(t, t + j, 0.0);
  if (j < 100) {
    for (i8b r = 2; r < j; ++r)
      if (D[r] != 0.0)
        product_row(P, u, r, t);
    return;
  }
  const auto ld = static_cast<std::size_t>(j);
  auto share = [&](int c) {
    wp *col = work.data() + static_cast<std::size_t>(c) * ld;
    std::fill(col, col + ld, 0.0);
    for (i8b r = 2 + c; r < j; r += classes)
      if (D[r] != 0.0)
        product_row(P, u, r, col);
  };
  const int T = static_cast<int>(std::min<i8b>(threads, classes));
  if (T < 2) {
    for (int c = 0; c < classes; ++c)
      share(c);
  } else {
#pragma omp parallel num_threads(T)
    for (int c = omp_get_thread_num(); c < classes; c += T)
      share(c);
  }
  for (int c = 0; c < classes; ++c) {
    const wp *col = work.data() + static_cast<std::size_t>(c) * ld;
    for (i8b k = 2; k < j; ++k)
      t[k] += col[k];
  }
}

// The dense block (rows 2..NDENSE of the packed triangle) replaced by its inverse. P and D 1-based.
bool invert_dense(error_handler &eh, wp *P, wp *D, i8b NDENSE, i8b threads) {
  exclude_singular(P, D, NDENSE);
  P[tri(2) + 2] = D[2];
  std::vector<wp> t, u, work;
  try {
    t.assign(static_cast<std::size_t>(NDENSE + 1), 0.0);
    u.assign(static_cast<std::size_t>(NDENSE + 1), 0.0);
    if (NDENSE >= 100)
      work.assign(static_cast<std::size_t>(NDENSE) * static_cast<std::size_t>(classes), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = NDENSE});
    return false;
  }
  i8b mark = 1;
  for (i8b j = 3; j <= NDENSE; ++j) {
    if (j <= mark || D[j] == 0.0)
      continue;
    if (j >= 500 && j != NDENSE) {
      dsnodebackpass(eh, 2, j, mark, NDENSE, P + 1, D + 1);
      if (eh.terminate)
        return false;
      continue;
    }
    wp *row = P + tri(j);
    u[1] = 0.0;
    for (i8b k = 2; k < j; ++k)
      u[static_cast<std::size_t>(k)] = row[k];
    dense_product(P, D, j, u.data(), t.data(), threads, work);
    wp s = 0.0;
    for (i8b k = 2; k < j; ++k)
      s += u[static_cast<std::size_t>(k)] * t[static_cast<std::size_t>(k)];
    for (i8b k = 2; k < j; ++k)
      row[k] = -D[j] * t[static_cast<std::size_t>(k)];
    row[j] = (s * D[j] + 1.0) * D[j];
    D[j] = row[j];
  }
  return true;
}

// Subtracts the pair terms of outer position q from out[] (indexed by position - p0). Z(a, b), a >= b:
// the dense triangle, or row a of the inverted factor walked forward (indices increasing).
inline void pair_terms(const inverse_factor &z, i8b p0, i8b q, i8b pe, const wp *m, wp *out) {
  const i8b a = z.key[q];
  const wp mq = m[q - p0];
  if (a <= z.NDENSE) {
    const wp *row = z.P + tri(a);
    for (i8b r = pe; r >= q; --r) {
      const i8b b = z.key[r];
      const wp v = (a > 1 && b > 1) ? row[b] : 0.0;
      out[q - p0] -= v * m[r - p0];
      out[r - p0] -= v * mq;
    }
    return;
  }
  // Keys fall from the diagonal (lo) to the top of row a: the look-ups of increasing columns move
  // forward only, galloping (row a may be far longer than this row).
  const i8b lo = z.LAKEYM[a - 1] + 1;
  i8b cur = z.LAKEYM[a];
  for (i8b r = pe; r >= q; --r) {
    const i8b b = z.key[r];
    cur = seek_key(z.key, lo, cur, b);
    const wp v = z.key[cur] == b ? z.val[cur] : 0.0;
    out[q - p0] -= v * m[r - p0];
    out[r - p0] -= v * mq;
  }
}

constexpr i8b node_limit = 200;
constexpr i8b long_row = 101;
// Subtrees of the elimination tree of at most this share of the pair work run as separate tasks.
constexpr double task_share = 1.0 / 64;

// The walk over the sparse rows: each row needs only the rows of its pattern, all of them its
// ancestors in the elimination tree, so rows of disjoint subtrees can be inverted at the same time.
struct sparse_walk {
  error_handler &eh;
  const inverse_factor &f;
  i8b aiopt61;
  std::vector<wp> m{}, work{};
  i8b i = 0, p0 = 0, pe = 0;
  wp Di = 0.0;

  sparse_walk(error_handler &eh_, const inverse_factor &f_, i8b aiopt61_) : eh(eh_), f(f_), aiopt61(aiopt61_) {}

  bool node_start(i8b n) const {
    const i8b *L = f.LAKEYM, *key = f.key;
    const i8b i1 = i + 1;
    return aiopt61 != 1 && n >= 20 && i <= f.N - node_limit && f.D[i] != 0.0 && f.D[i1] != 0.0 &&
           L[i1] >= L[i] + 2 && key[L[i] + 2] == i && key[p0 + 1] >= i - 1 && L[i1] - pe == n + 3;
  }

  // Multipliers and start values of row i; the work columns for a long row.
  bool start_row() {
    const i8b n = pe - p0 + 1;
    try {
      m.resize(static_cast<std::size_t>(n));
      if (n >= long_row)
        work.resize(static_cast<std::size_t>(n) * classes);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
      return false;
    }
    Di = f.D[i];
    for (i8b k = 0; k < n; ++k)
      m[static_cast<std::size_t>(k)] = f.val[p0 + k] * Di;
    for (i8b q = p0 + 1; q <= pe; ++q)
      f.val[q] = m[static_cast<std::size_t>(q - p0)] * f.D[f.key[q]];
    return true;
  }

  void diagonal() {
    wp zd = Di;
    for (i8b q = p0 + 1; q <= pe; ++q)
      zd -= f.val[q] * m[static_cast<std::size_t>(q - p0)];
    if (std::abs(zd) < 1e-10 * Di)
      zd = 0.0;
    f.D[i] = zd;
    f.val[p0] = zd;
  }

  // Row `row`, or the node starting at it of at most `limit` rows. Returns the last row done, or
  // row - 1 after a failure (the handler then holds the message).
  i8b invert(i8b row, i8b limit) {
    const i8b *L = f.LAKEYM, *key = f.key;
    wp *val = f.val;
    i = row;
    p0 = L[i - 1] + 1;
    pe = L[i];
    if (pe < p0 + 1)
      return i;
    const i8b top = key[pe];
    if (top == 0) {
      for (i8b q = p0; q <= pe; ++q)
        if (key[q] == i) {
          f.D[i] = val[q];
          return i;
        }
    } else if (top == 1) {
      val[pe] = 0.0;
      --pe;
    } else if (key[p0] == i) {
      f.D[i] = val[p0];
      return i;
    } else if (f.D[i] == 0.0) {
      return i;
    }
    const i8b n = pe - p0 + 1;
    if (top == 1 && node_start(n)) {
      i8b last = i - 1;
      l_mtnode(eh, f, limit, n, pe, i, last);
      if (eh.terminate)
        return row - 1;
      if (last >= i)
        return last;
    }
    if (!start_row())
      return row - 1;
    if (n >= long_row) {
      for (int c = 0; c < classes; ++c)
        share(c);
      finish_row();
      return i;
    }
    for (i8b q = p0 + 1; q <= pe; ++q)
      pair_terms(f, p0, q, pe, m.data(), val + p0);
    diagonal();
    return i;
  }

  // The pairs of a long row summed by fixed classes, so that its sums do not depend on how it is run.
  void share(int c) {
    const auto ld = static_cast<std::size_t>(pe - p0 + 1);
    wp *col = work.data() + static_cast<std::size_t>(c) * ld;
    std::fill(col, col + ld, 0.0);
    for (i8b q = p0 + 1 + c; q <= pe; q += classes)
      pair_terms(f, p0, q, pe, m.data(), col);
  }

  void finish_row() {
    const auto ld = static_cast<std::size_t>(pe - p0 + 1);
    for (int c = 0; c < classes; ++c) {
      const wp *col = work.data() + static_cast<std::size_t>(c) * ld;
      for (i8b q = p0 + 1; q <= pe; ++q)
        f.val[q] += col[q - p0];
    }
    diagonal();
  }

  // The rows of `rows` in order (ascending, ancestors first); a node stays within the run of
  // consecutive equations of the list. False after a failure.
  bool run(const i8b *rows, std::size_t count) {
    for (std::size_t k = 0; k < count;) {
      std::size_t run_end = k + 1;
      while (run_end < count && rows[run_end] == rows[run_end - 1] + 1 &&
             static_cast<i8b>(run_end - k) < node_limit)
        ++run_end;
      const i8b row = rows[k];
      const i8b last = invert(row, std::min<i8b>(node_limit, rows[run_end - 1] - row + 1));
      if (last < row)
        return false;
      k += static_cast<std::size_t>(last - row + 1);
    }
    return true;
  }
};

// The tasks of the sparse walk: rows whose subtree holds at most task_share of the pair work (and
// whose parent's holds more) start a task with their whole subtree; the rows above all tasks come
// first, in order. The partition depends on the factor alone, never on the thread count, so the node
// boundaries and hence the inverse are the same for any thread count.
struct walk_plan {
  std::vector<i8b> top;                 // rows above the tasks, ascending
  std::vector<i8b> rows, start;         // the rows of task t: rows[start[t] .. start[t+1]), ascending
  std::vector<double> weight;           // pair work of each task
};

bool plan_walk(error_handler &eh, const inverse_factor &f, i8b first, walk_plan &plan) {
  const i8b N = f.N;
  const auto span = static_cast<std::size_t>(N - first + 1);
  std::vector<i8b> parent, task;
  std::vector<double> work;
  try {
    parent.assign(span, 0);
    task.assign(span, -1);
    work.assign(span, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return false;
  }
  auto at = [&](i8b r) { return static_cast<std::size_t>(r - first); };
  double total = 0.0;
  for (i8b r = first; r <= N; ++r) {
    const i8b p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
    const double n = static_cast<double>(std::max<i8b>(pe - p0 + 1, 1));
    work[at(r)] = n * n;
    total += n * n;
    // Keys fall along the row: the first below r is the parent, when it is a sparse row.
    for (i8b q = p0; q <= pe; ++q)
      if (f.key[q] < r) {
        if (f.key[q] >= first)
          parent[at(r)] = f.key[q];
        break;
      }
  }
  for (i8b r = N; r >= first; --r)
    if (parent[at(r)] != 0)
      work[at(parent[at(r)])] += work[at(r)];
  const double limit = total * task_share;
  i8b tasks = 0;
  std::size_t in_tasks = 0;
  for (i8b r = first; r <= N; ++r) {
    const i8b p = parent[at(r)];
    if (p != 0 && task[at(p)] >= 0)
      task[at(r)] = task[at(p)];
    else if (work[at(r)] <= limit)
      task[at(r)] = tasks++;
    if (task[at(r)] >= 0)
      ++in_tasks;
  }
  try {
    plan.top.clear();
    plan.top.reserve(span - in_tasks);
    plan.rows.assign(in_tasks, 0);
    plan.start.assign(static_cast<std::size_t>(tasks + 1), 0);
    plan.weight.assign(static_cast<std::size_t>(tasks), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return false;
  }
  for (i8b r = first; r <= N; ++r) {
    const i8b t = task[at(r)];
    if (t < 0) {
      plan.top.push_back(r);
    } else {
      ++plan.start[static_cast<std::size_t>(t + 1)];
      if (parent[at(r)] == 0 || task[at(parent[at(r)])] != t)
        plan.weight[static_cast<std::size_t>(t)] = work[at(r)];
    }
  }
  for (std::size_t t = 1; t < plan.start.size(); ++t)
    plan.start[t] += plan.start[t - 1];
  std::vector<i8b> fill(plan.start.begin(), plan.start.end() - 1);
  for (i8b r = first; r <= N; ++r)
    if (const i8b t = task[at(r)]; t >= 0)
      plan.rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = r;
  return true;
}

// The sparse rows from `first` upward, in place: the rows above the tasks on the calling thread, then
// the tasks shared out over `threads`, heaviest first (BLAS on one thread throughout).
bool invert_sparse(error_handler &eh, sparse_mtx_llist &A, const farray1<i8b> &LAKEYM, wp *P, wp *D,
                   i8b NDENSE, i8b N, i8b first, i8b aiopt61, i8b threads) {
  // The walks read keys through a stride-1 copy of the key row of IX (2 x SIZE, column-major).
  std::vector<i8b> keys;
  const i8b *ix = A.IX.data();
  try {
    keys.resize(static_cast<std::size_t>(A.SIZE + 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = A.SIZE});
    return false;
  }
  for (i8b q = 1; q <= A.SIZE; ++q)
    keys[static_cast<std::size_t>(q)] = ix[2 * q - 2];
  const inverse_factor f{keys.data(), A.X.data() - 1, P, LAKEYM.data() - 1, D, NDENSE, N};
  if (first > N)
    return true;
  walk_plan plan;
  if (!plan_walk(eh, f, first, plan))
    return false;
  const serial_blas one_thread;
  {
    sparse_walk w(eh, f, aiopt61);
    if (!w.run(plan.top.data(), plan.top.size()))
      return false;
  }
  const auto ntasks = static_cast<i8b>(plan.weight.size());
  std::vector<i8b> by_weight(static_cast<std::size_t>(ntasks));
  for (i8b t = 0; t < ntasks; ++t)
    by_weight[static_cast<std::size_t>(t)] = t;
  std::stable_sort(by_weight.begin(), by_weight.end(), [&](i8b a, i8b b) {
    return plan.weight[static_cast<std::size_t>(a)] > plan.weight[static_cast<std::size_t>(b)];
  });
  const int T = static_cast<int>(std::max<i8b>(1, std::min<i8b>(threads, ntasks)));
  std::vector<error_handler> local(static_cast<std::size_t>(T));
  std::atomic<bool> stop{false};
  parallel_guard guard(T);
  std::atomic<i8b> next{0};
#pragma omp parallel num_threads(T) if (T > 1)
  guard.run([&] {
    error_handler &teh = local[static_cast<std::size_t>(omp_get_thread_num())];
    sparse_walk w(teh, f, aiopt61);
    for (i8b k = next++; k < ntasks && !stop.load(std::memory_order_relaxed); k = next++) {
      const auto t = static_cast<std::size_t>(by_weight[static_cast<std::size_t>(k)]);
      const auto b = static_cast<std::size_t>(plan.start[t]);
      if (!w.run(plan.rows.data() + b, static_cast<std::size_t>(plan.start[t + 1]) - b))
        stop = true;
    }
  });
  if (guard.report(eh))
    return false;
  for (const error_handler &l : local)
    if (l.message_count > 0)
      eh.eht_append(l);
  return !stop.load() && !eh.terminate;
}

} // namespace

void k7vwva(error_handler &eh, farray1<wp> &bordered, farray1<wp> &C, i8b dense_length,
            sparse_mtx_llist &inverse, sparse_mtx_llist &SMTX_A, const k7vwva_store &store, i8b p,
            farray1<wp> &AI, i8b NDENSE, i8b N, farray2<i8b> &IORD, farray1<i8b> &LAKEYM,
            const k7vwva_terms &terms, farray1<wp> &D, const k7vwva_controls &ctl) {
  eht_scope scope(eh, "K7VWVA");
  bordered.deallocate();
  inverse = sparse_mtx_llist{};
  const i8b threads = std::max<i8b>(ctl.threads, 1);
  const i8b width = std::min<i8b>(81, std::max<i8b>(N, 5100) / (p + 1));

  if (ctl.aiopt5 < 1) {
    k7vwva_working_variables(eh, SMTX_A, store, p, AI, NDENSE, N, IORD, LAKEYM, terms, D, C, width,
                             ctl.wv_unit);
    if (eh.terminate)
      return;
    if (ctl.aiopt3 > 0) {
      k7vwvk(eh, bordered, C, store.cells, p, AI, NDENSE, dense_length);
      if (eh.terminate)
        return;
    }
  }

  wp *P = C.data() - 1;
  wp *Dp = D.data() - 1;
  i8b first = NDENSE + 1;
  if (NDENSE <= 1) {
    first = 2;
    inverse.spmt_reserve(eh, LAKEYM(2), {.form = sm_linked_list, .with_values = true});
    if (eh.terminate)
      return;
    if (LAKEYM(2) >= 1 && LAKEYM(2) <= inverse.SIZE)
      inverse.X(LAKEYM(2)) = D(2);
  } else if (!invert_dense(eh, P, Dp, NDENSE, threads)) {
    return;
  }
  if (!invert_sparse(eh, SMTX_A, LAKEYM, P, Dp, NDENSE, N, first, ctl.aiopt61, threads))
    return;

  k7vxxi(eh, D.data(), IORD, N);
  if (eh.terminate)
    return;
  k7vwvi(eh, inverse, SMTX_A, NDENSE, N, IORD, LAKEYM, ctl.exchanges, ctl.size_hint);
}

} // namespace ondrel
