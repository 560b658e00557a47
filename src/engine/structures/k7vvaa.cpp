#include "engine/structures/k7vvaa.hpp"

#include "engine/structures/packed_triangle.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ondrel {

namespace {

constexpr wp negligible = 1e-12;

inline wp kept(wp x) {
  return std::fabs(x) < negligible ? 0.0 : x;
}

// The sum of kept(x[j]) y[j sy], j < len, in four chains so that the additions overlap.
inline wp dot_kept(const wp *x, const wp *y, iwb len, iwb sy) {
  wp s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  iwb j = 0;
  if (sy == 1) {
    for (; j + 4 <= len; j += 4) {
      s0 += kept(x[j]) * y[j];
      s1 += kept(x[j + 1]) * y[j + 1];
      s2 += kept(x[j + 2]) * y[j + 2];
      s3 += kept(x[j + 3]) * y[j + 3];
    }
  }
  for (; j < len; ++j)
    s0 += kept(x[j]) * y[j * sy];
  return (s0 + s1) + (s2 + s3);
}

// The first and last columns (1-based) of the elements of packed row r of X that are not negligible;
// lo > hi when there are none. x points at X(r, 1).
inline void row_range(const wp *x, iwb r, iwb &lo, iwb &hi) {
  lo = 1;
  while (lo <= r && std::fabs(x[lo - 1]) < negligible)
    ++lo;
  hi = r;
  while (hi >= lo && std::fabs(x[hi - 1]) < negligible)
    --hi;
}

void check_packed(fspan1<const wp> p, iwb n) {
  p.require(p.lbound() + packed_length(n) - 1);
}
template <class T> void check_square(fspan2<T> w, iwb n) {
  w.require(w.lbound(1) + n - 1, w.lbound(2) + n - 1);
}

// W X Y by rows of W: on return storage column c (w + (c-1) ld) holds row c of W = X Y, that is the
// storage holds (X Y)' column-major. Every access is contiguous: Y's rows are read as packed, and the
// one column of Y a step needs in full is gathered into storage column n, which no step before the
// last writes.
void product_by_rows(wp *w, iwb ld, const wp *x, const wp *y, iwb n) {
  for (iwb c = 0; c < n; ++c)
    std::fill_n(w + c * ld, n, 0.0);
  for (iwb r = 1; r <= n; ++r) {
    const wp *xr = x + packed_index(r, 1) - 1;
    iwb lo, hi;
    row_range(xr, r, lo, hi);
    if (r == n)
      std::fill_n(w + (n - 1) * ld, n, 0.0); // the gather column becomes row n of the result
    if (lo > hi)
      continue;
    wp *s = w + (r - 1) * ld; // row r of the result
    // Row r of X times Y: the elements (r, j), j <= r.
    for (iwb j = lo; j <= hi; ++j) {
      const wp xj = xr[j - 1];
      if (std::fabs(xj) < negligible)
        continue;
      const wp *yj = y + packed_index(j, 1) - 1; // Y(j, 1..j)
      for (iwb k = 0; k < j; ++k)
        s[k] += xj * yj[k];
    }
    for (iwb k = lo + 1; k <= n; ++k) { // Y(j, k) = Y(k, j) for j < k
      const iwb jmax = std::min(hi, k - 1);
      s[k - 1] += dot_kept(xr + lo - 1, y + packed_index(k, lo) - 1, jmax - lo + 1, 1);
    }
    // The same elements as (j, r), j < r: row j of the result gains X(r, j) times row r of Y.
    const iwb jmax = std::min(hi, r - 1);
    if (lo > jmax)
      continue;
    const wp *yr;
    if (r == n) {
      yr = y + packed_index(n, 1) - 1; // row n of Y is stored whole
    } else {
      wp *t = w + (n - 1) * ld;
      const wp *row = y + packed_index(r, 1) - 1;
      std::copy_n(row, r, t);
      for (iwb k = r + 1; k <= n; ++k)
        t[k - 1] = y[packed_index(k, r) - 1];
      yr = t;
    }
    for (iwb j = lo; j <= jmax; ++j) {
      const wp xj = xr[j - 1];
      if (std::fabs(xj) < negligible)
        continue;
      wp *sj = w + (j - 1) * ld;
      for (iwb k = 0; k < n; ++k)
        sj[k] += xj * yr[k];
    }
  }
}

// C := lower triangle of W X, with W(k, m) at w[(k-1) sk + (m-1) sm]. Grouped by the packed rows of
// X so that each element of X is tested once.
void lower_of_w_x(wp *c, const wp *x, const wp *w, iwb sk, iwb sm, iwb n) {
  std::fill_n(c, packed_length(n), 0.0);
  for (iwb r = 1; r <= n; ++r) {
    const wp *xr = x + packed_index(r, 1) - 1;
    iwb lo, hi;
    row_range(xr, r, lo, hi);
    if (lo > hi)
      continue;
    // (r, m), m <= r, through column r of W: C(k, m) += W(k, r) X(r, m).
    for (iwb k = lo; k <= n; ++k) {
      const wp wkr = w[(k - 1) * sk + (r - 1) * sm];
      wp *ck = c + packed_index(k, 1) - 1;
      const iwb mmax = std::min(hi, k);
      for (iwb m = lo; m <= mmax; ++m)
        ck[m - 1] += wkr * kept(xr[m - 1]);
    }
    // (r, m), m < r, as (m, r): C(k, r) += W(k, m) X(r, m).
    const iwb mmax = std::min(hi, r - 1);
    if (lo > mmax)
      continue;
    for (iwb k = r; k <= n; ++k)
      c[packed_index(k, r) - 1] += dot_kept(xr + lo - 1, w + (k - 1) * sk + (lo - 1) * sm, mmax - lo + 1, sm);
  }
}

// Transposes the leading n x n block in place, in tiles that stay in cache.
void transpose_square(wp *w, iwb ld, iwb n) {
  constexpr iwb tile = 32;
  for (iwb jb = 0; jb < n; jb += tile)
    for (iwb ib = jb; ib < n; ib += tile) {
      const iwb jend = std::min(jb + tile, n), iend = std::min(ib + tile, n);
      for (iwb j = jb; j < jend; ++j)
        for (iwb i = std::max(ib, j + 1); i < iend; ++i)
          std::swap(w[i + j * ld], w[j + i * ld]);
    }
}

void congruence(wp *c, const wp *x, const wp *y, wp *w, iwb ld, iwb n) {
  product_by_rows(w, ld, x, y, n);
  // The storage holds (X Y)' column-major: W(k, m) at (m-1) + (k-1) ld.
  lower_of_w_x(c, x, w, ld, 1, n);
  transpose_square(w, ld, n);
}

} // namespace

void k7vvaa(fspan1<wp> C, fspan1<const wp> X, fspan1<const wp> Y, fspan2<wp> W, iwb n) {
  if (n <= 0)
    return;
  check_packed(C, n);
  check_packed(X, n);
  check_packed(Y, n);
  check_square(W, n);
  congruence(C.data(), X.data(), Y.data(), W.data(), W.ld(), n);
}

void k7vvaa_inplace(fspan1<wp> B, fspan1<const wp> X, fspan2<wp> W, iwb n) {
  if (n <= 0)
    return;
  check_packed(B, n);
  check_packed(X, n);
  check_square(W, n);
  // B is read whole by the first step before the second writes it.
  congruence(B.data(), X.data(), B.data(), W.data(), W.ld(), n);
}

void k7vvab(fspan2<wp> W, fspan1<const wp> X, fspan1<const wp> Y, iwb n) {
  if (n <= 0)
    return;
  check_packed(X, n);
  check_packed(Y, n);
  check_square(W, n);
  product_by_rows(W.data(), W.ld(), X.data(), Y.data(), n);
  transpose_square(W.data(), W.ld(), n);
}

void k7vvaa_aba(fspan1<wp> C, fspan1<const wp> X, fspan2<const wp> W, iwb n) {
  if (n <= 0)
    return;
  check_packed(C, n);
  check_packed(X, n);
  check_square(W, n);
  lower_of_w_x(C.data(), X.data(), W.data(), 1, W.ld(), n);
}

void k7vvas(fspan1<wp> C, wp s, fspan1<const wp> B, fspan2<const wp> A, iwb n) {
  if (n <= 0 || s == 0.0)
    return;
  check_packed(C, n);
  check_packed(B, n);
  check_square(A, n);
  const wp *a = A.data(), *b = B.data();
  const iwb ld = A.ld();
  wp *c = C.data();
  for (iwb i = 1; i <= n; ++i)
    for (iwb j = 1; j <= i; ++j) {
      wp sum = 0.0;
      for (iwb k = 1; k <= n; ++k)
        sum += a[(i - 1) + (k - 1) * ld] * b[packed_index_sym(k, j) - 1] +
               b[packed_index_sym(i, k) - 1] * a[(j - 1) + (k - 1) * ld];
      c[packed_index(i, j) - 1] += s * sum;
    }
}

} // namespace ondrel
