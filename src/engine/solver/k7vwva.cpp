#include "engine/solver/k7vwva.hpp"

#include "engine/solver/dsnodebackpass.hpp"
#include "engine/solver/k7vwvi.hpp"
#include "engine/solver/k7vxij.hpp"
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

// t(2..j-1) = Z u over the inverted rows 2..j-1 (t and u indexed from 1).
void dense_product(const wp *P, const wp *D, i8b j, const wp *u, wp *t, i8b threads, std::vector<wp> &work) {
  std::fill(t, t + j, 0.0);
  if (j < 100 || threads < 2) {
    for (i8b r = 2; r < j; ++r)
      if (D[r] != 0.0)
        product_row(P, u, r, t);
    return;
  }
  const int T = static_cast<int>(threads);
  const auto ld = static_cast<std::size_t>(j);
#pragma omp parallel num_threads(T)
  {
    const int c = omp_get_thread_num();
    wp *col = work.data() + static_cast<std::size_t>(c) * ld;
    std::fill(col, col + ld, 0.0);
    for (i8b r = 2 + ((c - 1 + T) % T); r < j; r += T)
      if (r >= 2 && D[r] != 0.0)
        product_row(P, u, r, col);
  }
  for (int c = 0; c < T; ++c) {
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
    if (threads >= 2 && NDENSE >= 100)
      work.assign(static_cast<std::size_t>(NDENSE) * static_cast<std::size_t>(threads), 0.0);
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

// Z(a, b), a >= b, for the element path: the dense triangle, or row a of the inverted factor walked
// forward from `cursor` (indices increasing).
struct inverse_reader {
  const i8b *key; // key[q] = IX(1, q)
  const wp *val;  // val[q] = X(q)
  const wp *P;
  const i8b *LAKEYM;
  i8b NDENSE;
};

// Subtracts the pair terms of outer position q from out[] (indexed by position - p0).
inline void pair_terms(const inverse_reader &z, i8b p0, i8b q, i8b pe, const wp *m, wp *out) {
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

// The element path for row i: positions p0 (diagonal) .. pe (off-diagonals, columns decreasing).
bool invert_row(error_handler &eh, sparse_mtx_llist &A, const inverse_reader &z, wp *D, i8b i, i8b p0, i8b pe,
                i8b threads, std::vector<wp> &m, std::vector<wp> &work) {
  const i8b n = pe - p0 + 1;
  wp *val = A.X.data() - 1;
  const i8b *key = z.key;
  try {
    m.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  const wp Di = D[i];
  for (i8b k = 0; k < n; ++k)
    m[static_cast<std::size_t>(k)] = val[p0 + k] * Di;
  for (i8b q = p0 + 1; q <= pe; ++q)
    val[q] = m[static_cast<std::size_t>(q - p0)] * D[key[q]];
  if (threads < 2 || n < 101) {
    for (i8b q = p0 + 1; q <= pe; ++q)
      pair_terms(z, p0, q, pe, m.data(), val + p0);
  } else {
    const int T = static_cast<int>(threads);
    const auto ld = static_cast<std::size_t>(n);
    try {
      work.resize(ld * static_cast<std::size_t>(T));
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * threads});
      return false;
    }
#pragma omp parallel num_threads(T)
    {
      const int c = omp_get_thread_num();
      wp *col = work.data() + static_cast<std::size_t>(c) * ld;
      std::fill(col, col + ld, 0.0);
      for (i8b q = p0 + 1 + c; q <= pe; q += T)
        pair_terms(z, p0, q, pe, m.data(), col);
    }
    for (int c = 0; c < T; ++c) {
      const wp *col = work.data() + static_cast<std::size_t>(c) * ld;
      for (i8b q = p0 + 1; q <= pe; ++q)
        val[q] += col[q - p0];
    }
  }
  wp zd = Di;
  for (i8b q = p0 + 1; q <= pe; ++q)
    zd -= val[q] * m[static_cast<std::size_t>(q - p0)];
  if (std::abs(zd) < 1e-10 * Di)
    zd = 0.0;
  D[i] = zd;
  val[p0] = zd;
  return true;
}

// The sparse rows from `first` upward, in place.
bool invert_sparse(error_handler &eh, sparse_mtx_llist &A, const farray1<i8b> &LAKEYM, wp *P, wp *D,
                   i8b NDENSE, i8b N, i8b first, i8b threads) {
  // The walks read keys through a stride-1 copy of the key row of IX (2 x SIZE, column-major).
  std::vector<i8b> keys;
  const i8b *ix = A.IX.data();
  auto key = [&](i8b q) { return ix[2 * q - 2]; };
  try {
    keys.resize(static_cast<std::size_t>(A.SIZE + 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = A.SIZE});
    return false;
  }
  for (i8b q = 1; q <= A.SIZE; ++q)
    keys[static_cast<std::size_t>(q)] = key(q);
  const inverse_reader zr{keys.data(), A.X.data() - 1, P, LAKEYM.data() - 1, NDENSE};
  const i8b *L = LAKEYM.data() - 1;
  wp *val = A.X.data() - 1;
  std::vector<wp> m, work;
  for (i8b i = first; i <= N; ++i) {
    const i8b p0 = L[i - 1] + 1;
    i8b pe = L[i];
    if (pe < p0 + 1)
      continue;
    const i8b top = keys[static_cast<std::size_t>(pe)];
    if (top == 0) {
      bool own = false;
      for (i8b q = p0; q <= pe && !own; ++q)
        if (keys[static_cast<std::size_t>(q)] == i) {
          D[i] = val[q];
          own = true;
        }
      if (own)
        continue;
    } else if (top == 1) {
      val[pe] = 0.0;
      --pe;
    } else if (keys[static_cast<std::size_t>(p0)] == i) {
      D[i] = val[p0];
      continue;
    } else if (D[i] == 0.0) {
      continue;
    }
    if (!invert_row(eh, A, zr, D, i, p0, pe, threads, m, work))
      return false;
  }
  return true;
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
  if (!invert_sparse(eh, SMTX_A, LAKEYM, P, Dp, NDENSE, N, first, threads))
    return;

  k7vxxi(eh, D.data(), IORD, N);
  if (eh.terminate)
    return;
  k7vwvi(eh, inverse, SMTX_A, NDENSE, N, IORD, LAKEYM, ctl.exchanges, ctl.size_hint);
}

} // namespace ondrel
