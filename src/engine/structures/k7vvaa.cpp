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

// Rows of X handled together, so that each row of Y, W or C read from memory serves all of them.
constexpr iwb row_block = 8;

inline void axpy(wp *w, wp c, const wp *v, iwb len) {
  for (iwb k = 0; k < len; ++k)
    w[k] += c * v[k];
}

// The rows r0..r1 of X with their ranges of elements that are not negligible.
struct row_set {
  iwb r0 = 0, r1 = -1;
  const wp *x[row_block];
  iwb lo[row_block], hi[row_block];
  iwb first = 1; // the smallest lo
  row_set(const wp *xp, iwb from, iwb to) : r0(from), r1(to) {
    first = to + 1;
    for (iwb r = from; r <= to; ++r) {
      const iwb b = r - from;
      x[b] = xp + packed_index(r, 1) - 1;
      row_range(x[b], r, lo[b], hi[b]);
      if (lo[b] <= hi[b])
        first = std::min(first, lo[b]);
    }
  }
};

// Adds rows r0..r1 of X times Y to storage columns r0..r1 (rows of X Y), for the elements (r, j),
// j <= r of packed row r: Y(j, k) is read as packed row j for k <= j and as packed row k for k > j.
void rows_times_y(wp *w, iwb ld, const row_set &rs, const wp *y, iwb n) {
  for (iwb j = rs.first; j <= rs.r1; ++j) {
    const wp *yj = y + packed_index(j, 1) - 1;
    for (iwb r = rs.r0; r <= rs.r1; ++r) {
      const iwb b = r - rs.r0;
      if (j < rs.lo[b] || j > rs.hi[b] || std::fabs(rs.x[b][j - 1]) < negligible)
        continue;
      axpy(w + (r - 1) * ld, rs.x[b][j - 1], yj, j);
    }
  }
  for (iwb k = rs.first + 1; k <= n; ++k) {
    const wp *yk = y + packed_index(k, 1) - 1;
    for (iwb r = rs.r0; r <= rs.r1; ++r) {
      const iwb b = r - rs.r0, lo = rs.lo[b], jmax = std::min(rs.hi[b], k - 1);
      if (jmax >= lo)
        w[(k - 1) + (r - 1) * ld] += dot_kept(rs.x[b] + lo - 1, yk + lo - 1, jmax - lo + 1, 1);
    }
  }
}

// The same elements as (j, r), j < r: storage column j gains X(r, j) times row r of Y, which t[r - r0]
// holds in full.
void transposed_part(wp *w, iwb ld, const row_set &rs, const wp *const *t, iwb n) {
  for (iwb j = rs.first; j < rs.r1; ++j) {
    wp *sj = w + (j - 1) * ld;
    for (iwb r = std::max(rs.r0, j + 1); r <= rs.r1; ++r) {
      const iwb b = r - rs.r0;
      if (j < rs.lo[b] || j > rs.hi[b] || std::fabs(rs.x[b][j - 1]) < negligible)
        continue;
      axpy(sj, rs.x[b][j - 1], t[b], n);
    }
  }
}

// Row r of Y in full, Y(r, k) = Y(k, r) for k > r, into t[r - r0] for the rows of the set.
void gather_rows(wp *const *t, const row_set &rs, const wp *y, iwb n) {
  for (iwb r = rs.r0; r <= rs.r1; ++r)
    std::copy_n(y + packed_index(r, 1) - 1, r, t[r - rs.r0]);
  for (iwb k = rs.r0 + 1; k <= n; ++k) {
    const wp *yk = y + packed_index(k, 1) - 1;
    for (iwb r = rs.r0; r <= std::min(rs.r1, k - 1); ++r)
      t[r - rs.r0][k - 1] = yk[r - 1];
  }
}

// W = X Y by rows of W: on return storage column c (w + (c-1) ld) holds row c of X Y, that is the
// storage holds (X Y)' column-major. Every access is contiguous. The rows of Y the transposed part
// needs in full are gathered into the last storage columns, which no block before the last ones
// writes; the last rows go one at a time through storage column n, and row n reads its row of Y
// where it is stored whole.
void product_by_rows(wp *w, iwb ld, const wp *x, const wp *y, iwb n) {
  for (iwb c = 0; c < n; ++c)
    std::fill_n(w + c * ld, n, 0.0);
  iwb r0 = 1;
  for (; r0 + 2 * row_block - 1 <= n; r0 += row_block) {
    const row_set rs(x, r0, r0 + row_block - 1);
    rows_times_y(w, ld, rs, y, n);
    wp *t[row_block];
    for (iwb b = 0; b < row_block; ++b)
      t[b] = w + (n - row_block + b) * ld;
    gather_rows(t, rs, y, n);
    transposed_part(w, ld, rs, t, n);
  }
  for (iwb c = std::max(r0, n - row_block + 1); c <= n; ++c) // the gather columns
    std::fill_n(w + (c - 1) * ld, n, 0.0);
  for (iwb r = r0; r <= n; ++r) {
    const row_set rs(x, r, r);
    rows_times_y(w, ld, rs, y, n);
    if (rs.first > std::min(rs.hi[0], r - 1))
      continue;
    wp *gather = w + (n - 1) * ld;
    const wp *t[1] = {y + packed_index(n, 1) - 1}; // row n of Y is stored whole
    if (r < n) {
      gather_rows(&gather, rs, y, n);
      t[0] = gather;
    }
    transposed_part(w, ld, rs, t, n);
    if (r < n)
      std::fill_n(gather, n, 0.0);
  }
}

// C := lower triangle of W X, with W(k, m) at w[(k-1) sk + (m-1) sm]. Grouped by the packed rows of
// X so that each element of X is tested once, and those in blocks so that each row of C and of W is
// read once per block.
void lower_of_w_x(wp *c, const wp *x, const wp *w, iwb sk, iwb sm, iwb n) {
  std::fill_n(c, packed_length(n), 0.0);
  for (iwb r0 = 1; r0 <= n; r0 += row_block) {
    const row_set rs(x, r0, std::min(n, r0 + row_block - 1));
    // (r, m), m <= r, through column r of W: C(k, m) += W(k, r) X(r, m).
    for (iwb k = rs.first; k <= n; ++k) {
      wp *ck = c + packed_index(k, 1) - 1;
      for (iwb r = rs.r0; r <= rs.r1; ++r) {
        const iwb b = r - rs.r0, lo = rs.lo[b], mmax = std::min(rs.hi[b], k);
        if (mmax < lo)
          continue;
        const wp wkr = w[(k - 1) * sk + (r - 1) * sm];
        for (iwb m = lo; m <= mmax; ++m)
          ck[m - 1] += wkr * kept(rs.x[b][m - 1]);
      }
    }
    // (r, m), m < r, as (m, r): C(k, r) += W(k, m) X(r, m).
    for (iwb k = rs.r0; k <= n; ++k) {
      const wp *wk = w + (k - 1) * sk;
      for (iwb r = rs.r0; r <= std::min(rs.r1, k); ++r) {
        const iwb b = r - rs.r0, lo = rs.lo[b], mmax = std::min(rs.hi[b], r - 1);
        if (mmax >= lo)
          c[packed_index(k, r) - 1] += dot_kept(rs.x[b] + lo - 1, wk + (lo - 1) * sm, mmax - lo + 1, sm);
      }
    }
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
