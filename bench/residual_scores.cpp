// The score drivers on a one-way layout: one identity residual section of n records with an
// intercept, a 10-level fixed factor (both in the dense part) and a 10^4-level random factor whose
// factor rows hold the dense equations (the pattern of such a fit).
//
// BM_residual_scale: k7vscr's general path for the section's scale parameter; argument n (10^5 and
// 10^6 show the growth; the target is under 1 s at 10^6 on one core). Counter: records per second.
// BM_scalar_g_scores: k7vscg on one scalar term of n levels (one pass over its inverse diagonal).
#include "engine/iteration/score_drivers.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b n_fixed = 10, n_random = 10000, NDENSE = 2 + n_fixed;

struct layout {
  i8b N = NDENSE + n_random;
  farray1<wp> dense, D, values, gamma, tau;
  farray1<i8b> LAKEYM, columns, start, codes;
  farray2<i8b> STRUC, strrec, parrec, PARPOS, RSECT, order;
  sparse_mtx_llist A;

  explicit layout(i8b n) {
    std::mt19937 g(5);
    dense.allocate(1, NDENSE * (NDENSE + 1) / 2, 0.01);
    D.allocate(1, N, 0.5);
    LAKEYM.allocate(0, N, 0);
    const i8b per_row = NDENSE + 1, total = n_random * per_row;
    A.sm_type = sm_compressed_reverse;
    A.IX.allocate(1, 2, 1, total);
    A.X.allocate(1, total);
    A.LX = A.SIZE = total;
    i8b pos = 0;
    for (i8b r = NDENSE + 1; r <= N; ++r) {
      ++pos;
      A.IX(1, pos) = r;
      A.X(pos) = 0.5;
      for (i8b c = NDENSE; c >= 1; --c) {
        ++pos;
        A.IX(1, pos) = c;
        A.X(pos) = c == 1 ? 0.0 : -0.001;
      }
      LAKEYM(r) = pos;
    }
    values.allocate(1, 4 * n);
    columns.allocate(1, 4 * n);
    start.allocate(1, n);
    std::uniform_int_distribution<i8b> f(1, n_fixed), u(1, n_random);
    for (i8b i = 1; i <= n; ++i) {
      const i8b s = 4 * (i - 1);
      start(i) = s;
      const i8b e[4] = {1, 2, 2 + f(g), NDENSE + u(g)};
      for (i8b k = 0; k < 4; ++k) {
        columns(s + k + 1) = e[k];
        values(s + k + 1) = k == 0 ? 10.0 : 1.0;
      }
    }
    STRUC.allocate(1, 15, 1, 1);
    STRUC(1, 1) = n;
    strrec.allocate(1, 6, 1, 1);
    parrec.allocate(1, 6, 1, 2);
    PARPOS.allocate(1, 2, 1, 2);
    PARPOS(1, 1) = 1;
    PARPOS(1, 2) = 2;
    gamma.allocate(1, 2, 1.0);
    gamma(2) = 1.3;
    tau.allocate(1, 2, 0.0);
    codes.allocate(1, 2, 0);
    RSECT.allocate(1, 3, 1, 1);
    RSECT(1, 1) = n;
    RSECT(2, 1) = 2;
    RSECT(3, 1) = 1;
    order.allocate(1, 2, 1, N);
  }
  selected_inverse_view inverse() const {
    return {.N = N, .NDENSE = NDENSE, .dense = dense, .LAKEYM = LAKEYM, .SMTX_A = &A, .D = D};
  }
  score_structures_view structures() const {
    return {.STRUC = STRUC, .strrec = strrec, .parrec = parrec, .PARPOS = PARPOS, .tau = tau, .gamma = gamma};
  }
};

void BM_residual_scale(benchmark::State &state) {
  const i8b n = state.range(0);
  const layout l(n);
  const design_rows_view d{.values = l.values, .columns = l.columns, .start = l.start};
  const residual_sections_view sec{.RSECT = l.RSECT, .codes = l.codes, .order = l.order};
  ainv_mtxs work, amtxs;
  farray1<wp> scores(1, 2);
  for (auto _ : state) {
    error_handler eh;
    k7vscr(eh, d, sec, l.structures(), l.inverse(), work, amtxs, {}, scores);
    if (eh.terminate)
      state.SkipWithError("k7vscr failed");
    benchmark::DoNotOptimize(scores(2));
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_residual_scale)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_scalar_g_scores(benchmark::State &state) {
  const i8b q = state.range(0);
  farray1<wp> D, gamma, tau(1, 1), dense(1, 1);
  D.allocate(1, q + 1, 0.5);
  gamma.allocate(1, 1, 0.5);
  farray1<i8b> LAKEYM(0, q + 1);
  sparse_mtx_llist A;
  farray2<i8b> STRUC(1, 15, 1, 1), strrec(1, 6, 1, 1), parrec(1, 6, 1, 1), PARPOS(1, 2, 1, 1);
  PARPOS(1, 1) = 1;
  const std::vector<i8b> RLEVEL = {q}, TVLINK = {1}, sel = {0};
  const selected_inverse_view inv{
      .N = q + 1, .NDENSE = 1, .dense = dense, .LAKEYM = LAKEYM, .SMTX_A = &A, .D = D};
  const score_structures_view st{
      .STRUC = STRUC, .strrec = strrec, .parrec = parrec, .PARPOS = PARPOS, .tau = tau, .gamma = gamma};
  ainv_mtxs work, amtxs;
  farray1<wp> scores;
  for (auto _ : state) {
    error_handler eh;
    k7vscg(eh, scores, 1, {.NT = 1, .term_sizes = RLEVEL, .term_links = TVLINK, .term_status = sel}, st, inv,
           work, amtxs, {});
    benchmark::DoNotOptimize(scores(1));
  }
  state.counters["levels/s"] =
      benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_scalar_g_scores)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
