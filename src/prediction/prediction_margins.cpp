/*
 * Computes the margins of a two-way table of predictions and steps through the cells of such
 * tables. k7vprz averages the cells directly when they are all estimable; otherwise it fits an
 * additive row-plus-column model to the estimable ones, fills the other cells from the fit and
 * takes the margins from it too. k7vprm0 works on its own: each call writes the design values of
 * the current cell and moves the level counters in word 6 on, so the records carry the position
 * from one call to the next.
 */
#include "prediction/prediction_margins.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr wp pivot_floor = 1e-8;

// Sum-to-zero coding of level i of a factor of n levels into x(at..at+n-2).
void code_level(std::vector<wp> &x, std::size_t at, i8b i, i8b n) {
  // With n = 3 the levels code as (1, 0), (0, 1) and (-1, -1), so each column sums to 0 over the
  // levels. One level has no columns and writes nothing.
  for (i8b c = 1; c < n; ++c)
    x[at + static_cast<std::size_t>(c - 1)] = i == n ? -1.0 : (c == i ? 1.0 : 0.0);
}

struct table_view {
  fspan1<wp> PV, VPV;
  fspan2<const i8b> records;
  i8b n1, n2, off;
  // The first factor runs fastest: with n1 = 3 and off = 0, cell (2, 3) is number 8.
  i8b cell(i8b i1, i8b i2) const { return off + i1 + (i2 - 1) * n1; }
  wp &pv(i8b k) { return PV(PV.lbound() + k - 1); }
  i8b word(i8b w, i8b k) const { return records(records.lbound(1) + w - 1, records.lbound(2) + k - 1); }
  wp &vpv_at(i8b pos) { return VPV(VPV.lbound() + pos - 1); }
  // Element (k, j) of the variance matrix, either order.
  wp v(i8b k, i8b j) {
    // Only the lower triangle is stored, row after row; word 1 of a record is the position just
    // before its row, so the larger number must be the row.
    if (j > k)
      std::swap(k, j);
    return vpv_at(word(1, k) + j);
  }
};

// The design part of a cell: intercept and both codings (p - 1 values).
std::vector<wp> design_part(i8b i1, i8b i2, i8b n1, i8b n2) {
  // The length is 1 + (n1 - 1) + (n2 - 1), which puts the second coding at index n1. A level of 0
  // leaves that factor's columns at 0, and since the codes sum to 0 this is the equal-weight
  // average over its levels.
  std::vector<wp> x(static_cast<std::size_t>(n1 + n2 - 1), 0.0);
  x[0] = 1.0;
  if (i1 >= 1)
    code_level(x, 1, i1, n1);
  if (i2 >= 1)
    code_level(x, static_cast<std::size_t>(n1), i2, n2);
  return x;
}

wp quad(const std::vector<wp> &x, const std::vector<wp> &C) {
  const std::size_t q = x.size();
  wp s = 0.0;
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b)
      s += x[a] * C[a * q + b] * x[b];
  return s;
}

wp dot(const std::vector<wp> &x, const std::vector<wp> &b) {
  wp s = 0.0;
  for (std::size_t a = 0; a < x.size(); ++a)
    s += x[a] * b[a];
  return s;
}

} // namespace

void k7vprz(error_handler &eh, fspan1<wp> PV, fspan1<wp> VPV, i8b n1, i8b n2, i8b off,
            fspan2<const i8b> records, farray1<i8b> &L, farray1<wp> &W, i8b &status) {
  eht_scope scope(eh, "K7VPRZ");
  table_view t{PV, VPV, records, n1, n2, off};
  const i8b p = n1 + n2, cells = n1 * n2;
  i8b ne = 0;
  // A positive word 2 marks an estimable cell, and the count chooses between direct averaging and
  // the fit.
  for (i8b k = off + 1; k <= off + cells; ++k)
    if (t.word(2, k) > 0)
      ++ne;
  status = 0;
  const bool all = ne == cells;
  const i8b wlen = all ? 2 * p : ne * p + 3 * p * (p + 1) / 2 + 2 * p;
  const i8b llen = all ? p : std::max(ne, p);
  L.deallocate();
  W.deallocate();
  try {
    // In both branches the results take the first 2p entries of W: n1 and n2 means, then their
    // variances in the same order. The longer size for the fit leaves room for a row of p values
    // per estimable cell, which the results later overwrite.
    W.allocate(1, wlen, 0.0);
    L.allocate(1, llen, 0);
  } catch (const std::bad_alloc &) {
    W.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(wlen, llen)});
    return;
  }

  if (all) {
    for (i8b i2 = 1; i2 <= n2; ++i2) {
      wp s = 0.0;
      for (i8b i1 = 1; i1 <= n1; ++i1) {
        const wp v = t.pv(t.cell(i1, i2));
        s += v;
        // A running sum over the second factor; the division by n2 comes after the variances.
        W(i1) += v;
      }
      W(n1 + i2) = s / static_cast<wp>(n1);
    }
    // Sums of a level's variance block from the stored triangle: off-diagonals plus half of each
    // diagonal, doubled.
    auto block_sum = [&](auto cell_of, i8b count) {
      // Variances 4 and 6 with covariance 1 give 2 + 1 + 3 = 6, doubled to 12 and divided by 4:
      // the mean of the two cells has variance 3.
      wp s = 0.0;
      for (i8b a = 1; a <= count; ++a)
        for (i8b b = 1; b <= a; ++b) {
          const i8b k = cell_of(a), j = cell_of(b);
          s += a == b ? 0.5 * t.v(k, j) : t.v(k, j);
        }
      return s * 2.0 / static_cast<wp>(count * count);
    };
    for (i8b i2 = 1; i2 <= n2; ++i2)
      W(p + n1 + i2) = block_sum([&](i8b a) { return t.cell(a, i2); }, n1);
    for (i8b i1 = 1; i1 <= n1; ++i1)
      W(p + i1) = block_sum([&](i8b a) { return t.cell(i1, a); }, n2);
    for (i8b i1 = 1; i1 <= n1; ++i1)
      W(i1) /= static_cast<wp>(n2);
    for (i8b i = 1; i <= p; ++i)
      L(i) = 1;
    return;
  }

  // The additive fit on the estimable cells; A holds (y, x)'(y, x) in full, variable 0 the value.
  const std::size_t P = static_cast<std::size_t>(p), q = P - 1;
  std::vector<i8b> ks;
  std::vector<std::vector<wp>> xs;
  std::vector<wp> A(P * P, 0.0), B(q * q, 0.0);
  for (i8b i2 = 1; i2 <= n2; ++i2)
    for (i8b i1 = 1; i1 <= n1; ++i1) {
      const i8b k = t.cell(i1, i2);
      if (t.word(2, k) <= 0)
        continue;
      // L lists the estimable cells for now; the flags replace them once the fit has succeeded.
      L(static_cast<i8b>(ks.size()) + 1) = k;
      ks.push_back(k);
      std::vector<wp> d(P);
      d[0] = t.pv(k);
      const std::vector<wp> x = design_part(i1, i2, n1, n2);
      std::copy(x.begin(), x.end(), d.begin() + 1);
      for (std::size_t a = 0; a < P; ++a) {
        W(static_cast<i8b>((ks.size() - 1) * P + a) + 1) = d[a];
        for (std::size_t b = 0; b < P; ++b)
          A[a * P + b] += d[a] * d[b];
      }
      xs.push_back(x);
    }
  // B is X'VX over the estimable cells. The fit itself is unweighted, so their variances enter
  // only through this matrix.
  for (std::size_t r = 0; r < ks.size(); ++r)
    for (std::size_t s = 0; s < ks.size(); ++s) {
      const wp v = t.v(ks[r], ks[s]);
      for (std::size_t a = 0; a < q; ++a)
        for (std::size_t b = 0; b < q; ++b)
          B[a * q + b] += v * xs[r][a] * xs[s][b];
    }
  // Sweep the design variables, last first; a pivot at or below the floor is counted and left.
  i8b small = 0;
  // Variable 0, the value, is never a pivot, so its column ends up holding the coefficients. If
  // level 1 of a two-level row factor has the only estimable cells, its coding equals the
  // intercept, whose pivot then drops to 0 and is counted.
  for (std::size_t v = P - 1; v >= 1; --v) {
    const wp d = A[v * P + v];
    if (d <= pivot_floor) {
      ++small;
      continue;
    }
    for (std::size_t j = 0; j < P; ++j)
      A[v * P + j] /= d;
    for (std::size_t i = 0; i < P; ++i) {
      if (i == v)
        continue;
      // Read before the row is reduced, because the update below overwrites this entry.
      const wp c = A[i * P + v];
      if (c == 0.0)
        continue;
      for (std::size_t j = 0; j < P; ++j)
        A[i * P + j] -= c * A[v * P + j];
      A[i * P + v] = -c / d;
    }
    A[v * P + v] = 1.0 / d;
  }
  // A singular design ends here with PV and VPV unchanged. W then still holds the data rows and L
  // the cell numbers, so callers must look at status before using either as margins.
  if (small > 0) {
    status = small;
    return;
  }
  // b = (X'X)⁻¹X'y and M = (X'X)⁻¹ from the swept matrix; C = M B M.
  std::vector<wp> b(q), M(q * q), MB(q * q, 0.0), C(q * q, 0.0);
  for (std::size_t a = 0; a < q; ++a) {
    b[a] = A[(a + 1) * P];
    for (std::size_t c = 0; c < q; ++c)
      M[a * q + c] = A[(a + 1) * P + c + 1];
  }
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t c = 0; c < q; ++c)
      for (std::size_t e = 0; e < q; ++e)
        MB[a * q + e] += M[a * q + c] * B[c * q + e];
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t c = 0; c < q; ++c)
      for (std::size_t e = 0; e < q; ++e)
        C[a * q + e] += MB[a * q + c] * M[c * q + e];

  for (i8b i2 = 1; i2 <= n2; ++i2)
    for (i8b i1 = 1; i1 <= n1; ++i1) {
      const i8b k = t.cell(i1, i2), w = t.word(2, k);
      if (w > 0)
        continue;
      const std::vector<wp> x = design_part(i1, i2, n1, n2);
      t.pv(k) = dot(x, b);
      // A negative word 2 puts the variance on the cell's diagonal element, while 0 puts it at the
      // position in word 1 itself. Covariances with other cells are not filled in.
      t.vpv_at(t.word(1, k) + (w < 0 ? k : 0)) = quad(x, C);
    }
  for (i8b i1 = 1; i1 <= n1; ++i1) {
    const std::vector<wp> x = design_part(i1, 0, n1, n2);
    W(i1) = dot(x, b);
    W(p + i1) = quad(x, C);
  }
  for (i8b i2 = 1; i2 <= n2; ++i2) {
    const std::vector<wp> x = design_part(0, i2, n1, n2);
    W(n1 + i2) = dot(x, b);
    W(p + n1 + i2) = quad(x, C);
  }
  // A margin's flag is the smallest word 2 among its cells, capped at 1: words 1, 2 and -1 give
  // -1.
  for (i8b i = 1; i <= p; ++i)
    L(i) = 1;
  for (i8b i2 = 1; i2 <= n2; ++i2)
    for (i8b i1 = 1; i1 <= n1; ++i1) {
      const i8b w = t.word(2, t.cell(i1, i2));
      L(i1) = std::min(L(i1), w);
      L(n1 + i2) = std::min(L(n1 + i2), w);
    }
}

namespace {

// The width of a level of factor j: the larger of -word 4 and (-word 5 when negative, else 1).
i8b level_width(fspan2<i8b> R, i8b j) {
  auto w = [&](i8b word) { return R(R.lbound(1) + word - 1, R.lbound(2) + j - 1); };
  // The result is at least 1, so it can be used as a divisor: words 4 and 5 of -3 and 2 give 3,
  // and two positive words give 1.
  return std::max(-w(4), w(5) < 0 ? -w(5) : 1);
}

} // namespace

void k7vprm0(i8b statement, bool &all_wrapped, i8b &cell, fspan1<const wp> source, fspan2<i8b> records,
             i8b named, i8b last, fspan1<wp> dvec, i8b n, i8b &empty) {
  auto rec = [&](i8b word, i8b col) -> i8b & {
    return records(records.lbound(1) + word - 1, records.lbound(2) + col - 1);
  };
  // Base records fill columns 1 to n, so the records of a statement start after column statement *
  // n.
  const i8b B = statement * n;
  if (last >= 0)
    for (i8b i = 0; i <= last; ++i)
      dvec(dvec.lbound() + i) = 0.0;
  empty = 0;
  all_wrapped = true;
  cell = 1;
  // Level c of factor j into the design vector at its base position.
  auto copy_level = [&](i8b j, i8b c) {
    const i8b w = level_width(records, j);
    // With a width of 2 and values starting at entry 11, level 3 copies entries 17 and 18. The
    // source counts from 1 and the design vector from 0.
    const i8b from = rec(2, B + j) + c * w, to = rec(2, j);
    for (i8b t = 0; t < w; ++t)
      dvec(dvec.lbound() + to + t) = source(source.lbound() + from + t - 1);
  };
  auto levels = [&](i8b j) {
    const i8b w = level_width(records, j);
    return w > 0 ? rec(3, B + j) / w : 0;
  };
  // A negative named moves the factors side by side: each call takes one level of every active
  // factor instead of carrying from one to the next.
  if (named < 0) {
    i8b handled = 0;
    for (i8b j = 1; j <= n; ++j) {
      const i8b c = rec(6, B + j);
      if (c < 0)
        continue;
      copy_level(j, c);
      cell = B + j;
      if (c + 1 == levels(j)) {
        rec(6, B + j) = 0;
      } else {
        rec(6, B + j) = c + 1;
        all_wrapped = false;
      }
      handled = j;
    }
    if (handled != 0 && rec(1, B + handled) > 0)
      cell = rec(6, B + handled);
    return;
  }
  i8b stride = 1;
  bool carry = true;
  // Works like an odometer whose last factor in word 8 order turns fastest. The loop goes on after
  // the carry has ended, because the remaining factors still need their current level copied and
  // counted.
  for (i8b i = n; i >= 1; --i) {
    const i8b j = rec(8, B + i);
    const i8b role = rec(7, B + j);
    const i8b c = rec(6, B + j);
    if ((role >= -97 && role <= -1) || c < 0)
      continue;
    copy_level(j, c);
    // Factors with a negative word 7 follow the named factor and take the same level number from
    // their own values.
    if (j == named)
      for (i8b h = 1; h <= n; ++h)
        if (rec(7, B + h) < 0)
          copy_level(h, c);
    if (rec(1, B + j) > 0) {
      // With levels 2 and 3 for the first and last factor, levels 1 and 2 counted from 0 give cell
      // 1 + 2 + 1 * 3 = 6, the last one.
      cell += c * stride;
      stride *= levels(j);
    }
    if (carry) {
      // c was used above before it moves, so the design vector and cell describe this call and
      // word 6 the next. all_wrapped stays true only when each counter has gone back to 0.
      if (c + 1 == levels(j)) {
        rec(6, B + j) = 0;
      } else {
        rec(6, B + j) = c + 1;
        carry = false;
        all_wrapped = false;
      }
    }
  }
  // The product is 0 when a classifying factor has no levels, which leaves the table without
  // cells.
  if (stride == 0)
    empty = 1;
}

} // namespace ondrel
