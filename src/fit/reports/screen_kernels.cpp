#include "fit/reports/screen_kernels.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace ondrel {

namespace {

std::uint64_t gray(std::uint64_t k) {
  return k ^ (k >> 1);
}

// The index k whose Gray code is c.
std::uint64_t gray_index(std::uint64_t c) {
  std::uint64_t k = c;
  for (std::uint64_t s = c >> 1; s != 0; s >>= 1)
    k ^= s;
  return k;
}

// Reverses the order of rows (and columns) from..to of a packed symmetric matrix of order n.
void reverse_rows(fspan1<wp> a, i8b from, i8b to, i8b n) {
  for (; from < to; ++from, --to)
    k7vsmp(a, from, to, n);
}

void alloc_failure(error_handler &eh, i8b size) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
}

// The plain inverse of the leading block of order d of a, by k7vsmi; d becomes the rank.
void invert_leading(error_handler &eh, fspan1<wp> a, wp &logdet, i8b &nsing, i8b &d,
                    std::vector<i8b> &pivots) {
  fspan1<i8b> ipvt(pivots.data(), 1, d), index(pivots.data() + d, 1, d);
  fspan1<wp> lead(a.data(), 1, std::max<i8b>(packed_length(d), 1));
  i8b mode = 0, nneg = 0;
  k7vsmi(eh, lead, logdet, ipvt, index, mode, d, nneg);
  nsing = eh.terminate ? 0 : mode;
}

// y = T x, T the symmetric leading block of order d of the packed matrix A (A[q] element q, from 1).
void leading_times(const wp *A, i8b d, const wp *x, wp *y) {
  for (i8b j = 1; j <= d; ++j) {
    wp s = 0.0;
    for (i8b k = 1; k <= d; ++k)
      s += A[packed_index(std::max(j, k), std::min(j, k))] * x[k - 1];
    y[j - 1] = s;
  }
}

// The trailing block of order e after row d of A less U X: element (d+i, d+i') less the dot product of
// row d+i's leading d elements and column i' of X (d values each, columns contiguous), i' <= i.
void trailing_update(wp *A, i8b d, i8b e, const std::vector<wp> &X) {
  for (i8b i = 1; i <= e; ++i) {
    const wp *u = &A[packed_index(d + i, 1)];
    for (i8b i2 = 1; i2 <= i; ++i2) {
      const wp *x = &X[static_cast<std::size_t>((i2 - 1) * d)];
      wp s = 0.0;
      for (i8b k = 0; k < d; ++k)
        s += u[k] * x[k];
      A[packed_index(d + i, d + i2)] -= s;
    }
  }
}

} // namespace

void scrgen(screen_generator &g, i8b &drop, i8b &add, i8b &status) {
  const i8b free_terms = g.n - g.nforced;
  const i8b lo = g.nmin - g.nforced, hi = g.nmax - g.nforced;
  if (status <= g.nforced) {
    g.nmin = add;
    g.marks.assign(static_cast<std::size_t>(std::max<i8b>(g.n, 0)), 0);
    for (i8b t = 1; t <= std::min(add, g.n); ++t)
      g.marks[static_cast<std::size_t>(t - 1)] = t;
    const i8b start = std::max<i8b>(add - g.nforced, 0);
    g.step = gray_index((std::uint64_t{1} << start) - 1);
    return scrgen(g, drop, add, status = g.nforced + 1);
  }
  drop = 0;
  add = 0;
  const std::uint64_t last = free_terms > 0 ? (std::uint64_t{1} << free_terms) - 1 : 0;
  const std::uint64_t from = gray(g.step);
  std::uint64_t k = g.step;
  i8b size = -1;
  while (k < last) {
    ++k;
    const i8b bits = std::popcount(gray(k));
    if (bits >= lo && bits <= hi) {
      size = bits;
      break;
    }
  }
  if (size < 0) {
    status = -1;
    return;
  }
  g.step = k;
  const std::uint64_t to = gray(k);
  const std::uint64_t left = from & ~to, entered = to & ~from;
  if (left != 0) {
    drop = g.nforced + std::countr_zero(left) + 1;
    g.marks[static_cast<std::size_t>(drop - 1)] = 0;
  }
  if (entered != 0) {
    add = g.nforced + std::countr_zero(entered) + 1;
    g.marks[static_cast<std::size_t>(add - 1)] = add;
  }
  status = g.nforced + size;
}

void smspvp(fspan1<wp> a, i8b i, i8b j, fspan1<const i8b> sizes, i8b n, i8b &status) {
  if (i <= 0) {
    status = 1;
    return;
  }
  if (j <= 0) {
    status = 2;
    return;
  }
  status = 0;
  if (i == j)
    return;
  const i8b lo = std::min(i, j), hi = std::max(i, j);
  if (sizes.size() < hi) {
    status = 4;
    return;
  }
  auto size = [&](i8b k) { return sizes(sizes.lbound() + k - 1); };
  i8b start = 1, end_lo = 0, end_hi = 0, reach = 0, run = 0;
  bool negative = false;
  for (i8b k = 1; k <= hi; ++k) {
    if (k < lo)
      start += size(k);
    run += size(k);
    reach = std::max(reach, run);
    negative = negative || size(k) < 0;
    if (k == lo)
      end_lo = run;
  }
  end_hi = run;
  if (end_lo == end_hi || (hi == lo + 1 && size(lo) == 0))
    status = 5;
  else if (reach > n)
    status = 4;
  else if (negative)
    status = 3;
  if (status != 0)
    return;
  // [lo, middle, hi] becomes [hi, middle, lo]: reverse the whole span, then each part back.
  const i8b first_end = start + size(hi) - 1;
  const i8b last_start = end_hi - size(lo) + 1;
  reverse_rows(a, start, end_hi, n);
  reverse_rows(a, start, first_end, n);
  reverse_rows(a, first_end + 1, last_start - 1, n);
  reverse_rows(a, last_start, end_hi, n);
}

void smifwd(error_handler &eh, fspan1<wp> a, wp &logdet, i8b &nsing, i8b &d, i8b n) {
  eht_scope scope(eh, "SMIFWD");
  nsing = 0;
  logdet = 0.0;
  if (d <= 0)
    return;
  const i8b d0 = d, e = n - d;
  wp *A = a.data() - 1; // A[q] is element q of the packed matrix, q from 1
  auto at = [&](i8b r, i8b c) -> wp & { return A[packed_index(r, c)]; };
  std::vector<wp> P;
  std::vector<i8b> pivots;
  try {
    P.assign(static_cast<std::size_t>(d0 * std::max<i8b>(e, 1)), 0.0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, d0 * (e + 1));
  }
  // P = M12 C, column i of P (d values) contiguous.
  for (i8b i = 1; i <= e; ++i) {
    wp *p = &P[static_cast<std::size_t>((i - 1) * d0)];
    for (i8b k = 1; k <= e; ++k) {
      const wp c = at(d0 + std::max(k, i), d0 + std::min(k, i));
      const wp *m = &at(d0 + k, 1);
      for (i8b j = 0; j < d0; ++j)
        p[j] += m[j] * c;
    }
  }
  // The Schur complement M11 - M12 C M21 in the leading block.
  for (i8b l = 1; l <= e; ++l) {
    const wp *p = &P[static_cast<std::size_t>((l - 1) * d0)];
    const wp *m = &at(d0 + l, 1);
    for (i8b j = 1; j <= d0; ++j) {
      wp *row = &at(j, 1);
      const wp pj = p[j - 1];
      for (i8b k = 0; k < j; ++k)
        row[k] -= pj * m[k];
    }
  }
  try {
    pivots.assign(static_cast<std::size_t>(2 * d0), 0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, d0);
  }
  invert_leading(eh, fspan1<wp>(A + 1, 1, packed_length(n)), logdet, nsing, d, pivots);
  // A singular complement leaves no inverse to finish; the caller does not use the matrix.
  if (eh.terminate || nsing > 0)
    return;
  // The border -(T P)' and the trailing block C + P' T P.
  for (i8b i = 1; i <= e; ++i) {
    wp *border = &at(d0 + i, 1);
    leading_times(A, d0, &P[static_cast<std::size_t>((i - 1) * d0)], border);
    for (i8b j = 0; j < d0; ++j)
      border[j] = -border[j];
  }
  trailing_update(A, d0, e, P);
}

void smirev(error_handler &eh, fspan1<wp> a, wp &logdet, i8b &nsing, i8b &d, i8b n) {
  eht_scope scope(eh, "SMIREV");
  nsing = 0;
  logdet = 0.0;
  if (d <= 0)
    return;
  const i8b d0 = d, e = n - d;
  wp *A = a.data() - 1; // A[q] is element q of the packed matrix, q from 1
  auto at = [&](i8b r, i8b c) -> wp & { return A[packed_index(r, c)]; };
  std::vector<i8b> pivots;
  try {
    pivots.assign(static_cast<std::size_t>(2 * d0), 0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, d0);
  }
  invert_leading(eh, fspan1<wp>(A + 1, 1, packed_length(n)), logdet, nsing, d, pivots);
  if (eh.terminate || nsing > 0)
    return;
  std::vector<wp> R;
  try {
    R.assign(static_cast<std::size_t>(d0 * std::max<i8b>(e, 1)), 0.0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, d0 * e);
  }
  // R = E^-1 F', column i (d values) contiguous; then G - F R.
  for (i8b i = 1; i <= e; ++i)
    leading_times(A, d0, &at(d0 + i, 1), &R[static_cast<std::size_t>((i - 1) * d0)]);
  trailing_update(A, d0, e, R);
}

} // namespace ondrel
