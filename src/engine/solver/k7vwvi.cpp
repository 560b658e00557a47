#include "engine/solver/k7vwvi.hpp"

#include "engine/solver/factor_storage.hpp"
#include "foundation/fetch_line.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/parallel_guard.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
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

namespace {

// The entries of one factor row (equation t at positions lo..hi) are rewritten to columns (elements
// of excluded equations 0) and counted into the rows they land in: `upper` (the part's counts) for
// columns from t up, row t's own count for those below.
void count_row(i8b t, i8b lo, i8b hi, i8b *ix, wp *x, const farray2<i8b> &IORD, handover_work &a,
               i8b *upper) {
  const bool t_negative = IORD(1, t) < 0;
  for (i8b q = hi; q >= lo; --q) {
    const i8b c = IORD(2, std::max<i8b>(ix[2 * (q - 1)], 1));
    ix[2 * (q - 1)] = c; // the factor's keys are not needed again: the fill pass reads columns
    if (t_negative || IORD(1, c) < 0)
      x[q - 1] = 0.0;
    if (c < t) {
      ++a.own_lower[static_cast<std::size_t>(t)];
    } else {
      ++upper[c];
      if (c == t)
        a.has_diagonal[static_cast<std::size_t>(t)] = 1;
    }
  }
}

// Each element of factor row t (positions lo..hi, in that row's order) goes to the row of its larger
// equation: the columns below t into `lower` when given, else into the lower slots of row t; the
// others into the upper slots of their row at the part's next slot (`next`).
void fill_row(i8b t, i8b lo, i8b hi, const i8b *ix, const wp *x, handover_work &a, i8b *out_ix, wp *out_x,
              i8b *next, std::vector<std::pair<i8b, wp>> *lower) {
  for (i8b q = hi; q >= lo; --q) {
    const i8b c = ix[2 * (q - 1)];
    if (c < t && lower != nullptr) {
      lower->emplace_back(c, x[q - 1]);
      continue;
    }
    i8b s;
    if (c < t) {
      s = a.top[static_cast<std::size_t>(t)] - a.filled[static_cast<std::size_t>(t)]++;
      out_ix[2 * (s - 1)] = c;
    } else {
      s = a.top[static_cast<std::size_t>(c)] - next[c]++;
      out_ix[2 * (s - 1)] = t;
    }
    out_x[s - 1] = x[q - 1];
  }
}

// Row t merged in place from its slots: the lower part ordered by column (stably), the upper part
// already so, equal columns summed, those from rows up to t first. `lower` holds the lower part when
// `in_slots` is false. Returns the row's entries.
i8b merge_row(i8b t, handover_work &a, i8b *out_ix, wp *out_x, std::vector<std::pair<i8b, wp>> &lower,
              bool in_slots) {
  const auto r = static_cast<std::size_t>(t);
  const i8b top = a.top[r], nl = a.length[r] - a.upper[r], n = a.length[r];
  auto key = [&](i8b j) -> i8b & { return out_ix[2 * (top - j - 1)]; };
  auto val = [&](i8b j) -> wp & { return out_x[top - j - 1]; };
  if (in_slots) {
    lower.clear();
    for (i8b j = 0; j < nl; ++j)
      lower.emplace_back(key(j), val(j));
  }
  sort_by_column(lower);
  i8b w = 0, u = nl; // a write never passes what is still to be read
  std::size_t b = 0;
  while (u < n || b < lower.size()) {
    std::pair<i8b, wp> next;
    if (u < n && (b == lower.size() || key(u) <= lower[b].first)) {
      next = {key(u), val(u)};
      ++u;
    } else {
      next = lower[b++];
    }
    if (w > 0 && key(w - 1) == next.first) {
      val(w - 1) += next.second;
    } else {
      key(w) = next.first;
      val(w) = next.second;
      ++w;
    }
  }
  return w;
}

// The result's store: `inverse` itself when it is compressed-reverse with values and room for `need`
// entries, else a fresh one.
void reserve_result(error_handler &eh, sparse_mtx_llist &inverse, i8b need, i8b threads) {
  if (inverse.sm_type != sm_compressed_reverse || !inverse.X.allocated() ||
      inverse.SIZE < std::max<i8b>(need, 10)) {
    // Fresh storage (a fit's first hand-over): its pages are mapped in and cleared on the team, not
    // faulted in one by one by a single thread.
    inverse = sparse_mtx_llist{};
    reserve_factor(eh, inverse, need, threads);
  } else {
    inverse.LX = 0;
    inverse.spmt_reserve(eh, need, {.form = sm_compressed_reverse, .with_values = true});
  }
}

using handover_plan = handover_work::plan_store;

// Whether the plan was made for this factor: the same equations, order, row ends and keys.
bool plan_matches(const handover_plan &plan, const farray2<i8b> &IORD, const farray1<i8b> &LAKEYM,
                  const i8b *ix, i8b NDENSE, i8b N) {
  if (!plan.valid || plan.N != N || plan.NDENSE != NDENSE)
    return false;
  for (i8b u = 1; u <= N; ++u)
    if (IORD(1, u) != plan.iord[static_cast<std::size_t>(2 * (u - 1))] ||
        IORD(2, u) != plan.iord[static_cast<std::size_t>(2 * (u - 1) + 1)])
      return false;
  const i8b last = LAKEYM(N), first = LAKEYM(NDENSE) + 1;
  for (i8b H = NDENSE; H <= N; ++H)
    if (last - LAKEYM(H) != plan.ends[static_cast<std::size_t>(H - NDENSE)])
      return false;
  if (static_cast<i8b>(plan.keys.size()) != std::max<i8b>(last - first + 1, 0))
    return false;
  for (i8b q = first; q <= last; ++q)
    if (ix[2 * (q - 1)] != plan.keys[static_cast<std::size_t>(last - q)])
      return false;
  return true;
}

// The plan of the hand-over that follows, from the factor before it: every element lands in the row
// of its larger equation at the smaller one (a zero when either equation is excluded), each row
// ordered by column with a zero diagonal where none lands. False (no plan) for rows outside the
// factor or a row with two elements in one column, which the hand-over sums.
template <class RowAt>
bool make_plan(handover_plan &plan, const farray2<i8b> &IORD, const farray1<i8b> &LAKEYM, const i8b *ix,
               i8b NDENSE, i8b N, RowAt &&row_at) {
  plan.valid = false;
  const i8b last = LAKEYM(N), first = LAKEYM(NDENSE) + 1;
  if (NDENSE < 0 || N <= NDENSE || last < first)
    return false;
  plan.N = N;
  plan.NDENSE = NDENSE;
  plan.iord.resize(static_cast<std::size_t>(2 * N));
  for (i8b u = 1; u <= N; ++u) {
    plan.iord[static_cast<std::size_t>(2 * (u - 1))] = IORD(1, u);
    plan.iord[static_cast<std::size_t>(2 * (u - 1) + 1)] = IORD(2, u);
  }
  plan.ends.resize(static_cast<std::size_t>(N - NDENSE + 1));
  for (i8b H = NDENSE; H <= N; ++H)
    plan.ends[static_cast<std::size_t>(H - NDENSE)] = last - LAKEYM(H);
  plan.keys.resize(static_cast<std::size_t>(last - first + 1));
  for (i8b q = first; q <= last; ++q)
    plan.keys[static_cast<std::size_t>(last - q)] = ix[2 * (q - 1)];
  const auto rows = static_cast<std::size_t>(N - NDENSE);
  auto at = [&](i8b R) { return static_cast<std::size_t>(R - NDENSE - 1); };
  large_vector<i8b> start(rows + 1, 0);
  large_vector<char> diagonal(rows, 0);
  // Calls f(row, column, source) for every element of the factor; false for one outside the rows.
  auto each_element = [&](auto &&f) {
    for (i8b H = NDENSE + 1; H <= N; ++H) {
      const auto r = row_at(H);
      if (r.t <= 0)
        continue;
      if (r.lo < first || r.hi > last)
        return false;
      const bool t_negative = IORD(1, r.t) < 0;
      for (i8b q = r.lo; q <= r.hi; ++q) {
        const i8b c = IORD(2, std::max<i8b>(ix[2 * (q - 1)], 1));
        const i8b R = std::max(r.t, c);
        if (R <= NDENSE || R > N || c < 1)
          return false;
        f(R, std::min(r.t, c), t_negative || IORD(1, c) < 0 ? 0 : last - q + 1);
      }
    }
    return true;
  };
  if (!each_element([&](i8b R, i8b C, i8b) {
        ++start[at(R) + 1];
        if (C == R)
          diagonal[at(R)] = 1;
      }))
    return false;
  plan.lengths.resize(rows);
  for (std::size_t k = 0; k < rows; ++k) {
    plan.lengths[k] = start[k + 1] + (diagonal[k] ? 0 : 1);
    start[k + 1] = start[k] + plan.lengths[k];
  }
  large_vector<std::pair<i8b, i8b>> cells(static_cast<std::size_t>(start[rows]));
  large_vector<i8b> next(start.begin(), start.end() - 1);
  each_element([&](i8b R, i8b C, i8b source) {
    cells[static_cast<std::size_t>(next[at(R)]++)] = {C, source};
  });
  plan.out_keys.clear();
  plan.source.clear();
  plan.out_keys.reserve(cells.size());
  plan.source.reserve(cells.size());
  for (i8b R = N; R > NDENSE; --R) {
    const auto b = cells.begin() + start[at(R)], e = cells.begin() + start[at(R) + 1];
    if (!diagonal[at(R)])
      *(e - 1) = {R, 0};
    std::sort(b, e);
    for (auto c = b; c != e; ++c) {
      if (c != b && (c - 1)->first == c->first)
        return false;
      plan.out_keys.push_back(c->first);
      plan.source.push_back(c->second);
    }
  }
  return true;
}

// Whether the hand-over just done wrote what the plan says (checked once, before the plan is used).
bool plan_reproduces(const handover_plan &plan, const i8b *out_ix, const wp *out_x, i8b size, const wp *xv,
                     i8b last, i8b written, const farray1<i8b> &LAKEYM, i8b NDENSE, i8b N) {
  if (written != static_cast<i8b>(plan.out_keys.size()) || written > size)
    return false;
  for (i8b t = NDENSE + 1; t <= N; ++t)
    if (LAKEYM(t) != plan.lengths[static_cast<std::size_t>(t - NDENSE - 1)])
      return false;
  for (std::size_t j = 0; j < plan.out_keys.size(); ++j) {
    const i8b pos = size - static_cast<i8b>(j);
    const i8b src = plan.source[j];
    const wp want = src > 0 ? xv[last - src] : 0.0;
    if (out_ix[2 * (pos - 1)] != plan.out_keys[j] || std::memcmp(&want, out_x + (pos - 1), sizeof(wp)) != 0)
      return false;
  }
  return true;
}

// The hand-over by its plan: each slot of the result takes its factor value.
void take_plan(error_handler &eh, const handover_plan &plan, sparse_mtx_llist &inverse,
               sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N, farray1<i8b> &LAKEYM, i8b size_hint,
               i8b threads) {
  const auto cells = static_cast<i8b>(plan.out_keys.size());
  const i8b last = LAKEYM(N);
  const wp *xv = SMTX_A.X.data();
  reserve_result(eh, inverse, std::max(size_hint, cells), threads);
  if (eh.terminate)
    return;
  i8b *out_ix = inverse.IX.data();
  wp *out_x = inverse.X.data();
  const i8b size = inverse.SIZE;
  for (std::size_t j = 0; j < plan.out_keys.size(); ++j) {
    const i8b pos = size - static_cast<i8b>(j);
    const i8b src = plan.source[j];
    out_ix[2 * (pos - 1)] = plan.out_keys[j];
    out_x[pos - 1] = src > 0 ? xv[last - src] : 0.0;
  }
  inverse.LX = cells;
  for (i8b t = NDENSE + 1; t <= N; ++t)
    LAKEYM(t) = plan.lengths[static_cast<std::size_t>(t - NDENSE - 1)];
  std::swap(SMTX_A, inverse);
  recalculate_lakeym(eh, NDENSE, N, LAKEYM, SMTX_A);
}

} // namespace

void k7vwvi(error_handler &eh, sparse_mtx_llist &inverse, sparse_mtx_llist &SMTX_A, i8b NDENSE, i8b N,
            const farray2<i8b> &IORD, farray1<i8b> &LAKEYM, i8b /*exchanges*/, i8b size_hint,
            handover_work *work, i8b threads, i8b grain) {
  eht_scope scope(eh, "K7VWVI");
  // Every element lands in the row of its larger equation. The rows are written straight into a
  // second compressed-reverse container laid out from a count of each row, which then becomes SMTX_A
  // (the factor's arrays are kept in `inverse` for the next pass): building linked rows first and
  // copying them over cost a third of the inversion. The count and fill passes read the factor from
  // end to end (its rows in elimination order); each row is then sorted and merged on its own, so
  // the rows may be shared out over threads and the result does not depend on how.
  const auto n1 = static_cast<std::size_t>(N + 1);
  handover_work own;
  handover_work &a = work != nullptr ? *work : own;
  try {
    // Tables of every equation: fresh ones (the first pass) are advised to be backed by large pages,
    // whose first touch on this one thread costs far fewer faults.
    for (auto *v : {&a.pos, &a.upper, &a.own_lower, &a.length, &a.top, &a.filled})
      assign_large(*v, n1, i8b{0});
    assign_large(a.has_diagonal, n1, char{0});
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  for (i8b u = NDENSE + 1; u <= N; ++u)
    a.pos[static_cast<std::size_t>(IORD(2, u))] = u;
  const i8b last = LAKEYM(N);
  // The factor rows to hand over: position H holds equation t = IORD(2, H) at lo..hi (none when
  // the row lies past the factor's end or the equation is dense or not placed there).
  struct factor_row {
    i8b t, lo, hi;
  };
  auto row_at = [&](i8b H) {
    const i8b t = IORD(2, H);
    if (t <= NDENSE || t > N || a.pos[static_cast<std::size_t>(t)] != H || LAKEYM(H - 1) >= last)
      return factor_row{0, 1, 0};
    return factor_row{t, LAKEYM(H - 1) + 1, LAKEYM(H)};
  };
  i8b *ix = SMTX_A.IX.data();
  wp *xv = SMTX_A.X.data();
  const i8b entries = std::max<i8b>(last - LAKEYM(NDENSE), 0);
  // A factor of the pattern the last hand-over planned for takes the plan; any other is planned for
  // before its keys give way to columns below, and the plan is kept once it reproduces the result.
  handover_plan &plan = a.plan;
  const bool plannable = work != nullptr && entries <= handover_plan_most;
  if (plannable && plan_matches(plan, IORD, LAKEYM, ix, NDENSE, N)) {
    take_plan(eh, plan, inverse, SMTX_A, NDENSE, N, LAKEYM, size_hint, threads);
    return;
  }
  bool planned = false;
  if (plannable) {
    try {
      planned = make_plan(plan, IORD, LAKEYM, ix, NDENSE, N, row_at);
    } catch (const std::bad_alloc &) {
      planned = false;
    }
    if (!planned)
      plan = handover_plan{};
  }
  const int T =
      static_cast<int>(std::clamp<i8b>(std::min(threads, entries / std::max<i8b>(grain, 1)), 1, 256));
  parallel_guard guard(T);

  // The equations are cut into T parts of about equal entries, part k taking equations
  // bound[k]..bound[k+1]-1. Each part counts, then fills, the upper slots of every row in its own
  // range of them (the parts in order, each in equation order), so each row's upper part comes out
  // ordered by column as on one thread.
  auto row_of = [&](i8b t) {
    const i8b H = a.pos[static_cast<std::size_t>(t)];
    return H > NDENSE ? row_at(H) : factor_row{0, 1, 0};
  };
  try {
    a.bound.assign(static_cast<std::size_t>(T + 1), N + 1);
    assign_large(a.part_upper, static_cast<std::size_t>(T) * n1, i8b{0});
    a.lower.resize(static_cast<std::size_t>(T));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  a.bound[0] = NDENSE + 1;
  if (T > 1) {
    const double per_part = static_cast<double>(entries + N - NDENSE) / T;
    i8b done = 0;
    int k = 1;
    for (i8b t = NDENSE + 1; t <= N && k < T; ++t) {
      const factor_row r = row_of(t);
      done += r.hi - r.lo + 2;
      while (k < T && static_cast<double>(done) >= per_part * k)
        a.bound[static_cast<std::size_t>(k++)] = t + 1;
    }
  }
  auto part_of = [&](int k) { return a.part_upper.data() + static_cast<std::size_t>(k) * n1; };
  // Count, each part reading the factor from end to end for the rows of its equations.
  auto count_part = [&](int k) {
    const i8b t0 = a.bound[static_cast<std::size_t>(k)], t1 = a.bound[static_cast<std::size_t>(k + 1)];
    for (i8b H = NDENSE + 1; H <= N; ++H)
      if (const i8b t = IORD(2, H); t >= t0 && t < t1)
        if (const factor_row r = row_at(H); r.t > 0)
          count_row(r.t, r.lo, r.hi, ix, xv, IORD, a, part_of(k));
  };
  if (T == 1) {
    count_part(0);
  } else {
#pragma omp parallel for num_threads(T) schedule(static, 1)
    for (int k = 0; k < T; ++k)
      guard.run([&] { count_part(k); });
    if (guard.report(eh))
      return;
  }
  i8b cells = 0, longest = 1;
  for (i8b t = NDENSE + 1; t <= N; ++t) {
    const auto k = static_cast<std::size_t>(t);
    i8b upper = a.has_diagonal[k] ? 0 : 1; // every row ends with its own column
    for (int p = 0; p < T; ++p)
      upper += part_of(p)[k];
    a.upper[k] = upper;
    a.length[k] = a.own_lower[k] + upper;
    cells += a.length[k];
    longest = std::max(longest, a.length[k]);
  }
  try {
    for (int k = 0; k < T; ++k)
      a.lower[static_cast<std::size_t>(k)].reserve(static_cast<std::size_t>(longest));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  reserve_result(eh, inverse, std::max(size_hint, cells), threads);
  if (eh.terminate)
    return;
  sparse_mtx_llist &out = inverse;
  i8b *out_ix = out.IX.data();
  wp *out_x = out.X.data();
  // Row N at the top, each row's keys ascending towards position 1 (slot k of row t at top(t) - k):
  // the columns below t of its factor row first, then those from rows up to t, part by part (the
  // part counts become the parts' first slots). A row without a diagonal gets a 0 in its last slot.
  for (i8b t = N, at = out.SIZE; t > NDENSE; --t) {
    const auto k = static_cast<std::size_t>(t);
    a.top[k] = at;
    i8b next = a.length[k] - a.upper[k];
    for (int p = 0; p < T; ++p)
      next += std::exchange(part_of(p)[k], next);
    if (!a.has_diagonal[k]) {
      const i8b s = at - (a.length[k] - 1);
      out_ix[2 * (s - 1)] = t;
      out_x[s - 1] = 0.0;
    }
    at -= a.length[k];
  }
  // Fill in assembly order, the factor rows of equations a few on asked for ahead (the row ends of
  // one further on first, as the row start reads them): on one thread the upper part of row t is
  // complete when t is reached, which is then merged at once; on more, the rows are merged after.
  constexpr i8b ahead = 8;
  const i8b *row_end = LAKEYM.data() - LAKEYM.lbound();
  const i8b factor_size = std::min(SMTX_A.X.size(), SMTX_A.IX.size() / 2);
  const i8b first_row = LAKEYM.lbound() + 1, last_row = LAKEYM.ubound();
  auto fetch_row = [&](i8b t) {
    if (t + 2 * ahead <= N)
      if (const i8b H = a.pos[static_cast<std::size_t>(t + 2 * ahead)]; H >= first_row && H <= last_row)
        fetch_line(row_end + H - 1);
    if (t + ahead > N)
      return;
    const i8b H = a.pos[static_cast<std::size_t>(t + ahead)];
    if (H < first_row || H > last_row)
      return;
    const i8b hi = row_end[H], lo = row_end[H - 1] + 1;
    if (hi < 1 || hi > factor_size)
      return;
    for (i8b q = hi; q >= std::max<i8b>({lo, hi - 7, 1}); q -= 4)
      fetch_line(ix + 2 * (q - 1));
    fetch_line(xv + hi - 1);
  };
  if (T == 1) {
    auto &lower = a.lower[0];
    for (i8b t = NDENSE + 1; t <= N; ++t) {
      fetch_row(t);
      lower.clear();
      if (const factor_row r = row_of(t); r.t > 0)
        fill_row(t, r.lo, r.hi, ix, xv, a, out_ix, out_x, part_of(0), &lower);
      a.filled[static_cast<std::size_t>(t)] = merge_row(t, a, out_ix, out_x, lower, false);
    }
  } else {
#pragma omp parallel for num_threads(T) schedule(static, 1)
    for (int k = 0; k < T; ++k)
      guard.run([&] {
        for (i8b t = a.bound[static_cast<std::size_t>(k)]; t < a.bound[static_cast<std::size_t>(k + 1)];
             ++t) {
          fetch_row(t);
          if (const factor_row r = row_of(t); r.t > 0)
            fill_row(t, r.lo, r.hi, ix, xv, a, out_ix, out_x, part_of(k), nullptr);
        }
      });
    if (guard.report(eh))
      return;
#pragma omp parallel for num_threads(T) schedule(dynamic, 1024)
    for (i8b t = NDENSE + 1; t <= N; ++t)
      guard.run([&] {
        a.filled[static_cast<std::size_t>(t)] =
            merge_row(t, a, out_ix, out_x, a.lower[static_cast<std::size_t>(omp_get_thread_num())], true);
      });
    if (guard.report(eh))
      return;
  }
  i8b written = 0;
  for (i8b t = NDENSE + 1; t <= N; ++t)
    written += a.filled[static_cast<std::size_t>(t)];
  if (written < cells) { // equal columns summed: close the gaps, rows moving up
    for (i8b t = N, at = out.SIZE; t > NDENSE; --t) {
      const i8b from = a.top[static_cast<std::size_t>(t)], n = a.filled[static_cast<std::size_t>(t)];
      for (i8b s = 0; s < n && at != from; ++s) {
        out.IX(1, at - s) = out.IX(1, from - s);
        out.X(at - s) = out.X(from - s);
      }
      at -= n;
    }
  }
  out.LX = written;
  for (i8b t = NDENSE + 1; t <= N; ++t)
    LAKEYM(t) = a.filled[static_cast<std::size_t>(t)];
  if (planned)
    plan.valid = plan_reproduces(plan, out_ix, out_x, out.SIZE, xv, last, written, LAKEYM, NDENSE, N);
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
