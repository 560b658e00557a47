#include "engine/iteration/k7vgiua.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/row_linked_store.hpp"
#include "foundation/test_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

i8b new_cell(k7vgiua_store &s) {
  if (s.free != 0) {
    const i8b c = s.free;
    s.free = s.cells(c).next;
    ++s.added;
    return c;
  }
  ++s.added;
  return ++s.used;
}

// Room for `need` more cells: grown by at least `step`, and further when the step falls short.
bool make_room(error_handler &eh, k7vgiua_store &s, i8b need, i8b step) {
  if (s.used + need <= s.capacity)
    return true;
  growll(eh, s.cells, s.used, s.capacity, s.capacity + std::max(step, s.used + need - s.capacity));
  return !eh.terminate;
}

// Rows of phase 2 held by column: NEQ reals each, 2 GB of them at most.
constexpr i8b panel_limit = i8b{1} << 28;
// The closing rows are carried by column blocks of about this many bytes (a core's L2 cache, halved).
constexpr i8b block_bytes = i8b{1} << 20;

double thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
    return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
    ++s.visited;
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
      k7vxxr(eh, j, n, {.D = q, .STRUC = struc, .sigma2 = S, .param_refs = t.param_refs, .term_refs = refs},
             0, 0,
             {.values = fspan1<wp>(W3.data(), 1, n),
              .index_list = fspan1<i8b>(W1.data(), 1, static_cast<i8b>(W1.size())),
              .term_row = t.term_row},
             m, *t.work, *t.amtxs, cursors);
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
  outlier_cell_counts *sink = test_hooks::outlier_counts_sink();
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_seconds();
  st.visited = st.added = 0;
  i8b visited = 0; // updates of rows held by column
  const sparse_mtx_llist *A = fac.sparse;
  auto dense_at = [&](i8b r, i8b k) { return fac.dense(fac.dense.lbound() + r * (r - 1) / 2 + k - 1); };
  auto row_end = [&](i8b r) { return fac.row_end(fac.row_end.lbound() + r - 1); };
  const i8b nd = std::min(fac.NEQD, NEQ);
  // Factor positions [p0, pe] of sparse position r, when they lie inside the store.
  auto factor_row = [&](i8b r, i8b &p0, i8b &pe) {
    if (A == nullptr || r - 1 < 1)
      return false;
    p0 = row_end(r - 1) + 1;
    pe = row_end(r);
    return p0 >= 1 && pe <= A->SIZE && p0 <= pe;
  };
  auto report_row = [&](i8b r) {
    i8b p0 = 0, pe = 0;
    if (A == nullptr || r - 1 < 1)
      internal(eh, "the factor holds no row " + std::to_string(r), r);
    else if (!factor_row(r, p0, pe))
      internal(eh, "row " + std::to_string(r) + " of the factor lies outside its store", r);
  };

  // Rows late in the elimination collect entries of nearly every equation below them, and a sorted
  // list walked per carry would cost the row's length each time: such rows (the dense block's, and
  // those of positions with at least a quarter of the equations' statistic rows below them in the
  // elimination tree, a lower bound of their length) are held by column in `panel`, where a carry
  // costs its own entries. Each cell still takes the same additions in the same order.
  const int method = test_hooks::outlier_rows_method();
  std::vector<i8b> slot(static_cast<std::size_t>(NEQ + 1), -1);
  std::vector<wp> panel;
  i8b rows = 0;
  if (method >= 0) {
    std::vector<i8b> below(static_cast<std::size_t>(NEQ + 1), 0);
    for (i8b r = NEQ; r > nd; --r) {
      below[static_cast<std::size_t>(r)] += cells(r).column != 0 ? 1 : 0;
      i8b p0 = 0, pe = 0, parent = 0;
      if (eqt(1, eqt(2, r)) < 0 || !factor_row(r, p0, pe))
        continue;
      for (i8b i = p0 + 1; i <= pe; ++i) {
        const i8b k = A->IX(1, i);
        if (k > nd && k < r)
          parent = std::max(parent, k);
      }
      if (parent != 0)
        below[static_cast<std::size_t>(parent)] += below[static_cast<std::size_t>(r)];
    }
    i8b threshold = method == 1 ? 0 : std::max<i8b>(1, (NEQ + 3) / 4);
    const i8b room = panel_limit / std::max<i8b>(NEQ, 1) - std::max<i8b>(nd - 1, 0);
    std::vector<i8b> hot;
    for (i8b r = nd + 1; r <= NEQ; ++r)
      if (below[static_cast<std::size_t>(r)] >= threshold)
        hot.push_back(below[static_cast<std::size_t>(r)]);
    if (room >= 0 && static_cast<i8b>(hot.size()) > room) {
      // The rows with most below them (their ancestors, which have no fewer) take the room there is.
      std::nth_element(hot.begin(), hot.begin() + room, hot.end(), std::greater<>());
      threshold = hot[static_cast<std::size_t>(room)] + 1;
    }
    if (room >= 0) {
      for (i8b r = 2; r <= nd; ++r)
        slot[static_cast<std::size_t>(r)] = rows++;
      for (i8b r = nd + 1; r <= NEQ; ++r)
        if (below[static_cast<std::size_t>(r)] >= threshold)
          slot[static_cast<std::size_t>(r)] = rows++;
    }
    try {
      panel.assign(static_cast<std::size_t>(rows * NEQ), 0.0);
    } catch (const std::bad_alloc &) {
      panel.clear(); // the lists serve
    }
    if (panel.empty()) {
      rows = 0;
      std::fill(slot.begin(), slot.end(), -1);
    }
  }
  auto row_of = [&](i8b r) { return panel.data() + slot[static_cast<std::size_t>(r)] * NEQ; };
  // The phase-1 entries of the rows held by column; their cells go back to the free list.
  for (i8b r = 2; r <= NEQ; ++r) {
    if (slot[static_cast<std::size_t>(r)] < 0 || cells(r).column == 0)
      continue;
    wp *row = row_of(r);
    for (i8b c = r; c != 0;) {
      const linklist x = cells(c);
      row[x.column - 1] += x.value;
      if (c != r) {
        cells(c).next = st.free;
        st.free = c;
      }
      c = x.next;
    }
    cells(r) = linklist{};
  }
  // The closing positions 2..last are all held by column: they are taken together, by column blocks.
  i8b last = 1;
  if (rows > 0) {
    last = nd;
    while (last < NEQ && slot[static_cast<std::size_t>(last + 1)] >= 0)
      ++last;
  }

  // Carries of row r held by column, over its columns [c0, c1) at `from` (a row of `base`, rows `ld`
  // apart, slot-indexed); targets outside the rows held so take its entries by list.
  auto carry_by_column = [&](const wp *from, wp *base, i8b ld, i8b c0, i8b c1, i8b k, wp x, wp d) {
    const i8b target = slot[static_cast<std::size_t>(k)];
    if (target >= 0) {
      const wp *__restrict src = from;
      wp *__restrict dst = base + target * ld;
      for (i8b c = 0; c < c1 - c0; ++c)
        dst[c] += -src[c] * x / d;
      visited += c1 - c0;
      return true;
    }
    i8b m = 0;
    for (i8b c = c0; c < c1; ++c)
      if (from[c - c0] != 0.0) {
        W2[static_cast<std::size_t>(m)] = c + 1;
        W3[static_cast<std::size_t>(m)] = from[c - c0];
        ++m;
      }
    if (!make_room(eh, st, m, G))
      return false;
    i8b hint = k;
    for (i8b i = 0; i < m; ++i)
      k7vgiua_addgi(st, k, hint, W2[static_cast<std::size_t>(i)], -W3[static_cast<std::size_t>(i)] * x / d);
    return true;
  };
  auto take_variances = [&](const wp *row, i8b c0, i8b c1, wp d) {
    for (i8b c = c0; c < c1; ++c) {
      const wp w = row[c - c0];
      if (w != 0.0)
        sol(c + 1, 3) -= w * w / d * S;
    }
  };
  // The pivot of sparse position r (0: nothing eliminated there); false after an internal error.
  auto sparse_pivot = [&](i8b r, i8b &p0, i8b &pe, wp &d) {
    if (!factor_row(r, p0, pe)) {
      report_row(r);
      return false;
    }
    d = A->IX(1, p0) == r ? A->X(p0) : 0.0;
    return true;
  };

  for (i8b r = NEQ; r > last; --r) {
    if (eqt(1, eqt(2, r)) < 0)
      continue;
    if (slot[static_cast<std::size_t>(r)] >= 0) {
      // Held by column (a sparse position above the closing ones): carried over all its columns.
      i8b p0 = 0, pe = 0;
      wp d = 0.0;
      if (!sparse_pivot(r, p0, pe, d))
        return;
      if (d == 0.0)
        continue;
      wp *row = row_of(r);
      for (i8b i = pe - 1; i >= p0 + 1; --i) {
        const i8b k = A->IX(1, i);
        const wp x = A->X(i);
        if (k < 2 || k >= r || x == 0.0)
          continue;
        if (!carry_by_column(row, panel.data(), NEQ, 0, NEQ, k, x, d))
          return;
      }
      take_variances(row, 0, NEQ, d);
      continue;
    }
    if (cells(r).column == 0)
      continue;
    // The pivot first: a position without one (nothing eliminated there) carries nothing.
    wp d = 0.0;
    i8b p0 = 0, pe = 0;
    if (r > fac.NEQD) {
      if (!sparse_pivot(r, p0, pe, d))
        return;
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
      if (slot[static_cast<std::size_t>(k)] >= 0) {
        wp *row = row_of(k);
        for (i8b i = 0; i < m; ++i)
          row[W2[static_cast<std::size_t>(i)] - 1] += -W3[static_cast<std::size_t>(i)] * x / d;
        visited += m;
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
        if (slot[static_cast<std::size_t>(k)] < 0 && !make_room(eh, st, m, G))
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

  if (last >= 2) {
    // The closing positions: their pivots and couplings once, then every column block through all of
    // them, so that a block of their rows stays in cache while it is carried.
    struct closing_row {
      i8b r;
      wp d;
      std::size_t first, end; // its couplings
    };
    std::vector<closing_row> closing;
    std::vector<std::pair<i8b, wp>> couplings;
    for (i8b r = last; r >= 2; --r) {
      if (eqt(1, eqt(2, r)) < 0)
        continue;
      closing_row row{r, 0.0, couplings.size(), 0};
      if (r > fac.NEQD) {
        i8b p0 = 0, pe = 0;
        if (!sparse_pivot(r, p0, pe, row.d))
          return;
        for (i8b i = pe - 1; i >= p0 + 1 && row.d != 0.0; --i) {
          const i8b k = A->IX(1, i);
          if (k >= 2 && k < r && A->X(i) != 0.0)
            couplings.emplace_back(k, A->X(i));
        }
      } else {
        row.d = dense_at(r, r);
        for (i8b k = 2; k < r && row.d != 0.0; ++k)
          if (dense_at(r, k) != 0.0)
            couplings.emplace_back(k, dense_at(r, k));
      }
      row.end = couplings.size();
      if (row.d != 0.0)
        closing.push_back(row);
    }
    const i8b held = slot[static_cast<std::size_t>(last)] + 1; // slots 0..held-1
    i8b width = test_hooks::outlier_block_columns();
    if (width <= 0)
      width = std::max<i8b>(16, block_bytes / (8 * held) / 8 * 8);
    width = std::min(width, NEQ);
    std::vector<wp> block;
    try {
      block.assign(static_cast<std::size_t>(held * width), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = held * width});
      return;
    }
    for (i8b c0 = 0; c0 < NEQ; c0 += width) {
      const i8b c1 = std::min(NEQ, c0 + width), w = c1 - c0;
      for (i8b j = 0; j < held; ++j)
        std::copy(panel.data() + j * NEQ + c0, panel.data() + j * NEQ + c1, block.data() + j * w);
      for (const closing_row &row : closing) {
        const wp *from = block.data() + slot[static_cast<std::size_t>(row.r)] * w;
        for (std::size_t q = row.first; q < row.end; ++q)
          if (!carry_by_column(from, block.data(), w, c0, c1, couplings[q].first, couplings[q].second, row.d))
            return;
        take_variances(from, c0, c1, row.d);
      }
    }
  }
  if (sink != nullptr) {
    sink->visited += st.visited + visited;
    sink->added += st.added;
    sink->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    sink->cpu_seconds += thread_cpu_seconds() - cpu0;
    sink->rows_by_column += rows;
  }
}

} // namespace ondrel
