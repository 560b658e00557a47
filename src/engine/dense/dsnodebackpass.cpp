/*
 * Builds rows of the inverse Z from the rows before them: the multipliers M are the stored rows
 * times their inverse pivots, Q is Z times M, and a new row is -Q with its diagonal corrected by
 * M'Q. Only the lower triangle is stored, so each part of Z is applied once as it stands and once
 * transposed.
 */
#include "engine/dense/dsnodebackpass.hpp"

#include "foundation/blas_lapack.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace ondrel {

namespace {
inline i8b tri(i8b j) {
  return j * (j - 1) / 2;
} // position of (j, 0)
} // namespace

void getqr(const wp *D, const wp *P, wp *block, i8b ld, i8b g, i8b nc, i8b k0) {
  for (i8b c = 0; c < nc; ++c) {
    const i8b u = g + c;
    wp *col = block + c * ld; // col[r - 1] is row r
    if (D[u - 1] == 0.0) {
      std::fill(col, col + ld, 0.0);
      continue;
    }
    if (k0 != 1)
      col[0] = 0.0;
    const wp *row = P + tri(u) - 1; // row[k] is (u, k)
    for (i8b k = k0; k <= u; ++k)
      col[k - 1] = row[k];
    // The block is reused, so values of an earlier call must not remain above the row's end.
    std::fill(col + u, col + g + nc - 1, 0.0);
  }
}

void dsnodebackpass(error_handler &eh, i8b k0, i8b i0, i8b &iend, i8b n, wp *P, wp *D) {
  eht_scope scope(eh, "DSNODEBACKPASS");
  iend = std::min(i0 + 39, n);
  const i8b L = iend, w0 = L - i0 + 1;
  auto row = [&](i8b j) { return P + tri(j) - 1; }; // row(j)[k] = (j, k)
  std::vector<wp> M, Q, B;
  try {
    M.assign(static_cast<std::size_t>(L * w0), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = L * w0, .id = 1});
    return;
  }
  auto m = [&](i8b k, i8b c) -> wp & { return M[static_cast<std::size_t>((k - 1) + (c - 1) * L)]; };
  for (i8b j = i0; j <= L; ++j) {
    // Row i0 is not tested, so the panel has at least one row. For i0 = 201 and D(206) = 0, iend
    // is 205.
    if (j > i0 && D[j - 1] == 0.0) {
      iend = j - 1;
      break;
    }
    const i8b c = j - i0 + 1;
    // Saved now because the last loop overwrites both D and the rows of P.
    for (i8b k = k0; k < j; ++k)
      m(k, c) = D[j - 1] * row(j)[k];
  }
  const i8b w = iend - i0 + 1;
  try {
    Q.assign(static_cast<std::size_t>(L * w), 0.0);
    B.assign(static_cast<std::size_t>(L * 80), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max<i8b>(80, w) * L, .id = 2});
    return;
  }
  auto q = [&](i8b k, i8b c) -> wp & { return Q[static_cast<std::size_t>((k - 1) + (c - 1) * L)]; };
  const blas_int bL = static_cast<blas_int>(L), bw = static_cast<blas_int>(w), one = 1;
  const wp d1 = 1.0, d0 = 0.0;

  // Leading rows one at a time, so that the 80-row blocks end exactly at i0 - 1.
  const i8b r = (i0 - 1) % 80;
  // For i0 = 201, r = 40: rows up to 120 go singly and one block covers 121 to 200.
  for (i8b k = k0; k <= r + 80; ++k) {
    if (D[k - 1] == 0.0) {
      for (i8b c = 1; c <= w; ++c)
        q(k, c) = 0.0;
      continue;
    }
    const blas_int len = static_cast<blas_int>(k - k0 + 1), lm1 = len - 1;
    dgemv_("T", &len, &bw, &d1, &m(k0, 1), &bL, row(k) + k0, &one, &d0, &q(k, 1), &bL, 1);
    // The transposed part: row k left of its diagonal, as a column of Z, times multiplier row k.
    if (lm1 > 0)
      dgemm_("T", "N", &lm1, &bw, &one, &d1, row(k) + k0, &one, &m(k, 1), &bL, &d1, &q(k0, 1), &bL, 1, 1);
  }
  const blas_int b80 = 80, b79 = 79;
  for (i8b kb = r + 81; kb + 79 <= i0 - 1; kb += 80) {
    getqr(D, P, B.data(), L, kb, 80, k0);
    const blas_int K = static_cast<blas_int>(kb + 79), Mu = static_cast<blas_int>(kb + 78);
    dgemm_("T", "N", &b80, &bw, &K, &d1, B.data(), &bL, M.data(), &bL, &d0, &q(kb, 1), &bL, 1, 1);
    // The first product already used the diagonals of Z; cleared, they are not counted again in
    // the transposed product, whose last row is then zero and left out.
    for (i8b c = 1; c <= 80; ++c)
      B[static_cast<std::size_t>((kb + c - 2) + (c - 1) * L)] = 0.0;
    dgemm_("N", "N", &Mu, &bw, &b80, &d1, B.data(), &bL, &m(kb, 1), &bL, &d1, Q.data(), &bL, 1, 1);
    (void)b79;
  }
  for (i8b k = r + 81; k < i0; ++k)
    if (D[k - 1] == 0.0)
      for (i8b c = 1; c <= w; ++c)
        q(k, c) = 0.0;

  // The panel rows, each finished row carried into the product columns of the later ones.
  for (i8b j = i0; j <= iend; ++j)
    for (i8b c = 1; c <= w; ++c)
      q(j, c) = 0.0;
  for (i8b j = i0; j <= iend; ++j) {
    const i8b c = j - i0 + 1;
    wp *zj = row(j);
    wp s = 0.0;
    // With Z(1, 1) = 2, a stored value 4 and D = 0.5, m = 2 and q = 4, so the row gets -4 and its
    // diagonal 0.5 + 8 = 8.5.
    for (i8b l = k0; l < j; ++l) {
      zj[l] = -q(l, c);
      s += m(l, c) * q(l, c);
    }
    zj[j] = D[j - 1] + s;
    D[j - 1] = zj[j];
    // Extends the later product columns by the new row and column of Z, so that Q covers rows
    // k0..j before row j + 1 is formed.
    for (i8b cm = c + 1; cm <= w; ++cm) {
      const wp mj = m(j, cm);
      wp t = 0.0;
      for (i8b l = k0; l < j; ++l) {
        q(l, cm) += zj[l] * mj;
        t += zj[l] * m(l, cm);
      }
      q(j, cm) = t + zj[j] * mj;
    }
  }
}

} // namespace ondrel
