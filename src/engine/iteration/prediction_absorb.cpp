/*
 * Absorbs the coefficient rows of predicted values into a factored equation system: from the last
 * equation down to 2, each row adds its share to PV and VPV, then takes multiples of itself off
 * the earlier rows it is coupled to. k7vpra is the entry; it checks and clears, shifts
 * factor-analytic coefficients, puts the rows in factor order, and then runs either the chain path
 * or the block path. Equations up to NEQD are read from the packed dense part, later ones from
 * sparse rows. Row heads sit at cells 1..N, columns ascend along each chain, and eliminated rows
 * feed a spare list.
 */
#include "engine/iteration/prediction_absorb.hpp"

#include "foundation/internal_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

namespace ondrel {

namespace {

constexpr wp vpv_floor = 1e-11;    // contributions below this add nothing to VPV
constexpr wp alias_floor = 1e-5;   // a coefficient above this on a singular equation makes a row aliased
constexpr i8b parallel_span = 200; // factor rows longer than this pass their couplings in parallel
// Written by serial over the first value's offset record when a row names a column outside
// 1..npvals; no handler message goes with it.
constexpr i8b space_failure = -123456789;

// A fresh cell at lx + 1, the store grown (doubling) when it is full; 0 after a failed growth.
i8b fresh_cell(error_handler &eh, farray1<linklist> &cells, i8b &lx) {
  // lx is the last used cell, so the store is full when lx + 1 passes its bound. lx moves only
  // after the growth is known to have succeeded.
  if (!cells.allocated() || lx + 1 > cells.ubound()) {
    grow_linklist(eh, cells, lx + 1, lx);
    if (eh.terminate || cells.ubound() < lx + 1)
      return 0;
  }
  ++lx;
  cells(lx) = linklist{};
  return lx;
}

// Adds v at column k of chain g, walking from `cur` (a cell of g whose column is at most k, or g).
// New cells come from `take`; false when it could not supply one.
template <class Take> bool add_at(farray1<linklist> &cells, i8b g, i8b &cur, i8b k, wp v, Take &&take) {
  // Column 0 marks an empty row, so its head is filled in place and no cell is taken.
  if (cells(g).column == 0) {
    cells(g) = {k, 0, v};
    cur = g;
    return true;
  }
  for (;;) {
    // Held by value because take may grow the store before the cell is written to its new place.
    const linklist x = cells(cur);
    if (x.column == k) {
      cells(cur).value += v;
      return true;
    }
    if (x.column > k) {
      // The head keeps its index: the current cell moves to the new one.
      const i8b n = take();
      if (n == 0)
        return false;
      // With columns 2 and 5 and a new column 3, the cell that held 5 now holds 3 and points to
      // the new cell, which holds 5. No predecessor is needed, and cur stays valid for the next,
      // higher column.
      cells(n) = x;
      cells(cur) = {k, n, v};
      return true;
    }
    if (x.next == 0) {
      const i8b n = take();
      if (n == 0)
        return false;
      cells(n) = {k, 0, v};
      cells(cur).next = n;
      cur = n;
      return true;
    }
    cur = x.next;
  }
}

i8b last_cell(const farray1<linklist> &cells, i8b head) {
  i8b c = head;
  while (cells(c).next != 0)
    c = cells(c).next;
  return c;
}

// The eliminated chain of row f joins the spare list, its head first.
void to_spare(farray1<linklist> &cells, i8b f, i8b &spare) {
  // The head cell f itself becomes reusable too. That works because rows are eliminated downwards
  // and later updates go only to rows below f.
  cells(last_cell(cells, f)).next = spare;
  spare = f;
}

void make_aliased(fspan2<i8b> records, i8b k) {
  i8b &w = records(records.lbound(1) + 1, records.lbound(2) + k - 1);
  // The negated magnitude makes repeated marking harmless. Only the sign in the record changes;
  // the run works from the magnitudes kept in `first`.
  w = -std::abs(w);
}

// Everything the two paths share.
struct absorb_run {
  error_handler &eh;
  const prediction_factor_view &fac;
  const prediction_model_view &mdl;
  farray1<linklist> &cells;
  i8b &lx;
  i8b npvals;
  fspan2<i8b> records;
  fspan1<wp> PV;
  fspan1<wp> VPV;
  i8b threads;
  std::vector<i8b> offset{}; // o(k), 1..npvals
  std::vector<i8b> first{};  // |c(k)|
  i8b spare = 0;
  std::vector<i8b> cols{}; // the working lists
  std::vector<wp> vals{};

  wp inverse_pivot(i8b f) const { return fac.inverse_pivots(fac.inverse_pivots.lbound() + f - 1); }
  // Packed lower triangle by rows: dense(3, 2) is element 3 + 2 = 5. Column 1 holds the response,
  // which is why couplings start at g = 2.
  wp dense(i8b f, i8b g) const { return fac.dense(fac.dense.lbound() + f * (f - 1) / 2 + g - 1); }
  i8b row_end(i8b f) const { return fac.row_end(f); }
  i8b key(i8b p) const { return fac.sparse->IX(1, p); }
  wp value(i8b p) const { return fac.sparse->X(p); }
  wp &pv(i8b k) { return PV(PV.lbound() + k - 1); }
  // Offsets are set so that o(k) + j is the 1-based place of element (k, j); j must lie in
  // |c(k)|..k.
  wp &vpv(i8b k, i8b j) { return VPV(VPV.lbound() + offset[static_cast<std::size_t>(k)] + j - 1); }
  i8b record(i8b w, i8b k) const { return records(records.lbound(1) + w - 1, records.lbound(2) + k - 1); }

  // The response value of sparse row f; the caller skips a row whose last key is 0.
  wp sparse_rhs(i8b f) const {
    // A row spans row_end(f - 1) + 1 to row_end(f). The response is its last entry, and counts
    // only if it has key 1 and is not the row's sole entry.
    const i8b top = row_end(f);
    return top > row_end(f - 1) + 1 && key(top) == 1 ? value(top) : 0.0;
  }
  // A last key of 0 keeps the row from passing anything to PV or to other rows; its VPV share is
  // added before this is asked.
  bool takes_part(i8b f) const { return key(row_end(f)) != 0; }

  bool prepare();
  bool factor_analytic();
  bool renumber();
  void serial();
  void block(prediction_absorb_sizes *sizes);
  void add_list_pv(wp rhs) {
    for (std::size_t i = 0; i < cols.size(); ++i)
      pv(cols[i]) += vals[i] * rhs;
  }
};

bool absorb_run::prepare() {
  const i8b len = VPV.size();
  // Cleared ahead of the count test, so VPV is zero even when there are no predicted values.
  for (i8b i = VPV.lbound(); i <= VPV.ubound(); ++i)
    VPV(i) = 0.0;
  if (npvals < 1)
    return false;
  if (PV.size() < npvals || records.extent(1) < 2 || records.extent(2) < npvals) {
    add_internal_error(eh,
                       "the predicted values or their records hold fewer than the " + std::to_string(npvals) +
                           " predicted values",
                       npvals);
    return false;
  }
  for (i8b k = 1; k <= npvals; ++k)
    pv(k) = 0.0;
  offset.assign(static_cast<std::size_t>(npvals + 1), 0);
  first.assign(static_cast<std::size_t>(npvals + 1), 0);
  i8b n = 0;
  for (i8b k = 1; k <= npvals; ++k) {
    const i8b v = record(2, k);
    // For first columns 1, 1, 3 the offsets are 0, 1, 1: row 2 takes elements 2 and 3, and row 3
    // takes element 4 alone. A row with first column 0, or one not before k, still advances the
    // count by one.
    const i8b o = n + 1 - v;
    offset[static_cast<std::size_t>(k)] = o;
    records(records.lbound(1), records.lbound(2) + k - 1) = o;
    n += v > 0 && v < k ? k - v + 1 : 1;
    // The magnitude is kept apart because a negative sign in the record means aliased, and more
    // signs may be set during the run.
    first[static_cast<std::size_t>(k)] = std::abs(v);
    // Only rows whose first column lies in 1..k hold elements; the last of them must fit.
    if (v != 0 && std::abs(v) <= k && (o + k > len || o + std::abs(v) < 1)) {
      add_internal_error(eh,
                         "the variance matrix of the predicted values holds " + std::to_string(len) +
                             " elements, fewer than row " + std::to_string(k) + " needs",
                         k);
      return false;
    }
  }
  // Equation 1 is the response, so with fewer than two equations there is nothing to eliminate.
  // This false, like the one for no values, ends the run without a message.
  const i8b N = fac.NEQ;
  if (N < 2)
    return false;
  if (!cells.allocated() || cells.lbound() != 1 || cells.ubound() < N || lx < N) {
    add_internal_error(eh, "the prediction store holds fewer than the " + std::to_string(N) + " row heads",
                       N);
    return false;
  }
  // row_end must reach down to NEQD, since the first sparse row, NEQD + 1, finds its start from
  // row_end(NEQD).
  if (N > fac.NEQD && (fac.sparse == nullptr || fac.row_end.lbound() > fac.NEQD || fac.row_end.ubound() < N ||
                       fac.row_end(N) > fac.sparse->SIZE || fac.row_end(fac.NEQD) < 0)) {
    add_internal_error(eh, "the factor handed to the prediction absorb step is incomplete", N);
    return false;
  }
  if (fac.inverse_pivots.size() < N || fac.dense.size() < fac.NEQD * (fac.NEQD + 1) / 2) {
    add_internal_error(eh, "the pivots or the dense part of the factor are shorter than the equations", N);
    return false;
  }
  try {
    cols.reserve(static_cast<std::size_t>(N));
    vals.reserve(static_cast<std::size_t>(N));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return false;
  }
  return true;
}

// Extended factor-analytic terms: a zero specific variance's coefficients go to the factor levels.
bool absorb_run::factor_analytic() {
  const i8b N = fac.NEQ;
  // The shift is needed only when the last equation is a sparse row whose last key is 0.
  if (N <= fac.NEQD || takes_part(N))
    return true;
  const fspan2<const i8b> &S = mdl.STRUC;
  auto struc = [&](i8b row, i8b s) { return S(S.lbound(1) + row - 1, s); };
  i8b e0 = 1;
  for (i8b i = 1; i <= mdl.NFACT; ++i) {
    const i8b t = mdl.TYFACT(mdl.TYFACT.lbound() + i - 1);
    const i8b size = mdl.term_sizes(mdl.term_sizes.lbound() + i - 1);
    if (t >= 10000) {
      // The code packs a count and a first structure: 20003 means two structures, 3 and 4. D, the
      // product of their orders, is the number of equations they span.
      const i8b n = t / 10000, b = t % 10000;
      if (b < S.lbound(2) || b + n - 1 > S.ubound(2)) {
        add_internal_error(eh, "model term " + std::to_string(i) + " names structures that are not given", t);
        return false;
      }
      i8b D = 1;
      for (i8b s = b; s < b + n; ++s)
        D *= struc(1, s);
      i8b s = 0;
      bool slow = false;
      if (n == 2 && struc(3, b) == 15) {
        s = b;
        slow = true;
      } else if (struc(3, b + n - 1) == 15) {
        s = b + n - 1;
      }
      if (s != 0) {
        const i8b L = struc(1, s), f = struc(6, s);
        const xfa_levels x{.e0 = e0,
                           .L = L,
                           .p = L - f,
                           .nfactors = f,
                           .others = L > 0 ? D / L : 0,
                           .q = struc(4, s),
                           .slow = slow};
        // From q on lie p specific variances and then p loadings for each factor. With p = 4 and f
        // = 2 the last one used is q + 8 + 4 - 1 = q + 11, which must lie within GAMMAS.
        if (L < 1 || f < 0 || f > L || e0 + D > N || x.q < mdl.GAMMAS.lbound() ||
            x.q + f * x.p + x.p - 1 > mdl.GAMMAS.ubound()) {
          add_internal_error(eh,
                             "the factor-analytic structure of model term " + std::to_string(i) +
                                 " does not fit its equations or parameters",
                             i);
          return false;
        }
        k7vprb(eh, cells, lx, x, mdl.GAMMAS);
        if (eh.terminate)
          return false;
      }
    }
    // Every term advances the position, combined or not, so e0 is always the last equation before
    // the next term.
    e0 += size;
  }
  return true;
}

// Row i of the store becomes the row of the equation at position i: each cycle followed once.
bool absorb_run::renumber() {
  // Positions below d keep their rows; the map is followed from the last dense position onwards.
  const i8b N = fac.NEQ, d = std::max<i8b>(fac.NEQD, 1);
  const fspan2<const i8b> &E = fac.equation_map;
  auto at = [&](i8b i) { return E(E.lbound(1) + 1, E.lbound(2) + i - 1); };
  if (E.extent(1) < 2 || E.extent(2) < N) {
    add_internal_error(eh, "the equation map holds fewer than the " + std::to_string(N) + " positions", N);
    return false;
  }
  std::vector<char> done(static_cast<std::size_t>(N + 1), 0);
  for (i8b i = d; i <= N; ++i) {
    if (done[static_cast<std::size_t>(i)])
      continue;
    // Only heads move, as the rest of a chain hangs from its head. If positions 2, 3, 4 name 3, 4,
    // 2, row 2 is held, 3 goes to 2, 4 to 3, and the held row to 4.
    const linklist held = cells(i);
    i8b j = i;
    for (;;) {
      done[static_cast<std::size_t>(j)] = 1;
      const i8b src = at(j);
      if (src == i) {
        cells(j) = held;
        break;
      }
      // A source already visited that is not the start of the cycle means two positions name one
      // equation, so the map is no permutation.
      if (src < d || src > N || done[static_cast<std::size_t>(src)]) {
        add_internal_error(eh,
                           "position " + std::to_string(j) + " of the equation map names equation " +
                               std::to_string(src),
                           src);
        return false;
      }
      cells(j) = cells(src);
      j = src;
    }
  }
  return true;
}

// One predicted value at a time or none: rows are eliminated along their chains.
void absorb_run::serial() {
  eht_scope scope(eh, "L_K7VPRA_NPVALS_EQ_ONE");
  const i8b N = fac.NEQ;
  auto fail = [&] { records(records.lbound(1), records.lbound(2)) = space_failure; };
  for (i8b f = N; f >= 2; --f) {
    if (cells(f).column == 0)
      continue;
    const wp m = inverse_pivot(f);
    // A singular equation contributes nothing and passes nothing on. It only marks the predicted
    // values that lean on it noticeably.
    if (m == 0.0) {
      for (i8b c = f;;) {
        const linklist x = cells(c);
        if (x.column >= 1 && x.column <= npvals && x.value != 0.0 && std::abs(x.value) > alias_floor)
          make_aliased(records, x.column);
        if (x.next == 0 || cells(x.next).column > npvals)
          break;
        c = x.next;
      }
      continue;
    }
    if (cells(f).column > npvals) {
      fail();
      return;
    }
    cols.clear();
    vals.clear();
    for (i8b c = f;;) {
      const linklist x = cells(c);
      if (x.column < 1) {
        fail();
        return;
      }
      const i8b k = x.column;
      const wp xm = x.value * m;
      cols.push_back(k);
      vals.push_back(xm);
      // The floor applies to coefficient times inverse pivot. A smaller one skips VPV but stays in
      // the lists, so it still reaches PV and the earlier rows.
      if (std::abs(xm) >= vpv_floor) {
        const i8b ck = first[static_cast<std::size_t>(k)];
        if (ck >= 1 && ck <= k)
          for (i8b a = f;; a = cells(a).next) {
            const linklist y = cells(a);
            // Walking from the head to the current cell fills the lower triangle only.
            // Coefficients 2 and 3 for values 1 and 2 with inverse pivot 0.5 add 2 to (1,1), 3 to
            // (2,1) and 4.5 to (2,2).
            if (y.column >= ck)
              vpv(k, y.column) += y.value * xm;
            if (a == c)
              break;
          }
      }
      // A column past the values is refused even after the last value's cell.
      if (x.next != 0 && cells(x.next).column > npvals) {
        fail();
        return;
      }
      if (k == npvals || x.next == 0)
        break;
      c = x.next;
    }
    // The chain may be given away now because the updates below read only cols and vals; its cells
    // can then serve as new cells in those same updates.
    to_spare(cells, f, spare);
    const i8b n = static_cast<i8b>(cols.size());
    if (f <= fac.NEQD) {
      add_list_pv(dense(f, 1));
      for (i8b g = 2; g < f; ++g) {
        const wp d = dense(f, g);
        // The lists are already multiplied by the inverse pivot, so row g loses d times the scaled
        // row f.
        if (d != 0.0)
          k7vprv(eh, cells, lx, spare, g, -d, cols.data(), vals.data(), n);
        if (eh.terminate)
          return;
      }
    } else {
      if (!takes_part(f))
        continue;
      add_list_pv(sparse_rhs(f));
      // The bounds leave out the row's first entry and its last, the latter being the one
      // sparse_rhs reads.
      for (i8b p = row_end(f) - 1; p >= row_end(f - 1) + 2; --p) {
        const i8b g = key(p);
        const wp d = value(p);
        if (d == 0.0 || g < 2 || g >= f)
          continue;
        k7vprv(eh, cells, lx, spare, g, -d, cols.data(), vals.data(), n);
        if (eh.terminate)
          return;
      }
    }
  }
}

void absorb_error(error_handler &eh, i8b code) {
  eh.eht_add(
      {.message = code == 1 ? "predict absorb error - row is empty" : "predict absorb error - insert before",
       .etype = ehs_internal});
}

// Several predicted values: every row laid out once as a block holding each column that can reach
// it, then eliminated on the blocks, so that the couplings of a long row need no new cell and can
// run in parallel.
void absorb_run::block(prediction_absorb_sizes *sizes) {
  eht_scope scope(eh, "L_K7VPRA_NPVALS_GT_ONE");
  const i8b N = fac.NEQ;
  std::vector<i8b> rowstart;
  std::vector<i8b> bcol;
  std::vector<wp> bval;
  try {
    rowstart.assign(static_cast<std::size_t>(N + 2), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N + 1});
    return;
  }
  // The blocks live in their own arrays, so that cells taken at lx + 1 never meet them.
  auto take = [&]() -> i8b {
    // Unlike the take in k7vprv, this one may empty the spare list; fresh_cell then supplies the
    // next cell.
    if (spare != 0) {
      const i8b c = spare;
      spare = cells(c).next;
      cells(c) = linklist{};
      return c;
    }
    return fresh_cell(eh, cells, lx);
  };
  auto parent_of = [&](i8b f) -> i8b {
    if (f <= fac.NEQD)
      return f - 1;
    const i8b lo = row_end(f - 1) + 1, hi = row_end(f);
    if (hi - lo + 1 < 2)
      return f - 1;
    // The nearest coupled equation; the response (key 1) passes nothing on.
    i8b g = 1;
    // Passing columns to the nearest coupled row is enough because, in a factor, that row is
    // itself coupled to the others and hands the columns on. k7vprv21 reports a column that did
    // not arrive.
    for (i8b p = lo + 1; p <= hi; ++p) {
      const i8b k = key(p);
      if (k >= 2 && k < f)
        g = std::max(g, k);
    }
    return g;
  };
  i8b prev_start = 0, prev_end = 0, prev_parent = 0;
  try {
    for (i8b f = N; f >= 2; --f) {
      const i8b start = static_cast<i8b>(bcol.size());
      rowstart[static_cast<std::size_t>(f)] = start;
      // When the row just laid out has f as its parent, its block is merged straight in; otherwise
      // q starts at prev_end and the chain alone supplies columns.
      const bool merge = prev_parent == f;
      i8b c = cells(f).column != 0 ? f : 0;
      i8b q = merge ? prev_start : prev_end;
      while (c != 0 || q < prev_end) {
        const i8b kc = c != 0 ? cells(c).column : std::numeric_limits<i8b>::max();
        const i8b kq = q < prev_end ? bcol[static_cast<std::size_t>(q)] : std::numeric_limits<i8b>::max();
        i8b k;
        wp v = 0.0;
        // An ascending merge of chain and previous block. On equal columns the chain's value is
        // kept and both sides advance; a column only in the block enters with value 0, as room for
        // later updates.
        if (kc <= kq) {
          k = kc;
          v = cells(c).value;
          c = cells(c).next;
          if (kq == kc)
            ++q;
        } else {
          k = kq;
          ++q;
        }
        if (k < 1 || k > npvals) {
          add_internal_error(eh,
                             "row " + std::to_string(f) + " of the prediction store names predicted value " +
                                 std::to_string(k) + " of " + std::to_string(npvals),
                             k);
          return;
        }
        bcol.push_back(k);
        bval.push_back(v);
      }
      // The row is copied into its block by now, so its cells can be reused at once for the
      // columns handed to the parent.
      if (cells(f).column != 0)
        to_spare(cells, f, spare);
      const i8b end = static_cast<i8b>(bcol.size());
      const i8b g = parent_of(f);
      // Only the pattern travels here, as zeros; the numbers follow in the elimination. A parent
      // of 1 is the response and takes nothing.
      if (g >= 2 && end > start) {
        i8b cur = g;
        for (i8b p = start; p < end; ++p)
          if (!add_at(cells, g, cur, bcol[static_cast<std::size_t>(p)], 0.0, take))
            return;
      }
      prev_start = start;
      prev_end = end;
      prev_parent = g;
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(bcol.size()) + 1});
    return;
  }
  // Blocks are laid out from N down, so row f occupies rowstart[f] up to rowstart[f - 1]. Blocks
  // of 2, 0 and 3 cells for rows 4, 3 and 2 give starts 0, 2, 2 and this end mark 5.
  rowstart[1] = static_cast<i8b>(bcol.size());
  if (sizes)
    sizes->block_cells = std::max(sizes->block_cells, static_cast<i8b>(bcol.size()));

  // Raw pointers may be taken only here, after the last push_back, since growth would have moved
  // the arrays.
  const i8b *BC = bcol.data();
  wp *BV = bval.data();
  auto bstart = [&](i8b g) { return rowstart[static_cast<std::size_t>(g)]; };
  for (i8b f = N; f >= 2; --f) {
    const i8b bs = bstart(f), be = bstart(f - 1);
    if (be <= bs)
      continue;
    const wp m = inverse_pivot(f);
    if (m == 0.0) {
      // A singular sparse row with a single entry makes values aliased only if its equation's
      // status equals the reference status. An equation outside the status table counts as 0.
      if (f > fac.NEQD && row_end(f) == row_end(f - 1) + 1) {
        const i8b e = fac.equation_map(fac.equation_map.lbound(1) + 1, fac.equation_map.lbound(2) + f - 1);
        const fspan1<const i8b> &st = mdl.equation_status;
        const i8b status = e >= 1 && e <= st.size() ? st(st.lbound() + e - 1) : 0;
        if (status != mdl.reference_status)
          continue;
      }
      for (i8b i = bs; i < be; ++i)
        if (BV[i] != 0.0 && std::abs(BV[i]) > alias_floor)
          make_aliased(records, BC[i]);
      continue;
    }
    cols.clear();
    vals.clear();
    for (i8b i = bs; i < be; ++i) {
      const wp xm = BV[i] * m;
      // In this path a coefficient under the floor is left out of the lists as well, so it reaches
      // neither PV nor the earlier rows.
      if (std::abs(xm) < vpv_floor)
        continue;
      const i8b k = BC[i];
      cols.push_back(k);
      vals.push_back(xm);
      const i8b ck = first[static_cast<std::size_t>(k)];
      // A first column equal to k means only the diagonal is stored for this value.
      if (ck == k) {
        vpv(k, k) += BV[i] * xm;
      } else if (ck >= 1 && ck < k) {
        // Columns ascend in a block: from the first at or past c(k) on, every cell counts.
        wp *V0 = VPV.data();
        const i8b base = offset[static_cast<std::size_t>(k)] - 1;
        i8b a = bs;
        // Needs no bound: cell i holds column k, which is above ck, so the search stops at i at
        // the latest.
        while (BC[a] < ck)
          ++a;
        for (; a <= i; ++a)
          V0[base + BC[a]] += BV[a] * xm;
      }
    }
    const i8b n = static_cast<i8b>(cols.size());
    const i8b *LC = cols.data();
    const wp *LV = vals.data();
    i8b code = 0;
    if (f <= fac.NEQD) {
      add_list_pv(dense(f, 1));
      for (i8b g = 2; g < f && code == 0; ++g) {
        const wp d = dense(f, g);
        if (d != 0.0)
          code = k7vprv21(BC, BV, bstart(g), bstart(g - 1), -d, LC, LV, n);
      }
    } else {
      if (!takes_part(f))
        continue;
      add_list_pv(sparse_rhs(f));
      const i8b hi = row_end(f) - 1, lo = row_end(f - 1) + 2;
      // Shorter rows stay serial. The threads share the lists read-only, and nothing allocates in
      // the loop because the blocks already have every column.
      if (row_end(f) - row_end(f - 1) > parallel_span && threads > 1) {
        const i8b *K = &fac.sparse->IX(1, 1);
        // The distance between the keys of neighbouring entries, so entry p has its key at (p - 1)
        // * ld.
        const i8b ld = &fac.sparse->IX(1, 2) - K;
        const wp *X = &fac.sparse->X(1);
        const i8b *RS = rowstart.data();
        // The keys of one factor row are distinct: every iteration updates a block of its own.
#pragma omp parallel for schedule(static) num_threads(static_cast <int>(threads)) reduction(max : code)
        for (i8b p = hi; p >= lo; --p) {
          // A parallel loop cannot be left early, so a thread that has met an error skips its
          // remaining iterations; the reduction keeps the highest code.
          if (code >= 1)
            continue;
          const i8b g = K[(p - 1) * ld];
          const wp d = X[p - 1];
          if (d == 0.0 || g < 2 || g >= f)
            continue;
          code = std::max(code, k7vprv21(BC, BV, RS[g], RS[g - 1], -d, LC, LV, n));
        }
      } else {
        for (i8b p = hi; p >= lo && code == 0; --p) {
          const i8b g = key(p);
          const wp d = value(p);
          if (d == 0.0 || g < 2 || g >= f)
            continue;
          code = k7vprv21(BC, BV, bstart(g), bstart(g - 1), -d, LC, LV, n);
        }
      }
    }
    if (code >= 1) {
      absorb_error(eh, code);
      return;
    }
  }
}

} // namespace

void k7vprb(error_handler &eh, farray1<linklist> &cells, i8b &lx, const xfa_levels &x,
            fspan1<const wp> GAMMAS) {
  eht_scope scope(eh, "K7VPRB");
  auto take = [&]() { return fresh_cell(eh, cells, lx); };
  for (i8b a = 1; a <= x.p; ++a) {
    // Only a specific variance of exactly zero moves its level's coefficients to the factors.
    if (GAMMAS(x.q + a - 1) != 0.0)
      continue;
    for (i8b c = 1; c <= x.others; ++c) {
      const i8b src = x.row(a, c);
      if (cells(src).column == 0)
        continue;
      for (i8b j = 1; j <= x.nfactors; ++j) {
        const i8b tgt = x.row(x.p + j, c);
        // Loading of level a on factor j: the p specific variances come first, then p loadings per
        // factor, so j = 1 starts at q + p.
        const wp w = GAMMAS(x.q + j * x.p + a - 1);
        i8b cur = tgt;
        for (i8b s = src; s != 0; s = cells(s).next) {
          const linklist y = cells(s);
          if (!add_at(cells, tgt, cur, y.column, y.value * w, take))
            return;
        }
      }
      // Cleared only after every factor has read the row. The cells stay in the chain with value
      // 0, so its columns remain.
      for (i8b s = src; s != 0; s = cells(s).next)
        cells(s).value = 0.0;
    }
  }
}

void k7vprv(error_handler &eh, farray1<linklist> &cells, i8b &lx, i8b &spare, i8b g, wp s, const i8b *cols,
            const wp *vals, i8b n) {
  // The spare list always keeps its last cell: eliminated rows join it at its head.
  auto take = [&]() -> i8b {
    // The recycled cell keeps its old contents, which is fine because add_at overwrites all of it.
    if (spare != 0 && cells(spare).next != 0) {
      const i8b c = spare;
      spare = cells(c).next;
      return c;
    }
    return fresh_cell(eh, cells, lx);
  };
  // cur carries over from one column to the next, so the whole list costs one walk of the chain;
  // cols must therefore ascend.
  i8b cur = g;
  for (i8b i = 0; i < n; ++i) {
    if (vals[i] == 0.0)
      continue;
    if (!add_at(cells, g, cur, cols[i], vals[i] * s, take))
      return;
  }
}

i8b k7vprv21(const i8b *bcol, wp *bval, i8b start, i8b end, wp s, const i8b *cols, const wp *vals, i8b n) {
  i8b cur = start;
  for (i8b i = 0; i < n; ++i) {
    const wp v = vals[i];
    if (v == 0.0)
      continue;
    const i8b k = cols[i];
    // The block cannot grow, so a missing column is an error. With block columns 2, 5, 7, column 5
    // is updated, 6 stops at 7 and gives 2, and 9 runs off the end and gives 1. Updates made
    // before the error stay.
    if (cur >= end)
      return 1;
    while (bcol[cur] < k) {
      if (++cur >= end)
        return 1;
    }
    if (bcol[cur] > k)
      return 2;
    bval[cur] += v * s;
  }
  return 0;
}

void k7vpra(error_handler &eh, const prediction_factor_view &fac, const prediction_model_view &mdl,
            farray1<linklist> &cells, i8b &lx, i8b npvals, fspan2<i8b> records, fspan1<wp> PV, fspan1<wp> VPV,
            i8b threads, prediction_absorb_sizes *sizes) {
  eht_scope scope(eh, "K7VPRA");
  absorb_run r{.eh = eh,
               .fac = fac,
               .mdl = mdl,
               .cells = cells,
               .lx = lx,
               .npvals = npvals,
               .records = records,
               .PV = PV,
               .VPV = VPV,
               .threads = std::max<i8b>(threads, 1)};
  // The order matters: factor_analytic finds rows by equation number counted through the terms,
  // while renumber turns them into factor positions, which the elimination uses.
  if (!r.prepare() || !r.factor_analytic() || !r.renumber())
    return;
  // Seeds the spare list with the one cell that k7vprv never hands out, so that its list always
  // has an end to join.
  const i8b s = fresh_cell(eh, cells, lx);
  if (s == 0)
    return;
  r.spare = s;
  if (npvals <= 1)
    r.serial();
  else
    r.block(sizes);
  // Keeps the largest size seen over all calls sharing the same sizes record.
  if (sizes)
    sizes->store_cells = std::max(sizes->store_cells, cells.allocated() ? cells.ubound() : 0);
}

} // namespace ondrel
