#include "engine/structures/smidense.hpp"

#include "engine/dense/dsminodeabs.hpp"
#include "engine/dense/dsnodebackpass.hpp"
#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/test_hooks.hpp"
#include "foundation/to_string_utilities.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

using dense_inverse_detail::packed_symv;
using dense_inverse_detail::rank_one_update;

wp criterion(i8b precision) {
  if (precision <= 0)
    return 1e-10;
  if (precision <= 4)
    return 1e-4;
  return 1.0 / static_cast<wp>(std::pow(10.0f, static_cast<float>(precision)));
}

// w = M b over rows 1..m of the inverse formed so far, each thread adding into its own column of work
// (m x t), summed afterwards; rows with a zero pivot are left out.
void threaded_symv(const wp *a, i8b m, const wp *b, wp *w, const wp *pivots, std::vector<wp> &work, int t) {
#pragma omp parallel num_threads(t)
  {
    const int id = omp_get_thread_num(), nt = omp_get_num_threads();
    wp *col = work.data() + static_cast<std::size_t>(id) * static_cast<std::size_t>(m);
    std::fill(col, col + m, 0.0);
    // Contiguous ranges of rows, balanced by the triangle's area.
    const double total = static_cast<double>(m) * static_cast<double>(m + 1) / 2.0;
    auto bound = [&](int q) { return static_cast<i8b>(std::llround(std::sqrt(2.0 * total * q / nt))); };
    const i8b lo = id == 0 ? 1 : std::min(m, bound(id)) + 1,
              hi = id == nt - 1 ? m : std::min(m, bound(id + 1));
    dense_inverse_detail::packed_symv_rows(a, lo, hi, b, col, pivots);
#pragma omp barrier
#pragma omp for schedule(static)
    for (i8b j = 0; j < m; ++j) {
      wp x = 0.0;
      for (int q = 0; q < nt; ++q)
        x += work[static_cast<std::size_t>(q) * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)];
      w[j] = pivots[j] == 0.0 ? 0.0 : x;
    }
  }
}

// An accepted pivot d of row k: its reciprocal kept in D, its share of the log-determinant, and a
// negative one counted and marked in the row-status list (both forms record pivots alike).
wp accept_pivot(i8b k, wp d, wp *D, i8b *S, wp &log_det, i8b &n_negative) {
  const wp inv_d = 1.0 / d;
  D[k - 1] = inv_d;
  log_det += std::log(std::fabs(d));
  if (inv_d < 0.0) {
    ++n_negative;
    S[k - 1] = -k;
  }
  return inv_d;
}

// The packed form: single rows eliminated in place, blocks of rows handed to the supernode kernels.
void packed_form(error_handler &eh, wp *A, i8b n, wp &log_det, wp *D, i8b *S, i8b &n_singular,
                 i8b &n_negative, i8b det_only) {
  const int t = std::max(1, std::min(omp_get_max_threads(), 8));
  std::vector<wp> work;
  try {
    work.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  auto at = [A](i8b i, i8b j) -> wp & { return A[packed_index(i, j) - 1]; };
  i8b m = 0;
  for (i8b j = 2; j <= n - 1; ++j)
    if (at(n, j) != 0.0)
      ++m;

  // First phase: from row n up; rows above L were eliminated by the node kernel.
  i8b L = n;
  for (i8b k = n; k >= 1; --k) {
    if (k > L)
      continue;
    const wp d = at(k, k);
    if (D[k - 1] > std::fabs(d)) {
      ++n_singular;
      D[k - 1] = 0.0;
      std::fill(A + packed_index(k, 1) - 1, A + packed_index(k, k), 0.0);
      S[k - 1] = k;
      continue;
    }
    const wp inv_d = accept_pivot(k, d, D, S, log_det, n_negative);
    if (k == 1)
      continue;
    if (m < 100) {
      rank_one_update(A, k, inv_d, k - 1, false);
    } else if (m > 400 && k > 400 &&
               std::fabs(at(k - 1, k - 1) - inv_d * at(k, k - 1) * at(k, k - 1)) >= D[k - 2]) {
      i8b next = k, negative = 0;
      dsminodeabs(eh, k, next, A - 1, D - 1, packed_index(k, 0), negative, inv_d, log_det);
      if (eh.terminate)
        return;
      n_negative += negative;
      for (i8b r = next + 1; r < k; ++r)
        if (D[r - 1] < 0.0)
          S[r - 1] = -r;
      L = next;
      m = L;
    } else {
      rank_one_update(A, k, inv_d, k - 1, true);
      m = k;
    }
  }
  if (det_only >= 1)
    return;

  // A singular row's entries in the rows below are left out of every product from here on.
  if (n_singular > 0)
    for (i8b r = 2; r <= n; ++r)
      for (i8b s = 1; s < r; ++s)
        if (D[s - 1] == 0.0)
          at(r, s) = 0.0;

  // Second phase: the inverse by bordering.
  if (at(1, 1) != 0.0)
    at(1, 1) = 1.0 / at(1, 1);
  std::vector<wp> columns;
  i8b L2 = 1;
  for (i8b k = 2; k <= n; ++k) {
    if (k <= L2 || D[k - 1] == 0.0)
      continue;
    if (k >= 500 && k < n && D[k] != 0.0) {
      i8b iend = k;
      dsnodebackpass(eh, 1, k, iend, n, A, D);
      if (eh.terminate)
        return;
      L2 = iend;
      continue;
    }
    const wp p = D[k - 1];
    wp *row = A + packed_index(k, 1) - 1;
    if (k < 100 || t == 1) {
      packed_symv(A, k - 1, row, work.data(), D);
    } else {
      if (columns.empty()) {
        try {
          columns.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(t));
        } catch (const std::bad_alloc &) {
          eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * t});
          return;
        }
      }
      threaded_symv(A, k - 1, row, work.data(), D, columns, t);
    }
    wp s = 0.0;
    for (i8b j = 0; j < k - 1; ++j)
      s += row[j] * work[static_cast<std::size_t>(j)];
    row[k - 1] = (1.0 + p * s) * p;
    for (i8b j = 0; j < k - 1; ++j)
      row[j] = -p * work[static_cast<std::size_t>(j)];
  }
}

// The blocked form works on a square copy: column k of an n x n column-major array holds row k of the
// packed triangle (rows 1..k), i.e. the upper triangle U with U(j, k) = A(k, j). Eliminating from row n
// up is then a reversed LDL' of U's columns, done a panel of columns at a time with level-3 BLAS.
constexpr i8b panel_columns = 256;
// Diagonal blocks of the leading triangle at most this wide are updated as one square product.
constexpr i8b square_leaf = 256;

struct square_matrix {
  wp *u;
  i8b n;
  wp &operator()(i8b j, i8b k) const { return u[(j - 1) + (k - 1) * n]; }
  wp *col(i8b j, i8b k) const { return u + (j - 1) + (k - 1) * n; }
};

blas_int bi(i8b v) {
  return static_cast<blas_int>(v);
}

// U(r0:r1, r0:r1) (upper) -= F(r0:r1, :) W(r0:r1, :)', F and W of `kb` columns (leading dimensions
// ldf and ldw, row 1 at f and w); halves split off rectangles for dgemm.
void update_triangle(const square_matrix &U, i8b r0, i8b r1, const wp *f, i8b ldf, const wp *w, i8b ldw,
                     i8b kb) {
  const double minus_one = -1.0, one = 1.0;
  const blas_int K = bi(kb), LF = bi(ldf), LW = bi(ldw), LU = bi(U.n);
  if (r1 - r0 + 1 <= square_leaf) {
    const blas_int S = bi(r1 - r0 + 1);
    dgemm_("N", "T", &S, &S, &K, &minus_one, f + (r0 - 1), &LF, w + (r0 - 1), &LW, &one, U.col(r0, r0), &LU,
           blas_char_len, blas_char_len);
    return;
  }
  const i8b q = r0 + (r1 - r0 + 1) / 2 - 1;
  update_triangle(U, r0, q, f, ldf, w, ldw, kb);
  const blas_int M = bi(q - r0 + 1), N = bi(r1 - q);
  dgemm_("N", "T", &M, &N, &K, &minus_one, f + (r0 - 1), &LF, w + q, &LW, &one, U.col(r0, q + 1), &LU,
         blas_char_len, blas_char_len);
  update_triangle(U, q + 1, r1, f, ldf, w, ldw, kb);
}

// The first phase on the square: the same pivots, tests and counts as the packed elimination, with
// the updates of a panel's columns gathered into BLAS products.
void eliminate_square(const square_matrix &U, wp *D, i8b *S, wp &log_det, i8b &n_singular, i8b &n_negative,
                      std::vector<wp> &V, std::vector<wp> &W) {
  const i8b n = U.n;
  for (i8b k1 = n; k1 >= 1;) {
    const i8b k0 = std::max<i8b>(1, k1 - panel_columns + 1), w = k1 - k0 + 1;
    // The panel's diagonal block, column by column from the last (its rows k0..k only).
    for (i8b k = k1; k >= k0; --k) {
      wp *ck = U.col(1, k);
      for (i8b r = k + 1; r <= k1; ++r) {
        const wp f = U(k, r) * D[r - 1];
        if (f == 0.0)
          continue;
        const wp *cr = U.col(1, r);
        for (i8b j = k0; j <= k; ++j)
          ck[j - 1] -= f * cr[j - 1];
      }
      const wp d = U(k, k);
      if (D[k - 1] > std::fabs(d)) {
        ++n_singular;
        D[k - 1] = 0.0;
        std::fill(ck, ck + k, 0.0);
        S[k - 1] = k;
        continue;
      }
      accept_pivot(k, d, D, S, log_det, n_negative);
    }
    const i8b m = k0 - 1;
    if (m == 0)
      break;
    // Rows 1..m of the panel: F V' = O, V the unit upper block with V(c, r) = U(c, r) / d_r.
    for (i8b r = k0; r <= k1; ++r)
      for (i8b c = k0; c < r; ++c)
        V[static_cast<std::size_t>((c - k0) + (r - k0) * w)] = U(c, r) * D[r - 1];
    const double one = 1.0;
    const blas_int M = bi(m), N = bi(w), LU = bi(n);
    dtrsm_("R", "U", "T", "U", &M, &N, &one, V.data(), &N, U.col(1, k0), &LU, blas_char_len, blas_char_len,
           blas_char_len, blas_char_len);
    // A singular row's column stays zero; W = F / d for the update of the leading triangle.
#pragma omp parallel for schedule(static)
    for (i8b r = k0; r <= k1; ++r) {
      wp *cr = U.col(1, r);
      wp *wr = W.data() + static_cast<std::size_t>((r - k0) * m);
      const wp p = D[r - 1];
      if (p == 0.0)
        std::fill(cr, cr + m, 0.0);
      for (i8b j = 0; j < m; ++j)
        wr[j] = cr[j] * p;
    }
    update_triangle(U, 1, m, U.col(1, k0), n, W.data(), m, w);
    k1 = k0 - 1;
  }
}

// The second phase on the square: with V the unit upper factor (V(j, k) = U(j, k) / d_k) the inverse is
// Z' D^-1 Z, Z = V^-1; a singular row has its row and column of V cleared and D^-1 = 0, so its row and
// column of the result are zero, as in the bordering of the packed form.
bool invert_square(error_handler &eh, const square_matrix &U, const wp *D, std::vector<wp> &W,
                   std::vector<wp> &T) {
  const i8b n = U.n;
#pragma omp parallel for schedule(dynamic, 16)
  for (i8b k = 1; k <= n; ++k) {
    wp *ck = U.col(1, k);
    const wp p = D[k - 1];
    for (i8b j = 1; j < k; ++j)
      ck[j - 1] = D[j - 1] == 0.0 ? 0.0 : ck[j - 1] * p;
  }
  const blas_int N = bi(n);
  blas_int info = 0;
  dtrtri_("U", "U", &N, U.u, &N, &info, blas_char_len, blas_char_len);
  if (info != 0) {
    eh.eht_add(
        {.message = "DTRTRI error = " + to_string_integer_i8b(info), .etype = ehs_internal, .iv = info});
    return false;
  }
  const double one = 1.0, zero = 0.0;
  // Block columns J from the last: R(1:m, J) = Z11' D1 Z(1:m, J) and R(J, J) = Z(1:m, J)' D1 Z(1:m, J)
  // + Z(J, J)' DJ Z(J, J); both read only columns 1..c1 of Z, which are still Z.
  for (i8b c1 = n; c1 >= 1;) {
    const i8b c0 = std::max<i8b>(1, c1 - panel_columns + 1), w = c1 - c0 + 1, m = c0 - 1;
    const blas_int B = bi(w), M = bi(m), LU = bi(n);
    // T = Z(J, J)' DJ Z(J, J), from the unit upper block made explicit (W holds DJ Z(J, J)).
    std::fill(T.begin(), T.end(), 0.0);
    for (i8b r = 0; r < w; ++r)
      for (i8b c = 0; c < w; ++c) {
        const wp z = r == c ? 1.0 : r < c ? U(c0 + r, c0 + c) : 0.0;
        W[static_cast<std::size_t>(r + c * w)] = z * D[c0 + r - 1];
        T[static_cast<std::size_t>(w * w + r + c * w)] = z;
      }
    dgemm_("T", "N", &B, &B, &B, &one, T.data() + w * w, &B, W.data(), &B, &zero, T.data(), &B, blas_char_len,
           blas_char_len);
    if (m > 0) {
#pragma omp parallel for schedule(static)
      for (i8b c = 0; c < w; ++c) {
        const wp *z = U.col(1, c0 + c);
        wp *x = W.data() + static_cast<std::size_t>(c * m);
        for (i8b j = 0; j < m; ++j)
          x[j] = z[j] * D[j];
      }
      dgemm_("T", "N", &B, &B, &M, &one, U.col(1, c0), &LU, W.data(), &M, &one, T.data(), &B, blas_char_len,
             blas_char_len);
      dtrmm_("L", "U", "T", "U", &M, &B, &one, U.u, &LU, W.data(), &M, blas_char_len, blas_char_len,
             blas_char_len, blas_char_len);
      for (i8b c = 0; c < w; ++c)
        std::copy(W.data() + c * m, W.data() + (c + 1) * m, U.col(1, c0 + c));
    }
    for (i8b c = 0; c < w; ++c)
      for (i8b r = 0; r <= c; ++r)
        U(c0 + r, c0 + c) = T[static_cast<std::size_t>(r + c * w)];
    c1 = c0 - 1;
  }
  return true;
}

// The packed rows into the square's columns (below the diagonal zero), or back.
void unpack_to_square(const wp *A, const square_matrix &U) {
#pragma omp parallel for schedule(dynamic, 32)
  for (i8b k = 1; k <= U.n; ++k) {
    wp *ck = U.col(1, k);
    std::copy(A + packed_index(k, 1) - 1, A + packed_index(k, k), ck);
    std::fill(ck + k, ck + U.n, 0.0);
  }
}

void pack_from_square(const square_matrix &U, wp *A) {
#pragma omp parallel for schedule(dynamic, 32)
  for (i8b k = 1; k <= U.n; ++k)
    std::copy(U.col(1, k), U.col(1, k) + k, A + packed_index(k, 1) - 1);
}

// Room for the square and its work arrays, weighed first so that a need beyond the machine takes the
// packed form instead of ending the process.
bool square_fits(i8b n) {
  if (test_hooks::dense_inverse_without_square() || n > std::numeric_limits<blas_int>::max())
    return false;
  const double need = 8.0 * (static_cast<double>(n) * static_cast<double>(n) +
                             static_cast<double>(n) * static_cast<double>(panel_columns) * 2.0);
  return need < 0.8 * static_cast<double>(memory_available_now().bytes);
}

} // namespace

void smidense(error_handler &eh, fspan1<wp> a, i8b n, wp &log_det, fspan1<wp> pivots, fspan1<i8b> row_status,
              i8b &n_empty, i8b &n_singular, i8b &n_negative, i8b det_only, i8b precision) {
  eht_scope scope(eh, "SMIDENSE");
  log_det = 0.0;
  n_empty = 0;
  n_singular = 0;
  n_negative = 0;
  if (n < 1 || n > 3037000499 || a.size() < packed_length(n) || pivots.size() < n || row_status.size() < n) {
    eh.eht_add({.message = "SMIDENSE: arrays too short for order " + to_string_integer_i8b(n),
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  wp *A = a.data();
  wp *D = pivots.data();
  i8b *S = row_status.data();
  const wp h = criterion(precision);
  for (i8b k = 1; k <= n; ++k) {
    S[k - 1] = 0;
    D[k - 1] = h * std::fabs(A[packed_index(k, k) - 1]) + 1e-10;
  }
  std::unique_ptr<wp[]> square;
  std::vector<wp> V, W, T;
  if (square_fits(n)) {
    try {
      const i8b w = std::min(n, panel_columns);
      square.reset(new wp[static_cast<std::size_t>(n) * static_cast<std::size_t>(n)]);
      V.resize(static_cast<std::size_t>(w * w));
      W.resize(static_cast<std::size_t>(n * w));
      T.resize(static_cast<std::size_t>(2 * w * w));
    } catch (const std::bad_alloc &) {
      square.reset();
    }
  }
  if (!square) {
    packed_form(eh, A, n, log_det, D, S, n_singular, n_negative, det_only);
    if (eh.terminate || det_only >= 1)
      return;
  } else {
    const square_matrix U{square.get(), n};
    unpack_to_square(A, U);
    eliminate_square(U, D, S, log_det, n_singular, n_negative, V, W);
    if (det_only >= 1) {
      pack_from_square(U, A);
      return;
    }
    if (!invert_square(eh, U, D, W, T))
      return;
    pack_from_square(U, A);
  }
  if (n_singular + n_negative > 0) {
    eh.eht_add({.message = "with singularity criterion " + to_string_real_wp(h) + ", " +
                           to_string_integer_i8b(n_singular) + " Singular and " +
                           to_string_integer_i8b(n_negative) + " negative",
                .etype = ehs_continuation});
    i8b c = 0;
    for (i8b k = 1; k <= n; ++k)
      if (S[k - 1] != 0)
        S[c++] = S[k - 1];
    std::fill(S + c, S + n, 0);
  }
}

} // namespace ondrel
