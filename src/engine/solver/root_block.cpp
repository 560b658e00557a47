#include "engine/solver/root_block.hpp"

#include "engine/dense/serial_blas.hpp"
#include "foundation/blas_lapack.hpp"

#include <algorithm>
#include <cmath>
#include <omp.h>

namespace ondrel {

namespace {

constexpr i8b outer_width = 128; // columns of a panel applied to the rest with one product
constexpr i8b inner_width = 16;  // columns eliminated one by one inside a panel
constexpr i8b column_block = 192;

blas_int bi(i8b v) {
  return static_cast<blas_int>(v); // the caller keeps R below 2^31
}

// Columns c0..c1-1 (rows from c0 down) lose the scaled columns p0..p1-1: a product per block of
// columns, its rows from the block's first column, so only a small corner above the diagonal is
// computed to no use. The blocks are dealt to up to `threads` threads, each product on one thread, so
// that every element is the same for every thread count.
void apply_columns(root_block &B, const std::vector<wp> &g, std::vector<wp> &Y, i8b p0, i8b p1, i8b c0,
                   i8b c1, int threads) {
  if (c0 >= c1 || std::all_of(g.begin() + p0, g.begin() + p1, [](wp x) { return x == 0.0; }))
    return;
  const i8b R = B.R, m = R - c0, k = p1 - p0;
  Y.resize(static_cast<std::size_t>(m * k));
  for (i8b p = p0; p < p1; ++p) {
    const wp gp = g[static_cast<std::size_t>(p)];
    const wp *src = &B.at(c0, p);
    wp *dst = Y.data() + (p - p0) * m;
    for (i8b i = 0; i < m; ++i)
      dst[i] = src[i] * gp;
  }
  const wp minus_one = -1.0, one = 1.0;
  const blas_int ldy = bi(m), ldm = bi(R), bk = bi(k);
  const serial_blas one_thread;
  const i8b blocks = (c1 - c0 + column_block - 1) / column_block;
  const int team = static_cast<int>(std::clamp<i8b>(threads, 1, blocks));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (i8b x = 0; x < blocks; ++x) {
    const i8b cc = c0 + x * column_block, ce = std::min(cc + column_block, c1);
    const blas_int rows = bi(R - cc), cols = bi(ce - cc);
    dgemm_("N", "T", &rows, &cols, &bk, &minus_one, Y.data() + (cc - c0), &ldy, &B.at(cc, p0), &ldm, &one,
           &B.at(cc, cc), &ldm, blas_char_len, blas_char_len);
  }
}

} // namespace

bool ldl_root_block(root_block &B, const root_pivot_decision &decide, std::vector<wp> &g, std::vector<wp> &Y,
                    int threads, double per_thread) {
  const i8b n = B.n, R = B.R;
  g.assign(static_cast<std::size_t>(n), 0.0);
  // The threads of a product of rows x columns x depth multiply-adds.
  const auto team = [&](i8b rows, i8b columns, i8b depth) {
    const double work = static_cast<double>(rows) * static_cast<double>(columns) * static_cast<double>(depth);
    return static_cast<int>(
        std::clamp<i8b>(static_cast<i8b>(work / std::max(per_thread, 1.0)), 1, std::max(threads, 1)));
  };
  i8b j0 = 0, j1 = 0, a = 0, b = 0, j = 0;
  // The current diagonal of a later column: its element less the accepted columns of this panel
  // that have not reached it yet.
  const std::function<wp(i8b)> diag = [&](i8b i) {
    const i8b from = i >= j1 ? j0 : i >= b ? a : j;
    wp v = B.at(i, i);
    for (i8b c = from; c < j; ++c) {
      const wp x = B.at(i, c);
      v -= g[static_cast<std::size_t>(c)] * x * x;
    }
    return v;
  };
  for (j0 = 0; j0 < n; j0 = j1) {
    j1 = std::min(j0 + outer_width, n);
    for (a = j0; a < j1; a = b) {
      b = std::min(a + inner_width, j1);
      for (j = a; j < b; ++j) {
        const wp gj = decide(B, j, diag);
        if (std::isnan(gj))
          return false;
        g[static_cast<std::size_t>(j)] = gj;
        if (gj == 0.0)
          continue;
        const wp *src = &B.at(0, j);
        for (i8b c = j + 1; c < b; ++c) {
          const wp f = src[c] * gj;
          if (f == 0.0)
            continue;
          wp *dst = &B.at(0, c);
          for (i8b i = c; i < R; ++i)
            dst[i] -= f * src[i];
        }
      }
      j = b;
      apply_columns(B, g, Y, a, b, b, j1, team(R - b, j1 - b, b - a));
    }
    a = b = j1;
    apply_columns(B, g, Y, j0, j1, j1, n, team(R - j1, n - j1, j1 - j0));
  }
  return true;
}

void root_block_outer_update(const root_block &B, const std::vector<wp> &g, std::vector<wp> &out) {
  const i8b n = B.n, E = B.R - B.n;
  out.assign(static_cast<std::size_t>(E * E), 0.0);
  if (E == 0 || n == 0)
    return;
  std::vector<wp> Y(static_cast<std::size_t>(E * n));
  for (i8b c = 0; c < n; ++c)
    for (i8b i = 0; i < E; ++i)
      Y[static_cast<std::size_t>(c * E + i)] = B.at(n + i, c) * g[static_cast<std::size_t>(c)];
  const wp one = 1.0, zero = 0.0;
  const blas_int be = bi(E), bn = bi(n), ldm = bi(B.R);
  dgemm_("N", "T", &be, &be, &bn, &one, Y.data(), &be, B.M.data() + n, &ldm, &zero, out.data(), &be,
         blas_char_len, blas_char_len);
}

} // namespace ondrel
