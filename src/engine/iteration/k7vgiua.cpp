#include "engine/iteration/k7vgiua.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/row_linked_store.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

i8b new_cell(k7vgiua_store &s) {
  if (s.free != 0) {
    const i8b c = s.free;
    s.free = s.cells(c).next;
    return c;
  }
  return ++s.used;
}

// Room for `need` more cells: grown by at least `step`, and further when the step falls short.
bool make_room(error_handler &eh, k7vgiua_store &s, i8b need, i8b step) {
  if (s.used + need <= s.capacity)
    return true;
  growll(eh, s.cells, s.used, s.capacity, s.capacity + std::max(step, s.used + need - s.capacity));
  return !eh.terminate;
}

// Entries of the dense block's rows summed by column: (NEQD - 1) x NEQ at most (256 MB of sums).
constexpr i8b dense_rows_limit = i8b{1} << 25;

void internal(error_handler &eh, const std::string &text, i8b value) {
  eh.eht_add({.message = text, .etype = ehs_internal, .iv = value});
}

} // namespace

void k7vgiua_addgi(k7vgiua_store &s, i8b r, i8b &hint, i8b c, wp v) {
  farray1<linklist> &L = s.cells;
  if (L(r).column == 0) {
    L(r) = {c, 0, v};
    hint = r;
    return;
  }
  i8b cur = hint >= 1 && L(hint).column <= c ? hint : r;
  for (;;) {
    linklist &x = L(cur);
    if (x.column > c) {
      const i8b n = new_cell(s);
      L(n) = L(cur);
      L(cur) = {c, n, v};
      break;
    }
    if (x.column == c) {
      x.value += v;
      break;
    }
    if (x.next == 0) {
      const i8b n = new_cell(s);
      L(n) = {c, 0, v};
      L(cur).next = n;
      cur = n;
      break;
    }
    cur = x.next;
  }
  hint = cur;
}

void k7vgiua(error_handler &eh, const k7vgiua_terms &t, fspan2<wp> SOLS, i8b NEQ, fspan2<const i8b> EQTERM,
             const k7vgiua_factor &fac, i8b &AIOPT51, wp S, farray1<linklist> &cells, i8b &capacity) {
  eht_scope scope(eh, "K7VGIUA");
  i8b largest = 1;
  for (i8b s = t.STRUC.lbound(2); s <= t.STRUC.ubound(2); ++s)
    largest = std::max(largest, t.STRUC(t.STRUC.lbound(1), s));
  std::vector<i8b> W1, W2;
  std::vector<wp> W3;
  try {
    W1.assign(static_cast<std::size_t>(NEQ + largest + 1), 0);
    W2.assign(static_cast<std::size_t>(NEQ + 1), 0);
    W3.assign(static_cast<std::size_t>(NEQ + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = NEQ});
    return;
  }
  if (AIOPT51 < 3)
    return;
  if (SOLS.extent(1) < NEQ || SOLS.extent(2) < 3 || EQTERM.extent(2) < NEQ) {
    internal(eh,
             "the solutions or the equation table hold fewer than the " + std::to_string(NEQ) + " equations",
             NEQ);
    return;
  }
  const i8b s1 = SOLS.lbound(1) - 1, c1 = SOLS.lbound(2);
  auto sol = [&](i8b e, i8b col) -> wp & { return SOLS(s1 + e, c1 + col - 1); };
  auto eqt = [&](i8b row, i8b k) { return EQTERM(EQTERM.lbound(1) + row - 1, EQTERM.lbound(2) + k - 1); };
  for (i8b e = 1; e <= NEQ; ++e)
    sol(e, 2) = sol(e, 3) = 0.0;

  if (capacity < NEQ || !cells.allocated() || cells.ubound() < capacity) {
    growll(eh, cells, 0, capacity, std::max(NEQ + 100, capacity));
    if (eh.terminate)
      return;
  }
  for (i8b r = 1; r <= NEQ; ++r)
    cells(r) = linklist{};
  // P(e): the position of equation e (W2 until phase 2 takes it for the extracted row).
  std::vector<i8b> P(static_cast<std::size_t>(NEQ + 1), 0);
  for (i8b r = 1; r <= NEQ; ++r) {
    const i8b e = eqt(2, r);
    if (e < 1 || e > NEQ) {
      internal(eh,
               "position " + std::to_string(r) + " of the equation order holds equation " + std::to_string(e),
               e);
      return;
    }
    P[static_cast<std::size_t>(e)] = r;
  }
  k7vgiua_store st{cells, capacity, NEQ, 0};

  // Phase 1: the columns g_e of G⁻¹, each in the row of its own equation's position.
  auto term_value = [](fspan1<const i8b> v, i8b k) { return v(v.lbound() + k - 1); };
  i8b E = 1, last_count = 0;
  for (i8b k = 1; k <= t.NFACT; E += term_value(t.term_sizes, k), ++k) {
    const i8b code = term_value(t.term_links, k);
    const i8b sub = term_value(t.TERMSUB, k);
    if (code <= 0 || (sub >= 1 && sub != t.CURSUB))
      continue;
    i8b n = term_value(t.term_sizes, k);
    for (i8b j = k + 1; j <= t.NFACT && term_value(t.term_links, j) < 0; ++j)
      n += term_value(t.term_sizes, j);
    if (E + n > NEQ) {
      internal(eh, "model term " + std::to_string(k) + " runs past the last equation", k);
      return;
    }
    if (code <= 10000) {
      if (code < t.GAMMAS.lbound() || code > t.GAMMAS.ubound()) {
        internal(eh,
                 "model term " + std::to_string(k) + " names variance parameter " + std::to_string(code) +
                     ", which is not given",
                 code);
        return;
      }
      const wp g = t.GAMMAS(code);
      if (g == 0.0)
        continue;
      last_count = n;
      if (!make_room(eh, st, n, 2 * n + 100))
        return;
      const wp v = g * S;
      for (i8b j = 1; j <= n; ++j) {
        const i8b e = E + j;
        sol(e, 2) = sol(e, 1) / v;
        sol(e, 3) = 1.0 / v;
        const i8b r = P[static_cast<std::size_t>(e)];
        i8b hint = r;
        k7vgiua_addgi(st, r, hint, e, 1.0 / v);
      }
      continue;
    }
    const i8b q = code / 10000, f = code % 10000, L = f + q - 1;
    const i8b r1 = t.STRUC.lbound(1), t1 = t.term_refs.lbound(1);
    bool ok = t.work != nullptr && t.amtxs != nullptr && f >= t.STRUC.lbound(2) && L <= t.STRUC.ubound(2) &&
              f >= t.term_refs.lbound(2) && L <= t.term_refs.ubound(2);
    i8b order = 1;
    for (i8b s = f; ok && s <= L; ++s)
      order *= t.STRUC(r1, s);
    if (!ok || order != n) {
      internal(eh,
               "model term " + std::to_string(k) + " of " + std::to_string(n) + " equations has the code " +
                   std::to_string(code) + ", which names structures of another order",
               code);
      return;
    }
    last_count = n;
    const fspan2<const i8b> struc(&t.STRUC(r1, f), r1, t.STRUC.ubound(1), 1, q, t.STRUC.ld());
    const fspan2<const i8b> refs(&t.term_refs(t1, f), t1, t.term_refs.ubound(1), 1, q, t.term_refs.ld());
    k7vvar_cursors cursors;
    for (i8b j = 1; j <= n; ++j) {
      const i8b e = E + j;
      i8b m = 0;
      k7vxxr(eh, j, q, struc, fspan1<wp>(W3.data(), 1, n),
             fspan1<i8b>(W1.data(), 1, static_cast<i8b>(W1.size())), m, n, *t.work, S, 0, 0, t.param_refs,
             refs, 0, 0, *t.amtxs, cursors, t.term_row);
      if (eh.terminate)
        return;
      // Values of the columns the row lists; the others are 0 (reset after each row).
      wp diagonal = 0.0;
      for (i8b i = 0; i < m; ++i)
        if (W1[static_cast<std::size_t>(i)] == j)
          diagonal = W3[static_cast<std::size_t>(j - 1)];
      sol(e, 3) = diagonal;
      // A store too short is grown as for a scaled identity (the user cannot enlarge it).
      if (!make_room(eh, st, m, 2 * n + 100))
        return;
      i8b hint = P[static_cast<std::size_t>(e)];
      for (i8b i = 0; i < m; ++i) {
        const i8b c = W1[static_cast<std::size_t>(i)];
        const wp w = W3[static_cast<std::size_t>(c - 1)];
        sol(e, 2) += sol(E + c, 1) * w;
        k7vgiua_addgi(st, P[static_cast<std::size_t>(e)], hint, E + c, w);
      }
      for (i8b i = 0; i < m; ++i)
        W3[static_cast<std::size_t>(W1[static_cast<std::size_t>(i)] - 1)] = 0.0;
    }
  }
  const i8b G = 2 * last_count + 100;

  // Phase 2: each position's entries are carried to the earlier positions it couples to, and its
  // share of g_e'C⁻¹g_e taken off the variances.
  const sparse_mtx_llist *A = fac.sparse;
  auto dense_at = [&](i8b r, i8b k) { return fac.dense(fac.dense.lbound() + r * (r - 1) / 2 + k - 1); };
  auto row_end = [&](i8b r) { return fac.row_end(fac.row_end.lbound() + r - 1); };
  // Every later position couples to the dense block, so its rows collect entries of nearly every
  // equation, and a sorted list walked per carry would cost the row's length each time. They are summed
  // by column instead (the same additions in the same order), when the block by the equations fits.
  const i8b nd = std::min(fac.NEQD, NEQ);
  std::vector<wp> dense_sum;
  std::vector<unsigned char> dense_seen;
  if (nd >= 2 && nd - 1 <= dense_rows_limit / NEQ) {
    try {
      dense_sum.assign(static_cast<std::size_t>((nd - 1) * NEQ), 0.0);
      dense_seen.assign(static_cast<std::size_t>((nd - 1) * NEQ), 0);
    } catch (const std::bad_alloc &) {
      dense_sum.clear(); // the lists serve
      dense_seen.clear();
    }
  }
  const bool dense_rows = !dense_seen.empty();
  auto slot = [&](i8b k, i8b c) { return static_cast<std::size_t>((k - 2) * NEQ + c - 1); };
  auto add_dense = [&](i8b k, i8b c, wp v) {
    const std::size_t at = slot(k, c);
    if (dense_seen[at] != 0) {
      dense_sum[at] += v;
    } else {
      dense_seen[at] = 1;
      dense_sum[at] = v;
    }
  };
  if (dense_rows)
    for (i8b r = 2; r <= nd; ++r) {
      for (i8b c = r; c != 0 && cells(r).column != 0; c = cells(c).next)
        add_dense(r, cells(c).column, cells(c).value);
      cells(r) = linklist{};
    }
  for (i8b r = NEQ; r >= 2; --r) {
    if (eqt(1, eqt(2, r)) < 0)
      continue;
    if (dense_rows && r <= nd) {
      // The row in column order, as its list would hold it.
      i8b m = 0;
      for (i8b c = 1; c <= NEQ; ++c)
        if (dense_seen[slot(r, c)] != 0) {
          W2[static_cast<std::size_t>(m)] = c;
          W3[static_cast<std::size_t>(m)] = dense_sum[slot(r, c)];
          ++m;
        }
      const wp d = dense_at(r, r);
      if (m == 0 || d == 0.0)
        continue;
      for (i8b k = 2; k < r; ++k) {
        const wp x = dense_at(r, k);
        if (x == 0.0)
          continue;
        for (i8b i = 0; i < m; ++i)
          add_dense(k, W2[static_cast<std::size_t>(i)], -W3[static_cast<std::size_t>(i)] * x / d);
      }
      for (i8b i = 0; i < m; ++i) {
        const wp w = W3[static_cast<std::size_t>(i)];
        sol(W2[static_cast<std::size_t>(i)], 3) -= w * w / d * S;
      }
      continue;
    }
    if (cells(r).column == 0)
      continue;
    // The pivot first: a position without one (nothing eliminated there) carries nothing.
    wp d = 0.0;
    i8b p0 = 0, pe = 0;
    if (r > fac.NEQD) {
      if (A == nullptr || r - 1 < 1) {
        internal(eh, "the factor holds no row " + std::to_string(r), r);
        return;
      }
      p0 = row_end(r - 1) + 1;
      pe = row_end(r);
      if (p0 < 1 || pe > A->SIZE || p0 > pe) {
        internal(eh, "row " + std::to_string(r) + " of the factor lies outside its store", r);
        return;
      }
      if (A->IX(1, p0) == r)
        d = A->X(p0);
    } else {
      d = dense_at(r, r);
    }
    // Take the row: its entries to W2/W3, its cells (not the head) to the free list.
    i8b m = 0;
    for (i8b c = r; c != 0;) {
      const linklist x = cells(c);
      W2[static_cast<std::size_t>(m)] = x.column;
      W3[static_cast<std::size_t>(m)] = x.value;
      ++m;
      const i8b next = x.next;
      if (c != r) {
        cells(c).next = st.free;
        st.free = c;
      }
      c = next;
    }
    cells(r) = linklist{};
    if (d == 0.0)
      continue;
    auto carry = [&](i8b k, wp x) {
      if (dense_rows && k <= nd) {
        for (i8b i = 0; i < m; ++i)
          add_dense(k, W2[static_cast<std::size_t>(i)], -W3[static_cast<std::size_t>(i)] * x / d);
        return;
      }
      i8b hint = k;
      for (i8b i = 0; i < m; ++i)
        k7vgiua_addgi(st, k, hint, W2[static_cast<std::size_t>(i)], -W3[static_cast<std::size_t>(i)] * x / d);
    };
    if (r > fac.NEQD) {
      for (i8b i = pe - 1; i >= p0 + 1; --i) {
        const i8b k = A->IX(1, i);
        if (k < 2 || k >= r)
          continue;
        if ((!dense_rows || k > nd) && !make_room(eh, st, m, G))
          return;
        carry(k, A->X(i));
      }
    } else {
      for (i8b k = 2; k < r; ++k) {
        const wp x = dense_at(r, k);
        if (x == 0.0)
          continue;
        if (!make_room(eh, st, m, 2 * m + 100))
          return;
        carry(k, x);
      }
    }
    for (i8b i = 0; i < m; ++i) {
      const wp w = W3[static_cast<std::size_t>(i)];
      sol(W2[static_cast<std::size_t>(i)], 3) -= w * w / d * S;
    }
  }
}

} // namespace ondrel
