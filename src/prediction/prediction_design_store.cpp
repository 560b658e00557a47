/*
 * Keeps prediction coefficients in two forms: a sorted sparse row for the point being built, and
 * linked rows per equation for the finished prediction rows. l_saveval is the single entry to the
 * sparse row, with l_savevec and savewts looping over it, and l_whereis searches its order.
 * l_savecol writes to the linked rows under current_row and takes cells without checking for
 * space, so make_store_room must be called beforehand.
 */
#include "prediction/prediction_design_store.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"

#include <algorithm>

namespace ondrel {

bool start_design_store(error_handler &eh, prediction_design_store &st, i8b neq, i8b cells) {
  farray1<i8b> tails;
  farray1<i8b> equations;
  farray1<wp> values;
  const i8b row = std::max<i8b>(2 * neq, 1);
  if (!alloc_guarded(eh, 2 * row + neq, row, sizeof(wp), [&] {
        tails.allocate(1, neq);
        equations.allocate(1, row);
        values.allocate(1, row);
      }))
    return false;
  farray1<linklist> store;
  grow_linklist(eh, store, std::max(cells, neq));
  if (!store.allocated() || store.ubound() < std::max(cells, neq))
    return false;
  for (i8b e = 1; e <= neq; ++e)
    tails(e) = e;
  // Everything is allocated into locals and swapped in only now, so a failure above leaves the
  // caller's store as it was.
  st.cells.swap(store);
  st.tails.swap(tails);
  st.row_equations.swap(equations);
  st.row_values.swap(values);
  st.neq = neq;
  st.cell_counter = neq;
  st.current_row = 0;
  st.m = 0;
  st.equation_offset = 0;
  return true;
}

bool make_store_room(error_handler &eh, prediction_design_store &st, i8b extra) {
  const i8b need = st.cell_counter + extra;
  if (need <= st.cells.ubound())
    return true;
  grow_linklist(eh, st.cells, need);
  return st.cells.ubound() >= need;
}

void l_saveval(prediction_design_store &st, wp value, i8b k) {
  const i8b e = k + st.equation_offset;
  auto &eq = st.row_equations;
  auto &val = st.row_values;
  i8b &m = st.m;
  if (m == 0 || e > eq(m)) {
    ++m;
    eq(m) = e;
    val(m) = value;
    return;
  }
  if (e == eq(m)) {
    val(m) += value;
    return;
  }
  // Backwards from the end: values arrive mostly in ascending order.
  i8b j = m - 1;
  // With equations 2, 5, 9 held, adding 7 stops at j = 2; 9 moves to place 4 and 7 goes into place
  // 3.
  while (j >= 1 && eq(j) > e)
    --j;
  if (j >= 1 && eq(j) == e) {
    val(j) += value;
    return;
  }
  for (i8b i = m; i >= j + 1; --i) {
    eq(i + 1) = eq(i);
    val(i + 1) = val(i);
  }
  eq(j + 1) = e;
  val(j + 1) = value;
  ++m;
}

void l_savevec(prediction_design_store &st, wp value, i8b n) {
  for (i8b k = 1; k <= n; ++k)
    l_saveval(st, value, k);
}

void savewts(prediction_design_store &st, fspan1<const wp> w, i8b n) {
  for (i8b k = 1; k <= n; ++k)
    if (w(k) != 0)
      l_saveval(st, w(k), k);
}

i8b l_whereis(const prediction_design_store &st, i8b equation) {
  const auto &eq = st.row_equations;
  const i8b m = st.m;
  i8b hi = m;
  i8b step = m;
  // Halving steps only narrow the upper bound; the backward scan below settles the position. For
  // entries 2, 4, 6, 8, 10 and equation 5, hi drops to 3 and the scan returns 3, the place of 6.
  while (step > 1) {
    step /= 2;
    const i8b probe = std::max<i8b>(hi - step, 1);
    if (eq(probe) > equation)
      hi = probe;
    else if (eq(probe) == equation)
      return probe;
  }
  if (m == 1 || hi == 1)
    return 1;
  for (i8b j = hi - 1; j >= 1; --j)
    if (eq(j) <= equation)
      return eq(j) == equation ? j : j + 1;
  return 1;
}

void l_savecol(prediction_design_store &st, wp value, i8b e) {
  if (e < 1)
    return;
  const i8b K = st.current_row;
  auto &cells = st.cells;
  i8b p = st.tails(e);
  // The chain runs forward only, so a row number below the tail's must be searched for from the
  // head.
  if (cells(p).column > K)
    p = e;
  if (cells(p).column <= 0) {
    cells(p) = {K, 0, value};
    st.tails(e) = p;
    return;
  }
  // The cell is taken before the walk knows whether it is needed; summing into an existing cell
  // gives it back.
  const i8b u = ++st.cell_counter;
  for (;;) {
    linklist &c = cells(p);
    if (c.column == K) {
      c.value += value;
      --st.cell_counter;
      return;
    }
    if (c.column > K) {
      // The new entry takes p's place so that the head keeps its index; p's content follows it.
      cells(u) = c;
      c = {K, u, value};
      // If the displaced cell was the tail, its content now lives in u, and the tail must follow
      // it or later appends would start from the wrong cell.
      if (st.tails(e) == p)
        st.tails(e) = u;
      return;
    }
    if (c.next == 0) {
      c.next = u;
      cells(u) = {K, 0, value};
      st.tails(e) = u;
      return;
    }
    p = c.next;
  }
}

} // namespace ondrel
