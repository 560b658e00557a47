// Spatial correlation structures and layouts.
//   BM_k7vvdg_one_block/n       one evaluation of an exponential structure with two parameters over n
//                               points of a two-dimensional layout in one block (R, its derivatives,
//                               R^-1, R^-1 dR R^-1, log|R| and the traces)
//   BM_k7vvdg_ten_blocks        the same over ten blocks of 100 points
//   BM_k7vmat_pairs/n           the Matern kernel (four parameters with derivatives) over the pairs of n
//                               points; the counter "pair" is the time of one pair
//   BM_aidpow_repeated/n        the distinct points of n points given twice
// One core: the OpenMP (and so the OpenBLAS) thread count is set to 1 before the first run.
#include "engine/structures/k7vmat.hpp"
#include "engine/structures/k7vvsf_power.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/structures/distinct_points.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include "fresh_evaluation.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// Points of a field of plots 1 apart, 50 plots a row.
std::vector<wp> field(i8b n) {
  std::vector<wp> xy;
  xy.reserve(static_cast<std::size_t>(2 * n));
  for (i8b i = 0; i < n; ++i) {
    xy.push_back(static_cast<wp>(i % 50 + 1));
    xy.push_back(static_cast<wp>(i / 50 + 1));
  }
  return xy;
}

// One exponential structure θ1^|dx| θ2^|dy| over n points, in `blocks` equal blocks.
struct one_structure {
  error_handler eh;
  ainv_mtxs work;
  std::vector<wp> xy, theta{0.6, 0.4}, traces{0.0, 0.0};
  std::vector<i8b> descriptor, points, types{0, 0}, constraints{1, 1}, records, structure_record;
  k7vvdg_args a;

  one_structure(i8b n, i8b blocks) : xy(field(n)), records(12, 0), structure_record(6, 0) {
    descriptor = {1, 2, 1, blocks};
    const i8b size = n / blocks;
    for (i8b i = 1; i <= n; ++i) {
      points.push_back(0);
      points.push_back(((i - 1) / size) * size + 1);
    }
    a = k7vvdg_args{.coordinates = fspan1<wp>(xy),
                    .descriptor = fspan1<i8b>(descriptor),
                    .c = 2,
                    .point_table = fspan1<i8b>(points),
                    .n = n,
                    .theta = fspan1<wp>(theta),
                    .types = fspan1<i8b>(types),
                    .constraints = fspan1<i8b>(constraints),
                    .p = 2,
                    .work = &work,
                    .derivative_records = fspan2<i8b>(records.data(), 1, 6, 1, 2),
                    .structure_record = fspan1<i8b>(structure_record),
                    .traces = fspan1<wp>(traces)};
  }
  void run() { k7vvdg(eh, a); }
};

void BM_k7vvdg_one_block(benchmark::State &state) {
  const i8b n = state.range(0);
  bench::evaluate_fresh(state, [&] { return std::make_unique<one_structure>(n, 1); }, "k7vvdg failed");
}

void BM_k7vvdg_ten_blocks(benchmark::State &state) {
  bench::evaluate_fresh(state, [&] { return std::make_unique<one_structure>(1000, 10); }, "k7vvdg failed");
}

void BM_k7vmat_pairs(benchmark::State &state) {
  const i8b n = state.range(0), u = n * (n + 1) / 2, p = 4;
  const std::vector<wp> xy = field(n);
  const std::vector<i8b> constraints(static_cast<std::size_t>(p), 1);
  std::vector<wp> out(static_cast<std::size_t>((p + 1) * u), 0.0);
  const matern_parameters m{.range = 3.0, .smoothness = 1.3, .ratio = 2.0, .angle = 0.3};
  error_handler eh;
  for (auto _ : state) {
    k7vmat(eh, fspan1<const wp>(xy), 2, n, out.data(), u, p, fspan1<const i8b>(constraints), m);
    benchmark::ClobberMemory();
  }
  if (eh.terminate)
    state.SkipWithError("k7vmat failed");
  // Seconds per pair, shown as the inverse of a rate.
  state.counters["pair"] = benchmark::Counter(static_cast<double>(n * (n - 1) / 2),
                                              benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

// n points, then the same n points again: the distinct points come back in first-occurrence order.
void BM_aidpow_repeated(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::vector<wp> once = field(n);
  std::vector<wp> xy;
  error_handler eh;
  for (auto _ : state) {
    state.PauseTiming();
    xy = once;
    xy.insert(xy.end(), once.begin(), once.end());
    state.ResumeTiming();
    aidpow(eh, xy, 2, n, 2 * n);
    benchmark::ClobberMemory();
  }
  if (eh.terminate)
    state.SkipWithError("aidpow failed");
}

BENCHMARK(BM_k7vvdg_one_block)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vvdg_ten_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vmat_pairs)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aidpow_repeated)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
