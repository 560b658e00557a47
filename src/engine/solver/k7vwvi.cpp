#include "engine/solver/k7vwvi.hpp"

#include "engine/solver/factor_storage.hpp"
#include "engine/solver/k7vxij.hpp"
#include "matrices/k7vlli.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace ondrel {

void k7vwvi(error_handler &eh, sparse_mtx_llist &inverse, sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N,
            const farray2<i8b> &IORD, farray1<i8b> &LAKEYM, i8b /*exchanges*/, i8b size_hint) {
  inverse = sparse_mtx_llist{};
  eht_scope scope(eh, "K7VWVI");
  std::vector<i8b> pos, cursor;
  std::vector<std::pair<i8b, wp>> kept;
  try {
    pos.assign(static_cast<std::size_t>(N + 1), 0);
    cursor.assign(static_cast<std::size_t>(N + 1), 0);
    kept.reserve(static_cast<std::size_t>(N));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  inverse.LX = 0;
  inverse.spmt_reserve(eh, std::max(size_hint, LAKEYM(N)), {.form = sm_linked_list, .with_values = true});
  if (eh.terminate)
    return;
  for (i8b u = NDENSE + 1; u <= N; ++u) {
    pos[static_cast<std::size_t>(IORD(2, u))] = u;
    cursor[static_cast<std::size_t>(u)] = u - NDENSE;
    inverse.spmt_add(eh, u, 0.0, 0);
    if (eh.terminate)
      return;
  }
  const i8b top = LAKEYM(N);
  for (i8b t = NDENSE + 1; t <= N; ++t) {
    const i8b H = pos[static_cast<std::size_t>(t)];
    if (H < 1 || LAKEYM(H - 1) >= top)
      continue;
    kept.clear();
    const bool t_negative = IORD(1, t) < 0;
    for (i8b q = LAKEYM(H); q > LAKEYM(H - 1); --q) {
      const i8b c = IORD(2, std::max<i8b>(SMTX_A.IX(1, q), 1));
      if (t_negative || IORD(1, c) < 0)
        SMTX_A.X(q) = 0.0;
      if (c < t) {
        kept.emplace_back(c, SMTX_A.X(q));
      } else {
        // Row c receives its columns t in increasing order: continue where its last insertion ended.
        i8b &at = cursor[static_cast<std::size_t>(c)];
        k7vlli(eh, inverse, at, t, SMTX_A.X(q));
        if (eh.terminate)
          return;
      }
    }
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    i8b at = t - NDENSE;
    for (const auto &[c, v] : kept) {
      k7vlli(eh, inverse, at, c, v);
      if (eh.terminate)
        return;
    }
  }
  SMTX_A.spmt_empty(false);
  SMTX_A.spmt_reserve(eh, inverse.LX, {.form = sm_compressed_reverse});
  if (eh.terminate)
    return;
  for (i8b t = N; t > NDENSE; --t) {
    i8b count = 0;
    k7vxil(eh, inverse, SMTX_A, t - NDENSE, count);
    if (eh.terminate)
      return;
    LAKEYM(t) = count;
  }
  recalculate_lakeym(eh, NDENSE, N, LAKEYM, SMTX_A);
}

namespace {
inline i8b tri(i8b j) {
  return j * (j - 1) / 2;
}
} // namespace

void k7vwvk(error_handler &eh, farray1<wp> &result, const farray1<wp> &C, const farray1<linklist> &cells,
            i8b p, const farray1<wp> &AI, i8b NDENSE, i8b length) {
  result.deallocate();
  eht_scope scope(eh, "K7VWVK");
  const i8b q = p + NDENSE;
  std::vector<wp> B, R;
  try {
    B.assign(static_cast<std::size_t>(q * (q + 1) / 2 + 1), 0.0);
    R.assign(static_cast<std::size_t>(q + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
    return;
  }
  auto b = [&](i8b j, i8b k) -> wp & { return B[static_cast<std::size_t>(tri(j) + k)]; };
  for (i8b k = 1; k <= p * (p + 1) / 2; ++k)
    B[static_cast<std::size_t>(k)] = AI(k);
  for (i8b k = 2; k <= NDENSE; ++k) {
    const wp d = C(tri(k) + k);
    if (!(d > 1e-10))
      continue;
    if (cells(k).column > 0)
      for (i8b c = k; c > 0; c = cells(c).next)
        b(p + k, cells(c).column) = cells(c).value / d;
    for (i8b l = 2; l < k; ++l)
      b(p + k, p + l) = C(tri(k) + l) / d;
    b(p + k, p + k) = 1.0 / d;
  }
  // Absorb the parameter block from its last parameter down: rows become multipliers and pivots.
  for (i8b v = p; v >= 2; --v) {
    const wp tol = std::max(1e-8 * AI(tri(v) + v), 1e-12);
    if (b(v, v) < tol) {
      for (i8b l = 1; l <= v; ++l)
        b(v, l) = 0.0;
      R[static_cast<std::size_t>(v)] = 0.0;
      continue;
    }
    R[static_cast<std::size_t>(v)] = 1.0 / b(v, v);
    for (i8b l = 1; l < v; ++l)
      R[static_cast<std::size_t>(l)] = b(v, l) * R[static_cast<std::size_t>(v)];
    for (i8b i = 1; i < v; ++i)
      for (i8b l = 1; l <= i; ++l)
        b(i, l) -= R[static_cast<std::size_t>(l)] * b(v, i);
    for (i8b l = 1; l <= v; ++l)
      b(v, l) = R[static_cast<std::size_t>(l)];
  }
  if (p >= 1) {
    if (b(1, 1) > 1e-10 * AI(1))
      b(1, 1) = 1.0 / b(1, 1);
    else
      b(1, 1) = R[1] = 0.0;
  }
  result.allocate(1, length, 0.0);
  if (!result.allocated()) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = length});
    return;
  }
  if (NDENSE >= 1 && p == 0)
    result(1) = C(1);
  for (i8b j = 2; j <= q; ++j) {
    std::fill(R.begin(), R.begin() + j, 0.0);
    for (i8b r = 1; r < j; ++r) {
      wp s = 0.0;
      for (i8b l = 1; l <= r; ++l)
        s += b(r, l) * b(j, l);
      R[static_cast<std::size_t>(r)] += s;
      for (i8b l = 1; l < r; ++l)
        R[static_cast<std::size_t>(l)] += b(r, l) * b(j, r);
    }
    wp z = b(j, j);
    for (i8b l = 1; l < j; ++l)
      z += R[static_cast<std::size_t>(l)] * b(j, l);
    for (i8b l = 1; l < j; ++l)
      b(j, l) = -R[static_cast<std::size_t>(l)];
    b(j, j) = z;
    if (const i8b k = j - p; k >= 1) {
      result(tri(k) + 1) = C(tri(k) + 1);
      for (i8b l = 2; l <= k; ++l)
        result(tri(k) + l) = b(j, p + l);
    }
  }
}

} // namespace ondrel
