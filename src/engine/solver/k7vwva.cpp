#include "engine/solver/k7vwva.hpp"

#include "engine/solver/dsnodebackpass.hpp"
#include "engine/solver/k7vwvi.hpp"
#include "engine/solver/k7vxij.hpp"
#include "engine/solver/l_mtnode.hpp"
#include "engine/solver/serial_blas.hpp"
#include "engine/solver/working_variable_absorption.hpp"

#include <omp.h>

#include <algorithm>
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
  // Keys fall from the diagonal (lo) to the top of row a: start at the highest position whose key is
  // at least the row's smallest column, then walk forward only.
  const i8b lo = z.LAKEYM[a - 1] + 1;
  i8b cur = z.LAKEYM[a];
  for (i8b top = cur, bottom = lo, b0 = z.key[pe]; bottom <= top;) {
    const i8b mid = bottom + (top - bottom) / 2;
    if (z.key[mid] >= b0) {
      cur = mid;
      bottom = mid + 1;
    } else {
      top = mid - 1;
    }
  }
  for (i8b r = pe; r >= q; --r) {
    const i8b b = z.key[r];
    while (cur > lo && z.key[cur] < b)
      --cur;
    const wp v = z.key[cur] == b ? z.val[cur] : 0.0;
    out[q - p0] -= v * m[r - p0];
    out[r - p0] -= v * mq;
  }
}

constexpr i8b node_limit = 200;
constexpr i8b long_row = 101;
// Long rows shorter than this are summed by their classes on the calling thread: a team would cost
// more in synchronisation than the pairs take on a busy machine, and the sums are the same either way.
constexpr i8b team_row = 400;

// The walk over the sparse rows, resumable at the rows whose pair loop is shared out: advance() runs
// rows until such a row is prepared, share(c) forms one class of its pairs, finish() completes it.
struct sparse_walk {
  error_handler &eh;
  const inverse_factor &f;
  i8b aiopt61;
  i8b i;
  std::vector<wp> m, work;
  i8b p0 = 0, pe = 0;
  wp Di = 0.0;
  bool failed = false;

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

  bool advance() {
    const i8b *L = f.LAKEYM, *key = f.key;
    wp *val = f.val;
    for (; i <= f.N; ++i) {
      p0 = L[i - 1] + 1;
      pe = L[i];
      if (pe < p0 + 1)
        continue;
      const i8b top = key[pe];
      if (top == 0) {
        bool own = false;
        for (i8b q = p0; q <= pe && !own; ++q)
          if (key[q] == i) {
            f.D[i] = val[q];
            own = true;
          }
        if (own)
          continue;
      } else if (top == 1) {
        val[pe] = 0.0;
        --pe;
      } else if (key[p0] == i) {
        f.D[i] = val[p0];
        continue;
      } else if (f.D[i] == 0.0) {
        continue;
      }
      const i8b n = pe - p0 + 1;
      if (top == 1 && node_start(n)) {
        i8b last = i - 1;
        l_mtnode(eh, f, node_limit, n, pe, i, last);
        if (eh.terminate) {
          failed = true;
          return false;
        }
        if (last >= i) {
          i = last;
          continue;
        }
      }
      if (!start_row()) {
        failed = true;
        return false;
      }
      if (n >= team_row)
        return true;
      if (n >= long_row) {
        for (int c = 0; c < classes; ++c)
          share(c);
        finish_row();
        continue;
      }
      for (i8b q = p0 + 1; q <= pe; ++q)
        pair_terms(f, p0, q, pe, m.data(), val + p0);
      diagonal();
    }
    return false;
  }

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

  void finish() {
    finish_row();
    ++i;
  }
};

// The sparse rows from `first` upward, in place, on the calling thread (BLAS too): a team per long row
// waited longer than it worked, most of all on a busy machine. The pair sums of a long row still go
// by their fixed classes, so the inverse does not depend on how it was once shared out.
bool invert_sparse(error_handler &eh, sparse_mtx_llist &A, const farray1<i8b> &LAKEYM, wp *P, wp *D,
                   i8b NDENSE, i8b N, i8b first, i8b aiopt61) {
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
  sparse_walk w{eh, f, aiopt61, first, {}, {}};
  const serial_blas one_thread;
  while (w.advance()) {
    for (int c = 0; c < classes; ++c)
      w.share(c);
    w.finish();
  }
  return !w.failed;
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
  if (!invert_sparse(eh, SMTX_A, LAKEYM, P, Dp, NDENSE, N, first, ctl.aiopt61))
    return;

  k7vxxi(eh, D.data(), IORD, N);
  if (eh.terminate)
    return;
  k7vwvi(eh, inverse, SMTX_A, NDENSE, N, IORD, LAKEYM, ctl.exchanges, ctl.size_hint);
}

} // namespace ondrel
