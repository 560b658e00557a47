// Incremental Wald F of every fixed term (k7vkai) on a dense block of order 800, the default dense
// bound, with 20 terms: successive absorption of each term from a copy of the packed augmented matrix.
// One core.
#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/dendf_building_blocks.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// A diagonally dominant (so positive definite) packed augmented matrix of order n.
std::vector<wp> augmented(i8b n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  std::vector<wp> a(static_cast<std::size_t>(packed_length(n)));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      a[static_cast<std::size_t>(packed_index(i, j) - 1)] =
          i == j ? 2.0 + u(rng) : u(rng) / static_cast<wp>(n);
  return a;
}

void BM_k7vkai(benchmark::State &state) {
  const i8b n = state.range(0), nterms = state.range(1);
  const std::vector<wp> C = augmented(n);
  // Terms of equal size filling the n - 1 equations.
  std::vector<i8b> sizes(static_cast<std::size_t>(nterms), (n - 1) / nterms), df;
  sizes.back() += (n - 1) - ((n - 1) / nterms) * nterms;
  df = sizes;
  std::vector<wp> F(static_cast<std::size_t>(nterms));
  error_handler eh;
  for (auto _ : state) {
    k7vkai(eh, C, static_cast<i8b>(C.size()), n, F, df, sizes, nterms);
    benchmark::DoNotOptimize(F.data());
  }
  if (eh.terminate)
    state.SkipWithError("k7vkai failed");
}
BENCHMARK(BM_k7vkai)->Args({800, 20})->Args({400, 20})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
