#include "engine/structures/k7vvar.hpp"

#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace ondrel {

namespace {

void internal_error(error_handler &eh, const std::string &message, i8b iv) {
  eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv});
}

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
  internal_error(eh,
                 "row " + to_string_integer_i8b(row) +
                     " of a sparse symmetric matrix does not end with its diagonal element",
                 row);
  return false;
}

// Sets the cursors at the first entry of every row and lists each row at the column it stands at.
bool set_up(error_handler &eh, k7vvar_cursors &s, const sparse_rows &m, i8b n) {
  if (!s.cursor.allocated() || s.cursor.size() != n) {
    try {
      s.cursor.allocate(1, n);
      s.head.allocate(1, n);
      s.next.allocate(1, n);
    } catch (const std::exception &) { // bad_alloc, or length_error for an absurd order
      s.cursor.deallocate();
      s.head.deallocate();
      s.next.deallocate();
      s.last_row = 0;
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
      return false;
    }
  }
  s.last_row = 0; // until the lists below are complete
  s.head.fill(0);
  // From the last row up, so that every list comes out ascending.
  for (i8b k = n; k >= 2; --k) {
    const i8b q = m.start(k);
    if (!m.holds(k, q))
      return malformed_row(eh, k);
    s.cursor(k) = q;
    const i8b col = m.col(q);
    if (col < 1 || col > k)
      return malformed_row(eh, k);
    if (col < k) {
      s.next(k) = s.head(col);
      s.head(col) = k;
    }
  }
  s.last_row = 1;
  s.order = n;
  return true;
}

// Moves the rows waiting at columns from..r-1 on to their first column at or beyond r.
bool advance(error_handler &eh, k7vvar_cursors &s, const sparse_rows &m, i8b from, i8b r) {
  for (i8b col = from; col < r; ++col) {
    i8b k = s.head(col);
    s.head(col) = 0;
    while (k != 0) {
      const i8b after = s.next(k);
      if (k > r) { // rows up to r hold what is left of them in their own stored part
        i8b q = s.cursor(k);
        while (m.holds(k, q) && m.col(q) < r)
          ++q;
        if (!m.holds(k, q) || m.col(q) > k)
          return malformed_row(eh, k);
        s.cursor(k) = q;
        const i8b at = m.col(q);
        if (at < k) {
          s.next(k) = s.head(at);
          s.head(at) = k;
        }
      }
      k = after;
    }
  }
  return true;
}

} // namespace

void k7vvar(error_handler &eh, fspan1<wp> row_values, fspan1<i8b> row_cols, i8b &row_count, wp scale,
            i8b row_number, i8b n, fspan1<const wp> v, fspan1<const i8b> p, fspan1<const i8b> c,
            i8b lower_only, k7vvar_cursors &cursors) {
  eht_scope scope(eh, "K7VVAR");
  const i8b r = row_number;
  if (r < 1 || r > n || p.size() < n || row_values.size() < n || row_cols.size() < n) {
    internal_error(eh,
                   "row " + to_string_integer_i8b(r) + " asked of a sparse symmetric matrix of order " +
                       to_string_integer_i8b(n) + " with row arrays of " + to_string_integer_i8b(p.size()) +
                       ", " + to_string_integer_i8b(row_values.size()) + " and " +
                       to_string_integer_i8b(row_cols.size()) + " elements",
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
    internal_error(
        eh,
        "the rows of a sparse symmetric matrix must be asked for in ascending order from row 1: row " +
            to_string_integer_i8b(r) + " asked after row " + to_string_integer_i8b(cursors.last_row),
        r);
    return;
  } else {
    if (!advance(eh, cursors, m, cursors.last_row, r))
      return;
    cursors.last_row = r;
  }
  const i8b lower = count;
  for (i8b k = cursors.head(r); k != 0; k = cursors.next(k)) {
    row_values(vlb + k) = scale * m.value(cursors.cursor(k));
    row_cols(clb + ++count) = k;
  }
  std::sort(row_cols.data() + lower, row_cols.data() + count);
  row_count = count;
}

} // namespace ondrel
