// Starting covariances of the traits from the data (starte) on records x 10 traits with 5% missing,
// against the dense peer on the same values without missing ones: the cross-product X'X by BLAS dsyrk
// (the work of numpy's cov). One core.
#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/structures/starte.hpp"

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

constexpr i8b traits = 10;

struct trait_records {
  std::vector<wp> values;
  std::vector<i8b> positions;
};

trait_records make_records(i8b n, bool with_missing) {
  std::mt19937_64 gen(7);
  std::normal_distribution<wp> z;
  std::uniform_real_distribution<wp> u;
  trait_records d;
  d.values.resize(static_cast<std::size_t>(n * traits));
  d.positions.resize(d.values.size());
  for (std::size_t k = 0; k < d.values.size(); ++k) {
    d.values[k] = with_missing && u(gen) < 0.05 ? missing_value : z(gen);
    d.positions[k] = static_cast<i8b>(k);
  }
  return d;
}

void BM_starte(benchmark::State &state) {
  const i8b n = state.range(0);
  const trait_records d = make_records(n, true);
  communication ct;
  std::vector<wp> out(traits * (traits + 1) / 2 + 1);
  for (auto _ : state) {
    error_handler eh;
    starte(eh, ct, d.values, d.positions, out, traits, n, 0.7, 0.5, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_starte)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The peer: X'X of the n x 10 value matrix (records as rows, stored trait-fastest, so X' is column-major).
void BM_dsyrk_cross_product(benchmark::State &state) {
  const i8b n = state.range(0);
  const trait_records d = make_records(n, false);
  std::vector<wp> c(traits * traits);
  const blas_int nt = traits, k = static_cast<blas_int>(n);
  const wp one = 1.0, zero = 0.0;
  for (auto _ : state) {
    dsyrk_("L", "N", &nt, &k, &one, d.values.data(), &nt, &zero, c.data(), &nt, 1, 1);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_dsyrk_cross_product)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
