/*
 * Adds values into rows kept as chains of cells in ascending column order, and reads back one
 * compressed design row. k7vwvs places a single value and k7vwvv a whole scaled vector in one
 * walk; both take cells after `used`, so that counter must travel with the array. A head never
 * leaves its index: a smaller column is put in place by moving the old content to a new cell.
 * growll may move the whole array, so references to cells must not be held across it.
 */
#include "engine/equations/row_linked_store.hpp"

#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace ondrel {

namespace {

// An unallocated array gives 0, so the callers' row check fails and reports an error before a cell
// is touched.
i8b cells_usable(const farray1<linklist> &cells, i8b capacity) {
  return std::min(capacity, cells.allocated() ? cells.ubound() : 0);
}

void no_spare_cell(error_handler &eh, const char *routine, i8b row, i8b used, i8b capacity) {
  eh.eht_add({.message = "no spare cell for row " + to_string_integer_i8b(row) + ": " +
                         to_string_integer_i8b(used) + " of " + to_string_integer_i8b(capacity) +
                         " cells used",
              .etype = ehs_internal,
              .iv = used,
              .routine = routine});
}

} // namespace

void k7vwvs(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &hint, i8b capacity, i8b row,
            i8b column, wp value) {
  const i8b last = cells_usable(cells, capacity);
  if (row < 1 || row > last) {
    no_spare_cell(eh, "K7VWVS", row, used, capacity);
    return;
  }
  i8b p = row;
  // A hint whose column is already past the new one is dropped, because the links only lead
  // forward and the right place could lie behind it.
  if (hint > 0 && hint <= last && cells(hint).column <= column)
    p = hint;
  for (;;) {
    linklist &cur = cells(p);
    if (cur.column == 0) { // an empty head
      cur.column = column;
      cur.value = value;
      break;
    }
    if (cur.column == column) {
      cur.value += value;
      break;
    }
    if (cur.column > column || cur.next == 0) {
      // Tested before anything is written, so a full store leaves the row and `used` as they were.
      if (used + 1 > last) {
        no_spare_cell(eh, "K7VWVS", row, used, capacity);
        return;
      }
      const i8b q = ++used;
      // There is no link back to the predecessor, so the cell is split in place. With used 5 and
      // row 2 headed by column 3, adding column 1 copies the head to cell 6 and makes cell 2 {1,
      // 6, value}.
      if (cur.column > column) { // the old content moves on, the cell takes the new value
        cells(q) = cur;
        cur = linklist{column, q, value};
        break;
      }
      cur.next = q;
      cells(q) = linklist{column, 0, value};
      p = q;
      break;
    }
    p = cur.next;
  }
  if (hint > 0)
    hint = p;
}

void growll(error_handler &eh, farray1<linklist> &cells, i8b used, i8b &capacity, i8b new_size) {
  if (cells.allocated() && capacity >= new_size)
    return;
  const bool first = !cells.allocated();
  // The new array is filled separately and swapped in last, so a failed allocation leaves the old
  // cells and capacity intact.
  farray1<linklist> grown;
  try {
    grown.allocate(1, std::max<i8b>(new_size, 0));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail,
                .iv = new_size,
                .routine = first ? std::nullopt : std::optional<std::string_view>("GROWLL")});
    return;
  } catch (const std::length_error &) {
    eh.eht_add({.ecode = ehc_alloc_fail,
                .iv = new_size,
                .routine = first ? std::nullopt : std::optional<std::string_view>("GROWLL")});
    return;
  }
  if (!first)
    std::copy_n(cells.data(), std::clamp<i8b>(used, 0, std::min(cells.size(), grown.size())), grown.data());
  cells.swap(grown);
  capacity = new_size;
}

void k7vwvv(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &free_cursor, i8b &free_count,
            i8b &capacity, i8b row, wp scale, fspan1<const wp> vector, i8b n) {
  if (std::abs(scale) < 1e-15)
    return;
  // Each vector entry needs at most one new cell, so n spare cells are enough for the call. With
  // capacity 4, used 4 and n 10 the store grows to max(8, 14) = 14, exactly ten spare.
  if (used > capacity - 2 * n && free_count < n) {
    // Doubling alone can leave fewer than n spare cells when n exceeds the capacity.
    growll(eh, cells, used, capacity, std::max(2 * capacity, used + n));
    if (eh.terminate) {
      eh.eht_add({.message = "reallocation error thrown in K7VWVV", .etype = ehs_continuation});
      return;
    }
  }
  if (used > capacity) {
    eh.eht_add({.message = "something went wrong, expected lx <= mx: lx = " + to_string_integer_i8b(used) +
                           ", mx = " + to_string_integer_i8b(capacity),
                .etype = ehs_internal,
                .routine = "K7VWVV"});
    return;
  }
  const i8b last = cells_usable(cells, capacity);
  if (row < 1 || row > last) {
    no_spare_cell(eh, "K7VWVV", row, used, capacity);
    return;
  }
  // A new cell: the free chain's cursor cell while its next is not 0, else cell used + 1.
  auto new_cell = [&]() -> i8b {
    // The chain's last cell, whose next is 0, is never handed out; the cursor rests on it and
    // further cells are appended. The next link is read here, before the caller overwrites the
    // cell.
    if (free_cursor >= 1 && free_cursor <= last && cells(free_cursor).next != 0) {
      const i8b q = free_cursor;
      free_cursor = cells(q).next;
      --free_count;
      return q;
    }
    if (used + 1 > last)
      return 0;
    if (free_count > 0)
      free_count = 0;
    return ++used;
  };
  const wp *v = vector.data();
  i8b p = row;
  for (i8b j = 1; j <= n; ++j) {
    const wp w = v[j - 1] * scale;
    if (std::abs(w) <= 1e-15)
      continue;
    // p is kept from one j to the next: it rests on a cell whose column is at most j, so the row
    // is walked only once.
    for (;;) {
      linklist &cur = cells(p);
      if (cur.column == 0) {
        cur.column = j;
        cur.value = w;
        break;
      }
      if (cur.column == j) {
        cur.value += w;
        break;
      }
      if (cur.column < j && cur.next != 0) {
        p = cur.next;
        continue;
      }
      const i8b q = new_cell();
      // Unlike in k7vwvs, the entries before j have already been added when this fails.
      if (q == 0) {
        no_spare_cell(eh, "K7VWVV", row, used, capacity);
        return;
      }
      linklist &c = cells(p); // new_cell reads cells only; the reference stays valid
      if (c.column > j) {
        cells(q) = c;
        c = linklist{j, q, w};
      } else {
        c.next = q;
        cells(q) = linklist{j, 0, w};
        p = q;
      }
      break;
    }
  }
}

// Stops at the first column outside 2..top instead of skipping it. With columns 1 2 5 1 3, start 1
// and n 5, positions 2 and 3 are summed and the 1 at position 4, the next header, ends the row.
wp k7vybr(fspan1<const wp> values, fspan1<const i8b> columns, fspan1<const wp> vector, i8b n, i8b start) {
  const i8b last = std::min(values.ubound(), columns.ubound());
  const i8b top = std::min(n, vector.ubound());
  wp sum = 0.0;
  for (i8b k = std::max(start + 1, columns.lbound()); k <= last; ++k) {
    const i8b c = columns(k);
    if (c < 2 || c > top)
      break;
    sum += values(k) * vector(c);
  }
  return sum;
}

} // namespace ondrel
