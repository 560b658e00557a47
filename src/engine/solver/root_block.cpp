#include "engine/solver/root_block.hpp"

#include "engine/dense/serial_blas.hpp"
#include "foundation/blas_lapack.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

namespace ondrel {

namespace {

constexpr i8b outer_width = 128; // columns of a panel applied to the rest with one product
constexpr i8b inner_width = 16;  // columns eliminated one by one inside a panel

blas_int blas_count(i8b v) {
  return static_cast<blas_int>(v); // the caller keeps R below 2^31
}

// Columns b..c1-1 of an outer panel (rows from b down) lose the scaled columns a..b-1 of the inner
// panel just eliminated: one product on this thread, its rows from column b.
void inner_update(root_block &B, const std::vector<wp> &g, wp *Y, i8b a, i8b b, i8b c1) {
  if (b >= c1 || std::all_of(g.begin() + a, g.begin() + b, [](wp x) { return x == 0.0; }))
    return;
  const i8b R = B.R, m = R - b;
  for (i8b p = a; p < b; ++p) {
    const wp gp = g[static_cast<std::size_t>(p)];
    const wp *src = &B.at(b, p);
    wp *dst = Y + (p - a) * m;
    for (i8b i = 0; i < m; ++i)
      dst[i] = src[i] * gp;
  }
  const wp minus_one = -1.0, one = 1.0;
  const blas_int rows = blas_count(m), cols = blas_count(c1 - b), bk = blas_count(b - a), ldm = blas_count(R);
  dgemm_("N", "T", &rows, &cols, &bk, &minus_one, Y, &rows, &B.at(b, a), &ldm, &one, &B.at(b, b), &ldm,
         blas_char_len, blas_char_len);
}

} // namespace

bool ldl_root_block(root_block &B, const root_pivot_decision &decide, std::vector<wp> &g, std::vector<wp> &Y,
                    int threads, double per_thread) {
  const i8b n = B.n, R = B.R;
  g.assign(static_cast<std::size_t>(n), 0.0);
  if (n == 0)
    return true;
  const i8b panels = (n + outer_width - 1) / outer_width;
  const auto panel_end = [n](i8b k) { return std::min((k + 1) * outer_width, n); };
  // Two outer panels are in flight (the one being applied, the next one being eliminated), each with
  // its scaled columns; the inner panels' products have a scratch of their own.
  const auto slot = static_cast<std::size_t>(R * outer_width);
  Y.resize(2 * slot + static_cast<std::size_t>(R * inner_width));
  wp *const scaled[2] = {Y.data(), Y.data() + slot};
  const blas_int ldm = blas_count(R);
  const wp minus_one = -1.0, one = 1.0;

  // The columns after panel k applied in blocks of 192 columns from the panel's end, the first block
  // (panel k + 1 and a little more) by the thread that then eliminates panel k + 1. The blocks are the
  // same for every thread count.
  constexpr i8b tile = 192;
  const i8b most_blocks = (std::max<i8b>(n - outer_width, 0) + tile - 1) / tile;
  // Per block: the last step that claimed it and the last step that finished it.
  std::vector<std::atomic<i8b>> claimed(static_cast<std::size_t>(most_blocks)),
      finished(static_cast<std::size_t>(most_blocks));
  for (i8b x = 0; x < most_blocks; ++x) {
    claimed[static_cast<std::size_t>(x)].store(-1, std::memory_order_relaxed);
    finished[static_cast<std::size_t>(x)].store(-1, std::memory_order_relaxed);
  }
  std::atomic<i8b> next[2];
  next[0].store(0);
  next[1].store(0);
  // The first step whose elimination of the next panel stopped (a decision, an exception): read by
  // every thread after a barrier only, so that all leave at the same step.
  std::atomic<i8b> stopped_at{panels};
  std::exception_ptr failure;
  std::vector<char> applies(static_cast<std::size_t>(panels), 0); // a panel with an accepted column

  // Columns c0..c1-1 (rows from c0 down) lose the scaled columns of panel k.
  const auto apply_panel = [&](i8b k, i8b c0, i8b c1) {
    if (c0 >= c1 || !applies[static_cast<std::size_t>(k)])
      return;
    const i8b p0 = k * outer_width, p1 = panel_end(k);
    const blas_int rows = blas_count(R - c0), cols = blas_count(c1 - c0), bk = blas_count(p1 - p0), ldy = blas_count(R - p1);
    dgemm_("N", "T", &rows, &cols, &bk, &minus_one, scaled[k % 2] + (c0 - p1), &ldy, &B.at(c0, p0), &ldm,
           &one, &B.at(c0, c0), &ldm, blas_char_len, blas_char_len);
  };
  // Step k: block x of the columns after panel k.
  const auto apply_block = [&](i8b k, i8b x) {
    const i8b c0 = panel_end(k) + x * tile;
    apply_panel(k, c0, std::min(c0 + tile, n));
    finished[static_cast<std::size_t>(x)].store(k, std::memory_order_release);
  };
  // The elimination of panel k, its own columns brought up to date by every panel before it. While the
  // pivot decisions run, step k - 1 may still be applying panel k - 1 to the columns after panel k:
  // `step` is that step (-1 for none), and a decision that asks for the diagonal of such a column
  // waits for (or makes) the block that holds it.
  const auto eliminate_panel = [&](i8b k, i8b step) {
    const i8b j0 = k * outer_width, j1 = panel_end(k);
    i8b a = j0, b = j0, j = j0;
    const std::function<wp(i8b)> diag = [&](i8b i) {
      if (i >= j1 && step >= 0) {
        const auto x = static_cast<std::size_t>((i - j0) / tile);
        if (claimed[x].exchange(step, std::memory_order_acq_rel) != step)
          apply_block(step, static_cast<i8b>(x));
        while (finished[x].load(std::memory_order_acquire) != step)
          std::this_thread::yield();
      }
      const i8b from = i >= j1 ? j0 : i >= b ? a : j;
      wp v = B.at(i, i);
      for (i8b c = from; c < j; ++c) {
        const wp x = B.at(i, c);
        v -= g[static_cast<std::size_t>(c)] * x * x;
      }
      return v;
    };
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
      inner_update(B, g, Y.data() + 2 * slot, a, b, j1);
    }
    // The panel's columns scaled by their inverse pivots, rows after the panel.
    bool any = false;
    wp *y = scaled[k % 2];
    const i8b m = R - j1;
    for (i8b p = j0; p < j1; ++p) {
      const wp gp = g[static_cast<std::size_t>(p)];
      any = any || gp != 0.0;
      // Through the data pointer: with no row after the panel (j1 == R) the element (j1, p) of the last
      // column is one past the block's end, a valid address that is never read.
      const wp *src = B.M.data() + static_cast<std::size_t>(p * R + j1);
      wp *dst = y + (p - j0) * m;
      for (i8b i = 0; i < m; ++i)
        dst[i] = src[i] * gp;
    }
    applies[static_cast<std::size_t>(k)] = any ? 1 : 0;
    return true;
  };

  // The threads: one per `per_thread` multiply-adds of the largest step, at most one per block.
  const double work = static_cast<double>(R) * static_cast<double>(n) * static_cast<double>(outer_width);
  const int team =
      static_cast<int>(std::clamp<i8b>(static_cast<i8b>(work / std::max(per_thread, 1.0)), 1,
                                       std::clamp<i8b>(threads, 1, std::max<i8b>(most_blocks, 1))));
  const serial_blas one_thread;
  if (!eliminate_panel(0, -1))
    return false;
#pragma omp parallel num_threads(team)
  {
    const bool lead = omp_get_thread_num() == 0;
    for (i8b k = 0; k < panels; ++k) {
      if (stopped_at.load() < k)
        break;
      const i8b blocks = (n - panel_end(k) + tile - 1) / tile;
      if (lead && k + 1 < panels) {
        try {
          claimed[0].store(k, std::memory_order_relaxed);
          apply_block(k, 0);
          if (!eliminate_panel(k + 1, k))
            stopped_at.store(k);
        } catch (...) {
          failure = std::current_exception();
          stopped_at.store(k);
        }
      }
      std::atomic<i8b> &counter = next[k % 2];
      for (i8b x = counter.fetch_add(1) + 1; x < blocks; x = counter.fetch_add(1) + 1)
        if (claimed[static_cast<std::size_t>(x)].exchange(k, std::memory_order_acq_rel) != k)
          apply_block(k, x);
#pragma omp barrier
      if (lead)
        next[k % 2].store(0);
    }
  }
  if (failure)
    std::rethrow_exception(failure);
  return stopped_at.load() == panels;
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
  const blas_int be = blas_count(E), bn = blas_count(n), ldm = blas_count(B.R);
  dgemm_("N", "T", &be, &be, &bn, &one, Y.data(), &be, B.M.data() + n, &ldm, &zero, out.data(), &be,
         blas_char_len, blas_char_len);
}

} // namespace ondrel
