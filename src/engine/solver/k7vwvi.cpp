#include "engine/solver/k7vwvi.hpp"

#include "engine/solver/factor_storage.hpp"
#include "engine/solver/k7vxij.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace ondrel {

void empty_inverse_store(sparse_mtx_llist &inverse) {
  if (inverse.sm_type == sm_linked_list && inverse.IX.allocated() && inverse.X.allocated() &&
      inverse.X.size() >= inverse.SIZE)
    inverse.LX = 0;
  else
    inverse = sparse_mtx_llist{};
}

void k7vwvi(error_handler &eh, sparse_mtx_llist &inverse, sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N,
            const farray2<i8b> &IORD, farray1<i8b> &LAKEYM, i8b /*exchanges*/, i8b size_hint) {
  empty_inverse_store(inverse);
  eht_scope scope(eh, "K7VWVI");
  // Every element lands in the row of its larger equation. The linked rows are laid out whole, one
  // after another, from a count of each row (the head cell holds a row's first column): inserting
  // element by element into linked rows cost more than the inversion itself.
  const auto n1 = static_cast<std::size_t>(N + 1);
  std::vector<i8b> pos, length, filled, base;
  std::vector<std::pair<i8b, wp>> lower, row;
  std::vector<char> has_diagonal;
  try {
    pos.assign(n1, 0);
    length.assign(n1, 0);
    filled.assign(n1, 0);
    base.assign(n1, 0);
    has_diagonal.assign(n1, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  for (i8b u = NDENSE + 1; u <= N; ++u)
    pos[static_cast<std::size_t>(IORD(2, u))] = u;
  const i8b top = LAKEYM(N);
  auto factor_row = [&](i8b t) { // positions of the factor row of equation t, none when it is left out
    const i8b H = pos[static_cast<std::size_t>(t)];
    return H < 1 || LAKEYM(H - 1) >= top ? std::pair<i8b, i8b>{1, 0} : std::pair{LAKEYM(H - 1) + 1, LAKEYM(H)};
  };
  auto column = [&](i8b q) { return IORD(2, std::max<i8b>(SMTX_A.IX(1, q), 1)); };

  // Count: elements of excluded equations become 0 here, as in the factor store.
  for (i8b t = NDENSE + 1; t <= N; ++t) {
    const auto [lo, hi] = factor_row(t);
    const bool t_negative = IORD(1, t) < 0;
    for (i8b q = hi; q >= lo; --q) {
      const i8b c = column(q);
      if (t_negative || IORD(1, c) < 0)
        SMTX_A.X(q) = 0.0;
      ++length[static_cast<std::size_t>(std::max(c, t))];
      if (c == t)
        has_diagonal[static_cast<std::size_t>(t)] = 1;
    }
  }
  i8b cells = N - NDENSE, longest = 1;
  for (i8b t = NDENSE + 1; t <= N; ++t) {
    auto &len = length[static_cast<std::size_t>(t)];
    len += has_diagonal[static_cast<std::size_t>(t)] ? 0 : 1; // every row ends with its own column
    base[static_cast<std::size_t>(t)] = cells + 1;
    cells += len - 1;
    longest = std::max(longest, len);
  }
  try {
    row.reserve(static_cast<std::size_t>(longest));
    lower.reserve(static_cast<std::size_t>(longest));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  inverse.LX = 0;
  inverse.spmt_reserve(eh, std::max(size_hint, cells), {.form = sm_linked_list, .with_values = true});
  if (eh.terminate)
    return;
  inverse.LX = cells;
  // Slot k of row t: its head cell for k = 0, then its own cells.
  auto cell = [&](i8b t, i8b k) { return k == 0 ? t - NDENSE : base[static_cast<std::size_t>(t)] + k - 1; };

  for (i8b t = NDENSE + 1; t <= N; ++t) {
    const auto [lo, hi] = factor_row(t);
    lower.clear();
    // Columns increase along the factor row; row c > t receives column t in increasing t.
    for (i8b q = hi; q >= lo; --q) {
      const i8b c = column(q);
      if (c < t) {
        lower.emplace_back(c, SMTX_A.X(q));
      } else {
        const i8b at = cell(c, filled[static_cast<std::size_t>(c)]++);
        inverse.IX(1, at) = t;
        inverse.X(at) = SMTX_A.X(q);
      }
    }
    // Row t is complete: the columns above it (from rows up to t, increasing) merged with its own
    // lower columns (sorted), equal columns summed; its own column 0 when it had none.
    std::stable_sort(lower.begin(), lower.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    i8b &upper = filled[static_cast<std::size_t>(t)];
    if (!has_diagonal[static_cast<std::size_t>(t)]) {
      const i8b at = cell(t, upper++);
      inverse.IX(1, at) = t;
      inverse.X(at) = 0.0;
    }
    row.clear();
    std::size_t b = 0;
    for (i8b k = 0; k < upper || b < lower.size();) {
      std::pair<i8b, wp> next;
      if (k < upper && (b == lower.size() || inverse.IX(1, cell(t, k)) <= lower[b].first)) {
        next = {inverse.IX(1, cell(t, k)), inverse.X(cell(t, k))};
        ++k;
      } else {
        next = lower[b++];
      }
      if (!row.empty() && row.back().first == next.first)
        row.back().second += next.second;
      else
        row.push_back(next);
    }
    for (std::size_t k = 0; k < row.size(); ++k) {
      const i8b at = cell(t, static_cast<i8b>(k));
      inverse.IX(1, at) = row[k].first;
      inverse.X(at) = row[k].second;
      inverse.IX(2, at) = k + 1 < row.size() ? cell(t, static_cast<i8b>(k + 1)) : 0;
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
