#include "engine/solver/eorder_graph.hpp"

#include "foundation/alloc_utils.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>

namespace ondrel {

namespace {

void report_aborted(error_handler &eh) {
  eh.eht_add({.message = "equation ordering aborted", .etype = ehs_internal, .terminate = true});
}

using i4 = std::int32_t;

std::uint64_t dense_bit(i8b c) {
  return std::uint64_t{1} << ((c - 1) & 63);
}

// Bits set in x (the library call the compiler emits for std::popcount without the instruction
// enabled is slower than this).
i8b bits(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<i8b>((x * 0x0101010101010101ULL) >> 56);
}

// Moves the lists still in use (equations in play, live elements) to the front of a fresh array; the
// lists of equations that left the graph are dropped.
void compact(eord_graph &g) {
  eord_graph::lists &out = g.spare; // kept between compactions, so that its memory is reused
  out.reserve(g.iw.capacity());
  out.resize(g.iw.size()); // the lists in use fit in the old array; entries past them are cut below
  i4 *const o = out.data();
  i8b at = 0;
  for (i8b e = g.NDENSE + 1; e <= g.N; ++e) {
    const auto ue = static_cast<std::size_t>(e);
    const char st = g.state(e);
    if (st != eord_graph::in_play && st != eord_graph::element) {
      g.pe[ue] = 0;
      g.len[ue] = g.elen[ue] = 0;
      continue;
    }
    // Most lists are short: an inline copy beats a library call.
    const i4 *src = g.list(e);
    const i4 n = g.len[ue];
    for (i4 k = 0; k < n; ++k)
      o[at + k] = src[k];
    g.pe[ue] = at;
    g.cap[ue] = n;
    at += n;
  }
  out.resize(static_cast<std::size_t>(at));
  g.iw.swap(out);
  g.garbage = 0;
}

// The first `used` entries of v's list and then x move to the end of the array (the list has no room
// for x), with `room` free entries after them; the old slot becomes garbage.
void relocate(eord_graph &g, i8b v, i4 used, i4 x, i4 room = 0) {
  thread_local std::vector<i4> tmp;
  const auto uv = static_cast<std::size_t>(v);
  const i4 *L = g.list(v);
  tmp.assign(L, L + used);
  tmp.push_back(x);
  tmp.resize(tmp.size() + static_cast<std::size_t>(room), 0);
  g.garbage += g.cap[uv];
  g.pe[uv] = static_cast<i8b>(g.iw.size());
  g.cap[uv] = used + 1 + room;
  g.iw.insert(g.iw.end(), tmp.begin(), tmp.end());
}

// Element x joins v's elements without a look at the others: the first own column, if any, moves to
// the end of the list, which grows into its room (or moves, with room for as many again).
void add_element(eord_graph &g, i8b v, i4 x) {
  const auto uv = static_cast<std::size_t>(v);
  const i4 len = g.len[uv], elen = g.elen[uv];
  i4 last = x;
  if (elen < len) {
    i4 *L = g.list(v);
    last = L[elen];
    L[elen] = x;
  }
  if (len < g.cap[uv])
    g.list(v)[len] = last;
  else
    relocate(g, v, len, last, len / 2 + 1);
  g.len[uv] = len + 1;
  g.elen[uv] = elen + 1;
}

// The list of a group leader before and after its walk in one elimination. A member whose list equals
// the leader's before walk ends with the leader's list after it and the same column sums: the walk
// reads nothing of the walking equation but its list and whether it is to be tidied.
struct twin_walk {
  i8b leader = 0; // 0 when no walk is recorded
  i4 len = 0, elen = 0, post_len = 0, post_elen = 0;
  bool tidy = false;
  i8b pe = 0, deg = 0, sc = 0;
  std::vector<i4> pre, post; // grown, never shrunk: the copies are plain memcpy

  static void put(std::vector<i4> &to, const i4 *from, i4 n) {
    if (to.size() < static_cast<std::size_t>(n))
      to.resize(2 * static_cast<std::size_t>(n));
    if (n > 0)
      std::memcpy(to.data(), from, static_cast<std::size_t>(n) * sizeof(i4));
  }

  void before(const eord_graph &g, i8b v) {
    const auto uv = static_cast<std::size_t>(v);
    leader = 0;
    len = g.len[uv];
    elen = g.elen[uv];
    tidy = g.stale[uv] > 0;
    pe = g.pe[uv];
    put(pre, g.list(v), len);
  }
  // A list that moved is not taken over (the member's would have to move as well).
  void after(const eord_graph &g, i8b v, i8b d, i8b s) {
    const auto uv = static_cast<std::size_t>(v);
    if (g.pe[uv] != pe)
      return;
    post_len = g.len[uv];
    put(post, g.list(v), post_len);
    post_elen = g.elen[uv];
    deg = d;
    sc = s;
    leader = v;
  }
  bool take(eord_graph &g, i8b v, i8b lead, i8b &d, i8b &s) const {
    const auto uv = static_cast<std::size_t>(v);
    if (leader == 0 || leader != lead || g.len[uv] != len || g.elen[uv] != elen || (g.stale[uv] > 0) != tidy)
      return false;
    i4 *L = g.list(v);
    const auto bytes = static_cast<std::size_t>(len) * sizeof(i4);
    if (bytes > 0 && std::memcmp(pre.data(), L, bytes) != 0)
      return false;
    if (post_len > 0)
      std::memcpy(L, post.data(), static_cast<std::size_t>(post_len) * sizeof(i4));
    const i4 w = post_len;
    g.garbage += len - w;
    g.len[uv] = w;
    g.elen[uv] = post_elen;
    if (tidy)
      g.stale[uv] = 0;
    d = deg;
    s = sc;
    return true;
  }
};

} // namespace

std::vector<i8b> eord_graph::row(i8b e) const {
  std::vector<i8b> out;
  if (e <= NDENSE || e > N)
    return out;
  const auto ue = static_cast<std::size_t>(e);
  if (state(e) != in_play && state(e) != gone)
    return out;
  auto counts = [&](i8b c) { return c != e && c >= 1 && c <= N && (c <= NDENSE || state(c) == in_play); };
  if (!empty[ue])
    out.push_back(e);
  const i4 *L = list(e);
  for (i4 k = 0; k < len[ue]; ++k) {
    const i8b x = L[k];
    if (k >= elen[ue]) {
      if (counts(x))
        out.push_back(x);
    } else if (state(x) == element) {
      const i4 *M = list(x);
      for (i4 j = 0; j < len[static_cast<std::size_t>(x)]; ++j)
        if (counts(M[j]))
          out.push_back(M[j]);
    }
  }
  // Dense columns filled in are known by their bits (by number only while NDENSE <= 64).
  if (NDENSE <= 64)
    for (i8b c = 1; c <= NDENSE; ++c)
      if ((dm[ue] & dense_bit(c)) != 0)
        out.push_back(c);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty() && empty[ue])
    out.push_back(0);
  return out;
}

void eord_retire(eord_graph &g, i8b e) {
  if (e <= g.NDENSE || e > g.N)
    return;
  const auto ue = static_cast<std::size_t>(e);
  if (g.state(e) != eord_graph::in_play)
    return;
  g.set_state(e, eord_graph::gone);
  g.total -= g.SC[ue];
  g.SC[ue] = 0;
  const i8b w = g.weight(e);
  const i4 *L = g.list(e);
  for (i4 k = 0; k < g.elen[ue]; ++k) {
    if (eord_graph::elem &x = g.el[static_cast<std::size_t>(L[k])]; x.live) {
      x.size -= static_cast<i4>(w);
      --x.sc;
    }
  }
  // The list stays readable until the next compaction.
  g.garbage += g.len[ue];
}

void eord_place_top(eord_graph &g, i8b e, i8b, i8b &top, i8b &outer, farray2<i8b> &IORD,
                    farray1<i8b> &IDONE) {
  l_kk2top(e, top, outer, IORD, IDONE);
  eord_retire(g, e);
}

void eord_set_weights(eord_graph &g, const farray1<i8b> &IGRP) {
  for (i8b v = std::max<i8b>(IGRP.lbound(), 1); v <= std::min(IGRP.ubound(), g.N); ++v) {
    const i8b w = std::clamp<i8b>(IGRP(v) + 1, 1, eord_graph::weight_bits);
    i8b &x = g.vm[static_cast<std::size_t>(v)];
    x = (x & ~(eord_graph::weight_bits << 2)) | w << 2;
  }
}

void eord_free_row(eord_graph &g, i8b e, bool keep) {
  if (e <= g.NDENSE || e > g.N)
    return;
  const auto ue = static_cast<std::size_t>(e);
  g.total -= g.SC[ue];
  g.SC[ue] = 0;
  if (!keep) {
    g.garbage += g.len[ue];
    g.len[ue] = g.elen[ue] = 0;
  }
}

bool eord_remove_cell(eord_graph &g, i8b r, i8b col, bool keep_last) {
  if (r <= g.NDENSE || r > g.N)
    return false;
  const auto ur = static_cast<std::size_t>(r);
  i4 *L = g.list(r);
  for (i4 k = g.elen[ur]; k < g.len[ur]; ++k) {
    if (L[k] != col)
      continue;
    // Only an empty store row's list can be the row's only cell (no diagonal of its own).
    if (keep_last && g.empty[ur] && g.len[ur] == 1)
      return true;
    std::copy(L + k + 1, L + g.len[ur], L + k);
    --g.len[ur];
    ++g.garbage;
    if (col > g.NDENSE && g.state(r) == eord_graph::in_play && g.SC[ur] > 0) {
      --g.SC[ur];
      --g.total;
    }
    return true;
  }
  return false;
}

void l_get_ixr(error_handler &eh, i8b N, i8b NDENSE, const sparse_mtx_llist &store, eord_graph &g,
               farray1<i8b> &ICNT, farray1<i8b> &IMARK) {
  eht_scope scope(eh, "L_GET_IXR");
  const i8b LX = store.LX;
  if (LX < N - NDENSE || store.IX.ubound(2) < LX || N >= std::numeric_limits<i4>::max() ||
      (LX > 0 && (store.IX.lbound(1) != 1 || store.IX.extent(1) < 2 || store.IX.lbound(2) > 1))) {
    report_aborted(eh);
    return;
  }
  g = eord_graph{};
  g.NDENSE = NDENSE;
  g.N = N;
  const auto n1 = static_cast<std::size_t>(N + 1);
  if (!alloc_guarded(eh, N, N, sizeof(i8b), [&] { ICNT.allocate(1, N); }) ||
      !alloc_guarded(eh, N, N, sizeof(i8b), [&] { IMARK.allocate(1, N); }) ||
      !alloc_guarded(eh, N, N, 14 * sizeof(i8b), [&] {
        g.pe.assign(n1, 0);
        g.len.assign(n1, 0);
        g.elen.assign(n1, 0);
        g.cap.assign(n1, 0);
        g.stale.assign(n1, 0);
        g.lazy.assign(n1, 0);
        g.cover.assign(n1, 0);
        g.vm.assign(n1, i8b{1} << 2 | eord_graph::in_play); // weight 1
        g.partial.assign(n1, 0);
        g.empty.assign(n1, 0);
        g.SC.assign(n1, 0);
        g.dm.assign(n1, 0);
        g.el.reset(new eord_graph::elem[n1]()); // no element yet; the fields are set when it is formed
      }))
    return;

  const bool values = store.X.allocated();
  try {
    // One walk of the store: the cells each row keeps, in order, checked as they are read. A column
    // NDENSE < c < i whose row is empty leaves row i unless it is the row's head cell.
    std::vector<i4> own;
    own.reserve(static_cast<std::size_t>(LX));
    std::vector<i8b> start(n1 + 1, 0);
    // The store's two rows read through a plain pointer: IX(1, k) at ix[ld (k - 1)], IX(2, k) after it.
    const i8b *const ix = LX > 0 ? store.IX.column(1) : nullptr;
    const i8b ld = store.IX.extent(1);
    auto key = [&](i8b k) { return ix[ld * (k - 1)]; };
    auto empty_row = [&](i8b e) { return key(e - NDENSE) == 0; };
    for (i8b i = NDENSE + 1; i <= N; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      start[ui] = static_cast<i8b>(own.size());
      if (empty_row(i)) {
        g.empty[ui] = 1;
        ICNT(i) = 1; // the row of the single column 0
        continue;
      }
      bool first = true;
      i8b steps = 0, last = 0;
      for (i8b k = i - NDENSE; k > 0;) {
        const i8b col = k <= LX ? key(k) : 0;
        if (k > LX || ++steps > LX || col < 1 || col > N) {
          report_aborted(eh); // a chain that leaves the store or a column out of range
          return;
        }
        const i8b next = ix[ld * (k - 1) + 1];
        if (first || col <= NDENSE || col >= i || !empty_row(col)) {
          first = false;
          last = k;
          own.push_back(static_cast<i4>(col));
        }
        k = next > 0 ? next : 0;
      }
      if (values && store.X(last) == 0.0)
        IMARK(store.IX(1, last)) = 3;
    }
    start[n1] = static_cast<i8b>(own.size());
    // Lengths and counts: each kept cell, and a mirror in row c of each column NDENSE < c < i.
    auto mirrored = [&](i8b col, i8b i) {
      return col > NDENSE && col < i && !g.empty[static_cast<std::size_t>(col)];
    };
    for (i8b i = NDENSE + 1; i <= N; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      for (i8b k = start[ui]; k < start[ui + 1]; ++k) {
        const i8b col = own[static_cast<std::size_t>(k)];
        ++g.len[ui];
        ++ICNT(i);
        if (col <= NDENSE) {
          ++ICNT(col);
        } else if (col > i || (col < i && g.empty[static_cast<std::size_t>(col)])) {
          // Not mirrored (a column above the diagonal, or a head cell that cannot leave its row).
          g.partial[static_cast<std::size_t>(col)] = 1;
        } else if (col < i) {
          ++g.len[static_cast<std::size_t>(col)];
          ++ICNT(col);
        }
      }
    }
    std::vector<i8b> next(n1, 0);
    i8b at = 0;
    for (i8b i = NDENSE + 1; i <= N; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      g.pe[ui] = next[ui] = at;
      g.cap[ui] = g.len[ui];
      at += g.len[ui];
    }
    // Room for the elements to come, so that the array seldom moves.
    g.iw.reserve(static_cast<std::size_t>(at + at / 2 + 1024));
    g.iw.resize(static_cast<std::size_t>(at));
    // Each row's own cells end at its diagonal; the mirrors follow, ascending, as the rows are walked
    // upwards.
    for (i8b i = NDENSE + 1; i <= N; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      for (i8b k = start[ui]; k < start[ui + 1]; ++k) {
        const i4 col = own[static_cast<std::size_t>(k)];
        g.iw[static_cast<std::size_t>(next[ui]++)] = col;
        if (col <= NDENSE)
          g.dm[ui] |= dense_bit(col);
        if (mirrored(col, i))
          g.iw[static_cast<std::size_t>(next[static_cast<std::size_t>(col)]++)] = static_cast<i4>(i);
      }
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  // Rows strictly ascending; the diagonal leaves the list (a row always holds itself).
  for (i8b i = NDENSE + 1; i <= N; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    i4 *L = g.list(i);
    i4 kept = 0;
    for (i4 k = 0; k < g.len[ui]; ++k) {
      if (k > 0 && L[k] <= L[k - 1]) {
        report_aborted(eh); // a row that is not strictly ascending
        return;
      }
      if (L[k] > NDENSE)
        ++g.SC[ui];
      if (L[k] != i || g.empty[ui])
        L[kept++] = L[k];
    }
    g.garbage += g.len[ui] - kept;
    g.len[ui] = kept;
    g.total += g.SC[ui];
  }
}

i8b l_icountrowa(i8b e, i8b NDENSE, const eord_graph &g, const farray1<i8b> &ICNT) {
  if (e <= NDENSE || e > g.N)
    return 0;
  return ICNT(e) * g.SC[static_cast<std::size_t>(e)];
}

i8b l_nextbest(i8b NDENSE, i8b bottom, i8b K, i8b &h, i8b &best, const farray2<i8b> &IORD,
               const farray1<i8b> &ICNT, farray1<i8b> &ICOST, const farray1<i8b> &IGRP, const eord_graph &g) {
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

void k7veab(error_handler &eh, eord_arrays &a, const eord_range &r, i8b NDENSE, i8b N, i8b K, i8b J, i8b d,
            bool exact) {
  (void)eh;
  eord_graph &g = a.g;
  const farray1<i8b> &IGRP = a.IGRP;
  farray1<i8b> &ICNT = a.ICNT, &ICOST = a.ICOST, &list = a.list, &IMARK = a.IMARK;
  farray2<i8b> &IORD = a.IORD;
  eord_shrt &shrt = a.shrt;
  const i8b bottom = r.bottom, top = r.top;
  shrt.n = 0;
  if (J != K)
    l_swapij(K, J, IORD);
  const i8b e = IORD(2, K);
  IORD(1, e) = K;
  if (ICNT(e) < 2)
    return;
  ICNT(e) -= d;
  if (e <= NDENSE || e > N)
    return;
  const auto ue = static_cast<std::size_t>(e);
  ++g.tag;

  // The neighbours still in play: the sparse ones of the active range, from e's own columns and its
  // elements' lists (the elements are absorbed into e), after the dense columns of e's row.
  thread_local std::vector<i8b> nb;
  nb.clear();
  thread_local twin_walk twin;
  twin.leader = 0;
  // Column b + 1 for bit b: the dense column itself while NDENSE <= 64, else one column per bit.
  const std::uint64_t dmask = g.dm[ue];
  for (std::uint64_t rest = dmask; rest != 0; rest &= rest - 1)
    nb.push_back(std::countr_zero(rest) + 1);
  const auto nd = static_cast<i8b>(nb.size());
  auto take = [&](i8b col) {
    if (col <= NDENSE || col > N || col == e || g.marked(col))
      return;
    const i8b p = IORD(1, col);
    if (p > top || p < bottom || g.state(col) != eord_graph::in_play)
      return;
    g.mark(col);
    nb.push_back(col);
  };
  {
    const i4 *L = g.list(e);
    for (i4 k = 0; k < g.len[ue]; ++k) {
      const i8b x = L[k];
      if (k >= g.elen[ue]) {
        take(x);
        continue;
      }
      if (g.state(x) != eord_graph::element)
        continue;
      const i4 *M = g.list(x);
      for (i4 j = 0; j < g.len[static_cast<std::size_t>(x)]; ++j)
        take(M[j]);
      g.set_state(x, eord_graph::absorbed);
      g.garbage += g.len[static_cast<std::size_t>(x)];
    }
  }
  std::sort(nb.begin() + nd, nb.end());
  const auto n = static_cast<i8b>(nb.size());
  const i8b first_sparse = n > nd ? nd + 1 : 0;
  i8b Wp = 0; // weight of the sparse neighbours
  for (i8b i = 1; i <= n; ++i) {
    const i8b col = nb[static_cast<std::size_t>(i - 1)];
    list(i) = col;
    if (i > nd) {
      Wp += g.weight(col);
      ICNT(col) -= d;
    }
  }
  const i8b nsp = n - nd;
  for (i8b i = std::max<i8b>(first_sparse, 1); first_sparse > 0 && i <= n; ++i)
    if (ICNT(list(i)) < n + 10)
      ICOST(list(i)) = 0;

  // e becomes an element over its sparse neighbours.
  if (g.state(e) == eord_graph::in_play)
    g.total -= g.SC[ue];
  g.SC[ue] = 0;
  g.set_state(e, eord_graph::element);
  g.garbage += g.cap[ue];
  g.pe[ue] = static_cast<i8b>(g.iw.size());
  g.iw.insert(g.iw.end(), nb.begin() + nd, nb.end());
  g.len[ue] = g.cap[ue] = static_cast<i4>(nsp);
  g.elen[ue] = 0;
  // A pivot whose count was only bounded from above does not gather equal counts after it.
  const bool loose_pivot = g.stale[ue] > 0;
  g.stale[ue] = 0;
  eord_graph::elem &self = g.el[ue];
  self.mark = 0;
  self.size = static_cast<i4>(Wp);
  self.sc = static_cast<i4>(nsp);
  if (first_sparse == 0)
    return;

  // More than three further sparse neighbours sharing one count above 500: one clique already; their
  // counts are left as they are.
  const i8b shared = ICNT(list(n));
  bool clique = false;
  if (n - first_sparse > 3 && shared > 500) {
    clique = true;
    for (i8b i = first_sparse; i <= n && clique; ++i)
      clique = ICNT(list(i)) == shared;
  }

  // The walks below wait on memory: the next neighbours' list heads and the elements a few entries
  // ahead are asked for early.
  constexpr i4 ahead = 8;
  auto prefetch_heads = [&](i8b i) {
    if (i > n)
      return;
    const auto u = static_cast<std::size_t>(list(i));
    __builtin_prefetch(&g.pe[u]);
    __builtin_prefetch(&g.len[u]);
    __builtin_prefetch(&g.elen[u]);
    __builtin_prefetch(&g.vm[u]);
    __builtin_prefetch(&g.SC[u]);
    __builtin_prefetch(&g.dm[u]);
    __builtin_prefetch(&ICNT(list(i)));
    __builtin_prefetch(&IMARK(list(i)));
  };
  auto prefetch_list = [&](i8b i) {
    if (i <= n)
      __builtin_prefetch(g.list(list(i)));
  };

  // Neighbours of many elements, or of many own columns, not yet due for a walk of them (eord_lazy).
  // Their lists are not looked at: an element met through another neighbour keeps them in its part
  // outside e's list, an upper bound, and is not absorbed for them.
  for (i8b i = first_sparse; i <= n; ++i) {
    const auto uv = static_cast<std::size_t>(list(i));
    g.lazy[uv] = eord_lazy(g.elen[uv], g.len[uv] - g.elen[uv], g.stale[uv]);
  }

  // The part of each other element of the neighbours that lies outside e's list.
  for (i8b i = first_sparse; i <= n; ++i) {
    prefetch_heads(i + 4);
    prefetch_list(i + 2);
    const i8b v = list(i);
    const auto uv = static_cast<std::size_t>(v);
    if (g.lazy[uv])
      continue;
    const i8b wv = g.weight(v);
    const i4 *L = g.list(v);
    const i4 ne = g.elen[uv];
    for (i4 k = 0; k < ne; ++k) {
      if (k + ahead < ne)
        __builtin_prefetch(&g.el[static_cast<std::size_t>(L[k + ahead])], 1);
      const auto ux = static_cast<std::size_t>(L[k]);
      eord_graph::elem &x = g.el[ux];
      if (ux == ue || !x.live)
        continue;
      if (x.mark != g.tag) {
        x.mark = g.tag;
        x.wrem = x.size;
        x.wsc = x.sc;
      }
      x.wrem -= static_cast<i4>(wv);
      --x.wsc;
    }
  }

  // Each neighbour's list: its elements not covered by e (an element inside e's list is absorbed), e,
  // and its own columns outside e's list; then its counts.
  for (i8b i = first_sparse; i <= n; ++i) {
    prefetch_heads(i + 4);
    prefetch_list(i + 2);
    const i8b v = list(i);
    const auto uv = static_cast<std::size_t>(v);
    IMARK(v) = 0;
    if (g.lazy[uv]) {
      // e joins its elements; its counts grow by e's other neighbours.
      g.lazy[uv] = 0;
      add_element(g, v, static_cast<i4>(e));
      ++g.stale[uv];
      const i8b dense_before = bits(g.dm[uv]);
      g.dm[uv] |= dmask;
      if (clique || ICNT(v) >= n + 5000)
        continue;
      ICNT(v) += Wp - g.weight(v) + bits(g.dm[uv]) - dense_before;
      const i8b cells = std::max<i8b>(g.SC[uv] + nsp - 2, 1);
      g.total += cells - g.SC[uv];
      g.SC[uv] = cells;
      continue;
    }
    i8b deg = 0, sc = 0;
    // A group member whose list is its leader's as the leader's walk found it (term groups keep both
    // rows, and each elimination of a shared neighbour leaves them alike) ends as the leader's did.
    if (IGRP(v) >= 0 || !twin.take(g, v, -IGRP(v), deg, sc)) {
      const bool leader = IGRP(v) > 0;
      if (leader)
        twin.before(g, v);
      i4 *L = g.list(v);
      const i4 old_len = g.len[uv], old_elen = g.elen[uv];
      i4 w = 0;
      for (i4 k = 0; k < old_elen; ++k) {
        if (k + ahead < old_elen)
          __builtin_prefetch(&g.el[static_cast<std::size_t>(L[k + ahead])]);
        const auto ux = static_cast<std::size_t>(L[k]);
        const eord_graph::elem &x = g.el[ux];
        if (ux == ue || !x.live)
          continue;
        if (x.wsc <= 0) {
          g.set_state(L[k], eord_graph::absorbed);
          g.garbage += g.len[ux];
          continue;
        }
        L[w++] = L[k];
        deg += std::max<i8b>(x.wrem, 0);
        sc += std::max<i8b>(x.wsc, 0);
      }
      // A list that took elements without a walk still holds own columns that they cover: they leave
      // now, as they would have when each element was formed.
      const bool tidy = g.stale[uv] > 0;
      if (tidy) {
        g.stale[uv] = 0;
        ++g.cover_tag;
        for (i4 k = 0; k < w; ++k) {
          const i4 *M = g.list(L[k]);
          for (i4 j = 0; j < g.len[static_cast<std::size_t>(L[k])]; ++j)
            g.cover[static_cast<std::size_t>(M[j])] = g.cover_tag;
        }
      }
      // e joins the elements; without a free slot it takes the first own column's, which is then
      // looked at last (the own columns are in no particular order).
      i4 k = old_elen, moved = -1;
      if (w < old_elen) {
        L[w++] = static_cast<i4>(e);
      } else if (old_elen < old_len) {
        moved = L[k];
        L[k++] = static_cast<i4>(e);
        w = k;
      } else {
        relocate(g, v, w, static_cast<i4>(e));
        L = g.list(v);
        ++w;
        k = old_len;
      }
      const i4 ne = w;
      // Own columns out of play, or in e's list (then e covers them), leave; dense ones stay and count
      // through the bits.
      auto own = [&](i4 a, auto &&put) {
        if (a <= NDENSE) {
          put(a);
          return;
        }
        const i8b x = g.vm[static_cast<std::size_t>(a)];
        if ((x & 3) != eord_graph::in_play || (x >> eord_graph::tag_shift) == g.tag ||
            (tidy && g.cover[static_cast<std::size_t>(a)] == g.cover_tag))
          return;
        put(a);
        deg += x >> 2 & eord_graph::weight_bits;
        ++sc;
      };
      if (tidy) {
        for (; k < old_len; ++k)
          own(L[k], [&](i4 a) { L[w++] = a; });
      } else {
        // The same without the cover test, in a loop of its own: the walks of long own lists (a factor
        // equation holding every site of its genotype) are much of the ordering's work.
        const i8b *vm = g.vm.data();
        const std::uint64_t marked = static_cast<std::uint64_t>(g.tag) << (eord_graph::tag_shift - 2);
        i8b to = w, dense_kept = 0;
        for (; k < old_len; ++k) {
          const i4 a = L[k];
          L[to] = a;
          if (a <= NDENSE) {
            ++to;
            ++dense_kept;
            continue;
          }
          // Rotated right by two, the state lands in the top bits and the tag just above the weight.
          // No tag exceeds the pivot's, so one comparison tells a column in play (state 0) and not
          // marked by this pivot.
          const std::uint64_t x = std::rotr(static_cast<std::uint64_t>(vm[a]), 2);
          if (x >= marked)
            continue;
          ++to;
          deg += static_cast<i8b>(x & eord_graph::weight_bits);
        }
        sc += to - w - dense_kept;
        w = static_cast<i4>(to);
      }
      if (moved >= 0)
        own(moved, [&](i4 a) {
          if (w < old_len) {
            L[w++] = a;
            return;
          }
          relocate(g, v, w, a);
          ++w;
        });
      if (w <= old_len)
        g.garbage += old_len - w;
      g.len[uv] = w;
      g.elen[uv] = ne;
      if (leader)
        twin.after(g, v, deg, sc);
    }
    const i8b dense_before = bits(g.dm[uv]);
    g.dm[uv] |= dmask;
    if (clique || ICNT(v) >= n + 5000)
      continue;
    const i8b dense = bits(g.dm[uv]);
    const i8b others = Wp - g.weight(v);
    ICNT(v) = std::min(ICNT(v) + others + dense - dense_before, 1 + deg + others + dense);
    const i8b cells = std::max<i8b>(std::min(g.SC[uv] + nsp - 2, 1 + sc + nsp - 1), 1);
    g.total += cells - g.SC[uv];
    g.SC[uv] = cells;
  }
  if (g.garbage > static_cast<i8b>(g.iw.size() / 2) && g.iw.size() > 4096)
    compact(g);
  if (clique) {
    for (i8b i = first_sparse; i <= n; ++i)
      IMARK(list(i)) = 0;
    return;
  }
  if (loose_pivot)
    return;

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
  if (ICNT(e) <= 1 || K >= top || e <= NDENSE || e > g.N)
    return;
  const auto ue = static_cast<std::size_t>(e);
  ++g.tag;
  // A row of the range holds e among its own columns or through an element of e's.
  auto leave = [&](i8b r, bool via_element) {
    if (r <= NDENSE || r > g.N || r == e || g.marked(r))
      return;
    const i8b q = IORD(1, r);
    if (q <= K || q > top || g.state(r) != eord_graph::in_play)
      return;
    const bool own = eord_remove_cell(g, r, e, true);
    if (!own && !via_element)
      return;
    g.mark(r);
    ICNT(r) -= d;
    if (!own && g.SC[static_cast<std::size_t>(r)] > 0) {
      --g.SC[static_cast<std::size_t>(r)];
      --g.total;
    }
  };
  thread_local std::vector<i8b> own, through;
  own.clear();
  through.clear();
  {
    const i4 *L = g.list(e);
    for (i4 k = 0; k < g.len[ue]; ++k) {
      if (k >= g.elen[ue]) {
        own.push_back(L[k]);
        continue;
      }
      if (g.state(L[k]) != eord_graph::element)
        continue;
      const i4 *M = g.list(L[k]);
      through.insert(through.end(), M, M + g.len[static_cast<std::size_t>(L[k])]);
    }
  }
  for (const i8b r : through)
    leave(r, true);
  for (const i8b r : own)
    leave(r, false);
  if (g.partial[ue])
    for (i8b i = K + 1; i <= top; ++i)
      leave(IORD(2, i), false);
  eord_retire(g, e);
}

void l_drop(i8b J, i8b NDENSE, i8b &bottom, i8b top, eord_graph &g, i8b scale, farray1<i8b> &ICNT,
            const farray1<i8b> &IGRP, farray2<i8b> &IORD) {
  const i8b e = IORD(2, J);
  const i8b d = scale * std::max<i8b>(IGRP(e), 0) + 1;
  k7vedr(g, ICNT, IORD, NDENSE, bottom, top, J, d);
}

} // namespace ondrel
