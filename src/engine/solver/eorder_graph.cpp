#include "engine/solver/eorder_graph.hpp"

#include "foundation/alloc_utils.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>

namespace ondrel {

namespace {

void report_aborted(error_handler &eh) {
  eh.eht_add({.message = "equation ordering aborted", .etype = ehs_internal, .terminate = true});
}

// The first index k >= from with v[k] >= key (v.size() when none): a galloping search from `from`,
// as the callers look up ascending keys one after another, then a binary search without branches.
std::size_t seek(const std::vector<i8b> &v, std::size_t from, i8b key) {
  const std::size_t size = v.size();
  if (from >= size || v[from] >= key)
    return from;
  // v[from] < key: widen the window until its end is not below key.
  std::size_t lo = from + 1, step = 1;
  while (lo + step <= size && v[lo + step - 1] < key) {
    lo += step;
    step *= 2;
  }
  std::size_t len = std::min(step, size - lo);
  const i8b *base = v.data() + lo;
  while (len > 0) {
    const std::size_t half = len / 2;
    const bool right = base[half] < key;
    base = right ? base + half + 1 : base;
    len = right ? len - half - 1 : half;
  }
  return static_cast<std::size_t>(base - v.data());
}

// The index of column col's entry in v (dead or not), or v.size().
std::size_t find_col(const std::vector<i8b> &v, i8b col, std::size_t from = 0) {
  const std::size_t k = seek(v, from, 2 * col);
  return k < v.size() && (v[k] >> 1) == col ? k : v.size();
}

// Entry k of e's row leaves the row.
void kill_entry(eord_graph &g, eord_row &row, std::size_t k) {
  row.v[k] |= 1;
  ++row.dead;
  --row.cells;
  --g.total;
  if ((row.v[k] >> 1) <= g.NDENSE)
    --row.dense;
}

// Rows carry their dead entries until a quarter of the array is dead.
void shed_dead(eord_row &row) {
  if (4 * row.dead <= static_cast<i8b>(row.v.size()))
    return;
  row.v.erase(std::remove_if(row.v.begin(), row.v.end(), [](i8b x) { return (x & 1) != 0; }), row.v.end());
  row.dead = 0;
  row.hint = 0;
}

// Store rows: entry r = e - NDENSE is the head of equation e; a head column of 0 is an empty row.
struct store_rows {
  const sparse_mtx_llist &s;
  i8b NDENSE;
  i8b head(i8b e) const { return e - NDENSE; }
  bool empty(i8b e) const { return s.IX(1, head(e)) == 0; }
  i8b next(i8b k) const { return s.IX(2, k) > 0 ? s.IX(2, k) : 0; }
};

// Checks that every row of the store is a chain of positions in use with columns in 1..N, so that the
// walks below end.
bool valid_store(const store_rows &st, i8b N) {
  const i8b LX = st.s.LX;
  for (i8b i = N; i > st.NDENSE; --i) {
    if (st.empty(i))
      continue;
    i8b steps = 0;
    for (i8b k = st.head(i); k > 0; k = st.next(k)) {
      if (k > LX || ++steps > LX)
        return false;
      const i8b col = st.s.IX(1, k);
      if (col < 1 || col > N)
        return false;
    }
  }
  return true;
}

} // namespace

void eord_free_row(eord_graph &g, i8b e, bool keep) {
  if (e <= g.NDENSE || e > g.N)
    return;
  const auto ue = static_cast<std::size_t>(e);
  eord_row &row = g.rows[ue];
  if (g.live[ue])
    g.total -= row.cells;
  g.live[ue] = 0;
  std::vector<i8b>().swap(row.stale);
  if (!keep)
    std::vector<i8b>().swap(row.v);
  row.cells = row.dense = 0;
}

void eord_retire(eord_graph &g, i8b e, const farray2<i8b> *IORD, i8b from, i8b to) {
  if (e <= g.NDENSE || e > g.N)
    return;
  auto stale_in = [&](i8b r) {
    if (r <= g.NDENSE || r > g.N || r == e || !g.live[static_cast<std::size_t>(r)])
      return;
    eord_row &row = g.rows[static_cast<std::size_t>(r)];
    const std::size_t k = find_col(row.v, e);
    if (k == row.v.size() || (row.v[k] & 1) != 0)
      return;
    row.stale.push_back(e);
    std::push_heap(row.stale.begin(), row.stale.end(), std::greater<>());
  };
  const eord_row &own = g.rows[static_cast<std::size_t>(e)];
  if (g.partial[static_cast<std::size_t>(e)] || own.v.empty()) {
    // Rows may name e without e naming them: every row in play is asked.
    if (IORD != nullptr)
      for (i8b p = std::max(from, g.NDENSE + 1); p <= to; ++p)
        stale_in((*IORD)(2, p));
    else
      for (i8b r = g.NDENSE + 1; r <= g.N; ++r)
        stale_in(r);
    return;
  }
  for (const i8b x : own.v)
    if ((x & 1) == 0)
      stale_in(x >> 1);
}

void eord_place_top(eord_graph &g, i8b e, i8b bottom, i8b &top, i8b &outer, farray2<i8b> &IORD,
                    farray1<i8b> &IDONE) {
  const bool fresh = IDONE(e) != -1;
  l_kk2top(e, top, outer, IORD, IDONE);
  // Rows outside the active range are neither merged into nor costed again.
  if (fresh)
    eord_retire(g, e, &IORD, bottom, top);
}

bool eord_remove_cell(eord_graph &g, i8b r, i8b col, bool keep_last) {
  if (r <= g.NDENSE || r > g.N)
    return false;
  eord_row &row = g.rows[static_cast<std::size_t>(r)];
  // Drops often remove ascending columns from the same rows: the search goes on from the last one.
  const std::size_t from = row.hint_col < col ? std::min(row.hint, row.v.size()) : 0;
  const std::size_t k = seek(row.v, from, 2 * col);
  row.hint = k;
  row.hint_col = col;
  if (k == row.v.size() || row.v[k] != 2 * col)
    return false;
  if (!keep_last || row.cells > 1)
    kill_entry(g, row, k);
  return true;
}

void l_get_ixr(error_handler &eh, i8b N, i8b NDENSE, const sparse_mtx_llist &store, eord_graph &g,
               farray1<i8b> &ICNT, farray1<i8b> &IMARK) {
  eht_scope scope(eh, "L_GET_IXR");
  const store_rows st{store, NDENSE};
  const i8b LX = store.LX;
  if (LX < N - NDENSE || store.IX.ubound(2) < LX || !valid_store(st, N)) {
    report_aborted(eh);
    return;
  }
  g = eord_graph{};
  g.NDENSE = NDENSE;
  g.N = N;
  const auto n1 = static_cast<std::size_t>(N + 1);
  if (!alloc_guarded(eh, N, N, sizeof(i8b), [&] { ICNT.allocate(1, N); }) ||
      !alloc_guarded(eh, N, N, sizeof(i8b), [&] { IMARK.allocate(1, N); }) ||
      !alloc_guarded(eh, N, N, sizeof(eord_row), [&] {
        g.rows.resize(n1);
        g.live.assign(n1, 1);
        g.partial.assign(n1, 0);
      }))
    return;

  const bool values = store.X.allocated();
  // Which store cells stay in their rows and which get a mirror: a column g with NDENSE < g < i whose
  // row is empty leaves row i unless it is the row's head cell; any other such column is mirrored.
  auto walk = [&](i8b i, auto &&keep, auto &&mirror) {
    bool first = true;
    for (i8b k = st.head(i); k > 0; k = st.next(k)) {
      const i8b col = store.IX(1, k);
      if (col > NDENSE && col < i) {
        if (st.empty(col)) {
          if (!first)
            continue;
        } else {
          mirror(col);
        }
      }
      keep(k, col);
      first = false;
    }
  };
  try {
    // Sizes first, so that each row is allocated once.
    std::vector<i8b> size(n1, 0);
    for (i8b i = N; i > NDENSE; --i)
      if (!st.empty(i))
        walk(i, [&](i8b, i8b) { ++size[static_cast<std::size_t>(i)]; },
             [&](i8b col) { ++size[static_cast<std::size_t>(col)]; });
    for (i8b i = NDENSE + 1; i <= N; ++i)
      g.rows[static_cast<std::size_t>(i)].v.reserve(static_cast<std::size_t>(std::max<i8b>(size[static_cast<std::size_t>(i)], 1)));
    std::vector<i8b>().swap(size);
    // Each row's own cells end at its diagonal; the mirrors follow, ascending, as the rows are walked
    // upwards.
    for (i8b i = NDENSE + 1; i <= N; ++i) {
      eord_row &row = g.rows[static_cast<std::size_t>(i)];
      if (st.empty(i)) {
        // One cell of column 0, dense by its number, gone at the first merge.
        ICNT(i) = 1;
        row.v.assign(1, 0);
        row.stale.assign(1, 0);
        continue;
      }
      i8b last = 0;
      walk(
          i,
          [&](i8b k, i8b col) {
            last = k;
            ++ICNT(i);
            if (col <= NDENSE)
              ++ICNT(col);
            else if (col > i)
              g.partial[static_cast<std::size_t>(col)] = 1; // not mirrored
            else if (col < i && st.empty(col))
              g.partial[static_cast<std::size_t>(col)] = 1; // a head cell cannot leave its row
            row.v.push_back(2 * col);
          },
          [&](i8b col) {
            ++ICNT(col);
            g.rows[static_cast<std::size_t>(col)].v.push_back(2 * i);
          });
      if (values && store.X(last) == 0.0)
        IMARK(store.IX(1, last)) = 3;
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  for (i8b i = NDENSE + 1; i <= N; ++i) {
    eord_row &row = g.rows[static_cast<std::size_t>(i)];
    for (std::size_t k = 0; k < row.v.size(); ++k) {
      if (k > 0 && row.v[k] <= row.v[k - 1]) {
        report_aborted(eh); // a row that is not strictly ascending
        return;
      }
      ++row.cells;
      if ((row.v[k] >> 1) <= NDENSE)
        ++row.dense;
    }
    g.total += row.cells;
  }
}

i8b l_icountrowa(i8b e, i8b NDENSE, const eord_graph &g, const farray1<i8b> &ICNT) {
  if (e <= NDENSE || e > g.N)
    return 0;
  const eord_row &row = g.rows[static_cast<std::size_t>(e)];
  return ICNT(e) * (row.cells - row.dense);
}

i8b l_nextbest(i8b NDENSE, i8b bottom, i8b K, i8b &h, i8b &best, const farray2<i8b> &IORD,
               const farray1<i8b> &ICNT, farray1<i8b> &ICOST, const farray1<i8b> &IGRP,
               const eord_graph &g) {
  auto fresh = [&](i8b v) { return ICOST(v) = l_icountrowa(v, NDENSE, g, ICNT); };
  auto cached = [&](i8b v) { return ICOST(v) != 0 ? ICOST(v) : fresh(v); };
  i8b u = IORD(2, K), upos = K, cu = 0;
  i8b tie = 1, allow = 10;
  i8b ret = K, cret = 0;
  bool lower = true;
  // The returned equation's cost becomes the best known, unless it is 0.
  auto done = [&](i8b pos, i8b cost) {
    if (cost >= 1)
      best = cost;
    return pos;
  };

  if (h >= K) {
    cu = fresh(u);
    if (cu <= best)
      return done(K, cu);
    h = K;
  } else {
    cu = cached(u);
    if (cu <= best)
      return done(K, cu);
    allow = (h - bottom) / 20;
    for (i8b p = K - 1; p > h; --p) {
      const i8b v = IORD(2, p);
      const i8b cv = cached(v);
      if (ICNT(v) < ICNT(u))
        return done(p, cv);
      if (cv < cu) {
        u = v, upos = p, cu = cv;
        tie = (tie + 1) / 2;
      } else if (cv == cu) {
        if (tie > 8)
          return done(upos, cu);
        ++tie;
      }
      if (cv <= best)
        return done(p, cv);
    }
    lower = false; // position h itself is examined next
    if (h < bottom)
      return done(upos, cu);
  }

  for (;;) {
    if (lower) {
      if (allow < 3) {
        ret = upos, cret = cu;
        break;
      }
      --h;
      --allow;
      if (h <= bottom + K / 5) {
        ret = upos, cret = cu;
        break;
      }
    }
    lower = true;
    const i8b v = IORD(2, h);
    if (IGRP(v) < 0) {
      ICOST(v) = ICNT(v) * ICNT(v);
      continue;
    }
    const i8b cv = fresh(v);
    if (cv == 0) {
      // No sparse column at all: take it now; the best known cost is not raised by it.
      if (cu < best && v != u)
        best = cu;
      return h;
    }
    if (cv <= best) {
      ret = h, cret = cv;
      break;
    }
    if (v == u)
      continue;
    if (cv < cu) {
      u = v, upos = h, cu = cv;
      tie = (tie + 1) / 2;
    } else if (cv == cu) {
      if (ICNT(v) < ICNT(u))
        u = v, upos = h;
      if (tie >= 10) {
        ret = upos, cret = cu;
        break;
      }
      ++tie;
    }
  }
  return done(ret, cret);
}

void l_kk2top(i8b e, i8b &top, i8b &outer, farray2<i8b> &IORD, farray1<i8b> &IDONE) {
  IDONE(e) = -1;
  const i8b p = IORD(1, e);
  if (p > outer)
    return; // already final
  if (p > top) {
    if (p < outer)
      l_swapij(p, outer, IORD);
    --outer;
    return;
  }
  if (p == top || top >= outer) {
    l_swapij(p, outer, IORD);
  } else {
    // e to the outer top, the outer top's equation to the top, the top's to e's place.
    const i8b a = IORD(2, outer), c = IORD(2, top);
    IORD(2, outer) = e, IORD(1, e) = outer;
    IORD(2, top) = a, IORD(1, a) = top;
    IORD(2, p) = c, IORD(1, c) = p;
  }
  --top;
  --outer;
}

void l_k2bot(i8b position, i8b &members, i8b &top, i8b &bottom, farray2<i8b> &IORD, farray1<i8b> &mark,
             const farray1<i8b> &ILNK, const farray1<i8b> &IGRP) {
  const i8b e = IORD(2, position);
  if (position > bottom && position <= top)
    l_swapij(position, bottom, IORD);
  mark(e) = -1;
  ++bottom;
  if (IGRP(e) <= 0)
    return;
  // At most IGRP(e) members; a chain that does not return to e ends there.
  i8b m = std::abs(ILNK(e));
  for (i8b steps = 0; m != e && m > 0 && m <= IGRP.ubound() && steps < IGRP(e); ++steps) {
    const i8b q = IORD(1, m);
    if (q > top) {
      // Parked above the top: the parked slot next to the top receives the bottom equation, which
      // joins the range as the top rises.
      if (q != top + 1)
        l_swapij(q, top + 1, IORD);
      l_swapij(top + 1, bottom, IORD);
      ++top;
    } else if (q >= bottom) {
      l_swapij(q, bottom, IORD);
    } else {
      m = ILNK(m);
      continue;
    }
    mark(m) = -1;
    ++bottom;
    --members;
    m = ILNK(m);
  }
}

void k7vell(error_handler &eh, eord_graph &g, const farray1<i8b> &list, i8b n, i8b row, i8b &count,
            const farray1<i8b> &IDONE, const farray1<i8b> &IGRP) {
  if (n < 1 || row <= g.NDENSE || row > g.N)
    return;
  eord_row &R = g.rows[static_cast<std::size_t>(row)];
  std::vector<i8b> &v = R.v;
  auto weight = [&](i8b c) { return std::max<i8b>(IGRP(c) + 1, 1); };
  auto live_col = [&](i8b col) { return col >= 1 && IDONE(col) != -1; };

  // The walk of the list would stop at the first live column not below the list's last one, s.
  i8b s = std::numeric_limits<i8b>::max();
  for (std::size_t k = seek(v, 0, 2 * list(n)); k < v.size(); ++k)
    if ((v[k] & 1) == 0 && live_col(v[k] >> 1)) {
      s = v[k] >> 1;
      break;
    }
  // The columns the row lacks (first read only, so that a growth failure leaves the row as it was).
  thread_local std::vector<i8b> missing, revived;
  missing.clear();
  revived.clear();
  std::size_t from = 0;
  // A row not much longer than the list is walked; a long one is searched.
  const bool walk = v.size() < 8 * static_cast<std::size_t>(n);
  for (i8b idx = 1; idx <= n; ++idx) {
    const i8b c = list(idx);
    if (walk)
      while (from < v.size() && v[from] < 2 * c)
        ++from;
    else
      from = seek(v, from, 2 * c);
    if (from == v.size() || (v[from] >> 1) != c)
      missing.push_back(c);
    else if ((v[from] & 1) != 0)
      revived.push_back(static_cast<i8b>(from));
  }
  if (!missing.empty()) {
    const std::size_t need = v.size() + missing.size();
    if (v.capacity() < need &&
        !alloc_guarded(eh, static_cast<iwb>(need), static_cast<iwb>(need), sizeof(i8b),
                       [&] { v.reserve(std::max(need, 2 * v.capacity())); })) {
      eh.eht_add({.message = "reallocation error thrown in K7VELL", .etype = ehs_continuation});
      return;
    }
  }
  // The stale cells the walk passes leave the row.
  while (!R.stale.empty() && R.stale.front() < s) {
    std::pop_heap(R.stale.begin(), R.stale.end(), std::greater<>());
    const i8b x = R.stale.back();
    R.stale.pop_back();
    const std::size_t k = find_col(v, x);
    if (k < v.size() && (v[k] & 1) == 0)
      kill_entry(g, R, k);
  }
  for (const i8b k : revived) {
    const auto uk = static_cast<std::size_t>(k);
    v[uk] &= ~i8b{1};
    --R.dead;
    ++R.cells;
    ++g.total;
    if ((v[uk] >> 1) <= g.NDENSE)
      ++R.dense;
    count += weight(v[uk] >> 1);
  }
  if (missing.empty()) {
    shed_dead(R);
    return;
  }
  // One merge from the back.
  R.hint = 0;
  std::size_t i = v.size(), j = missing.size();
  v.resize(v.size() + missing.size());
  std::size_t w = v.size();
  while (j > 0) {
    if (i > 0 && (v[i - 1] >> 1) > missing[j - 1]) {
      v[--w] = v[--i];
    } else {
      const i8b c = missing[--j];
      v[--w] = 2 * c;
      count += weight(c);
      ++R.cells;
      ++g.total;
      if (c <= g.NDENSE)
        ++R.dense;
    }
  }
  shed_dead(R);
}

void k7veab(error_handler &eh, eord_graph &g, const farray1<i8b> &IGRP, farray1<i8b> &ICNT,
            farray1<i8b> &ICOST, farray1<i8b> &list, farray2<i8b> &IORD, const farray1<i8b> &IDONE,
            farray1<i8b> &IMARK, i8b NDENSE, i8b bottom, i8b top, i8b N, i8b K, i8b J, i8b d, eord_shrt &shrt,
            bool exact) {
  shrt.n = 0;
  if (J != K)
    l_swapij(K, J, IORD);
  const i8b e = IORD(2, K);
  IORD(1, e) = K;
  if (ICNT(e) < 2)
    return;
  ICNT(e) -= d;

  // The neighbours still in play: dense columns and the sparse ones of the active range.
  i8b n = 0, first_sparse = 0;
  if (e > NDENSE) {
    i8b prev = 0;
    for (const i8b x : g.rows[static_cast<std::size_t>(e)].v) {
      const i8b col = x >> 1;
      if ((x & 1) != 0 || col < 1 || col > N)
        continue;
      const i8b p = IORD(1, col);
      if (p > top)
        continue;
      const bool dense = p <= NDENSE;
      if (!dense && (p < bottom || col == e))
        continue;
      if (col <= prev) {
        report_aborted(eh);
        return;
      }
      prev = col;
      list(++n) = col;
      if (!dense) {
        ICNT(col) -= d;
        if (first_sparse == 0)
          first_sparse = n;
      }
    }
  }
  for (i8b i = std::max<i8b>(first_sparse, 1); first_sparse > 0 && i <= n; ++i)
    if (ICNT(list(i)) < n + 10)
      ICOST(list(i)) = 0;
  if (e > NDENSE)
    eord_free_row(g, e, false);
  if (first_sparse == 0)
    return;

  // More than three further sparse neighbours sharing one count above 500: one clique already.
  const i8b shared = ICNT(list(n));
  if (n - first_sparse > 3 && shared > 500) {
    bool same = true;
    for (i8b i = first_sparse; i <= n && same; ++i)
      same = ICNT(list(i)) == shared;
    if (same) {
      for (i8b i = first_sparse; i <= n; ++i)
        IMARK(list(i)) = 0;
      return;
    }
  }
  for (i8b i = first_sparse; i <= n; ++i) {
    const i8b col = list(i);
    IMARK(col) = 0;
    if (ICNT(col) < n + 5000) {
      k7vell(eh, g, list, n, col, ICNT(col), IDONE, IGRP);
      if (eh.terminate)
        return;
    } else if (static_cast<std::size_t>(col) < g.partial.size()) {
      g.partial[static_cast<std::size_t>(col)] = 1; // the others' rows now name col, its row not them
    }
  }

  // Neighbours whose counts now match the pivot's follow it without a graph update of their own.
  const i8b m = ICNT(e);
  i8b threshold = exact ? m : static_cast<i8b>(std::min(static_cast<rp>(m + 1), static_cast<rp>(m) * 1.01f));
  for (i8b i = n; n >= 2 && i >= 2; --i) {
    const i8b col = list(i);
    if (col <= NDENSE)
      break;
    IMARK(col) = 0;
    if (ICNT(col) < threshold) {
      threshold = std::max(ICNT(col), m);
      shrt.n = 1;
      shrt.e[0] = col;
    } else if (ICNT(col) == threshold) {
      shrt.e[shrt.n++] = col;
      if (shrt.n == eord_shrt_max)
        break;
    }
  }
  if (shrt.n > 0) {
    i8b s = 0;
    for (i8b i = 0; i < shrt.n; ++i)
      s += std::max<i8b>(IGRP(shrt.e[i]) + 1, 1);
    for (i8b i = 1; i <= n; ++i)
      ICNT(list(i)) -= s;
  }
}

void k7vedr(eord_graph &g, farray1<i8b> &ICNT, farray2<i8b> &IORD, i8b NDENSE, i8b &bottom, i8b top, i8b J,
            i8b d) {
  const i8b K = bottom;
  const i8b e = IORD(2, J);
  if (J != K)
    l_swapij(J, K, IORD);
  ++bottom;
  if (ICNT(e) <= 1 || K >= top)
    return;
  auto remove = [&](i8b r) {
    if (eord_remove_cell(g, r, e, true))
      ICNT(r) -= d;
  };
  const auto ue = static_cast<std::size_t>(e);
  if (e > NDENSE && e <= g.N && g.live[ue] && !g.partial[ue]) {
    // Every row holding e is a row of e's own columns (fill goes both ways unless e's row refused it),
    // so only those rows are searched: the same removals as the scan of the whole range.
    for (const i8b r : g.row(e)) {
      if (r <= NDENSE || r == e || r > IORD.ubound(2))
        continue;
      const i8b q = IORD(1, r);
      if (q > K && q <= top)
        remove(r);
    }
    return;
  }
  for (i8b i = K + 1; i <= top; ++i) {
    const i8b r = IORD(2, i);
    if (r > NDENSE)
      remove(r);
  }
}

void l_drop(i8b J, i8b NDENSE, i8b &bottom, i8b top, eord_graph &g, i8b scale, farray1<i8b> &ICNT,
            const farray1<i8b> &IGRP, farray2<i8b> &IORD) {
  const i8b e = IORD(2, J);
  const i8b d = scale * std::max<i8b>(IGRP(e), 0) + 1;
  k7vedr(g, ICNT, IORD, NDENSE, bottom, top, J, d);
}

} // namespace ondrel
