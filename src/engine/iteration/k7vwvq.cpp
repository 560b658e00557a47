#include "engine/iteration/k7vwvq.hpp"

#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/sort_utilities.hpp"
#include "matrices/tylinklist.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

std::string text(i8b v) {
  return to_string_integer_i8b(v);
}

// The gathered slabs: row i (1..n) of every middle index and slab, as the eliminations see it.
struct slabs {
  wp *w;
  i8b n, mid, nb;
  wp &at(i8b i, i8b j, i8b b) const { return w[(i - 1) + (j - 1) * n + (b - 1) * n * mid]; }
  // row i -= f x row k
  void axpy(i8b i, i8b k, wp f) const {
    for (i8b b = 1; b <= nb; ++b)
      for (i8b j = 1; j <= mid; ++j)
        at(i, j, b) -= at(k, j, b) * f;
  }
  void divide(i8b i, wp d) const {
    for (i8b b = 1; b <= nb; ++b)
      for (i8b j = 1; j <= mid; ++j)
        at(i, j, b) /= d;
  }
  void swap_rows(i8b i, i8b k) const {
    for (i8b b = 1; b <= nb; ++b)
      for (i8b j = 1; j <= mid; ++j)
        std::swap(at(i, j, b), at(k, j, b));
  }
};

// The stored sparse inverse: row r's elements at index positions n + 1 + LAINV(r) ..., the diagonal last.
struct sparse_rows {
  const i8b *lainv;
  const wp *val; // value of index position p at val[p - n - 1]
  i8b n, nidx, nval;

  // Calls f(column, value) for the stored elements of row r; false for a row that is not a lower row
  // by ascending columns ending in its diagonal, or that leaves the arrays.
  template <class Fn> bool row(i8b r, Fn &&f) const {
    i8b p = n + 1 + lainv[r - 1], previous = 0;
    for (;; ++p) {
      if (p < n + 1 || p > nidx || p - n > nval)
        return false;
      const i8b c = lainv[p - 1];
      if (c <= previous || c > r)
        return false;
      previous = c;
      f(c, val[p - n - 1]);
      if (c == r)
        return true;
    }
  }
};

// The row-linked copy being eliminated: chain q starts at cell q, columns ascending, its pivot last.
struct chains {
  error_handler &eh;
  std::vector<linklist> cells; // cells[0] unused
  i8b used = 0;

  // A free cell index, growing the array to twice the cells in use when it is full; 0 after a failure.
  i8b fresh() {
    if (used + 1 >= static_cast<i8b>(cells.size())) {
      const i8b want = std::max<i8b>(2 * used, 1);
      try {
        cells.resize(static_cast<std::size_t>(want + 1));
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = want});
        return 0;
      }
    }
    return ++used;
  }
  linklist &c(i8b k) { return cells[static_cast<std::size_t>(k)]; }
  // Puts (col, v) in front of cell k, whose contents move to a new cell.
  bool insert_before(i8b k, i8b col, wp v) {
    const i8b m = fresh();
    if (m == 0)
      return false;
    c(m) = c(k);
    c(k) = linklist{col, m, v};
    return true;
  }
  // l_getarow: the off-diagonals of chain q into cols/vals (count returned), its pivot cell in `last`;
  // -1 when the row does not fit the work vectors.
  i8b getarow(i8b q, fspan1<i8b> cols, fspan1<wp> vals, i8b &last) {
    i8b count = 0, k = q;
    while (c(k).next > 0) {
      if (count >= cols.size() || count >= vals.size())
        return -1;
      cols.data()[count] = c(k).column;
      vals.data()[count] = c(k).value;
      ++count;
      k = c(k).next;
    }
    last = k;
    return count;
  }
};

constexpr wp pivot_tol = 1e-10;

// Builds the chains from the stored rows, in the stored order (n <= 110) or in the degree order, and
// fills order(q) (the stored row at position q).
bool build_chains(error_handler &eh, chains &ch, const sparse_rows &A, std::vector<i8b> &order) {
  const i8b n = A.n;
  bool ok = true;
  if (n <= 110) {
    for (i8b r = 1; r <= n && ok; ++r) {
      order[static_cast<std::size_t>(r)] = r;
      i8b prev = 0;
      ok = A.row(r, [&](i8b col, wp v) {
        if (!ok)
          return;
        const i8b k = prev == 0 ? r : ch.fresh();
        if (k == 0) {
          ok = false;
          return;
        }
        if (prev != 0)
          ch.c(prev).next = k;
        ch.c(k) = linklist{col, 0, v};
        prev = k;
      }) && ok;
    }
  } else {
    // count(r) = -(1 + the off-diagonals of row and column r): the fullest rows take the first positions
    // and are eliminated last.
    std::vector<i8b> count(static_cast<std::size_t>(n), 0), sorted(static_cast<std::size_t>(n));
    for (i8b r = 1; r <= n && ok; ++r) {
      i8b stored = 0;
      ok = A.row(r, [&](i8b col, wp) {
        ++stored;
        if (col != r)
          --count[static_cast<std::size_t>(col - 1)];
      });
      count[static_cast<std::size_t>(r - 1)] -= stored;
      ch.c(r) = linklist{r, 0, 0.0};
    }
    if (!ok) {
      add_internal_error(eh, "the stored inverse has a row that is not a lower row ending in its diagonal");
      return false;
    }
    sortix(n, count, sorted);
    std::vector<i8b> newpos(static_cast<std::size_t>(n + 1));
    for (i8b q = 1; q <= n; ++q) {
      order[static_cast<std::size_t>(q)] = sorted[static_cast<std::size_t>(q - 1)];
      newpos[static_cast<std::size_t>(sorted[static_cast<std::size_t>(q - 1)])] = q;
    }
    for (i8b q = n; q >= 1 && ok; --q) {
      const i8b row = order[static_cast<std::size_t>(q)];
      i8b cursor = q; // the walk of chain q resumes here while the columns ascend
      ok = A.row(row, [&](i8b h, wp v) {
        if (!ok)
          return;
        if (h == row) {
          i8b k = q;
          while (ch.c(k).next > 0)
            k = ch.c(k).next;
          ch.c(k).value = v;
          return;
        }
        const i8b ph = newpos[static_cast<std::size_t>(h)];
        const i8b target = ph < q ? q : ph, col = ph < q ? ph : q;
        i8b k = target;
        if (target == q && ch.c(cursor).column <= col)
          k = cursor;
        while (ch.c(k).column < col)
          k = ch.c(k).next;
        if (ch.c(k).column == col)
          ch.c(k).value += v;
        else if (!ch.insert_before(k, col, v))
          ok = false;
        if (target == q)
          cursor = k;
      }) && ok;
    }
  }
  if (!ok && !eh.terminate)
    add_internal_error(eh, "the stored inverse has a row that is not a lower row ending in its diagonal");
  return ok;
}

// Sparse elimination from the last position down, then the substitution from the first position up.
bool sparse_solve(error_handler &eh, const sparse_rows &A, const slabs &W, fspan1<i8b> cols,
                  fspan1<wp> vals) {
  const i8b n = A.n;
  chains ch{eh, {}, n};
  std::vector<i8b> order;
  try {
    ch.cells.resize(static_cast<std::size_t>(4 * n + 1));
    order.resize(static_cast<std::size_t>(n + 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 4 * n});
    return false;
  }
  try {
    if (!build_chains(eh, ch, A, order))
      return false;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 4 * n});
    return false;
  }
  auto too_long = [&](i8b q) {
    add_internal_error(eh, "the work vectors of " + text(std::min(cols.size(), vals.size())) +
                               " entries are shorter than row " + text(q) + " of the eliminated inverse");
    return false;
  };
  const i8b *c = cols.data();
  wp *v = vals.data();
  for (i8b q = n; q >= 2; --q) {
    i8b last = 0;
    const i8b m = ch.getarow(q, cols, vals, last);
    if (m < 0)
      return too_long(q);
    const wp d = ch.c(last).value;
    if (std::abs(d) < pivot_tol) {
      eh.eht_add({.message = " CANNOT handle Lagrange equations in sparse Ainverse",
                  .etype = ehs_error,
                  .terminate = false,
                  .iv = q});
      continue;
    }
    const wp rd = 1.0 / d;
    const i8b rq = order[static_cast<std::size_t>(q)];
    for (i8b k = 0; k < m; ++k) {
      if (std::abs(v[k]) < 1e-20) {
        v[k] = 0.0;
        continue;
      }
      W.axpy(order[static_cast<std::size_t>(c[k])], rq, v[k] * rd);
      i8b cell = c[k];
      for (i8b g = 0; g <= k; ++g) {
        while (ch.c(cell).column < c[g])
          cell = ch.c(cell).next;
        if (ch.c(cell).column == c[g])
          ch.c(cell).value -= v[g] * v[k] * rd;
        else if (v[g] * v[k] != 0.0 && !ch.insert_before(cell, c[g], v[k] * v[g] * (-rd)))
          return false;
      }
    }
  }
  const wp d1 = ch.c(1).value;
  if (std::abs(d1) > pivot_tol)
    W.divide(order[1], d1);
  for (i8b q = 2; q <= n; ++q) {
    i8b last = 0;
    const i8b m = ch.getarow(q, cols, vals, last);
    if (m < 0)
      return too_long(q);
    const i8b rq = order[static_cast<std::size_t>(q)];
    for (i8b k = 0; k < m; ++k)
      W.axpy(rq, order[static_cast<std::size_t>(c[k])], v[k]);
    const wp d = ch.c(last).value;
    if (std::abs(d) > pivot_tol)
      W.divide(rq, d);
  }
  return true;
}

// Dense elimination of the packed lower triangle with an exchange for small pivots; rows of W put back
// in the stored order at the end.
bool dense_solve(error_handler &eh, const wp *stored, i8b n, const slabs &W, fspan1<i8b> perm_work) {
  if (perm_work.size() < n) {
    add_internal_error(eh, "the work vector of " + text(perm_work.size()) +
                               " entries is shorter than the order " + text(n) + " of the dense inverse");
    return false;
  }
  const i8b len = n * (n + 1) / 2;
  std::vector<wp> packed;
  try {
    packed.assign(stored, stored + len);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = len});
    return false;
  }
  i8b *perm = perm_work.data() - 1;
  for (i8b r = 1; r <= n; ++r)
    perm[r] = r;
  auto P = [&](i8b r, i8b c) -> wp & { return packed[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)]; };
  for (i8b r = n; r >= 2; --r) {
    if (std::abs(P(r, r)) < pivot_tol) {
      // The partner: a strong coupling with a strong diagonal at once, else the largest diagonal coupled.
      wp best = 0.0;
      i8b partner = 0;
      for (i8b k = 1; k <= r - 1; ++k) {
        if (!(std::abs(P(r, k)) > pivot_tol && std::abs(P(k, k)) > best))
          continue;
        partner = k;
        if (std::abs(P(k, k)) > 0.001 && std::abs(P(r, k)) > 0.001)
          break;
        best = std::abs(P(k, k));
      }
      if (partner == 0)
        continue;
      const i8b k = partner;
      std::swap(P(k, k), P(r, r));
      for (i8b j = 1; j < k; ++j)
        std::swap(P(k, j), P(r, j));
      for (i8b j = k + 1; j < r; ++j)
        std::swap(P(j, k), P(r, j));
      for (i8b j = r + 1; j <= n; ++j)
        std::swap(P(j, k), P(j, r));
      W.swap_rows(k, r);
      std::swap(perm[k], perm[r]);
    }
    const wp rd = 1.0 / P(r, r);
    for (i8b k = 1; k <= r - 1; ++k) {
      const wp v = P(r, k);
      for (i8b g = 1; g <= k; ++g)
        P(k, g) -= P(r, g) * v * rd;
      W.axpy(k, r, v * rd);
    }
  }
  if (std::abs(P(1, 1)) > pivot_tol)
    W.divide(1, P(1, 1));
  for (i8b r = 2; r <= n; ++r) {
    for (i8b k = 1; k <= r - 1; ++k)
      W.axpy(r, k, P(r, k));
    if (std::abs(P(r, r)) > pivot_tol)
      W.divide(r, P(r, r));
  }
  for (i8b i = 1; i <= n; ++i) {
    if (perm[i] == i)
      continue;
    i8b h = perm[i] > i && perm[perm[i]] == i ? perm[i] : 0;
    for (i8b g = i + 1; h == 0 && g <= n; ++g)
      if (perm[g] == i)
        h = g;
    if (h == 0) {
      add_internal_error(eh, "the exchanges of the dense inverse lost variable " + text(i));
      return false;
    }
    W.swap_rows(i, h);
    std::swap(perm[i], perm[h]);
  }
  return true;
}

} // namespace

void k7vwvq(error_handler &eh, fspan1<wp> y, fspan1<const wp> x, fspan1<wp> w, i8b a_position, i8b n_a,
            i8b n_mid, i8b ld1, i8b ld2, i8b matrix_ref, const ainv_mtxs &store, fspan1<i8b> col_work,
            fspan1<wp> val_work, fspan1<const wp> slab_flags, i8b n_slabs) {
  eht_scope scope(eh, "K7VWVQ");
  if (n_slabs < 1)
    return;
  if (slab_flags.size() < n_slabs) {
    add_internal_error(eh, "the " + text(n_slabs) + " slabs have " + text(slab_flags.size()) + " flags",
                       n_slabs);
    return;
  }
  i8b selected = 0;
  for (i8b k = 1; k <= n_slabs; ++k)
    if (slab_flags.data()[k - 1] == 0.0)
      ++selected;
  if (selected == 0 || matrix_ref >= 0)
    return;

  const bool first = a_position == 1;
  // The layout must hold every element a selected slab touches, in x, y and w alike.
  const i8b need = ld1 * ld2 * ((first ? n_slabs : n_a) - 1) + ld1 * (n_mid - 1) + (first ? n_a : n_slabs);
  if (n_a < 1 || n_mid < 1 || ld1 < (first ? n_a : n_slabs) || ld2 < n_mid || x.size() < need ||
      y.size() < need || w.size() < n_a * n_mid * selected) {
    add_internal_error(eh,
                       "the arrays of " + text(x.size()) + ", " + text(y.size()) + " and " + text(w.size()) +
                           " values do not hold " + text(selected) + " slabs of " + text(n_a) + " by " +
                           text(n_mid) + " in extents " + text(ld1) + " by " + text(ld2),
                       need);
    return;
  }
  const i8b position = -matrix_ref;
  if (position > store.SIZE() || position > store.MUSED) {
    add_internal_error(eh, "known matrix " + text(position) + " is not in the store", position);
    return;
  }
  const ainv_mtx &e = store.m(position);
  i8b code = e.storage_type, skip = 0;
  const i8b n = e.nrow;
  if (code > 10) {
    code -= 10;
    skip = n;
  }
  if (n != n_a) {
    add_internal_error(eh,
                       "the relationship index of " + text(n_a) + " levels does not match known matrix " +
                           text(position) + " of order " + text(n),
                       n);
    return;
  }
  const i8b nval = e.AINV.allocated() ? e.AINV.size() : 0;
  const i8b nidx = e.LAINV.allocated() ? e.LAINV.size() : 0;
  const i8b held = code == storage_diagonal ? n : code == storage_dense ? n * (n + 1) / 2 : 0;
  if (nval - skip < held || (code == storage_sparse && nidx < n)) {
    add_internal_error(
        eh, "known matrix " + text(position) + " of order " + text(n) + " holds " + text(nval) + " values",
        position);
    return;
  }

  auto xi = [&](i8b i, i8b j, i8b k) {
    return first ? (i - 1) + (j - 1) * ld1 + (k - 1) * ld1 * ld2
                 : (k - 1) + (j - 1) * ld1 + (i - 1) * ld1 * ld2;
  };
  const slabs W{w.data(), n_a, n_mid, selected};
  for (i8b k = 1, b = 0; k <= n_slabs; ++k) {
    if (slab_flags.data()[k - 1] != 0.0)
      continue;
    ++b;
    for (i8b j = 1; j <= n_mid; ++j)
      for (i8b i = 1; i <= n_a; ++i)
        W.at(i, j, b) = x.data()[xi(i, j, k)];
  }

  const wp *values = e.AINV.data() + skip;
  bool ok = true;
  if (code == storage_diagonal) {
    for (i8b i = 1; i <= n_a; ++i)
      W.divide(i, values[i - 1]);
  } else if (code == storage_sparse) {
    const sparse_rows A{e.LAINV.data(), values, n, nidx, nval - skip};
    ok = sparse_solve(eh, A, W, col_work, val_work);
  } else if (code == storage_dense) {
    ok = dense_solve(eh, values, n, W, col_work);
  }
  if (!ok || eh.terminate)
    return;

  for (i8b k = 1, b = 0; k <= n_slabs; ++k) {
    if (slab_flags.data()[k - 1] != 0.0)
      continue;
    ++b;
    for (i8b j = 1; j <= n_mid; ++j)
      for (i8b i = 1; i <= n_a; ++i)
        y.data()[xi(i, j, k)] = W.at(i, j, b);
  }
}

} // namespace ondrel
