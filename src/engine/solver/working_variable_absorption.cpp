#include "engine/solver/working_variable_absorption.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/solver/subtree_tasks.hpp"
#include "foundation/fetch_line.hpp"
#include "foundation/parallel_guard.hpp"
#include "foundation/small_count.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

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

// Adds w at column j of a chain, walking forward from cell p (columns ascend); a missing column gets
// a cell from new_cell() (0: none left). p is left at the cell holding j.
template <class F> bool chain_add(farray1<linklist> &cells, i8b &p, i8b j, wp w, F &&new_cell) {
  linklist *c = cells.data() - 1;
  for (;;) {
    linklist &cur = c[p];
    if (cur.column == 0) {
      cur.column = j;
      cur.value = w;
      return true;
    }
    if (cur.column == j) {
      cur.value += w;
      return true;
    }
    if (cur.column < j && cur.next > 0) {
      p = cur.next;
      continue;
    }
    const i8b q = new_cell();
    if (q == 0)
      return false;
    if (cur.column > j) {
      c[q] = cur;
      cur = linklist{j, q, w};
    } else {
      cur.next = q;
      c[q] = linklist{j, 0, w};
      p = q;
    }
    return true;
  }
}

// Grows the store when fewer than `need` cells are free below its capacity.
bool room_for(error_handler &eh, const k7vwva_store &s, i8b need, i8b grow_to) {
  if (s.capacity >= s.used + need)
    return true;
  growll(eh, s.cells, s.used, s.capacity, grow_to);
  return !eh.terminate;
}

void unexpected_file_row(error_handler &eh, i8b unit) {
  std::string text = "trying to read from a file when we were not expecting it";
  io_inquiry q;
  if (unit > 0 && io_inquire_unit(static_cast<i4b>(unit), q) == 0 && q.opened && !q.name.empty())
    text = "trying to read from file " + q.name.substr(0, 100) + " when we were not expecting it";
  eh.eht_add({.message = text, .etype = ehs_internal});
}

// Step A: rows of XFA terms with zero specific variances folded into the factor rows.
void fold_xfa_rows(error_handler &eh, const k7vwva_store &s, const k7vwva_terms &t) {
  i8b g = 1;
  for (i8b term = 1; term <= t.nterms; ++term) {
    const i8b code = t.term_codes(term);
    if (code > 9999) {
      const i8b nf = code / 10000, f = code % 10000;
      i8b L = 1;
      for (i8b k = f; k < f + nf; ++k)
        L *= t.STRUC(1, k);
      auto gamma_from = [&](i8b col) {
        const i8b first = t.STRUC(4, col);
        return t.GAMMAS.section(first, t.GAMMAS.ubound());
      };
      if (nf >= 2 && t.STRUC(3, f) == 15) {
        const i8b d = t.STRUC(1, f), k = t.STRUC(6, f);
        if (s.used > s.capacity / 2) {
          growll(eh, s.cells, s.used, s.capacity, s.capacity + s.used);
          if (eh.terminate)
            return;
        }
        k7vwvb(eh, s.cells, s.used, s.capacity, g, d, L / d, 1, k, gamma_from(f), d - k);
      } else if (const i8b last = f + nf - 1; t.STRUC(3, last) == 15) {
        const i8b d = t.STRUC(1, last), k = t.STRUC(6, last);
        const i8b need = (k + 1) * d * L;
        if (s.used + need >= s.capacity) {
          growll(eh, s.cells, s.used, s.capacity, s.capacity + need);
          if (eh.terminate)
            return;
        }
        k7vwvb(eh, s.cells, s.used, s.capacity, g, L / d, d, 2, k, gamma_from(last), d - k);
      }
      if (eh.terminate)
        return;
    }
    g += t.term_sizes(term);
  }
}

// Step B: the heads permuted so that the row of position m is the row of the equation at m. When the
// order is a permutation of the positions it is a gather through a copy of the heads (reads that do
// not wait for each other); otherwise each cycle is followed until it closes or leaves the range.
bool heads_to_positions(error_handler &eh, const k7vwva_store &s, const farray2<i8b> &IORD, i8b NDENSE,
                        i8b N) {
  const i8b lo = std::max<i8b>(NDENSE, 1);
  std::vector<char> moved;
  try {
    moved.assign(static_cast<std::size_t>(N + 1), 0);
    bool permutation = true;
    for (i8b m = lo; m <= N && permutation; ++m) {
      const i8b e = IORD(2, m);
      permutation = e >= lo && e <= N && moved[static_cast<std::size_t>(e)] == 0;
      if (permutation)
        moved[static_cast<std::size_t>(e)] = 1;
    }
    if (permutation && N >= lo) {
      const std::vector<linklist> old(&s.cells(lo), &s.cells(lo) + (N - lo + 1));
      for (i8b m = lo; m <= N; ++m)
        s.cells(m) = old[static_cast<std::size_t>(IORD(2, m) - lo)];
      return true;
    }
    std::fill(moved.begin(), moved.end(), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return false;
  }
  for (i8b m = lo; m <= N; ++m) {
    if (moved[static_cast<std::size_t>(m)] || IORD(2, m) == m)
      continue;
    const linklist first = s.cells(m);
    i8b cur = m;
    for (i8b guard = 0; guard <= N; ++guard) {
      moved[static_cast<std::size_t>(cur)] = 1;
      const i8b e = IORD(2, cur);
      if (e == m || e < 1 || e > N) {
        s.cells(cur) = first;
        break;
      }
      s.cells(cur) = s.cells(e);
      cur = e;
    }
  }
  return true;
}

// Step C: every cell the elimination will need, created before any arithmetic.
bool create_pattern(error_handler &eh, const k7vwva_store &s, i8b p, const sparse_mtx_llist &A,
                    const farray1<i8b> &LAKEYM, const farray1<wp> &D, i8b NDENSE, i8b N) {
  auto next_cell = [&]() -> i8b { return s.used + 1 <= s.capacity ? ++s.used : 0; };
  for (i8b i = N; i >= 2; --i) {
    if (s.cells(i).column == 0 || D(i) == 0.0)
      continue;
    i8b parent = 0;
    if (i > NDENSE) {
      if (LAKEYM(i - 1) + 2 <= LAKEYM(i))
        parent = A.IX(1, LAKEYM(i - 1) + 2);
    } else {
      for (i8b j = i - 1; j >= 2 && parent == 0; --j)
        if (D(j) != 0.0)
          parent = j;
    }
    if (parent < 1)
      continue;
    if (!room_for(eh, s, 2 * p, s.capacity + 100 * p))
      return false;
    if (s.cells(i).column < 0)
      continue;
    i8b at = parent;
    for (i8b c = i; c > 0; c = s.cells(c).next) {
      if (!chain_add(s.cells, at, s.cells(c).column, 0.0, next_cell)) {
        eh.eht_add({.message = "something went wrong with the linked list", .etype = ehs_internal, .id = 2});
        return false;
      }
    }
  }
  for (i8b e = 2; e <= N; ++e)
    if (s.cells(e).column == 0 && D(e) != 0.0)
      s.cells(e).column = 1;
  return true;
}

// The row path of equation i: AI -= D(i) w w', then the scaled row is propagated to the rows of its
// columns. False ends the step (a message was added).
struct row_path {
  error_handler &eh;
  const k7vwva_store &s;
  i8b p;
  farray1<wp> &AI;
  const sparse_mtx_llist &A;
  const farray1<i8b> &LAKEYM;
  const farray1<wp> &C;
  i8b NDENSE;
  i8b wv_unit;
  std::vector<wp> v;
  std::vector<i8b> cols;
  std::vector<wp> vals;

  bool nwvfr_ok(i8b id) {
    if (s.nwvfr >= 0)
      return true;
    eh.eht_add({.message = "unexpected value for nwvfr = " + to_string_integer_i8b(s.nwvfr),
                .etype = ehs_internal,
                .iv = 2016,
                .id = static_cast<i4b>(id)});
    return false;
  }

  // Adds -a times the scaled row into row j.
  bool propagate(i8b j, wp a, i8b id) {
    if (p <= 10)
      k7vwvv(eh, s.cells, s.used, s.free_head, s.nwvfr, s.capacity, j, -a, fspan1<const wp>(v.data(), 1, p),
             p);
    else
      k7vwvl(eh, s.cells, s.used, s.free_head, s.nwvfr, s.capacity, j, -a, vals.data(), cols.data(),
             static_cast<i8b>(cols.size()));
    return !eh.terminate && nwvfr_ok(id);
  }

  bool run(i8b i, wp Di) {
    if (s.cells(i).column < 0) {
      unexpected_file_row(eh, wv_unit);
      return false;
    }
    if (p <= 10) {
      v.assign(static_cast<std::size_t>(p), 0.0);
      for (i8b c = i; c > 0; c = s.cells(c).next)
        if (const i8b r = s.cells(c).column; r >= 1 && r <= p)
          v[static_cast<std::size_t>(r - 1)] += s.cells(c).value;
      for (i8b r = 1; r <= p; ++r) {
        const wp old = v[static_cast<std::size_t>(r - 1)];
        if (old == 0.0)
          continue;
        v[static_cast<std::size_t>(r - 1)] = Di * old;
        for (i8b t = 1; t <= r; ++t)
          AI(tri(r) + t) -= v[static_cast<std::size_t>(t - 1)] * old;
      }
    } else {
      cols.clear();
      vals.clear();
      for (i8b c = i; c > 0; c = s.cells(c).next) {
        const linklist &x = s.cells(c);
        if ((c == i && x.value == 0.0) || x.column < 1 || x.column > p)
          continue;
        cols.push_back(x.column);
        vals.push_back(x.value);
      }
      if (cols.empty())
        return true;
      for (std::size_t a = 0; a < cols.size(); ++a) {
        const wp old = vals[a];
        vals[a] = Di * old;
        const i8b r = cols[a];
        for (std::size_t b = 0; b <= a; ++b)
          AI(tri(r) + cols[b]) -= vals[b] * old;
      }
    }
    if (i > NDENSE) {
      const i8b e = LAKEYM(i);
      if (e == 0 || A.IX(1, e) == 0)
        return true;
      for (i8b q = e; q >= LAKEYM(i - 1) + 2; --q) {
        const i8b j = A.IX(1, q);
        if (!propagate(j, A.X(q), 2))
          return false;
        if (j >= i)
          break;
      }
    } else {
      for (i8b j = 2; j < i; ++j)
        if (const wp a = C(tri(i) + j); a != 0.0 && !propagate(j, a, 1))
          return false;
    }
    return true;
  }
};

constexpr double dense_task_share = 1.0 / 64;

// The dense path: every row as p values, row e at w[e p .. e p + p - 1]. Its arrays (about 40 N + 8 N p
// bytes, 8 N more per thread) live for the step alone: kept, they would add to the peak of the
// inversion that follows.
struct dense_wv {
  const sparse_mtx_llist &A;
  const farray1<i8b> &LAKEYM;
  const farray1<wp> &D;
  const farray1<wp> &C;
  i8b p, NDENSE, N, first;
  std::vector<wp> w{};              // the rows, p values each
  std::vector<i8b> task{};          // by row - first: its task, -1 above the tasks
  std::vector<i8b> rows{}, start{}; // rows of task t: rows[start[t] .. start[t+1])
  std::vector<double> weight{};     // entries of each task's rows
  // What the tasks send outside themselves, held in one arena per thread: a forest of many small
  // subtrees makes as many tasks as rows, and vectors of their own cost allocations for each of them.
  struct arena {
    std::vector<i8b> targets; // rows in the order each task first reached them
    std::vector<wp> sums;     // p per target
  };
  struct sent {            // what a task sends outside itself
    std::size_t arena = 0; // the arena of the thread that ran it
    std::size_t first = 0; // its targets: the arena's targets[first .. first + count)
    std::size_t count = 0;
  };
  std::vector<sent> out{};
  std::vector<arena> arenas{};
  std::vector<wp> ai{}; // each task's share of AI, packed, task t's at t p(p+1)/2

  dense_wv(const sparse_mtx_llist &A_, const farray1<i8b> &LAKEYM_, const farray1<wp> &D_,
           const farray1<wp> &C_, i8b p_, i8b NDENSE_, i8b N_)
      : A(A_), LAKEYM(LAKEYM_), D(D_), C(C_), p(p_), NDENSE(NDENSE_), N(N_),
        first(std::max<i8b>(NDENSE_ + 1, 2)) {}

  wp *row(i8b e) { return w.data() + static_cast<std::size_t>(e * p); }
  i8b task_of(i8b r) const { return r >= first ? task[static_cast<std::size_t>(r - first)] : -1; }

  // Row i eliminated: ai -= D(i) w_i w_i' (packed, 0-based), then send(j, a, v) for each row j the
  // row updates by -a v, v = D(i) w_i.
  // P > 0: p is P, known to the compiler.
  template <int P = 0, class Send> void eliminate(i8b i, wp *ai, wp *v, Send &&send) {
    const i8b p = P > 0 ? P : this->p;
    const wp *wi = row(i);
    const wp Di = D(i);
    bool any = false;
    for (i8b r = 0; r < p; ++r) {
      v[r] = Di * wi[r];
      any = any || wi[r] != 0.0;
    }
    if (!any)
      return;
    for (i8b r = 0; r < p; ++r) {
      const wp old = wi[r];
      if (old == 0.0)
        continue;
      wp *a = ai + tri(r + 1);
      for (i8b t = 0; t <= r; ++t)
        a[t] -= v[t] * old;
    }
    if (i > NDENSE) {
      const i8b e = LAKEYM(i);
      if (e == 0 || A.IX(1, e) == 0)
        return;
      for (i8b q = e; q >= LAKEYM(i - 1) + 2; --q) {
        const i8b j = A.IX(1, q);
        if (j >= i || j < 1)
          break;
        if (const wp a = A.X(q); a != 0.0)
          send(j, a, v);
      }
    } else {
      for (i8b j = 2; j < i; ++j)
        if (const wp a = C(tri(i) + j); a != 0.0)
          send(j, a, v);
    }
  }

  // The first lines of row i's keys and values from its end, its pivot and its dense row.
  void fetch_row(i8b i) {
    const i8b p0 = LAKEYM(i - 1) + 2, e = LAKEYM(i);
    for (i8b q = e; q >= p0 && q > e - 16; q -= 4)
      fetch_line(&A.IX(1, q));
    for (i8b q = e; q >= p0 && q > e - 16; q -= 8)
      fetch_line(&A.X(q));
    fetch_line(&D(i));
    fetch_line(row(i));
  }

  // The rows as dense values; false after a message.
  bool load(error_handler &eh, const k7vwva_store &s, i8b wv_unit) {
    for (i8b i = 2; i <= N; ++i)
      if (D(i) != 0.0 && s.cells(i).column < 0) {
        unexpected_file_row(eh, wv_unit);
        return false;
      }
    w.assign(static_cast<std::size_t>((N + 1) * p), 0.0);
    for (i8b e = 1; e <= N; ++e) {
      if (s.cells(e).column < 0)
        continue;
      wp *we = row(e);
      for (i8b c = e; c > 0; c = s.cells(c).next)
        if (const linklist &x = s.cells(c); x.column >= 1 && x.column <= p)
          we[x.column - 1] += x.value;
    }
    return true;
  }

  // The subtrees of at most dense_task_share of the entries as tasks (a row's parent: its first key
  // below it, when that is a sparse row).
  bool plan(error_handler &eh, i8b threads) {
    const auto span = static_cast<std::size_t>(std::max<i8b>(N - first + 1, 0));
    std::vector<i8b> parent(span, 0);
    std::vector<double> work(span, 0.0);
    // Each row's parent is one read far from the last: the rows are shared out over the threads.
    const int T = static_cast<int>(std::clamp<i8b>(std::min(threads, (N - first + 1) / 65536), 1, 256));
    parallel_guard guard(T);
#pragma omp parallel for num_threads(T) schedule(static)
    for (i8b r = first; r <= N; ++r)
      guard.run([&] {
        const i8b p0 = LAKEYM(r - 1) + 1, pe = LAKEYM(r);
        const auto at = static_cast<std::size_t>(r - first);
        work[at] = static_cast<double>(std::max<i8b>(pe - p0 + 1, 1));
        for (i8b q = p0; q <= pe; ++q)
          if (const i8b k = A.IX(1, q); k < r) {
            if (k >= first)
              parent[at] = k;
            break;
          }
      });
    if (guard.report(eh))
      return false;
    double total = 0.0;
    for (const double x : work)
      total += x;
    for (i8b r = N; r >= first; --r)
      if (const i8b up = parent[static_cast<std::size_t>(r - first)]; up != 0)
        work[static_cast<std::size_t>(up - first)] += work[static_cast<std::size_t>(r - first)];
    const i8b tasks = assign_subtree_tasks(parent, work, first, N, total * dense_task_share, task);
    start.assign(static_cast<std::size_t>(tasks + 1), 0);
    weight.assign(static_cast<std::size_t>(tasks), 0.0);
    for (i8b r = first; r <= N; ++r)
      if (const i8b t = task_of(r); t >= 0) {
        ++start[static_cast<std::size_t>(t + 1)];
        if (const i8b up = parent[static_cast<std::size_t>(r - first)]; up == 0 || task_of(up) != t)
          weight[static_cast<std::size_t>(t)] = work[static_cast<std::size_t>(r - first)];
      }
    for (std::size_t t = 1; t < start.size(); ++t)
      start[t] += start[t - 1];
    rows.assign(static_cast<std::size_t>(start.back()), 0);
    std::vector<i8b> fill(start.begin(), start.end() - 1);
    for (i8b r = first; r <= N; ++r)
      if (const i8b t = task_of(r); t >= 0)
        rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = r;
    out.assign(static_cast<std::size_t>(tasks), sent{});
    return true;
  }

  // The rows of task t from the highest down: ai (packed) -= their terms, each row they update within
  // the task -= a v, and each one outside it the same through the sums outside(j) gives for it.
  // P > 0: p is P, known to the compiler.
  template <int P, class Outside> void eliminate_task(i8b t, wp *ai, wp *v, Outside &&outside) {
    const i8b p = P > 0 ? P : this->p;
    auto send = [&](i8b j, wp a, const wp *x) {
      wp *to = task_of(j) == t ? row(j) : outside(j);
      for (i8b r = 0; r < p; ++r)
        to[r] -= a * x[r];
    };
    // The rows are spread over the factor: the row ends of a row some rows on, then the keys, values,
    // pivot and row of a nearer one, are asked for ahead of their use.
    constexpr i8b ahead = 4;
    const i8b lo = start[static_cast<std::size_t>(t)];
    for (i8b k = start[static_cast<std::size_t>(t + 1)] - 1; k >= lo; --k) {
      if (k - 2 * ahead >= lo)
        fetch_line(&LAKEYM(rows[static_cast<std::size_t>(k - 2 * ahead)] - 1));
      if (k - ahead >= lo)
        fetch_row(rows[static_cast<std::size_t>(k - ahead)]);
      if (const i8b i = rows[static_cast<std::size_t>(k)]; D(i) != 0.0)
        eliminate<P>(i, ai, v, send);
    }
  }

  // Task t on the arena `id`: its rows from the highest down; rows outside it receive nothing yet.
  // `where` (N + 1, all -1 on entry and on return) finds a target's place.
  // P > 0: p is P, known to the compiler.
  template <int P> void run_task(i8b t, std::vector<i8b> &where, std::vector<wp> &v, std::size_t id) {
    const i8b p = P > 0 ? P : this->p;
    sent &o = out[static_cast<std::size_t>(t)];
    arena &m = arenas[id];
    o.arena = id;
    o.first = m.targets.size();
    wp *share = ai.data() + static_cast<std::size_t>(t * (p * (p + 1) / 2));
    eliminate_task<P>(t, share, v.data(), [&](i8b j) {
      i8b &k = where[static_cast<std::size_t>(j)];
      if (k < 0) {
        k = static_cast<i8b>(m.targets.size() - o.first);
        m.targets.push_back(j);
        for (i8b r = 0; r < p; ++r) // p is small: no fill call per target
          m.sums.push_back(0.0);
      }
      return m.sums.data() + (o.first + static_cast<std::size_t>(k)) * static_cast<std::size_t>(p);
    });
    o.count = m.targets.size() - o.first;
    for (std::size_t q = o.first; q < m.targets.size(); ++q)
      where[static_cast<std::size_t>(m.targets[q])] = -1;
  }

  // One thread: the tasks in their order, each one's sums added to AI and to the rows above the tasks
  // (which no task reads) as soon as it ends: the additions and their order of the merge below,
  // without arenas, a share of AI per task or the sort. A forest of single rows (a random factor
  // beside a few fixed ones) makes a task of every row, where those cost more than the rows.
  // P > 0: p is P, known to the compiler.
  template <int P> void run_tasks_in_order(farray1<wp> &AI) {
    const i8b p = P > 0 ? P : this->p;
    const auto np = static_cast<std::size_t>(p * (p + 1) / 2);
    // A target is a row above the tasks: rows 1..N less the tasks' rows.
    const auto most = static_cast<std::size_t>(std::max<i8b>(N - static_cast<i8b>(rows.size()), 1));
    std::vector<i8b> where(static_cast<std::size_t>(N + 1), -1), targets(most);
    std::vector<wp> sums(most * static_cast<std::size_t>(p)), share(np), v(static_cast<std::size_t>(p));
    wp *const ai_out = AI.data();
    std::size_t count = 0;
    const auto ntasks = static_cast<i8b>(out.size());
    for (i8b t = 0; t < ntasks; ++t) {
      std::fill(share.begin(), share.end(), 0.0);
      count = 0;
      eliminate_task<P>(t, share.data(), v.data(), [&](i8b j) {
        i8b &k = where[static_cast<std::size_t>(j)];
        if (k < 0) {
          k = static_cast<i8b>(count);
          targets[count++] = j;
          for (i8b r = 0; r < p; ++r)
            sums[static_cast<std::size_t>(k * p + r)] = 0.0;
        }
        return sums.data() + static_cast<std::size_t>(k * p);
      });
      for (std::size_t k = 0; k < np; ++k)
        ai_out[k] += share[k];
      for (std::size_t k = 0; k < count; ++k) {
        wp *to = row(targets[k]);
        for (i8b r = 0; r < p; ++r)
          to[r] += sums[k * static_cast<std::size_t>(p) + static_cast<std::size_t>(r)];
        where[static_cast<std::size_t>(targets[k])] = -1;
      }
    }
  }

  // The tasks over `threads`, heaviest first; then their sums in task order.
  bool run_tasks(error_handler &eh, farray1<wp> &AI, i8b threads) {
    const auto ntasks = static_cast<i8b>(out.size());
    if (ntasks == 0)
      return true;
    if (threads <= 1 || ntasks == 1) {
      try {
        with_small_count(p, [&]<int P>() { run_tasks_in_order<P>(AI); });
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = ntasks * p});
        return false;
      }
      return true;
    }
    std::vector<i8b> by_weight(static_cast<std::size_t>(ntasks));
    for (i8b t = 0; t < ntasks; ++t)
      by_weight[static_cast<std::size_t>(t)] = t;
    std::stable_sort(by_weight.begin(), by_weight.end(), [&](i8b a, i8b b) {
      return weight[static_cast<std::size_t>(a)] > weight[static_cast<std::size_t>(b)];
    });
    const int T = static_cast<int>(std::clamp<i8b>(std::min(threads, ntasks), 1, 256));
    const auto np = static_cast<std::size_t>(p * (p + 1) / 2);
    try {
      ai.assign(static_cast<std::size_t>(ntasks) * np, 0.0);
      arenas.assign(static_cast<std::size_t>(T), arena{});
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = ntasks * p});
      return false;
    }
    parallel_guard guard(T);
    std::atomic<i8b> next{0};
#pragma omp parallel num_threads(T)
    guard.run([&] {
      const auto id = static_cast<std::size_t>(T > 1 ? omp_get_thread_num() : 0);
      std::vector<i8b> where(static_cast<std::size_t>(N + 1), -1);
      std::vector<wp> v(static_cast<std::size_t>(p));
      for (i8b k = next++; k < ntasks && !guard.failed(); k = next++) {
        const i8b t = by_weight[static_cast<std::size_t>(k)];
        // A few parameters, as most fits have: their loops known to the compiler.
        with_small_count(p, [&]<int P>() { run_task<P>(t, where, v, id); });
      }
    });
    if (guard.report(eh))
      return false;
    for (std::size_t t = 0; t < out.size(); ++t) {
      const wp *share = ai.data() + t * np;
      for (std::size_t k = 0; k < np; ++k)
        AI(static_cast<i8b>(k) + 1) += share[k];
      const sent &o = out[t];
      const arena &m = arenas[o.arena];
      for (std::size_t k = o.first; k < o.first + o.count; ++k) {
        wp *to = row(m.targets[k]);
        for (i8b r = 0; r < p; ++r)
          to[r] += m.sums[k * static_cast<std::size_t>(p) + static_cast<std::size_t>(r)];
      }
    }
    ai = {};
    arenas = {};
    return true;
  }

  // The rows above the tasks and the dense rows, from the highest down.
  void run_top(farray1<wp> &AI) {
    std::vector<wp> v(static_cast<std::size_t>(p));
    auto send = [&](i8b j, wp a, const wp *x) {
      wp *to = row(j);
      for (i8b r = 0; r < p; ++r)
        to[r] -= a * x[r];
    };
    for (i8b i = N; i >= 2; --i)
      if (D(i) != 0.0 && task_of(i) < 0)
        eliminate(i, AI.data(), v.data(), send);
  }

  // The values back into the rows' cells: a row eliminated keeps at least one cell, as the linked-list
  // path leaves it. A column a row lacks gets a cell in a second pass (the store grown once for all).
  bool store_back(error_handler &eh, const k7vwva_store &s) {
    std::vector<char> held(static_cast<std::size_t>(p));
    i8b missing = 0;
    for (i8b e = 1; e <= N; ++e) {
      if (s.cells(e).column < 0)
        continue;
      std::fill(held.begin(), held.end(), 0);
      const wp *we = row(e);
      for (i8b c = e; c > 0; c = s.cells(c).next) {
        linklist &x = s.cells(c);
        if (x.column < 1 || x.column > p)
          continue;
        char &h = held[static_cast<std::size_t>(x.column - 1)];
        x.value = h == 0 ? we[x.column - 1] : 0.0;
        h = 1;
      }
      for (i8b r = 0; r < p; ++r)
        missing += held[static_cast<std::size_t>(r)] == 0 && we[r] != 0.0 ? 1 : 0;
    }
    if (missing > 0) {
      if (!room_for(eh, s, missing, s.used + missing))
        return false;
      auto next_cell = [&]() -> i8b { return s.used + 1 <= s.capacity ? ++s.used : 0; };
      for (i8b e = 1; e <= N; ++e) {
        if (s.cells(e).column < 0)
          continue;
        std::fill(held.begin(), held.end(), 0);
        for (i8b c = e; c > 0; c = s.cells(c).next)
          if (const i8b col = s.cells(c).column; col >= 1 && col <= p)
            held[static_cast<std::size_t>(col - 1)] = 1;
        const wp *we = row(e);
        i8b at = e;
        for (i8b r = 0; r < p; ++r)
          if (held[static_cast<std::size_t>(r)] == 0 && we[r] != 0.0 &&
              !chain_add(s.cells, at, r + 1, we[r], next_cell)) {
            eh.eht_add(
                {.message = "something went wrong with the linked list", .etype = ehs_internal, .id = 3});
            return false;
          }
      }
    }
    for (i8b e = 2; e <= N; ++e)
      if (s.cells(e).column == 0 && D(e) != 0.0)
        s.cells(e).column = 1;
    return true;
  }
};

bool dense_path(error_handler &eh, const sparse_mtx_llist &A, const k7vwva_store &s, i8b p, farray1<wp> &AI,
                i8b NDENSE, i8b N, const farray1<i8b> &LAKEYM, const farray1<wp> &D, const farray1<wp> &C,
                const k7vwva_wv_run &run) {
  dense_wv d(A, LAKEYM, D, C, p, NDENSE, N);
  try {
    if (!d.load(eh, s, run.wv_unit))
      return false;
    if (!d.plan(eh, std::max<i8b>(run.threads, 1)))
      return false;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N * p});
    return false;
  }
  if (!d.run_tasks(eh, AI, std::max<i8b>(run.threads, 1)))
    return false;
  try {
    d.run_top(AI);
    return d.store_back(eh, s);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N * p});
    return false;
  }
}

} // namespace

void k7vwvb(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b capacity, i8b g, i8b levels,
            i8b stride, i8b mode, i8b k, fspan1<const wp> gamma, i8b p_t) {
  const i8b n_l = mode == 1 ? stride : levels;
  const i8b g0 = gamma.lbound();
  bool full = false;
  auto next_cell = [&]() -> i8b {
    ++used;
    if (used >= capacity) {
      eh.eht_add({.message = "something went wrong with the linked list",
                  .etype = ehs_internal,
                  .routine = "K7VWVB",
                  .id = 1});
      full = true;
      return 0;
    }
    return used;
  };
  for (i8b i = 1; i <= p_t; ++i) {
    if (gamma(g0 + i - 1) != 0.0)
      continue;
    for (i8b h = 1; h <= n_l; ++h)
      for (i8b j = 1; j <= k; ++j) {
        const i8b S = mode == 1 ? g + (i - 1) * n_l + h : g + (h - 1) * (p_t + k) + i;
        const i8b T = mode == 1 ? g + (p_t + j - 1) * n_l + h : g + (h - 1) * (p_t + k) + p_t + j;
        if (cells(S).column == 0)
          continue;
        const wp lambda = gamma(g0 + p_t * j + i - 1);
        i8b t = T;
        for (i8b c = S; c > 0; c = cells(c).next)
          if (!chain_add(cells, t, cells(c).column, lambda * cells(c).value, next_cell) || full)
            return;
      }
  }
}

void k7vwvl(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &free_head, i8b &nwvfr, i8b &capacity,
            i8b row, wp s, const wp *values, const i8b *columns, i8b n) {
  if (std::abs(s) < 1e-15)
    return;
  const i8b nwvfr_in = nwvfr;
  if (used > capacity - 2 * n && nwvfr < n) {
    growll(eh, cells, used, capacity, std::max(2 * capacity, used + n));
    if (eh.terminate) {
      eh.eht_add({.message = "reallocation error thrown in K7VWVL", .etype = ehs_continuation});
      return;
    }
  }
  if (nwvfr_in < 0)
    return;
  if (used > capacity) {
    eh.eht_add({.message = "something went wrong, expected lx <= mx: lx = " + to_string_integer_i8b(used) +
                           ", mx = " + to_string_integer_i8b(capacity),
                .etype = ehs_internal,
                .routine = "K7VWVL"});
    return;
  }
  auto next_cell = [&]() -> i8b {
    if (free_head >= 1 && free_head <= capacity && cells(free_head).next != 0) {
      const i8b q = free_head;
      free_head = cells(q).next;
      --nwvfr;
      return q;
    }
    if (used + 1 > capacity)
      return 0;
    if (nwvfr > 0)
      nwvfr = 0;
    return ++used;
  };
  i8b at = row;
  for (i8b i = 0; i < n; ++i) {
    const wp x = values[i] * s;
    if (std::abs(x) <= 1e-15)
      continue;
    if (!chain_add(cells, at, columns[i], x, next_cell)) {
      eh.eht_add({.message = "something went wrong, expected lx <= mx: lx = " + to_string_integer_i8b(used) +
                             ", mx = " + to_string_integer_i8b(capacity),
                  .etype = ehs_internal,
                  .routine = "K7VWVL"});
      return;
    }
  }
}

void k7vwvablock(error_handler &eh, const factor_arrays &factor, farray1<wp> &AI, const k7vwva_store &store,
                 i8b width, i8b NDENSE, i8b p, i8b &start) {
  eht_scope scope(eh, "K7VWVABLOCK");
  const sparse_mtx_llist &A = factor.SMTX_A;
  const farray1<i8b> &LAKEYM = factor.LAKEYM;
  const farray1<wp> &D = factor.D;
  farray1<linklist> &cells = store.cells;
  i8b &used = store.used, &capacity = store.capacity;
  const i8b i = start;
  i8b L = 1;
  if (width >= 3) {
    L = width - 1;
    for (i8b t = 0; t <= width - 3; ++t) {
      const i8b q = LAKEYM(i - 1) + 2 + t;
      const bool grows = i - 2 - t >= 1 && D(i - 2 - t) != 0.0 && q <= LAKEYM(i) && A.IX(1, q) == i - 1 - t &&
                         i - 1 - t != NDENSE && !(t == 1 && i < 225);
      if (!grows) {
        L = t + 1;
        break;
      }
    }
  }
  std::vector<wp> G, mult, saved;
  std::vector<i8b> mark, list, cursor;
  try {
    G.assign(static_cast<std::size_t>(p * L), 0.0);
    mult.assign(static_cast<std::size_t>(L), 0.0);
    saved.assign(static_cast<std::size_t>(L), 0.0);
    cursor.assign(static_cast<std::size_t>(L), 0);
    mark.assign(static_cast<std::size_t>(p + 1), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = L * p});
    return;
  }
  // Panel row r - 1 of column h - 1 holds w of equation i - h + 1 at parameter r.
  auto g = [&](i8b r, i8b h) -> wp & { return G[static_cast<std::size_t>((r - 1) + (h - 1) * p)]; };
  for (i8b h = 1; h <= L; ++h)
    for (i8b c = i - h + 1; c > 0; c = cells(c).next)
      if (const linklist &x = cells(c); x.value != 0.0 && x.column >= 1 && x.column <= p) {
        mark[static_cast<std::size_t>(x.column)] = 1;
        g(x.column, h) = x.value;
      }
  for (i8b r = 1; r <= p; ++r)
    if (mark[static_cast<std::size_t>(r)])
      list.push_back(r);
  const i8b k = static_cast<i8b>(list.size());
  // Compacted: row a (0-based) of the panel is parameter list[a].
  for (i8b h = 1; h <= L; ++h)
    for (i8b a = 0; a < k; ++a)
      g(a + 1, h) = g(list[static_cast<std::size_t>(a)], h);
  for (i8b h = 1; h <= L; ++h)
    cursor[static_cast<std::size_t>(h - 1)] = LAKEYM(i - h) + 1;
  for (i8b s = 2; s <= L; ++s) {
    for (i8b h = 1; h < s; ++h) {
      i8b &q = cursor[static_cast<std::size_t>(h - 1)];
      ++q;
      mult[static_cast<std::size_t>(h - 1)] = A.X(q) * D(i - h + 1);
    }
    for (i8b a = 1; a <= k; ++a) {
      wp sum = 0.0;
      for (i8b h = 1; h < s; ++h)
        sum += mult[static_cast<std::size_t>(h - 1)] * g(a, h);
      g(a, s) -= sum;
    }
  }
  for (i8b a = 1; a <= k; ++a) {
    for (i8b h = 1; h <= L; ++h) {
      saved[static_cast<std::size_t>(h - 1)] = g(a, h);
      g(a, h) *= D(i - h + 1);
    }
    const i8b r = list[static_cast<std::size_t>(a - 1)];
    for (i8b b = 1; b <= a; ++b) {
      wp sum = 0.0;
      for (i8b h = 1; h <= L; ++h)
        sum += g(b, h) * saved[static_cast<std::size_t>(h - 1)];
      AI(tri(r) + list[static_cast<std::size_t>(b - 1)]) -= sum;
    }
  }
  const i8b f = i - L + 1;
  for (i8b h = 1; h <= L; ++h)
    cursor[static_cast<std::size_t>(h - 1)] = LAKEYM(i - h + 1);
  auto next_cell = [&]() -> i8b { return used + 1 <= capacity ? ++used : 0; };
  for (i8b q = LAKEYM(f); q >= LAKEYM(f - 1) + 2; --q) {
    const i8b j = A.IX(1, q);
    if (j <= 0 || D(j) == 0.0)
      continue;
    for (i8b h = 1; h <= L; ++h) {
      i8b &c = cursor[static_cast<std::size_t>(h - 1)];
      const i8b lo = LAKEYM(i - h) + 1;
      while (c > lo && A.IX(1, c) < j)
        --c;
      mult[static_cast<std::size_t>(h - 1)] = A.IX(1, c) == j ? A.X(c) : 0.0;
    }
    // A row may need a cell per parameter; the pattern step normally made them all.
    if (capacity < used + k + 1) {
      growll(eh, cells, used, capacity, std::max(2 * capacity, used + k + 1));
      if (eh.terminate)
        return;
    }
    i8b at = j;
    for (i8b a = 1; a <= k; ++a) {
      wp x = 0.0;
      for (i8b h = 1; h <= L; ++h)
        x += mult[static_cast<std::size_t>(h - 1)] * g(a, h);
      if (std::abs(x) < 1e-12)
        continue;
      chain_add(cells, at, list[static_cast<std::size_t>(a - 1)], -x, next_cell);
    }
  }
  start = f;
}

void k7vwva_working_variables(error_handler &eh, const factor_arrays &f, const k7vwva_store &s, i8b p,
                              farray1<wp> &AI, i8b NDENSE, i8b N, const k7vwva_terms &terms,
                              const farray1<wp> &C, const k7vwva_wv_run &run) {
  const sparse_mtx_llist &A = f.SMTX_A;
  const farray2<i8b> &IORD = f.IORD;
  const farray1<i8b> &LAKEYM = f.LAKEYM;
  const farray1<wp> &D = f.D;
  if (terms.nterms > 0) {
    fold_xfa_rows(eh, s, terms);
    if (eh.terminate)
      return;
  }
  if (!heads_to_positions(eh, s, IORD, NDENSE, N))
    return;
  if (p >= 1 && p <= dense_row_params && N >= run.dense_from) {
    dense_path(eh, A, s, p, AI, NDENSE, N, LAKEYM, D, C, run);
    return;
  }
  if (!create_pattern(eh, s, p, A, LAKEYM, D, NDENSE, N))
    return;
  const i8b width = run.width;
  row_path rp{eh, s, p, AI, A, LAKEYM, C, NDENSE, run.wv_unit, {}, {}, {}};
  for (i8b i = N; i >= 2; --i) {
    if (D(i) == 0.0 || s.cells(i).column == 0)
      continue;
    if (!room_for(eh, s, 10 * p, s.capacity + 100 * p))
      return;
    if (i > 100 && i > NDENSE + 1 && D(i - 1) != 0.0 && LAKEYM(i) - LAKEYM(i - 1) > 9 &&
        A.IX(1, LAKEYM(i - 1) + 2) == i - 1) {
      i8b start = i;
      k7vwvablock(eh, f, AI, s, width, NDENSE, p, start);
      if (eh.terminate)
        return;
      i = start;
      continue;
    }
    if (!rp.run(i, D(i)))
      return;
  }
}

} // namespace ondrel
