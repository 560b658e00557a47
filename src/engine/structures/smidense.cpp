#include "engine/structures/smidense.hpp"

#include "engine/solver/dsminodeabs.hpp"
#include "engine/solver/dsnodebackpass.hpp"
#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/to_string_utilities.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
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
  const int t = std::max(1, std::min(omp_get_max_threads(), 8));
  std::vector<wp> work;
  try {
    work.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  wp *A = a.data();
  wp *D = pivots.data();
  i8b *S = row_status.data();
  auto at = [A](i8b i, i8b j) -> wp & { return A[packed_index(i, j) - 1]; };
  const wp h = criterion(precision);
  for (i8b k = 1; k <= n; ++k) {
    S[k - 1] = 0;
    D[k - 1] = h * std::fabs(at(k, k)) + 1e-10;
  }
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
    const wp inv_d = 1.0 / d;
    D[k - 1] = inv_d;
    log_det += std::log(std::fabs(d));
    if (inv_d < 0.0) {
      ++n_negative;
      S[k - 1] = -k;
    }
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
