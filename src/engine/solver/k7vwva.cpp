#include "engine/solver/k7vwva.hpp"

#include "engine/dense/dsnodebackpass.hpp"
#include "engine/solver/factor_storage.hpp"
#include "engine/solver/k7vwvi.hpp"
#include "engine/solver/k7vxij.hpp"
#include "engine/solver/l_mtnode.hpp"
#include "engine/solver/serial_blas.hpp"
#include "engine/solver/subtree_tasks.hpp"
#include "engine/solver/working_variable_absorption.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/fetch_line.hpp"
#include "foundation/parallel_guard.hpp"
#include "foundation/test_hooks.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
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
[[gnu::always_inline]] inline void pair_terms(const inverse_factor &z, i8b p0, i8b q, i8b pe, const wp *m,
                                              wp *out) {
  const i8b a = z.key[q];
  const wp mq = m[q - p0];
  if (a <= z.NDENSE) {
    // out[q - p0] is summed in a register: each r above q adds to it and to out[r - p0], and r = q, the
    // last, adds both its terms to it, in the same order as through memory.
    // The test of a is taken out of the loop (each row's pairs run through here), and the keys are
    // read through a local pointer, which the stores to out[] cannot move.
    const wp *row = z.P + tri(a);
    const i8b *key = z.key;
    const auto sweep = [&](auto a_above_1) {
      const auto v_at = [&](i8b r) {
        const i8b b = key[r];
        return (a_above_1 && b > 1) ? row[b] : 0.0;
      };
      wp oq = out[q - p0];
      for (i8b r = pe; r > q; --r) {
        const wp v = v_at(r);
        oq -= v * m[r - p0];
        out[r - p0] -= v * mq;
      }
      if (q <= pe) {
        const wp v = v_at(q);
        oq -= v * m[q - p0];
        oq -= v * mq;
      }
      out[q - p0] = oq;
    };
    if (a > 1)
      sweep(std::true_type{});
    else
      sweep(std::false_type{});
    return;
  }
  // Keys fall from the diagonal (lo) to the top of row a: the look-ups of increasing columns move
  // forward only, galloping (row a may be far longer than this row). Columns of the inverted dense
  // chain are read from its block when row a belongs to it.
  const i8b lo = z.LAKEYM[a - 1] + 1;
  const i8b from_chain = z.in_chain(a) ? z.chain_lo : a + 1;
  i8b cur = z.LAKEYM[a];
  i8b r = pe;
  for (; r >= q && z.key[r] < from_chain; --r) {
    const i8b b = z.key[r];
    cur = seek_key(z.key, lo, cur, b);
    const wp v = z.key[cur] == b ? z.val[cur] : 0.0;
    out[q - p0] -= v * m[r - p0];
    out[r - p0] -= v * mq;
  }
  for (; r >= q; --r) {
    const wp v = z.chain_at(a, z.key[r]);
    out[q - p0] -= v * m[r - p0];
    out[r - p0] -= v * mq;
  }
}

constexpr i8b node_limit = 200;
// Keys per thread of the copy of the factor's keys, at least.
constexpr i8b copy_grain = i8b{1} << 20;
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
  mtnode_work node_work{};
  i8b i = 0, p0 = 0, pe = 0;
  wp Di = 0.0;
  k7vwva_work *kept = nullptr; // lends its arrays for the walk's lifetime
  i8b team_row = 0;
  // Threads lent to the classes of a row of team_row entries or more and to the pieces of a large node
  // (null: the walking thread runs them).
  node_helpers *helpers = nullptr;
  i8b node_split = node_split_default;

  sparse_walk(error_handler &eh_, const inverse_factor &f_, i8b aiopt61_, k7vwva_work *kept_ = nullptr)
      : eh(eh_), f(f_), aiopt61(aiopt61_), kept(kept_) {
    lend();
  }
  ~sparse_walk() { lend(); }
  sparse_walk(const sparse_walk &) = delete;
  sparse_walk &operator=(const sparse_walk &) = delete;
  void lend() {
    if (kept == nullptr)
      return;
    m.swap(kept->m);
    work.swap(kept->row_work);
    std::swap(node_work, kept->node_work);
  }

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
      l_mtnode(eh, f, limit, n, pe, i, last, node_work, node_split, helpers);
      if (eh.terminate)
        return row - 1;
      if (last >= i)
        return last;
    }
    if (!start_row())
      return row - 1;
    if (n >= long_row) {
      if (helpers != nullptr && n >= team_row) {
        helpers->run(
            classes, [](void *walk, i8b c) { static_cast<sparse_walk *>(walk)->share(static_cast<int>(c)); },
            this);
      } else {
        for (int c = 0; c < classes; ++c)
          share(c);
      }
      finish_row();
      return i;
    }
    for (i8b q = p0 + 1; q <= pe; ++q)
      pair_terms(f, p0, q, pe, m.data(), val + p0);
    diagonal();
    return i;
  }

  // The pairs of a long row summed by fixed classes, so that its sums do not depend on how it is run.
  void share(int c) noexcept {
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

  // The rows of a task are spread over the factor: the row ends of a row some rows on, then the
  // first lines of a nearer row's keys and values, are asked for ahead of their use.
  void fetch_rows(const i8b *rows, std::size_t k, std::size_t count) const {
    constexpr std::size_t ahead = 4;
    if (k + 2 * ahead < count)
      fetch_line(f.LAKEYM + rows[k + 2 * ahead] - 1);
    if (k + ahead >= count)
      return;
    const i8b r = rows[k + ahead], p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
    for (i8b q = p0; q <= pe && q < p0 + 16; q += 8) {
      fetch_line(f.key + q);
      fetch_line(f.val + q);
    }
    fetch_line(f.key + pe);
  }

  // The rows of `rows` in order (ascending, ancestors first); a node stays within the run of
  // consecutive equations of the list. False after a failure.
  bool run(const i8b *rows, std::size_t count) {
    for (std::size_t k = 0; k < count;) {
      fetch_rows(rows, k, count);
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
  std::vector<i8b> &top;          // rows above the tasks, ascending
  std::vector<i8b> &rows, &start; // the rows of task t: rows[start[t] .. start[t+1]), ascending
  std::vector<double> &weight;    // pair work of each task
  explicit walk_plan(k7vwva_work &w) : top(w.top), rows(w.rows), start(w.start), weight(w.weight) {}
};

// The pair work of row r: the square of its entries.
inline double row_work(const inverse_factor &f, i8b r) {
  const double n = static_cast<double>(std::max<i8b>(f.LAKEYM[r] - f.LAKEYM[r - 1], 1));
  return n * n;
}

// The elimination tree of the rows from `first` (kept.parent) and the pair work of each row's
// subtree (kept.pair_work); returns the pair work of all rows, or a negative value after a failure.
double walk_tree(error_handler &eh, const inverse_factor &f, i8b first, k7vwva_work &kept) {
  const i8b N = f.N;
  const auto span = static_cast<std::size_t>(N - first + 1);
  std::vector<i8b> &parent = kept.parent;
  std::vector<double> &work = kept.pair_work;
  try {
    parent.assign(span, 0);
    work.assign(span, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return -1.0;
  }
  auto at = [&](i8b r) { return static_cast<std::size_t>(r - first); };
  double total = 0.0;
  for (i8b r = first; r <= N; ++r) {
    const i8b p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
    work[at(r)] = row_work(f, r);
    total += work[at(r)];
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
  return total;
}

// The tasks of the subtrees of at most `limit` pair work (walk_tree first).
bool plan_walk(error_handler &eh, i8b first, i8b N, double limit, walk_plan &plan, k7vwva_work &kept) {
  const auto span = static_cast<std::size_t>(N - first + 1);
  const std::vector<i8b> &parent = kept.parent;
  const std::vector<double> &work = kept.pair_work;
  std::vector<i8b> &task = kept.task;
  auto at = [&](i8b r) { return static_cast<std::size_t>(r - first); };
  i8b tasks = 0;
  std::size_t in_tasks = 0;
  try {
    tasks = assign_subtree_tasks(parent, work, first, N, limit, task);
    for (i8b r = first; r <= N; ++r)
      in_tasks += task[at(r)] >= 0 ? 1 : 0;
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
  std::vector<i8b> &fill = kept.fill;
  try {
    fill.assign(plan.start.begin(), plan.start.end() - 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return false;
  }
  for (i8b r = first; r <= N; ++r)
    if (const i8b t = task[at(r)]; t >= 0)
      plan.rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = r;
  return true;
}

// The dense chain: rows lo..hi, consecutive among the rows above the tasks, each holding every key
// from lo to its diagonal and otherwise only keys of row lo below lo (the root separator of the
// elimination tree, which the factorisation eliminates as a dense block), followed by the rows that
// hold most keys from lo to their diagonal (a missing key is a zero multiplier). Inverted as one
// block: T the unit triangle of the chain's multipliers, M their columns below lo,
//   Z(chain, chain) = T^-1 D T^-T + Y Z(S, S) Y',  Z(chain, S) = -Y Z(S, S),  Y = T^-1 M,
// with D the inverse pivots and S the keys of row lo below lo. The same values as row by row up to
// rounding; chains shorter than k7vwva_controls::dense_chain stay row by row.

// The row form a chain row needs: diagonal first, right-hand-side entry last, something between.
bool chain_form(const inverse_factor &f, i8b r) {
  const i8b p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
  return pe > p0 && f.key[p0] == r && f.key[pe] == 1;
}

// The lowest key l such that row r holds every key from l to r - 1 (r when it does not hold r - 1):
// its keys fall one by one from r - 1 along a prefix of its positions.
i8b chain_reach(const inverse_factor &f, i8b r) {
  const i8b p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r] - 1; // the right-hand-side entry left out
  i8b a = 0, z = pe - p0;                                   // key[p0 + k] == r - k holds for k <= a
  while (a < z) {
    const i8b mid = a + (z - a + 1) / 2;
    if (f.key[p0 + mid] == r - mid)
      a = mid;
    else
      z = mid - 1;
  }
  return r - a;
}

// Rows after the dense chain join it while they hold at least this share of its keys.
constexpr double chain_fill = 0.5;

// The longest chain among the rows `top` (ascending); S only when it is at least `least` rows long.
bool find_chain(error_handler &eh, const inverse_factor &f, const std::vector<i8b> &top, i8b least,
                dense_chain &c) {
  i8b best_lo = 0, best_hi = -1, start = 0;
  std::size_t best_k = 0; // where best_hi sits in `top`
  for (std::size_t k = 0; k < top.size(); ++k) {
    const i8b r = top[k];
    if (!chain_form(f, r)) {
      start = r + 1;
      continue;
    }
    if (k == 0 || top[k - 1] != r - 1 || start > r)
      start = r;
    start = std::max(start, chain_reach(f, r));
    if (r - start > best_hi - best_lo)
      best_lo = start, best_hi = r, best_k = k;
  }
  c.lo = best_lo;
  c.hi = best_hi;
  if (best_hi - best_lo + 1 < least)
    return true;
  // S from row lo; the chain ends before a row with a key below lo outside S.
  const i8b lo = best_lo;
  std::vector<char> in_s;
  try {
    in_s.assign(static_cast<std::size_t>(lo), 0);
    c.below.clear();
    for (i8b q = f.LAKEYM[lo] - 1; q > f.LAKEYM[lo - 1] + 1; --q) {
      c.below.push_back(f.key[q]);
      in_s[static_cast<std::size_t>(f.key[q])] = 1;
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = lo});
    return false;
  }
  for (i8b r = lo + 1; r <= best_hi; ++r) {
    const i8b p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
    for (i8b q = p0 + (r - lo) + 1; q < pe; ++q)
      if (in_s[static_cast<std::size_t>(f.key[q])] == 0) {
        c.hi = r - 1;
        return true;
      }
  }
  // The rows after the chain that hold at least chain_fill of the keys from lo to their diagonal, and
  // below lo only keys of S, join it: the factorisation eliminated them in its dense root block, and
  // row by row each would seek most of the block's columns in the others' rows.
  for (std::size_t k = best_k + 1; k < top.size() && top[k] == c.hi + 1; ++k) {
    const i8b r = top[k];
    if (!chain_form(f, r))
      break;
    const i8b p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
    i8b held = 0;
    bool outside = false;
    for (i8b q = p0 + 1; q < pe && !outside; ++q) {
      if (f.key[q] >= lo)
        ++held;
      else
        outside = in_s[static_cast<std::size_t>(f.key[q])] == 0;
    }
    if (outside || static_cast<double>(held) < chain_fill * static_cast<double>(r - lo))
      break;
    c.hi = r;
  }
  return true;
}

// Columns of the chain per task: the block depends on the chain's length alone, so every thread
// count runs the same BLAS calls on the same blocks.
inline i8b chain_block(i8b nb) {
  return std::clamp<i8b>(nb / 16, 16, 128);
}

} // namespace

// Inverts the chain in place (rows, diagonals, their right-hand-side entries 0) and leaves its block
// of the inverse in Z for the rows below (see inverse_factor). Z(S, S) is read from the inverted
// rows above. With V = L^-1 (L the chain's unit lower triangle, see below) Z = V' D V + Y G Y', each
// block of columns J of V, of Y and then of Z (rows from J down) a task of its own: two parallel
// regions over `threads`, BLAS on one thread in each task. One nb x nb array holds L, V and Z.
bool invert_chain(error_handler &eh, const inverse_factor &f, const dense_chain &c, k7vwva_work &kept,
                  i8b threads) {
  const i8b lo = c.lo, nb = c.hi - c.lo + 1, s = static_cast<i8b>(c.below.size());
  blas_int bn = 0, bs = 0;
  if (!blas_int_from(nb, bn) || !blas_int_from(s, bs)) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = nb * nb});
    return false;
  }
  std::vector<wp> &Z = kept.block, &Y = kept.Y, &G = kept.G, &g = kept.g;
  std::vector<i8b> &where = kept.where;
  try {
    // A fresh block (the first inversion of a fit: some hundred MB at a million animals) has its pages
    // mapped in on the team rather than faulted in one by one by the thread that clears it.
    const auto cells = static_cast<std::size_t>(nb * nb);
    if (Z.capacity() < cells)
      fresh_block(Z, cells, threads);
    else
      Z.assign(cells, 0.0);
    Y.assign(static_cast<std::size_t>(nb * s), 0.0);
    G.assign(static_cast<std::size_t>(s * s), 0.0);
    g.assign(static_cast<std::size_t>(nb), 0.0);
    where.assign(static_cast<std::size_t>(lo), -1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = nb * nb});
    return false;
  }
  for (i8b u = 0; u < s; ++u)
    where[static_cast<std::size_t>(c.below[static_cast<std::size_t>(u)])] = u;
  // Rows in reverse (row lo + i at a = nb - 1 - i), each row a column of a lower triangle L = T':
  // L(a + k, a) the multiplier of row lo + i at key lo + i - k, so that Z = L^-T D L^-1 + ...
  auto at = [nb](i8b a, i8b b) { return static_cast<std::size_t>(a + b * nb); };
  for (i8b i = 0; i < nb; ++i) {
    const i8b r = lo + i, a = nb - 1 - i, p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
    const wp Di = f.D[r];
    wp *col = Z.data() + at(a, a);
    col[0] = 1.0;
    for (i8b q = p0 + 1; q < pe; ++q) {
      const i8b key = f.key[q];
      if (key >= lo)
        col[r - key] = f.val[q] * Di;
      else
        Y[at(a, where[static_cast<std::size_t>(key)])] = f.val[q] * Di;
    }
    g[static_cast<std::size_t>(a)] = Di;
  }
  if (s > 0) {
    if (!l_getqr_vwva(eh, G.data(), s, 0, s, c.below.data(), f))
      return false;
    for (i8b u = 0; u < s; ++u)
      for (i8b t = u + 1; t < s; ++t)
        G[static_cast<std::size_t>(t + u * s)] = G[static_cast<std::size_t>(u + t * s)];
  }
  const i8b bw = chain_block(nb), blocks = (nb + bw - 1) / bw, yblocks = (s + bw - 1) / bw;
  const wp one = 1.0, zero = 0.0;
  const serial_blas one_thread;
  const int T = static_cast<int>(std::clamp<i8b>(std::min(threads, blocks + yblocks), 1, 256));
  parallel_guard guard(T);
  // Each task works in a block of its own thread (nb x bw, then bw x s for Y(J, :) G).
  std::vector<std::vector<wp>> &buffers = kept.chain_work;
  try {
    buffers.resize(static_cast<std::size_t>(T));
    for (auto &b : buffers)
      b.resize(static_cast<std::size_t>(nb * bw + bw * s));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = nb * bw});
    return false;
  }
  // V = L^-1 is unit lower too: its strictly lower part is kept transposed in the strictly upper
  // part of Z (V(a, j) at Z(j, a)), L staying below the diagonal until Z replaces it.
  // Y = L^-T M by blocks of its columns, and V(j0.., J) = L(j0.., j0..)^-1 E_J. The largest tasks
  // first: the blocks of Y (each a solve with the whole triangle), then those of V in ascending order.
#pragma omp parallel for num_threads(T) schedule(dynamic, 1)
  for (i8b k = 0; k < blocks + yblocks; ++k)
    guard.run([&] {
      if (k >= yblocks) {
        const i8b j0 = (k - yblocks) * bw, w = std::min(bw, nb - j0), m = nb - j0;
        const auto bm = static_cast<blas_int>(m), bwk = static_cast<blas_int>(w);
        wp *B = buffers[static_cast<std::size_t>(omp_get_thread_num())].data(); // B(a - j0, j - j0)
        std::fill(B, B + m * w, 0.0);
        for (i8b jj = 0; jj < w; ++jj)
          B[jj + jj * m] = 1.0;
        dtrsm_("L", "L", "N", "U", &bm, &bwk, &one, Z.data() + at(j0, j0), &bn, B, &bm, blas_char_len,
               blas_char_len, blas_char_len, blas_char_len);
        for (i8b a = j0 + 1; a < nb; ++a) {
          wp *z = Z.data() + at(j0, a);
          for (i8b jj = 0; jj < std::min(w, a - j0); ++jj)
            z[jj] = B[(a - j0) + jj * m];
        }
      } else {
        const i8b y0 = k * bw;
        const auto wy = static_cast<blas_int>(std::min(bw, s - y0));
        dtrsm_("L", "L", "T", "U", &bn, &wy, &one, Z.data(), &bn, Y.data() + at(0, y0), &bn, blas_char_len,
               blas_char_len, blas_char_len, blas_char_len);
      }
    });
  if (guard.report(eh))
    return false;
    // Z(j0.., J) = V(j0.., j0..)' D V(j0.., J) + Y(j0.., :) (Y(J, :) G)' into the lower part of Z,
    // then the rows of J written back from their columns, the diagonal tested as on the element path;
    // Z(chain, S) = -Y G.
#pragma omp parallel for num_threads(T) schedule(dynamic, 1)
  for (i8b k = 0; k < blocks; ++k)
    guard.run([&] {
      const i8b j0 = k * bw, w = std::min(bw, nb - j0), m = nb - j0;
      const auto bm = static_cast<blas_int>(m), bwk = static_cast<blas_int>(w),
                 bq = static_cast<blas_int>(bw);
      wp *B = buffers[static_cast<std::size_t>(omp_get_thread_num())].data(), *Q = B + nb * bw;
      for (i8b jj = 0; jj < w; ++jj) {
        const i8b j = j0 + jj;
        wp *b = B + jj * m - j0; // b[a] = B(a - j0, jj)
        std::fill(b + j0, b + j, 0.0);
        b[j] = g[static_cast<std::size_t>(j)];
        for (i8b a = j + 1; a < nb; ++a)
          b[a] = g[static_cast<std::size_t>(a)] * Z[at(j, a)];
      }
      dtrmm_("L", "U", "N", "U", &bm, &bwk, &one, Z.data() + at(j0, j0), &bn, B, &bm, blas_char_len,
             blas_char_len, blas_char_len, blas_char_len);
      if (s > 0) {
        dgemm_("N", "N", &bwk, &bs, &bs, &one, Y.data() + at(j0, 0), &bn, G.data(), &bs, &zero, Q, &bq,
               blas_char_len, blas_char_len);
        dgemm_("N", "T", &bm, &bwk, &bs, &one, Y.data() + at(j0, 0), &bn, Q, &bq, &one, B, &bm, blas_char_len,
               blas_char_len);
      }
      for (i8b jj = 0; jj < w; ++jj) {
        const i8b j = j0 + jj;
        std::copy(B + jj * m + jj, B + (jj + 1) * m, Z.data() + at(j, j));
      }
      for (i8b a = j0; a < j0 + w; ++a) {
        const i8b i = nb - 1 - a, r = lo + i, p0 = f.LAKEYM[r - 1] + 1, pe = f.LAKEYM[r];
        wp *col = Z.data() + at(a, a);
        if (std::abs(col[0]) < 1e-10 * f.D[r])
          col[0] = 0.0;
        f.D[r] = col[0];
        f.val[p0] = col[0];
        for (i8b q = p0 + 1; q < pe; ++q) {
          const i8b key = f.key[q];
          f.val[q] = key >= lo
                         ? col[r - key]
                         : -Q[static_cast<std::size_t>((a - j0) + where[static_cast<std::size_t>(key)] * bw)];
        }
        f.val[pe] = 0.0;
      }
    });
  return !guard.report(eh);
}

namespace {

// The rows above the subtree tasks (`top`, ascending, after the dense chain) as units of work, so that
// they too are shared out over the threads, and the tasks hung below them. Runs of rows each the parent
// of the next are never split (a node of l_mtnode lies within one), so every unit inverts its rows as
// the walk over all of them in order would. Whole subtrees of runs of at most task_share of the rows'
// pair work are units, and above them each path of runs without a branch. Units then tasks are nodes;
// a node waits only for the unit that holds its root's parent (the rows of a unit are that root's
// descendants, which read only their ancestors), and the node it waits for always has a lower number.
// The units depend on the factor alone, never on the thread count.
bool plan_units(error_handler &eh, const inverse_factor &f, const i8b *top, std::size_t count, i8b first,
                const walk_plan &plan, k7vwva_work &kept) {
  auto &u = kept.units;
  const std::vector<i8b> &parent = kept.parent;
  auto at = [&](i8b r) { return static_cast<std::size_t>(r - first); };
  const auto ntasks = static_cast<i8b>(plan.weight.size());
  try {
    u.of.assign(static_cast<std::size_t>(f.N - first + 1), -1);
    u.run_begin.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const i8b r = top[k];
      if (k == 0 || top[k - 1] != r - 1 || parent[at(r)] != r - 1)
        u.run_begin.push_back(static_cast<i8b>(k));
      u.of[at(r)] = static_cast<i8b>(u.run_begin.size()) - 1;
    }
    const auto runs = static_cast<i8b>(u.run_begin.size());
    u.run_begin.push_back(static_cast<i8b>(count));
    // The parent run (1-based, 0 none) and the pair work of each run's subtree of runs.
    u.run_parent.assign(static_cast<std::size_t>(runs), 0);
    u.run_work.assign(static_cast<std::size_t>(runs), 0.0);
    std::vector<double> below(static_cast<std::size_t>(runs), 0.0);
    std::vector<i8b> branches(static_cast<std::size_t>(runs), 0); // runs and tasks hung below a run
    auto run_of = [&](i8b r) { return r != 0 && r >= first ? u.of[at(r)] : i8b{-1}; };
    double total = 0.0;
    for (i8b a = 0; a < runs; ++a) {
      const auto s = static_cast<std::size_t>(a);
      for (i8b k = u.run_begin[s]; k < u.run_begin[s + 1]; ++k)
        u.run_work[s] += row_work(f, top[k]);
      total += u.run_work[s];
      const i8b pa = run_of(parent[at(top[u.run_begin[s]])]);
      u.run_parent[s] = pa + 1;
      if (pa >= 0)
        ++branches[static_cast<std::size_t>(pa)];
    }
    for (i8b t = 0; t < ntasks; ++t) {
      const i8b pa =
          run_of(parent[at(plan.rows[static_cast<std::size_t>(plan.start[static_cast<std::size_t>(t)])])]);
      if (pa >= 0)
        ++branches[static_cast<std::size_t>(pa)];
    }
    for (i8b a = runs - 1; a >= 0; --a) {
      const auto s = static_cast<std::size_t>(a);
      below[s] += u.run_work[s];
      if (u.run_parent[s] != 0)
        below[static_cast<std::size_t>(u.run_parent[s] - 1)] += below[s];
    }
    const i8b subtrees =
        runs > 0 ? assign_subtree_tasks(u.run_parent, below, 1, runs, total * task_share, u.run_task) : 0;
    // Paths first (a run joins its parent's path when it is that run's only branch), then the subtrees.
    u.run_unit.assign(static_cast<std::size_t>(runs), -1);
    i8b paths = 0;
    for (i8b a = 0; a < runs; ++a) {
      const auto s = static_cast<std::size_t>(a);
      if (u.run_task[s] >= 0)
        continue;
      const i8b pa = u.run_parent[s] - 1;
      const bool joins = pa >= 0 && branches[static_cast<std::size_t>(pa)] == 1;
      u.run_unit[s] = joins ? u.run_unit[static_cast<std::size_t>(pa)] : paths++;
    }
    for (i8b a = 0; a < runs; ++a)
      if (const auto s = static_cast<std::size_t>(a); u.run_task[s] >= 0)
        u.run_unit[s] = paths + u.run_task[s];
    const i8b units = paths + subtrees, nodes = units + ntasks;
    const auto n = static_cast<std::size_t>(nodes);
    u.start.assign(static_cast<std::size_t>(units + 1), 0);
    u.wait.assign(n, -2);
    u.weight.assign(n, 0.0);
    for (i8b a = 0; a < runs; ++a) {
      const auto s = static_cast<std::size_t>(a);
      const auto v = static_cast<std::size_t>(u.run_unit[s]);
      u.start[v + 1] += u.run_begin[s + 1] - u.run_begin[s];
      u.weight[v] += u.run_work[s];
      if (u.wait[v] == -2) // the unit's first run holds its root
        u.wait[v] = u.run_parent[s] == 0 ? -1 : u.run_unit[static_cast<std::size_t>(u.run_parent[s] - 1)];
    }
    for (std::size_t v = 1; v < u.start.size(); ++v)
      u.start[v] += u.start[v - 1];
    u.rows.assign(count, 0);
    std::vector<i8b> fill(u.start.begin(), u.start.end() - 1);
    for (i8b a = 0; a < runs; ++a) {
      const auto s = static_cast<std::size_t>(a);
      auto &to = fill[static_cast<std::size_t>(u.run_unit[s])];
      for (i8b k = u.run_begin[s]; k < u.run_begin[s + 1]; ++k)
        u.rows[static_cast<std::size_t>(to++)] = top[k];
    }
    for (i8b t = 0; t < ntasks; ++t) {
      const auto v = static_cast<std::size_t>(units + t);
      const i8b pa =
          run_of(parent[at(plan.rows[static_cast<std::size_t>(plan.start[static_cast<std::size_t>(t)])])]);
      u.wait[v] = pa >= 0 ? u.run_unit[static_cast<std::size_t>(pa)] : -1;
      u.weight[v] = plan.weight[static_cast<std::size_t>(t)];
    }
    // Each node's weight becomes that of everything waiting on it, directly or not; the nodes waiting
    // on one node, and those waiting on none, heaviest first.
    for (i8b v = nodes - 1; v >= 0; --v)
      if (const i8b w = u.wait[static_cast<std::size_t>(v)]; w >= 0)
        u.weight[static_cast<std::size_t>(w)] += u.weight[static_cast<std::size_t>(v)];
    u.child_start.assign(n + 1, 0);
    u.roots.clear();
    for (i8b v = 0; v < nodes; ++v)
      if (const i8b w = u.wait[static_cast<std::size_t>(v)]; w >= 0)
        ++u.child_start[static_cast<std::size_t>(w + 1)];
      else
        u.roots.push_back(v);
    for (std::size_t v = 1; v <= n; ++v)
      u.child_start[v] += u.child_start[v - 1];
    u.children.assign(static_cast<std::size_t>(u.child_start[n]), 0);
    fill.assign(u.child_start.begin(), u.child_start.end() - 1);
    for (i8b v = 0; v < nodes; ++v)
      if (const i8b w = u.wait[static_cast<std::size_t>(v)]; w >= 0)
        u.children[static_cast<std::size_t>(fill[static_cast<std::size_t>(w)]++)] = v;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = f.N});
    return false;
  }
  auto heavier = [&](i8b a, i8b b) {
    return u.weight[static_cast<std::size_t>(a)] > u.weight[static_cast<std::size_t>(b)];
  };
  std::stable_sort(u.roots.begin(), u.roots.end(), heavier);
  for (std::size_t v = 0; v + 1 < u.child_start.size(); ++v)
    std::stable_sort(u.children.begin() + u.child_start[v], u.children.begin() + u.child_start[v + 1],
                     heavier);
  return true;
}

// The calling thread's team, outside any parallel region, for the pieces of its rows.
class team_helpers final : public node_helpers {
public:
  explicit team_helpers(int threads) : threads_(threads) {}
  void run(i8b pieces, void (*piece)(void *, i8b), void *context) noexcept override {
    const int T = static_cast<int>(std::min<i8b>(threads_, pieces));
    if (T < 2) {
      for (i8b k = 0; k < pieces; ++k)
        piece(context, k);
      return;
    }
#pragma omp parallel for num_threads(T) schedule(dynamic, 1)
    for (i8b k = 0; k < pieces; ++k)
      piece(context, k);
  }

private:
  int threads_;
};

// Within the walk's region, the threads waiting for a node to become ready take the pieces that a
// thread running a long row or a large node offers. One offer is open at a time (a thread that finds
// another's open runs its pieces alone). The offer word packs the offer's number, its piece count and
// the next piece to take, so that a piece is only ever taken from the offer it belongs to; the
// offering thread closes its offer once every piece taken is done, so what a piece reads stays valid.
class waiting_helpers final : public node_helpers {
public:
  void run(i8b pieces, void (*piece)(void *, i8b), void *context) noexcept override {
    if (pieces < 2 || pieces > static_cast<i8b>(piece_mask) ||
        open_.exchange(true, std::memory_order_acquire)) {
      for (i8b k = 0; k < pieces; ++k)
        piece(context, k);
      return;
    }
    piece_.store(piece, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    ++offer_;
    word_.store((offer_ << 32) | (static_cast<std::uint64_t>(pieces) << 16), std::memory_order_release);
    help();
    while (finished_.load(std::memory_order_acquire) < pieces)
      std::this_thread::yield();
    open_.store(false, std::memory_order_release);
  }

  // Runs pieces of the open offer while any is left to take; whether it ran one.
  bool help() noexcept {
    bool ran = false;
    std::uint64_t w = word_.load(std::memory_order_acquire);
    while ((w & piece_mask) < ((w >> 16) & piece_mask)) {
      if (!word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        continue;
      piece_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed),
                                             static_cast<i8b>(w & piece_mask));
      finished_.fetch_add(1, std::memory_order_release);
      ran = true;
      w = word_.load(std::memory_order_acquire);
    }
    return ran;
  }

private:
  static constexpr std::uint64_t piece_mask = 0xffff;
  std::atomic<std::uint64_t> word_{0};
  std::atomic<bool> open_{false};
  std::atomic<void (*)(void *, i8b)> piece_{nullptr};
  std::atomic<void *> context_{nullptr};
  std::atomic<i8b> finished_{0};
  std::uint64_t offer_ = 0; // written under open_ only
};

// Runs the nodes of plan_units: while a single node is ready the calling thread runs it (the classes
// of its long rows shared over `threads`), then the threads take the nodes in the order they become
// ready, each from a queue that a node fills with those waiting on it once it is done. Every row is
// inverted as on one thread, so the inverse does not depend on the thread count.
bool run_units(error_handler &eh, const inverse_factor &f, const walk_plan &plan, const k7vwva_controls &ctl,
               i8b threads, k7vwva_work &kept) {
  const auto &u = kept.units;
  const auto units = static_cast<i8b>(u.start.size()) - 1;
  const auto nodes = static_cast<i8b>(u.wait.size());
  if (nodes == 0)
    return true;
  const int T = static_cast<int>(std::clamp<i8b>(threads, 1, 256));
  std::vector<error_handler> local(static_cast<std::size_t>(T));
  std::vector<std::unique_ptr<sparse_walk>> walks(static_cast<std::size_t>(T));
  std::unique_ptr<std::atomic<i8b>[]> queue;
  try {
    queue.reset(new std::atomic<i8b>[static_cast<std::size_t>(nodes)]);
    for (int t = 0; t < T; ++t)
      walks[static_cast<std::size_t>(t)] = std::make_unique<sparse_walk>(
          local[static_cast<std::size_t>(t)], f, ctl.aiopt61, t == 0 ? &kept : nullptr);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = nodes});
    return false;
  }
  for (i8b k = 0; k < nodes; ++k)
    queue[k].store(-1, std::memory_order_relaxed);
  std::atomic<i8b> head{0}, tail{0}, done{0}; // nodes taken, queued, done
  std::atomic<bool> stop{false};
  auto push = [&](i8b v) { queue[tail.fetch_add(1)].store(v, std::memory_order_release); };
  for (i8b v : u.roots)
    push(v);
  // The node's rows, then the nodes waiting on it queued. False after a failure.
  auto run = [&](sparse_walk &w, i8b v) {
    const auto s = static_cast<std::size_t>(v);
    const bool ran =
        v < units ? w.run(u.rows.data() + u.start[s], static_cast<std::size_t>(u.start[s + 1] - u.start[s]))
                  : w.run(plan.rows.data() + plan.start[s - static_cast<std::size_t>(units)],
                          static_cast<std::size_t>(plan.start[s - static_cast<std::size_t>(units) + 1] -
                                                   plan.start[s - static_cast<std::size_t>(units)]));
    if (!ran)
      return false;
    for (i8b k = u.child_start[s]; k < u.child_start[s + 1]; ++k)
      push(u.children[static_cast<std::size_t>(k)]);
    done.fetch_add(1, std::memory_order_release);
    return true;
  };
  const serial_blas one_thread;
  team_helpers team_of_caller(T);
  waiting_helpers waiting;
  for (auto &w : walks) {
    w->team_row = std::max(ctl.team_entries, long_row);
    w->node_split = ctl.node_split;
    w->helpers = T > 1 ? &waiting : nullptr;
  }
  {
    sparse_walk &w = *walks[0];
    w.helpers = T > 1 ? &team_of_caller : nullptr;
    while (!stop.load() && head.load() < nodes && tail.load() - head.load() == 1)
      if (!run(w, queue[head.fetch_add(1)].load()))
        stop = true;
    w.helpers = T > 1 ? &waiting : nullptr;
  }
  const int team = static_cast<int>(std::clamp<i8b>(nodes - head.load(), 1, T));
  parallel_guard guard(team);
  if (!stop.load() && head.load() < nodes) {
#pragma omp parallel num_threads(team)
    guard.run([&] {
      sparse_walk &w = *walks[static_cast<std::size_t>(omp_get_thread_num())];
      for (i8b k = head++; k < nodes; k = head++) {
        i8b v = queue[k].load(std::memory_order_acquire);
        for (; v < 0; v = queue[k].load(std::memory_order_acquire)) {
          if (stop.load(std::memory_order_relaxed) || guard.failed())
            return;
          if (!waiting.help())
            std::this_thread::yield();
        }
        if (stop.load(std::memory_order_relaxed) || guard.failed() || !run(w, v)) {
          stop = true;
          return;
        }
      }
      // Nothing left to take: the pieces of the nodes still running, until they are done.
      while (done.load(std::memory_order_acquire) < nodes && !stop.load(std::memory_order_relaxed) &&
             !guard.failed())
        if (!waiting.help())
          std::this_thread::yield();
    });
  }
  walks.clear(); // the first hands its arrays back
  const bool failed = guard.report(eh);
  for (const error_handler &l : local)
    if (l.message_count > 0)
      eh.eht_append(l);
  return !failed && !stop.load() && !eh.terminate;
}

// The sparse rows from `first` upward, in place: the rows above the tasks up to the dense chain and
// the chain on the calling thread, then the other rows above the tasks and the tasks as the units of
// plan_units over `threads` (BLAS on one thread throughout).
bool invert_sparse(error_handler &eh, sparse_mtx_llist &A, const farray1<i8b> &LAKEYM, wp *P, wp *D,
                   i8b NDENSE, i8b N, i8b first, const k7vwva_controls &ctl, i8b threads, k7vwva_work &kept) {
  const i8b aiopt61 = ctl.aiopt61;
  const i8b least = std::max<i8b>(ctl.dense_chain, 2);
  // The walks read keys through a stride-1 copy of the key row of IX (2 x SIZE, column-major).
  // Not value-initialised: every element is written just below (one pass over fresh memory, not two).
  const i8b *ix = A.IX.data();
  const auto need = static_cast<std::size_t>(A.SIZE + 1);
  if (kept.keys_size < need) {
    kept.keys.reset();
    kept.keys_size = 0;
    try {
      kept.keys.reset(new i8b[need]);
      kept.keys_size = need;
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = A.SIZE});
      return false;
    }
  }
  i8b *keys = kept.keys.get();
  keys[0] = 0;
  const int copiers = static_cast<int>(std::clamp<i8b>(std::min(threads, A.SIZE / copy_grain), 1, 256));
#pragma omp parallel for num_threads(copiers) schedule(static)
  for (i8b q = 1; q <= A.SIZE; ++q)
    keys[static_cast<std::size_t>(q)] = ix[2 * q - 2];
  const inverse_factor f{keys, A.X.data() - 1, P, LAKEYM.data() - 1, D, NDENSE, N};
  if (first > N)
    return true;
  const double total = walk_tree(eh, f, first, kept);
  if (total < 0.0)
    return false;
  walk_plan plan(kept);
  if (!plan_walk(eh, first, N, total * task_share, plan, kept))
    return false;
  dense_chain chain{.below = kept.below};
  if (aiopt61 != 1 && !find_chain(eh, f, plan.top, least, chain))
    return false;
  if (chain.hi - chain.lo + 1 >= least) {
    // The chain's own pair work can be most of the total: tasks sized from it would leave one
    // subtree with most of the rest, on one thread. They are sized from the rows outside the chain
    // instead, and the chain sought again among the new rows above the tasks.
    double rest = total;
    for (i8b r = chain.lo; r <= chain.hi; ++r)
      rest -= row_work(f, r);
    if (!plan_walk(eh, first, N, rest * task_share, plan, kept) || !find_chain(eh, f, plan.top, least, chain))
      return false;
  }
  const bool by_block = chain.hi - chain.lo + 1 >= least;
  if (ctl.chain_rows != nullptr)
    *ctl.chain_rows = by_block ? chain.hi - chain.lo + 1 : 0;
  inverse_factor fc = f; // the rows below the chain read its block
  std::size_t after = 0; // the rows of plan.top from here on go with the tasks
  if (by_block) {
    const serial_blas one_thread;
    sparse_walk w(eh, f, aiopt61, &kept);
    w.team_row = std::max(ctl.team_entries, long_row);
    w.node_split = ctl.node_split;
    team_helpers team_of_caller(static_cast<int>(std::clamp<i8b>(threads, 1, classes)));
    if (threads > 1)
      w.helpers = &team_of_caller;
    const auto first_row = std::lower_bound(plan.top.begin(), plan.top.end(), chain.lo);
    const auto before = static_cast<std::size_t>(first_row - plan.top.begin());
    after = before + static_cast<std::size_t>(chain.hi - chain.lo + 1);
    if (!w.run(plan.top.data(), before))
      return false;
    if (!invert_chain(eh, f, chain, kept, threads))
      return false;
    fc.chain = kept.block.data();
    fc.chain_lo = chain.lo;
    fc.chain_hi = chain.hi;
  }
  return plan_units(eh, fc, plan.top.data() + after, plan.top.size() - after, first, plan, kept) &&
         run_units(eh, fc, plan, ctl, threads, kept);
}

} // namespace

void k7vwva(error_handler &eh, farray1<wp> &bordered, farray1<wp> &C, sparse_mtx_llist &inverse,
            factor_arrays &f, const k7vwva_store &store, i8b p, farray1<wp> &AI, i8b NDENSE, i8b N,
            const k7vwva_terms &terms, const k7vwva_controls &ctl) {
  eht_scope scope(eh, "K7VWVA");
  sparse_mtx_llist &SMTX_A = f.SMTX_A;
  const farray2<i8b> &IORD = f.IORD;
  farray1<i8b> &LAKEYM = f.LAKEYM;
  farray1<wp> &D = f.D;
  const i8b dense_length = NDENSE * (NDENSE + 1) / 2;
  bordered.deallocate();
  empty_inverse_store(inverse);
  const i8b threads = std::max<i8b>(ctl.threads, 1);
  const i8b width = std::min<i8b>(81, std::max<i8b>(N, 5100) / (p + 1));

  if (ctl.aiopt5 < 1) {
    const int rows = test_hooks::working_variable_rows_method();
    const i8b dense_from = rows > 0 ? 0 : rows < 0 ? N + 1 : ctl.wv_dense_from;
    k7vwva_working_variables(
        eh, f, store, p, AI, NDENSE, N, terms, C,
        {.width = width, .wv_unit = ctl.wv_unit, .threads = threads, .dense_from = dense_from});
    if (eh.terminate)
      return;
    if (ctl.aiopt3 > 0) {
      k7vwvk(eh, bordered, C, store.cells, p, AI, NDENSE, dense_length, ctl.bordered_roles);
      if (eh.terminate)
        return;
    }
  }

  wp *P = C.data() - 1;
  wp *Dp = D.data() - 1;
  i8b first = NDENSE + 1;
  if (NDENSE <= 1) {
    first = 2;
    inverse.spmt_reserve(eh, LAKEYM(2), {.form = sm_compressed_reverse, .with_values = true});
    if (eh.terminate)
      return;
    if (LAKEYM(2) >= 1 && LAKEYM(2) <= inverse.SIZE)
      inverse.X(LAKEYM(2)) = D(2);
  } else if (!invert_dense(eh, P, Dp, NDENSE, threads)) {
    return;
  }
  {
    // Without kept arrays this call's are released before the hand-over, which may then reuse their
    // memory instead of touching fresh pages.
    k7vwva_work own;
    if (!invert_sparse(eh, SMTX_A, LAKEYM, P, Dp, NDENSE, N, first, ctl, threads,
                       ctl.work != nullptr ? *ctl.work : own))
      return;
  }

  k7vxxi(eh, D.data(), IORD, N);
  if (eh.terminate)
    return;
  k7vwvi(eh, inverse, SMTX_A, NDENSE, N, IORD, LAKEYM, ctl.exchanges, ctl.size_hint,
         ctl.work != nullptr ? &ctl.work->handover : nullptr, threads, ctl.handover_entries);
}

} // namespace ondrel
