/*
 * Applies the derivative of each parameter to w and files the products as cells of the row-linked
 * store, keyed by parameter. k7vwvu chooses between the Cholesky routine and the plain one by
 * class code. Both check their sizes, then let first_level negate w when asked, then go through
 * the parameters, reserving room with wv_make_room before k7vwvs adds the cells. The used count
 * and the capacity are references into the caller's store, so a later call carries on where this
 * one stopped.
 */
#include "engine/iteration/k7vwvu.hpp"

#include "engine/equations/row_linked_store.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

void workspace_issues(error_handler &eh, i4b identifier) {
  eh.eht_add({.message = "workspace issues", .etype = ehs_internal, .iv = 6, .id = identifier});
}

// Levels h + 1 .. m carry parameters; in the second-half form w is negated first.
i8b first_level(fspan1<wp> w, i8b A, i8b m, i8b B, bool form2) {
  // With nothing to negate the function returns 0, and the callers' loops over levels or blocks
  // then add no cells for empty dimensions.
  if (!form2 || A <= 0 || m <= 0 || B <= 0)
    return 0;
  // The whole of w changes sign, the first half of the levels included, because products may read
  // any level. With m = 6 the result is 3, so levels 4 to 6 carry parameters.
  for (i8b k = 0, e = A * m * B; k < e; ++k)
    w.data()[k] = -w.data()[k];
  return m / 2;
}

// Index (from 1) of element (level l, block b, position j).
inline i8b at(i8b A, i8b m, i8b l, i8b b, i8b j) {
  // With A = 2 and m = 3, level 2, block 2, position 1 is 6 + 2 + 1 = 9.
  return (b - 1) * A * m + (l - 1) * A + j;
}

} // namespace

void wv_make_room(error_handler &eh, farray1<linklist> &cells, i8b used, i8b &capacity, i8b need, i8b step) {
  if (used + need <= capacity)
    return;
  // With capacity 100, used 90, and need and step both 40, the request is the largest of 140, 130
  // and 200. A failure shows only in eh.terminate, which callers must test before adding cells.
  growll(eh, cells, used, capacity, std::max({capacity + step, used + need, 2 * capacity}));
}

void k7vwvu(error_handler &eh, const wv_rows &rows, i8b key1, i8b A, i8b m, i8b B, fspan1<wp> w, i8b cls,
            fspan1<const wp> chol, fspan1<wp> work, bool form2) {
  if (cls == 11)
    k7vwvu_chol(eh, rows, key1, A, m, B, w, chol, work, form2);
  else
    k7vwvu_not_chol(eh, rows, key1, A, m, B, w, cls, form2);
}

void k7vwvu_not_chol(error_handler &eh, const wv_rows &rows, i8b key1, i8b A, i8b m, i8b B, fspan1<wp> w,
                     i8b cls, bool form2) {
  farray1<linklist> &cells = rows.cells;
  const i8b row_offset = rows.offset;
  i8b &used = rows.used;
  i8b &capacity = rows.capacity;
  eht_scope scope(eh, "K7VWVU_NOT_CHOL");
  // Sizes are checked before first_level, so a rejected call leaves w with its sign unchanged.
  if (A < 0 || m < 0 || B < 0 || w.size() < A * m * B) {
    eh.eht_add({.message = "working variables of a structure term of " + std::to_string(m) +
                           " levels asked of a vector of " + std::to_string(w.size()) + " values",
                .etype = ehs_internal,
                .iv = m});
    return;
  }
  const i8b h = first_level(w, A, m, B, form2);
  const wp *wv = w.data() - 1;
  const i8b AB = A * B;
  // The key is raised before each use, so the first parameter gets key1. For class 9 with m = 3,
  // the order (1,1), (2,1), (2,2), (3,1) gets key1 to key1 + 3; for other classes each level takes
  // the next key.
  i8b key = key1 - 1, hint = 0;
  for (i8b i = h + 1; i <= m; ++i) {
    if (cls == 9) {
      for (i8b t = h + 1; t < i; ++t) {
        ++key;
        wv_make_room(eh, cells, used, capacity, 2 * AB, 2 * AB);
        if (eh.terminate)
          return;
        for (i8b b = 1; b <= B; ++b)
          for (i8b j = 1; j <= A; ++j) {
            // The symmetric derivative swaps the two levels: the row of level t receives w at
            // level i, and the reverse. That makes two cells per block and position, hence the
            // room for 2 AB.
            const i8b pi = at(A, m, i, b, j), pt = at(A, m, t, b, j);
            k7vwvs(eh, cells, used, hint, capacity, row_offset + pt, key, wv[pi]);
            k7vwvs(eh, cells, used, hint, capacity, row_offset + pi, key, wv[pt]);
          }
      }
    }
    ++key;
    wv_make_room(eh, cells, used, capacity, AB, 2 * AB);
    if (eh.terminate)
      return;
    for (i8b b = 1; b <= B; ++b)
      for (i8b j = 1; j <= A; ++j) {
        const i8b p = at(A, m, i, b, j);
        // Skipped zeros make AB an upper bound on the cells added; the key has moved on
        // regardless, so numbering doesn't depend on the data.
        if (wv[p] != 0.0)
          k7vwvs(eh, cells, used, hint, capacity, row_offset + p, key, wv[p]);
      }
  }
  if (capacity < used)
    workspace_issues(eh, 2);
}

void k7vwvu_chol(error_handler &eh, const wv_rows &rows, i8b key1, i8b A, i8b m, i8b B, fspan1<wp> w,
                 fspan1<const wp> chol, fspan1<wp> work, bool form2) {
  farray1<linklist> &cells = rows.cells;
  const i8b row_offset = rows.offset;
  i8b &used = rows.used;
  i8b &capacity = rows.capacity;
  eht_scope scope(eh, "K7VWVU_CHOL");
  // The split is worked out here without calling first_level, so that the checks below come before
  // w is negated. For m = 6 in the second-half form, np is 3 and chol must hold 6 values.
  const i8b h0 = form2 ? m / 2 : 0, np = m - h0;
  if (A < 0 || m < 0 || B < 0 || w.size() < A * m * B || work.size() < m || chol.size() < np * (np + 1) / 2) {
    eh.eht_add({.message = "Cholesky working variables of a structure term of " + std::to_string(m) +
                           " levels asked with " + std::to_string(chol.size()) + " parameter values",
                .etype = ehs_internal,
                .iv = m});
    return;
  }
  const i8b h = first_level(w, A, m, B, form2);
  const wp *wv = w.data() - 1;
  const wp *cv = chol.data() - 1;
  wp *col = work.data() - 1;
  const i8b AB = A * B;
  i8b hint = 0;
  for (i8b i = h + 1; i <= m; ++i) {
    const i8b ip = i - h, P = ip * (ip + 1) / 2;
    const wp d = cv[P];
    // Column i of L has an implied unit diagonal, its place in the packed triangle being taken by
    // d. Entries of col above level i are stale, so the loops below start at i.
    col[i] = 1.0;
    for (i8b k = i + 1; k <= m; ++k) {
      const i8b kp = k - h;
      col[k] = cv[kp * (kp - 1) / 2 + ip];
    }
    // D(i'): l l' w. Each of these working variables fills levels i..m, zeros included, so room is made
    // for (m - i + 1) AB cells, not the AB or 2AB one level would need.
    const i8b span = (m - i + 1) * AB;
    wv_make_room(eh, cells, used, capacity, span, std::max(span, 2 * AB));
    if (eh.terminate)
      return;
    const i8b keyd = key1 - 1 + P;
    for (i8b b = 1; b <= B; ++b)
      for (i8b j = 1; j <= A; ++j) {
        // The product l (l'w) needs one sum and one scaling per block and position. With l = (1,
        // 0.5) and w = (2, 4), s is 4 and the cells are 4 and 2.
        wp s = 0.0;
        for (i8b l = i; l <= m; ++l)
          s += col[l] * wv[at(A, m, l, b, j)];
        for (i8b l = i; l <= m; ++l)
          k7vwvs(eh, cells, used, hint, capacity, row_offset + at(A, m, l, b, j), keyd, col[l] * s);
      }
    // From here col holds d l rather than l, so this must follow the D(i') products; the next i
    // rebuilds it.
    for (i8b l = i; l <= m; ++l)
      col[l] *= d;
    // L(k', i'): d (e_k l' + l e_k') w, through the column u = d l with u(k) doubled.
    for (i8b k = i + 1; k <= m; ++k) {
      const i8b kp = k - h, key = key1 - 1 + kp * (kp - 1) / 2 + ip;
      // Row k receives both halves of the derivative, and the doubled entry supplies the second
      // one. With d = 2, l = (1, 0.5), w = (2, 4) and k the second level, u becomes (2, 2): the
      // first row gets 2 * 4 = 8 and row k gets 2 * 2 + 2 * 4 = 12.
      col[k] *= 2.0;
      wv_make_room(eh, cells, used, capacity, span, std::max(span, 2 * AB));
      if (eh.terminate)
        return;
      for (i8b b = 1; b <= B; ++b)
        for (i8b j = 1; j <= A; ++j)
          for (i8b l = i; l <= m; ++l) {
            wp v;
            if (l == k) {
              v = 0.0;
              for (i8b q = i; q <= m; ++q)
                v += col[q] * wv[at(A, m, q, b, j)];
            } else {
              v = col[l] * wv[at(A, m, k, b, j)];
            }
            k7vwvs(eh, cells, used, hint, capacity, row_offset + at(A, m, l, b, j), key, v);
          }
      // The doubling is undone so that the next k starts again from d l.
      col[k] *= 0.5;
    }
  }
  if (capacity < used)
    workspace_issues(eh, 1);
}

} // namespace ondrel
