#include "engine/solver/k7vwvi.hpp"

#include "engine/solver/factor_storage.hpp"
#include "foundation/fetch_line.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// Orders a row's elements by column, equal columns keeping their order. Most rows are short: they are
// sorted in place, without the buffer that a general stable sort takes for every call.
void sort_by_column(std::vector<std::pair<i8b, wp>> &row) {
  constexpr std::size_t short_row = 32;
  if (row.size() > short_row) {
    std::stable_sort(row.begin(), row.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return;
  }
  for (std::size_t k = 1; k < row.size(); ++k) {
    const std::pair<i8b, wp> e = row[k];
    std::size_t j = k;
    for (; j > 0 && row[j - 1].first > e.first; --j)
      row[j] = row[j - 1];
    row[j] = e;
  }
}

} // namespace

void empty_inverse_store(sparse_mtx_llist &inverse) {
  if (inverse.sm_type == sm_compressed_reverse && inverse.IX.allocated() && inverse.X.allocated() &&
      inverse.X.size() >= inverse.SIZE)
    inverse.LX = 0;
  else
    inverse = sparse_mtx_llist{};
}

void k7vwvi(error_handler &eh, sparse_mtx_llist &inverse, sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N,
            const farray2<i8b> &IORD, farray1<i8b> &LAKEYM, i8b /*exchanges*/, i8b size_hint,
            handover_work *work) {
  eht_scope scope(eh, "K7VWVI");
  // Every element lands in the row of its larger equation. The rows are written straight into a
  // second compressed-reverse container laid out from a count of each row, which then becomes SMTX_A
  // (the factor's arrays are kept in `inverse` for the next pass): building linked rows first and
  // copying them over cost a third of the inversion.
  const auto n1 = static_cast<std::size_t>(N + 1);
  handover_work own;
  handover_work &arrays = work != nullptr ? *work : own;
  auto &pos = arrays.pos, &upper = arrays.upper, &length = arrays.length, &top = arrays.top,
       &filled = arrays.filled;
  auto &has_diagonal = arrays.has_diagonal;
  auto &lower = arrays.lower;
  try {
    pos.assign(n1, 0);
    upper.assign(n1, 0);
    length.assign(n1, 0);
    top.assign(n1, 0);
    filled.assign(n1, 0);
    has_diagonal.assign(n1, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  for (i8b u = NDENSE + 1; u <= N; ++u)
    pos[static_cast<std::size_t>(IORD(2, u))] = u;
  const i8b last = LAKEYM(N);
  auto factor_row = [&](i8b t) { // positions of the factor row of equation t, none when it is left out
    const i8b H = pos[static_cast<std::size_t>(t)];
    return H < 1 || LAKEYM(H - 1) >= last ? std::pair<i8b, i8b>{1, 0}
                                          : std::pair{LAKEYM(H - 1) + 1, LAKEYM(H)};
  };
  auto column = [&](i8b q) { return IORD(2, std::max<i8b>(SMTX_A.IX(1, q), 1)); };
  // The fill pass visits the factor rows in assembly order, which is a random order in the factor's
  // memory: the row start of an equation a few rows on, and its first lines of keys and values, are
  // asked for ahead (the row ends of one further on first, as the row start reads them).
  constexpr i8b ahead = 8;
  const i8b *row_end = LAKEYM.data() - LAKEYM.lbound();
  const i8b *ix = SMTX_A.IX.data();
  const wp *xv = SMTX_A.X.data();
  const i8b factor_size = std::min(SMTX_A.X.size(), SMTX_A.IX.size() / 2);
  const i8b first_row = LAKEYM.lbound() + 1, last_row = LAKEYM.ubound();
  auto fetch_row = [&](i8b t) {
    if (t + 2 * ahead <= N)
      if (const i8b H = pos[static_cast<std::size_t>(t + 2 * ahead)]; H >= first_row && H <= last_row)
        fetch_line(row_end + H - 1);
    if (t + ahead > N)
      return;
    const i8b H = pos[static_cast<std::size_t>(t + ahead)];
    if (H < first_row || H > last_row)
      return;
    const i8b hi = row_end[H], lo = row_end[H - 1] + 1;
    if (hi < 1 || hi > factor_size)
      return;
    for (i8b q = hi; q >= std::max<i8b>({lo, hi - 7, 1}); q -= 4)
      fetch_line(ix + 2 * (q - 1));
    fetch_line(xv + hi - 1);
  };

  // Count: elements of excluded equations become 0 here, as in the factor store, and each key becomes
  // its column. Row t receives its columns from rows up to t (`upper`, the diagonal among them) and
  // from its own factor row. The counts do not depend on the order of the rows: they are taken in
  // the factor's order, which reads its memory from end to end.
  for (i8b H = NDENSE + 1; H <= N; ++H) {
    const i8b t = IORD(2, H);
    if (t <= NDENSE || t > N || pos[static_cast<std::size_t>(t)] != H)
      continue;
    const auto [lo, hi] = factor_row(t);
    const bool t_negative = IORD(1, t) < 0;
    for (i8b q = hi; q >= lo; --q) {
      const i8b c = column(q);
      SMTX_A.IX(1, q) = c; // the factor's keys are not needed again: the fill pass reads columns
      if (t_negative || IORD(1, c) < 0)
        SMTX_A.X(q) = 0.0;
      ++length[static_cast<std::size_t>(std::max(c, t))];
      if (c >= t)
        ++upper[static_cast<std::size_t>(c)];
      if (c == t)
        has_diagonal[static_cast<std::size_t>(t)] = 1;
    }
  }
  i8b cells = 0, longest = 1;
  for (i8b t = NDENSE + 1; t <= N; ++t) {
    const auto k = static_cast<std::size_t>(t);
    if (!has_diagonal[k]) { // every row ends with its own column
      ++length[k];
      ++upper[k];
    }
    cells += length[k];
    longest = std::max(longest, length[k]);
  }
  try {
    lower.reserve(static_cast<std::size_t>(longest));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  const i8b need = std::max(size_hint, cells);
  if (inverse.sm_type != sm_compressed_reverse || !inverse.X.allocated() ||
      inverse.SIZE < std::max<i8b>(need, 10))
    inverse = sparse_mtx_llist{};
  inverse.LX = 0;
  inverse.spmt_reserve(eh, need, {.form = sm_compressed_reverse, .with_values = true});
  if (eh.terminate)
    return;
  sparse_mtx_llist &out = inverse;
  // Row N at the top, each row's keys ascending towards position 1 (slot k of row t at top(t) - k);
  // the columns from rows up to t wait in the row's last upper(t) slots, increasing, until row t is
  // merged from its first slot on (the merge never writes past what it has still to read).
  for (i8b t = N, at = out.SIZE; t > NDENSE; --t) {
    const auto k = static_cast<std::size_t>(t);
    top[k] = at;
    filled[k] = length[k] - upper[k];
    at -= length[k];
  }
  auto slot = [&](i8b t, i8b k) { return top[static_cast<std::size_t>(t)] - k; };
  i8b written = 0;
  for (i8b t = NDENSE + 1; t <= N; ++t) {
    const auto k = static_cast<std::size_t>(t);
    fetch_row(t);
    const auto [lo, hi] = factor_row(t);
    lower.clear();
    for (i8b q = hi; q >= lo; --q) {
      const i8b c = SMTX_A.IX(1, q);
      if (c < t) {
        lower.emplace_back(c, SMTX_A.X(q));
      } else {
        const i8b s = slot(c, filled[static_cast<std::size_t>(c)]++);
        out.IX(1, s) = t;
        out.X(s) = SMTX_A.X(q);
      }
    }
    if (!has_diagonal[k]) {
      const i8b s = slot(t, filled[k]++);
      out.IX(1, s) = t;
      out.X(s) = 0.0;
    }
    // Merge: equal columns summed, those from rows up to t first.
    sort_by_column(lower);
    i8b w = 0, r = length[k] - upper[k];
    std::size_t b = 0;
    while (r < length[k] || b < lower.size()) {
      std::pair<i8b, wp> next;
      if (r < length[k] && (b == lower.size() || out.IX(1, slot(t, r)) <= lower[b].first)) {
        next = {out.IX(1, slot(t, r)), out.X(slot(t, r))};
        ++r;
      } else {
        next = lower[b++];
      }
      if (w > 0 && out.IX(1, slot(t, w - 1)) == next.first) {
        out.X(slot(t, w - 1)) += next.second;
      } else {
        out.IX(1, slot(t, w)) = next.first;
        out.X(slot(t, w)) = next.second;
        ++w;
      }
    }
    filled[k] = w; // the row's entries from here on
    written += w;
  }
  if (written < cells) { // equal columns summed: close the gaps, rows moving up
    for (i8b t = N, at = out.SIZE; t > NDENSE; --t) {
      const i8b from = top[static_cast<std::size_t>(t)], n = filled[static_cast<std::size_t>(t)];
      for (i8b s = 0; s < n && at != from; ++s) {
        out.IX(1, at - s) = out.IX(1, from - s);
        out.X(at - s) = out.X(from - s);
      }
      at -= n;
    }
  }
  out.LX = written;
  for (i8b t = NDENSE + 1; t <= N; ++t)
    LAKEYM(t) = filled[static_cast<std::size_t>(t)];
  std::swap(SMTX_A, out);
  recalculate_lakeym(eh, NDENSE, N, LAKEYM, SMTX_A);
}

namespace {
inline i8b tri(i8b j) {
  return j * (j - 1) / 2;
}
} // namespace

void k7vwvk(error_handler &eh, farray1<wp> &result, const farray1<wp> &C, const farray1<linklist> &cells,
            i8b p, const farray1<wp> &AI, i8b NDENSE, i8b length, fspan1<const i8b> roles) {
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
  const auto role = [&](i8b v) {
    return v >= roles.lbound() && v <= roles.ubound() ? roles(v) : bordered_taken;
  };
  for (i8b k = 1; k <= p * (p + 1) / 2; ++k)
    B[static_cast<std::size_t>(k)] = AI(k);
  // A position left out keeps a zero row and column: its pivot below is then 0 and nothing of it enters.
  for (i8b v = 1; v <= p; ++v)
    if (role(v) == bordered_left_out) {
      for (i8b l = 1; l <= v; ++l)
        b(v, l) = 0.0;
      for (i8b i = v + 1; i <= p; ++i)
        b(i, v) = 0.0;
    }
  for (i8b k = 2; k <= NDENSE; ++k) {
    const wp d = C(tri(k) + k);
    if (!(d > 1e-10))
      continue;
    if (cells(k).column > 0)
      for (i8b c = k; c > 0; c = cells(c).next)
        if (role(cells(c).column) == bordered_taken)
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
