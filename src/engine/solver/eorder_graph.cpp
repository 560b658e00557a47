#include "engine/solver/eorder_graph.hpp"

#include "foundation/alloc_utils.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace ondrel {

namespace {

void report_aborted(error_handler &eh) {
  eh.eht_add({.message = "equation ordering aborted", .etype = ehs_internal, .terminate = true});
}

} // namespace

// The chain goes in one step: its last cell is linked to the old free head.
void eord_free_chain(eord_graph &g, i8b c) {
  if (c <= 0)
    return;
  eord_touch(g);
  i8b last = c;
  while (g.IXR(2, last) > 0)
    last = g.IXR(2, last);
  g.IXR(2, last) = g.free_head;
  g.free_head = c;
}

namespace {
// Cell c takes over its successor's content and the successor is freed; false when c ends its row.
bool pull_next(eord_graph &g, i8b c) {
  const i8b next = g.IXR(2, c);
  if (next <= 0)
    return false;
  g.IXR(1, c) = g.IXR(1, next);
  g.IXR(2, c) = g.IXR(2, next);
  eord_free_cell(g, next);
  return true;
}
} // namespace

void eord_unlink_cell(eord_graph &g, i8b prev, i8b c) {
  if (prev == 0) {
    pull_next(g, c);
    return;
  }
  g.IXR(2, prev) = g.IXR(2, c);
  eord_free_cell(g, c);
}

namespace {

// Store rows: entry r = e - NDENSE is the head of equation e; a head column of 0 is an empty row.
struct store_rows {
  const sparse_mtx_llist &s;
  i8b NDENSE;
  i8b head(i8b e) const { return e - NDENSE; }
  bool empty(i8b e) const { return s.IX(1, head(e)) == 0; }
  i8b next(i8b k) const { return s.IX(2, k) > 0 ? s.IX(2, k) : 0; }
};

// Checks that every row of the store is a chain of positions in use with columns in 0..N, so that the
// walks below end. Answers the peak of the cell count while the mirrors go in.
bool count_values(const store_rows &st, i8b N, i8b &peak) {
  const i8b LX = st.s.LX;
  i8b count = LX;
  peak = LX;
  for (i8b i = N; i > st.NDENSE; --i) {
    if (st.empty(i)) {
      --count;
      continue;
    }
    i8b steps = 0;
    for (i8b k = st.head(i); k > 0; k = st.next(k)) {
      if (k > LX || ++steps > LX)
        return false;
      const i8b col = st.s.IX(1, k);
      if (col < 1 || col > N)
        return false;
      if (col > st.NDENSE && st.empty(col))
        --count;
      else if (col > st.NDENSE && col < i)
        ++count;
      peak = std::max(peak, count);
    }
  }
  return true;
}

} // namespace

void eord_compact(eord_graph &g, i8b NDENSE, const farray2<i8b> &IORD, i8b first, i8b last) {
  const i8b N = IORD.ubound(2), rows = N - NDENSE;
  std::vector<char> keep(static_cast<std::size_t>(N + 1), 0);
  i8b body = 0;
  for (i8b p = std::max(first, NDENSE + 1); p <= last; ++p) {
    const i8b e = IORD(2, p);
    if (e <= NDENSE || !g.live[static_cast<std::size_t>(e)])
      continue;
    keep[static_cast<std::size_t>(e)] = 1;
    for (i8b c = g.IXR(2, e - NDENSE); c > 0; c = g.IXR(2, c))
      ++body;
  }
  farray2<i8b> &fresh = g.spare;
  const i8b size = rows + 1 + body + body / 2 + 16;
  if (!fresh.allocated() || fresh.ubound(2) < size) {
    try {
      fresh.allocate(1, 2, 1, size + size / 2);
    } catch (const std::bad_alloc &) {
      return; // the rows stay where they are
    }
  }
  for (i8b r = 1; r <= rows + 1; ++r)
    fresh(1, r) = fresh(2, r) = 0;
  // Heads keep their cells; the sentinel of the free list follows them, the bodies after it.
  i8b next = rows + 2;
  for (i8b p = std::max(first, NDENSE + 1); p <= last; ++p) {
    const i8b e = IORD(2, p);
    if (e <= NDENSE || !keep[static_cast<std::size_t>(e)])
      continue;
    const i8b r = e - NDENSE;
    fresh(1, r) = g.IXR(1, r);
    i8b prev = r;
    for (i8b c = g.IXR(2, r); c > 0; c = g.IXR(2, c)) {
      fresh(1, next) = g.IXR(1, c);
      fresh(2, prev) = next;
      prev = next++;
    }
    fresh(2, prev) = 0;
  }
  g.IXR.swap(fresh);
  g.live.swap(keep);
  eord_touch(g);
  g.free_head = rows + 1;
  g.next_fresh = next - 1;
  g.laid_out = body;
  g.handed = 0;
}

i8b eord_new_cell(error_handler &eh, eord_graph &g) {
  ++g.handed;
  eord_touch(g);
  const i8b h = g.free_head;
  if (g.IXR(2, h) > 0) {
    g.free_head = g.IXR(2, h);
    return h;
  }
  const i8b c = g.next_fresh + 1;
  if (c > g.IXR.ubound(2)) {
    reallocate_integer_i8b_2d(eh, g.IXR, {.upper_1 = 2, .upper_2 = c, .keep = true, .exact = false});
    if (eh.terminate)
      return 0;
  }
  g.next_fresh = c;
  return c;
}

void l_get_ixr(error_handler &eh, i8b N, i8b NDENSE, const sparse_mtx_llist &store, eord_graph &g,
               farray1<i8b> &ICNT, farray1<i8b> &IMARK) {
  eht_scope scope(eh, "L_GET_IXR");
  const store_rows st{store, NDENSE};
  const i8b LX = store.LX;
  i8b peak = 0;
  if (LX < N - NDENSE || store.IX.ubound(2) < LX || !count_values(st, N, peak)) {
    report_aborted(eh);
    return;
  }
  const i8b size = peak + 2;
  farray1<i8b> last;
  g.IXR.deallocate();
  if (!alloc_guarded(eh, size, 2 * size, sizeof(i8b), [&] { g.IXR.allocate(1, 2, 1, size); }) ||
      !alloc_guarded(eh, N, N, sizeof(i8b), [&] { ICNT.allocate(1, N); }) ||
      !alloc_guarded(eh, N, N, sizeof(i8b), [&] { IMARK.allocate(1, N); }) ||
      !alloc_guarded(eh, N, N, sizeof(i8b), [&] { last.allocate(1, N); }))
    return;

  // The store's cells become the graph's cells of the same numbers; the end of each row is its
  // diagonal, behind which the mirrors of the upper triangle go.
  const bool values = store.X.allocated();
  for (i8b k = 1; k <= LX; ++k) {
    g.IXR(1, k) = store.IX(1, k);
    g.IXR(2, k) = std::max<i8b>(store.IX(2, k), 0);
  }
  for (i8b i = NDENSE + 1; i <= N; ++i) {
    if (st.empty(i))
      continue;
    i8b k = st.head(i);
    while (g.IXR(2, k) > 0)
      k = g.IXR(2, k);
    last(i) = k;
    const i8b col = g.IXR(1, k);
    if (values && store.X(k) == 0.0)
      IMARK(col) = 3;
  }
  g.live.assign(static_cast<std::size_t>(N + 1), 1);
  g.partial.assign(static_cast<std::size_t>(N + 1), 0);
  g.hint_cell.assign(static_cast<std::size_t>(N + 1), 0);
  g.hint_epoch.assign(static_cast<std::size_t>(N + 1), -1);
  eord_touch(g);
  g.next_fresh = LX + 1;
  g.free_head = LX + 1;
  g.IXR(1, LX + 1) = 0;
  g.IXR(2, LX + 1) = 0;

  for (i8b i = N; i > NDENSE; --i) {
    const i8b r = i - NDENSE;
    if (st.empty(i)) {
      ICNT(i) = 1;
      eord_free_chain(g, g.IXR(2, r));
      g.IXR(2, r) = 0;
      continue;
    }
    // Only the row's own entries: the mirrors behind its diagonal were counted when inserted.
    i8b prev = 0;
    i8b k = r;
    const i8b own_last = last(i);
    while (k > 0) {
      const i8b col = g.IXR(1, k);
      const i8b next = k == own_last ? 0 : g.IXR(2, k);
      if (col <= NDENSE) {
        ++ICNT(col);
        ++ICNT(i);
      } else if (col >= i) {
        ++ICNT(i);
        if (col > i && col <= N)
          g.partial[static_cast<std::size_t>(col)] = 1; // not mirrored
      } else if (st.empty(col)) {
        if (prev != 0) {
          eord_unlink_cell(g, prev, k);
          k = next;
          continue;
        }
        ++ICNT(i); // a head cell cannot leave its row
        g.partial[static_cast<std::size_t>(col)] = 1;
      } else {
        const i8b c = eord_new_cell(eh, g);
        if (c == 0)
          return;
        const i8b at = last(col);
        g.IXR(1, c) = i;
        g.IXR(2, c) = g.IXR(2, at);
        g.IXR(2, at) = c;
        ++ICNT(col);
        ++ICNT(i);
      }
      prev = k;
      k = next;
    }
  }
}

i8b l_icountrowa(i8b e, i8b NDENSE, const farray2<i8b> &IXR, const farray1<i8b> &ICNT) {
  if (e <= NDENSE)
    return 0;
  i8b all = 0, dense = 0;
  for (i8b c = e - NDENSE; c > 0; c = IXR(2, c)) {
    ++all;
    if (IXR(1, c) <= NDENSE)
      ++dense;
  }
  return ICNT(e) * (all - dense);
}

i8b l_nextbest(i8b NDENSE, i8b bottom, i8b K, i8b &h, i8b &best, const farray2<i8b> &IORD,
               const farray1<i8b> &ICNT, farray1<i8b> &ICOST, const farray1<i8b> &IGRP,
               const farray2<i8b> &IXR) {
  auto fresh = [&](i8b v) { return ICOST(v) = l_icountrowa(v, NDENSE, IXR, ICNT); };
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
  eord_touch(g);
  auto weight = [&](i8b c) { return std::max<i8b>(IGRP(c) + 1, 1); };
  auto grow = [&]() {
    const i8b c = eord_new_cell(eh, g);
    if (c == 0)
      eh.eht_add({.message = "reallocation error thrown in K7VELL", .etype = ehs_continuation});
    return c;
  };
  const i8b N = IDONE.ubound();
  const i8b *done = IDONE.data() - IDONE.lbound();
  i8b p = row;
  for (i8b idx = 1; idx <= n; ++idx) {
    const i8b c = list(idx);
    for (;;) {
      {
        // The common step, on the raw cells: a live column below c with a successor.
        const i8b *ix = g.IXR.data() - 2;
        for (;;) {
          const i8b col = ix[2 * p], next = ix[2 * p + 1];
          if (col <= 0 || col >= c || next <= 0 || (col <= N && done[col] == -1))
            break;
          p = next;
        }
      }
      const i8b col = g.IXR(1, p);
      if (col <= 0 || (col <= N && IDONE(col) == -1)) {
        // An eliminated column: its successor moves up, or, at the row's end, c takes the cell.
        if (pull_next(g, p))
          continue;
        g.IXR(1, p) = c;
        count += weight(c);
        break;
      }
      if (col == c)
        break;
      if (col > c) {
        // c goes in front of p: p's content moves to a new cell behind it.
        const i8b q = grow();
        if (q == 0)
          return;
        g.IXR(1, q) = col;
        g.IXR(2, q) = g.IXR(2, p);
        g.IXR(1, p) = c;
        g.IXR(2, p) = q;
        count += weight(c);
        break;
      }
      const i8b next = g.IXR(2, p);
      if (next > 0) {
        p = next;
        continue;
      }
      const i8b q = grow();
      if (q == 0)
        return;
      g.IXR(1, q) = c;
      g.IXR(2, q) = 0;
      g.IXR(2, p) = q;
      p = q;
      count += weight(c);
      break;
    }
  }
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
    for (i8b c = e - NDENSE; c > 0; c = g.IXR(2, c)) {
      const i8b col = g.IXR(1, c);
      if (col < 1 || col > N)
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
  if (e > NDENSE) {
    eord_free_chain(g, e - NDENSE);
    g.live[static_cast<std::size_t>(e)] = 0;
  }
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
      k7vell(eh, g, list, n, col - NDENSE, ICNT(col), IDONE, IGRP);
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

namespace {
// Removes column e from row r (the search stops at the first larger column), lowering its count by d.
// The search starts behind the row's hint when that is still valid and holds a smaller column, as the
// walk from the head would pass it anyway (columns ascend).
void remove_column(eord_graph &g, farray1<i8b> &ICNT, i8b NDENSE, i8b r, i8b e, i8b d) {
  const auto ur = static_cast<std::size_t>(r);
  const bool hints = ur < g.hint_cell.size();
  i8b prev = 0, c = r - NDENSE;
  if (hints && g.hint_epoch[ur] == g.epoch && g.IXR(1, g.hint_cell[ur]) < e) {
    prev = g.hint_cell[ur];
    c = g.IXR(2, prev);
  }
  for (; c > 0; prev = c, c = g.IXR(2, c)) {
    const i8b col = g.IXR(1, c);
    if (col > e)
      break;
    if (col == e) {
      ICNT(r) -= d;
      eord_unlink_cell(g, prev, c);
      break;
    }
  }
  if (hints) {
    // A head that took over its successor's content is no hint.
    g.hint_cell[ur] = prev;
    g.hint_epoch[ur] = prev != 0 ? g.epoch : -1;
  }
}
} // namespace

void k7vedr(eord_graph &g, farray1<i8b> &ICNT, farray2<i8b> &IORD, i8b NDENSE, i8b &bottom, i8b top, i8b J,
            i8b d) {
  const i8b K = bottom;
  const i8b e = IORD(2, J);
  if (J != K)
    l_swapij(J, K, IORD);
  ++bottom;
  if (ICNT(e) <= 1 || K >= top)
    return;
  const auto ue = static_cast<std::size_t>(e);
  if (e > NDENSE && ue < g.live.size() && g.live[ue] && ue < g.partial.size() && !g.partial[ue]) {
    // Every row holding e is a row of e's own columns (fill goes both ways unless e's row refused it),
    // so only those rows are searched: the same removals as the scan of the whole range.
    for (i8b c = e - NDENSE; c > 0; c = g.IXR(2, c)) {
      const i8b r = g.IXR(1, c);
      if (r <= NDENSE || r == e || r > IORD.ubound(2))
        continue;
      const i8b q = IORD(1, r);
      if (q > K && q <= top)
        remove_column(g, ICNT, NDENSE, r, e, d);
    }
    return;
  }
  for (i8b i = K + 1; i <= top; ++i) {
    const i8b r = IORD(2, i);
    if (r > NDENSE)
      remove_column(g, ICNT, NDENSE, r, e, d);
  }
}

void l_drop(i8b J, i8b NDENSE, i8b &bottom, i8b top, eord_graph &g, i8b scale, farray1<i8b> &ICNT,
            const farray1<i8b> &IGRP, farray2<i8b> &IORD) {
  const i8b e = IORD(2, J);
  const i8b d = scale * std::max<i8b>(IGRP(e), 0) + 1;
  k7vedr(g, ICNT, IORD, NDENSE, bottom, top, J, d);
}

} // namespace ondrel
