// One block step of the imputation rounds (k7vimpy) over a million records of five design entries
// each, on one core: the working value of every record from the solutions outside the block.
#include "engine/iteration/imputation_rounds.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace ondrel;

namespace {

constexpr i8b records = 1000000, entries = 5, n = 20001;

struct design {
  farray1<wp> y, values, sol;
  farray1<i8b> columns, starts, codes;
  farray2<i8b> saved;
  design() {
    std::mt19937_64 rng(128);
    std::uniform_int_distribution<i8b> col(2, n);
    std::uniform_real_distribution<wp> u(-1.0, 1.0);
    const i8b width = entries + 1;
    y.allocate(1, records);
    starts.allocate(1, records);
    values.allocate(1, records * width + 1, 0.0);
    columns.allocate(1, records * width + 1, 1);
    for (i8b r = 1; r <= records; ++r) {
      const i8b s = (r - 1) * width;
      starts(r) = s;
      y(r) = u(rng);
      columns(s + 1) = 1; // header
      for (i8b k = 2; k <= width; ++k) {
        values(s + k) = u(rng);
        columns(s + k) = col(rng);
      }
    }
    sol.allocate(1, n);
    for (i8b j = 1; j <= n; ++j)
      sol(j) = u(rng);
    codes.allocate(1, 4, 1);
    saved.allocate(1, 4, 1, 2);
  }
};

void BM_block_step(benchmark::State &state) {
  static design d;
  for (auto _ : state) {
    k7vimpy(2, 1000, 11000, n, d.y, d.values, d.columns, d.starts, d.sol, d.saved, d.codes, 2);
    benchmark::DoNotOptimize(d.values.data());
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_block_step)->Unit(benchmark::kMillisecond);

} // namespace
