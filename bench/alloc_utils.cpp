// Growing arrays one element at a time: the cost of ten million appends, and how often the bounds
// and the storage change on the way.
#include "foundation/alloc_utils.hpp"

#include <benchmark/benchmark.h>

using namespace ondrel;

namespace {

constexpr iwb n_appends = 10000000;

// Appends through the resize routine; counts the bound changes the rule asked for and the times
// the storage moved.
void append_all(benchmark::State &state, bool exact) {
  double bound_changes = 0, moves = 0;
  for (auto _ : state) {
    error_handler eh;
    farray1<wp> a;
    iwb last_upper = -1;
    const wp *last_data = nullptr;
    bound_changes = moves = 0;
    for (iwb n = 1; n <= n_appends; ++n) {
      reallocate_real_wp_1d(eh, a, {.upper = n, .keep = true, .exact = exact});
      a(n) = static_cast<wp>(n);
      if (a.ubound() != last_upper) {
        ++bound_changes;
        last_upper = a.ubound();
      }
      if (a.data() != last_data) {
        ++moves;
        last_data = a.data();
      }
    }
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["bound_changes"] = bound_changes;
  state.counters["storage_moves"] = moves;
  state.counters["ns_per_append"] =
      benchmark::Counter(static_cast<double>(n_appends),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_append_growth_policy(benchmark::State &state) {
  append_all(state, false);
}
void BM_append_exact_bounds(benchmark::State &state) {
  append_all(state, true);
}

BENCHMARK(BM_append_growth_policy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_append_exact_bounds)->Unit(benchmark::kMillisecond);

} // namespace
