/*
 * Eliminates equations from n downwards, each row first taking the updates of the rows accepted
 * before it, then being tested and copied into a panel. The rows that remain then lose the product
 * of the panel and its scaled copy. That stage reads the panel and the inverse pivots, and of P
 * just the rows it writes, so its threads need no order among themselves. A refused row joins the
 * remaining rows.
 */
#include "engine/dense/dsminodeabs.hpp"

#include "engine/dense/serial_blas.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/parallel_guard.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <omp.h>
#include <vector>

namespace ondrel {

namespace {
constexpr i8b block = 80;
constexpr i8b tri(i8b j) {
  return j * (j - 1) / 2;
}
} // namespace

void dsminodeabs(error_handler &eh, i8b n, i8b &next, wp *P, wp *D, i8b Tn, i8b &negative, wp inv_dn,
                 wp &logdet, const farray2<i8b> *IORD, int threads) {
  eht_scope scope(eh, "DSMINODEABS");
  // Read before one_thread sets OpenMP's count to 1; read after it, a request of 0 threads would
  // give a team of one.
  const int nt = threads > 0 ? threads : omp_get_max_threads();
  const serial_blas one_thread;
  blas_int ld = 0;
  if (!blas_int_from(n, ld) || n < block + 1) {
    eh.eht_add({.message = "dense block too large for BLAS: " + std::to_string(n),
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
    return;
  }
  std::vector<wp> L, inv(block + 1), scaled(block + 1);
  try {
    L.assign(static_cast<std::size_t>(n * block), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max<i8b>(n, block) * block});
    return;
  }
  // L(r, k): row r (1..n-1) of block column k (1..80); block row b sits in column 81 - b.
  auto Lc = [&](i8b k) { return L.data() + (k - 1) * n - 1; };
  std::copy(P + Tn + 1, P + Tn + n, Lc(block) + 1);
  inv[block] = inv_dn;
  next = n - block;
  const char *notrans = "N";
  const wp minus = -1.0, one = 1.0, zero = 0.0;
  const blas_int inc = 1;
  // Columns k + 1 to 80 hold the rows accepted so far; for n = 1000, b = 2 puts row 999 in column
  // 79.
  for (i8b b = 2; b <= block; ++b) {
    const i8b r = n - b + 1, k = block + 1 - b;
    wp sum = 0.0;
    for (i8b i = k + 1; i <= block; ++i) {
      scaled[static_cast<std::size_t>(i)] = Lc(i)[r] * inv[static_cast<std::size_t>(i)];
      sum += Lc(i)[r] * scaled[static_cast<std::size_t>(i)];
    }
    const i8b Tr = tri(r);
    // The diagonal has had no update from this block yet. Panel values 2 and 3 with inverse pivots
    // 0.5 and 1 give sum = 2 + 9 = 11, so a diagonal of 15 leaves pivot 4.
    const wp pivot = P[Tr + r] - sum;
    const bool singular = IORD ? (D[r] > pivot || (*IORD)(1, (*IORD)(2, r)) < 0) : D[r] > std::abs(pivot);
    // A NaN pivot fails the comparisons with D(r), hence the separate test. Row r is still
    // unchanged in P and D here, so the update below can subtract the whole block from it once.
    if (singular || !std::isfinite(pivot)) {
      next = r;
      break;
    }
    P[Tr + r] = pivot;
    logdet += std::log(std::abs(pivot));
    if (pivot < 0)
      ++negative;
    inv[static_cast<std::size_t>(k)] = D[r] = 1.0 / pivot;
    const blas_int m = static_cast<blas_int>(r - 1), cols = static_cast<blas_int>(b - 1);
    dgemv_(notrans, &m, &cols, &minus, Lc(k + 1) + 1, &ld, &scaled[static_cast<std::size_t>(k + 1)], &inc,
           &one, P + Tr + 1, &inc, 1);
    std::copy(P + Tr + 1, P + Tr + r, Lc(k) + 1);
  }

  // Rows 1..R receive the update of the s accepted block rows (columns 81-s..80).
  const i8b R = next, s = n - next, first = block + 1 - s;
  // c depends on n alone and head on R and c, so the split into products ignores the thread count.
  // For n = 1005 with 80 rows accepted, R = 925, c = 10, head = 15, and 91 chunks remain.
  const i8b c = n < 10000 ? 10 : n < 25000 ? 20 : 80;
  const i8b head = std::min(R, R % c + c);
  const blas_int bs = static_cast<blas_int>(s);
  const wp *A = Lc(first) + 1;
  auto square = [&](i8b j) {
    wp sum = 0.0;
    for (i8b i = first; i <= block; ++i)
      sum += Lc(i)[j] * Lc(i)[j] * inv[static_cast<std::size_t>(i)];
    return sum;
  };
  i8b j0 = 1;
  // With head = 15, row 1 goes alone and the pairs run from (2, 3) to (14, 15).
  if (head % 2 == 1) {
    P[1] -= square(1);
    j0 = 2;
  }
  {
    parallel_guard guard(nt);
#pragma omp parallel for schedule(static)                                                                    \
    num_threads(std::max(1, std::min <int>(nt, static_cast <int>(head / 2))))
    for (i8b j = j0; j < head; j += 2)
      guard.run([&] {
        wp Y[2 * block];
        for (i8b i = first; i <= block; ++i) {
          Y[i - first] = Lc(i)[j] * inv[static_cast<std::size_t>(i)];
          Y[block + i - first] = Lc(i)[j + 1] * inv[static_cast<std::size_t>(i)];
        }
        const blas_int m = static_cast<blas_int>(j), two = 2, ldy = block, ldc = static_cast<blas_int>(j);
        // Packed row j + 1 starts right after the j values of row j, so leading dimension j makes
        // the two rows adjacent columns. The last value of row j + 1, its diagonal, falls outside
        // and is updated separately.
        dgemm_(notrans, notrans, &m, &two, &bs, &minus, A, &ld, Y, &ldy, &one, P + tri(j) + 1, &ldc, 1, 1);
        P[tri(j + 1) + j + 1] -= square(j + 1);
      });
    if (guard.report(eh))
      return;
  }
  if (head >= R)
    return;
  // The rows from head + 1 by chunks of c (R - head is a multiple of c), a chunk's rows written by one
  // thread.
  const i8b chunks = (R - head) / c;
  const int team = static_cast<int>(std::clamp<i8b>(nt, 1, chunks));
  std::vector<std::vector<wp>> Ych(static_cast<std::size_t>(team)), W(static_cast<std::size_t>(team));
  try {
    for (int t = 0; t < team; ++t) {
      Ych[static_cast<std::size_t>(t)].assign(static_cast<std::size_t>(block * c), 0.0);
      W[static_cast<std::size_t>(t)].assign(static_cast<std::size_t>(n * c), 0.0);
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = c * n});
    return;
  }
  const blas_int bc = static_cast<blas_int>(c), ldy = block;
  auto chunk = [&](i8b q, std::vector<wp> &Yc, std::vector<wp> &Wc) {
    for (i8b t = 0; t < c; ++t)
      for (i8b i = first; i <= block; ++i)
        Yc[static_cast<std::size_t>(t * block + i - first)] = Lc(i)[q + t] * inv[static_cast<std::size_t>(i)];
    const blas_int m = static_cast<blas_int>(q);
    // A chunk's packed rows differ in length, so no one leading dimension fits them: the product
    // for columns 1..q goes to W first.
    dgemm_(notrans, notrans, &m, &bc, &bs, &one, A, &ld, Yc.data(), &ldy, &zero, Wc.data(), &ld, 1, 1);
    for (i8b t = 0; t < c; ++t) {
      wp *row = P + tri(q + t);
      const wp *w = Wc.data() + t * n;
      for (i8b u = 1; u <= q; ++u)
        row[u] -= w[u - 1];
      if (t > 0) {
        const blas_int mt = static_cast<blas_int>(t);
        // The triangle inside the chunk: for q = 16 and t = 3, row 19 gets columns 1 to 16 from W
        // and 17 to 19 here.
        dgemv_(notrans, &mt, &bs, &minus, A + q, &ld, &Yc[static_cast<std::size_t>(t * block)], &inc, &one,
               row + q + 1, &inc, 1);
      }
    }
  };
  if (team == 1) {
    for (i8b x = 0; x < chunks; ++x)
      chunk(head + 1 + x * c, Ych[0], W[0]);
    return;
  }
  parallel_guard guard(team);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (i8b x = 0; x < chunks; ++x)
    guard.run([&] {
      const auto t = static_cast<std::size_t>(omp_get_thread_num());
      chunk(head + 1 + x * c, Ych[t], W[t]);
    });
  guard.report(eh);
}

} // namespace ondrel
