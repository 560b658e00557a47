#include "engine/structures/k7vvar.hpp"

#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace ondrel {

namespace {

// The stored matrix, 1-based positions and rows, with every subscript checked before use.
struct sparse_rows {
  fspan1<const wp> v;
  fspan1<const i8b> p;
  fspan1<const i8b> c;
  i8b n;

  i8b start(i8b row) const { return p(p.lbound() - 1 + row) + 1; }
  // Whether position q lies in the storage of `row`.
  bool holds(i8b row, i8b q) const {
    const i8b last = row < n ? start(row + 1) - 1 : std::min(c.size(), v.size());
    return q >= start(row) && q <= last && q <= c.size() && q <= v.size();
  }
  i8b col(i8b q) const { return c(c.lbound() - 1 + q); }
  wp value(i8b q) const { return v(v.lbound() - 1 + q); }
};

bool malformed_row(error_handler &eh, i8b row) {
  add_internal_error(eh,
                     "row " + to_string_integer_i8b(row) +
                         " of a sparse symmetric matrix does not end with its diagonal element",
                     row);
  return false;
}

// The position of row k's diagonal, which ends its stored part; 0 (reported) when the row has none
// or holds a column outside 1..k before it.
i8b diagonal_of(error_handler &eh, const sparse_rows &m, i8b k) {
  for (i8b q = m.start(k);; ++q) {
    if (!m.holds(k, q) || m.col(q) < 1 || m.col(q) > k) {
      malformed_row(eh, k);
      return 0;
    }
    if (m.col(q) == k)
      return q;
  }
}

// Builds the column index: for every column, the rows below the diagonal that store an entry in it,
// ascending, with the values (one counting pass, one filling pass, both sequential over the storage).
bool set_up(error_handler &eh, k7vvar_cursors &s, const sparse_rows &m, i8b n) {
  s.last_row = 0; // until the index is complete
  const auto un = static_cast<std::size_t>(n);
  try {
    s.start.assign(un + 1, 0);
  } catch (const std::exception &) { // bad_alloc, or length_error for an absurd order
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  i8b later = 0;
  for (i8b k = 2; k <= n; ++k) {
    const i8b d = diagonal_of(eh, m, k);
    if (d == 0)
      return false;
    for (i8b q = m.start(k); q < d; ++q)
      ++s.start[static_cast<std::size_t>(m.col(q))];
    later += d - m.start(k);
  }
  for (std::size_t c = 1; c <= un; ++c) // start[c-1] becomes the first position of column c
    s.start[c] += s.start[c - 1];
  try {
    s.row.resize(static_cast<std::size_t>(later));
    s.value.resize(static_cast<std::size_t>(later));
  } catch (const std::exception &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = later});
    return false;
  }
  std::vector<i8b> &at = s.start; // filled positions move start[c-1] on; restored below
  for (i8b k = 2; k <= n; ++k)
    for (i8b q = m.start(k); m.col(q) != k; ++q) {
      const auto to = static_cast<std::size_t>(at[static_cast<std::size_t>(m.col(q) - 1)]++);
      s.row[to] = k;
      s.value[to] = m.value(q);
    }
  for (std::size_t c = un; c >= 1; --c) // start[c-1] now stands at column c's end: shift back
    s.start[c] = s.start[c - 1];
  s.start[0] = 0;
  s.last_row = 1;
  s.order = n;
  return true;
}

} // namespace

void k7vvar(error_handler &eh, fspan1<wp> row_values, fspan1<i8b> row_cols, i8b &row_count, wp scale,
            i8b row_number, i8b n, fspan1<const wp> v, fspan1<const i8b> p, fspan1<const i8b> c,
            i8b lower_only, k7vvar_cursors &cursors) {
  eht_scope scope(eh, "K7VVAR");
  const i8b r = row_number;
  if (r < 1 || r > n || p.size() < n || row_values.size() < n || row_cols.size() < n) {
    add_internal_error(eh,
                       "row " + to_string_integer_i8b(r) + " asked of a sparse symmetric matrix of order " +
                           to_string_integer_i8b(n) + " with row arrays of " +
                           to_string_integer_i8b(p.size()) + ", " + to_string_integer_i8b(row_values.size()) +
                           " and " + to_string_integer_i8b(row_cols.size()) + " elements",
                       r);
    return;
  }
  const sparse_rows m{v, p, c, n};
  const i8b vlb = row_values.lbound() - 1, clb = row_cols.lbound() - 1;
  i8b count = 0;
  for (i8b q = m.start(r);; ++q) {
    if (!m.holds(r, q) || m.col(q) < 1 || m.col(q) > r) {
      row_count = count;
      malformed_row(eh, r);
      return;
    }
    const i8b col = m.col(q);
    row_values(vlb + col) = scale * m.value(q);
    row_cols(clb + ++count) = col;
    if (col == r)
      break;
  }
  row_count = count;
  if (lower_only != 0)
    return;

  if (r == 1) {
    if (!set_up(eh, cursors, m, n))
      return;
  } else if (cursors.last_row == 0 || r < cursors.last_row || cursors.order != n) {
    add_internal_error(
        eh,
        "the rows of a sparse symmetric matrix must be asked for in ascending order from row 1: row " +
            to_string_integer_i8b(r) + " asked after row " + to_string_integer_i8b(cursors.last_row),
        r);
    return;
  } else {
    cursors.last_row = r;
  }
  const auto ur = static_cast<std::size_t>(r);
  for (i8b e = cursors.start[ur - 1]; e < cursors.start[ur]; ++e) {
    const i8b k = cursors.row[static_cast<std::size_t>(e)];
    row_values(vlb + k) = scale * cursors.value[static_cast<std::size_t>(e)];
    row_cols(clb + ++count) = k;
  }
  row_count = count;
}

} // namespace ondrel
