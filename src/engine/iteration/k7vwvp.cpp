/*
 * Applies a structure matrix along the middle index of a three-way array, and provides three
 * in-place helpers for arrays laid out the same way. k7vwvp either asks the row server for one row
 * after another and accumulates the products, or takes a short path for a scaled identity or a
 * zero matrix. Two of the helpers, k7vwvo and k7vwvf, act only on levels whose leading value is
 * exactly 0 and leave the rest as they were.
 */
#include "engine/iteration/k7vwvp.hpp"

#include "engine/structures/k7vvrw.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace ondrel {

void k7vwvp(error_handler &eh, fspan1<const wp> x, i8b m, i8b n, i8b c, fspan1<wp> y,
            fspan1<const i8b> triple, fspan2<const i8b> column, ainv_mtxs &work, i8b deriv, i8b rel,
            const ainv_mtxs &known, wp diag_default) {
  eht_scope scope(eh, "K7VWVP");
  i8b total = 0;
  if (m < 0 || n < 0 || c < 0 || __builtin_mul_overflow(m * n, c, &total) || x.size() < total ||
      y.size() < total || triple.size() < 3) {
    eh.eht_add({.message = "a structure product of " + to_string_integer_i8b(m) + " x " +
                           to_string_integer_i8b(n) + " x " + to_string_integer_i8b(c) + " values asked of " +
                           to_string_integer_i8b(x.size()) + " inputs into " +
                           to_string_integer_i8b(y.size()),
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  const wp *xv = x.data();
  wp *yv = y.data();
  const i8b kind = triple(triple.lbound()), id = triple(triple.lbound() + 2);
  if (kind != 0 || rel < 0) {
    // apply adds into y, so y must start from zero. For the same reason x and y must not overlap:
    // later rows still read x.
    std::fill_n(yv, total, 0.0);
    if (n == 0)
      return;
    std::vector<wp> r;
    std::vector<i8b> list;
    try {
      r.assign(static_cast<std::size_t>(n), 0.0);
      list.assign(static_cast<std::size_t>(n), 0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
      return;
    }
    // One cursor object serves all rows of the product, so the rows are requested in ascending
    // order with the same state handed on.
    k7vvar_cursors cursors;
    const i8b selector = std::max<i8b>(deriv, 0);
    for (i8b row = 1; row <= n; ++row) {
      i8b index = row - 1, count = 0;
      k7vvrw(eh, fspan1<wp>(r), fspan1<i8b>(list), count, index, n, triple, column, work, selector, &rel,
             known, cursors);
      if (eh.terminate)
        return;
      // Only listed columns are applied: a replaced diagonal counts where the server listed it.
      wp &diag = r[static_cast<std::size_t>(row - 1)];
      if (diag == 0.0)
        diag = diag_default;
      auto apply = [&](i8b j) {
        const wp v = r[static_cast<std::size_t>(j - 1)];
        for (i8b k = 0; k < c; ++k) {
          // Element (i, row, k) lies at (k * n + row - 1) * m + i. With m = 2, n = 3, k = 1 and
          // row = 2 the target starts at (3 + 1) * 2 = 8, so y[8] and y[9] are updated.
          wp *out = yv + (k * n + row - 1) * m;
          const wp *in = xv + (k * n + j - 1) * m;
          for (i8b i = 0; i < m; ++i)
            out[i] += v * in[i];
        }
      };
      for (i8b e = 0; e < count; ++e) {
        const i8b j = list[static_cast<std::size_t>(e)];
        if (j < 1 || j > n)
          continue;
        apply(j);
      }
      // Back to zero for the next row: only listed columns (and the diagonal) were written.
      for (i8b e = 0; e < count; ++e)
        if (const i8b j = list[static_cast<std::size_t>(e)]; j >= 1 && j <= n)
          r[static_cast<std::size_t>(j - 1)] = 0.0;
      diag = 0.0;
    }
    return;
  }
  if (id != 0) {
    i8b pos = 0, start = 0;
    // The sign of the identifier is dropped for the lookup, and start receives the index of the
    // value used as the scale.
    work.amtxs_pos_integer_i8b(id < 0 ? -id : id, pos, nullptr, &start);
    wp t = 1.0; // an identifier that names nothing reads as the identity, as the row server does
    if (pos != 0) {
      const auto &a = work.m(pos).AINV;
      if (!a.allocated() || start < a.lbound() || start > a.ubound()) {
        eh.eht_add({.message = "the scale of structure matrix " + to_string_integer_i8b(id) + " is missing",
                    .etype = ehs_internal,
                    .iv = id});
        return;
      }
      t = a(start);
    }
    for (i8b k = 0; k < total; ++k)
      yv[k] = t * xv[k];
    return;
  }
  std::fill_n(yv, total, 0.0);
}

void k7vwvo(fspan1<wp> y, fspan1<const wp> x, i8b m, i8b a, i8b c, fspan1<const wp> flags, i8b count) {
  for (i8b i = 1; i <= count; ++i) {
    if (flags(flags.lbound() + i - 1) != 0.0)
      continue;
    for (i8b j = 1; j <= c; ++j)
      for (i8b l = 1; l <= m; ++l) {
        // The offset is counted from 0: with m = 2, a = 4, j = 2 and i = 3 it is 8 + 4 = 12 for l
        // = 1. Positions of the middle index beyond count are never copied.
        const i8b p = (j - 1) * m * a + (i - 1) * m + l - 1;
        y(y.lbound() + p) = x(x.lbound() + p);
      }
  }
}

void k7vwvf(fspan1<const wp> coefficients, fspan1<wp> work, i8b mode, i8b K, i8b F, i8b L, i8b count) {
  if (mode != 1 && mode != 2)
    return;
  const i8b cb = coefficients.lbound(), wb = work.lbound();
  // Column l starts l * count after the first coefficient, so with count = 4, coef(2, 1) is found
  // at cb + 5.
  auto coef = [&](i8b i, i8b l) { return coefficients(cb + l * count + i - 1); };
  for (i8b i = 1; i <= count; ++i) {
    if (coef(i, 0) != 0.0)
      continue;
    if (mode == 1) { // work (L, count + K): column i from columns count + l
      for (i8b r = 1; r <= L; ++r) {
        wp s = 0.0;
        // The stored vectors lie after the first count positions and only those first ones are
        // overwritten, so the order of i has no effect. Coefficients 0.5 and 2 with stored values
        // 4 and 1 give 2 + 2 = 4.
        for (i8b l = 1; l <= K; ++l)
          s += coef(i, l) * work(wb + (count + l - 1) * L + r - 1);
        work(wb + (i - 1) * L + r - 1) = s;
      }
    } else { // work (L, F): row i from rows count + l
      for (i8b f = 1; f <= F; ++f) {
        wp s = 0.0;
        for (i8b l = 1; l <= K; ++l)
          s += coef(i, l) * work(wb + (f - 1) * L + count + l - 1);
        work(wb + (f - 1) * L + i - 1) = s;
      }
    }
  }
}

void k7vwvn(fspan1<wp> work, i8b m, i8b a, i8b b, i8b k) {
  if (k <= 0)
    return;
  for (i8b p = 1; p <= b; ++p)
    for (i8b col = std::max<i8b>(a - k + 1, 1); col <= a; ++col)
      for (i8b i = 1; i <= m; ++i)
        work(work.lbound() + (p - 1) * m * a + (col - 1) * m + i - 1) = 0.0;
}

} // namespace ondrel
