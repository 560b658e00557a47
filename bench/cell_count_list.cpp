// Counting 10^6 cells of a very large prediction table into a sparse cell count list: in random
// order (binary search, shifts and spreads), in ascending order (appends), and the compaction.
#include "prediction/cell_count_list.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace ondrel;

constexpr i8b cells = 1000000;

// Distinct cells spread over a table of 10^9 cells, in random order.
std::vector<i8b> random_cells() {
  std::vector<i8b> out(cells);
  std::mt19937_64 rng(116);
  for (i8b i = 0; i < cells; ++i)
    out[static_cast<std::size_t>(i)] = 1 + i * 1000 + static_cast<i8b>(rng() % 1000);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_cell_counts_random_order(benchmark::State &state) {
  const std::vector<i8b> order = random_cells();
  for (auto _ : state) {
    error_handler eh;
    cell_count_list list;
    start_sparse_list(eh, list, 2);
    for (const i8b c : order)
      k7vprds(eh, list, c, 1);
    benchmark::DoNotOptimize(list.n);
    state.counters["holes"] = static_cast<double>(list.h);
  }
  state.SetItemsProcessed(state.iterations() * cells);
}

void BM_cell_counts_ascending(benchmark::State &state) {
  std::vector<i8b> order = random_cells();
  std::sort(order.begin(), order.end());
  for (auto _ : state) {
    error_handler eh;
    cell_count_list list;
    start_sparse_list(eh, list, 2);
    for (const i8b c : order)
      k7vprds(eh, list, c, 1);
    benchmark::DoNotOptimize(list.n);
  }
  state.SetItemsProcessed(state.iterations() * cells);
}

// Compaction of a list spread once behind its first pair: n - 1 holes among 2n pairs.
void BM_cell_counts_compaction(benchmark::State &state) {
  const i8b n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    cell_count_list list;
    start_sparse_list(eh, list, 2 * n + 2);
    for (i8b c = 2; c <= n + 1; ++c)
      k7vprds(eh, list, 2 * c, 1);
    k7vprds(eh, list, 1, 1);
    state.ResumeTiming();
    k7vprdt(eh, list);
    benchmark::DoNotOptimize(list.n);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_cell_counts_random_order)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cell_counts_ascending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cell_counts_compaction)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
