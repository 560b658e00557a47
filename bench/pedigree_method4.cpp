// The A-inverse of pedigree method 4 (inbreeding traced once per sire in the pedigree of parents,
// then assembled) on the synthetic dairy-like pedigree, one core.
#include "foundation/error_handler_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vaisic.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

using namespace ondrel;

namespace {

void method4(benchmark::State &state) {
  const i8b n = state.range(0);
  const synthetic_pedigree p = make_pedigree(n);
  farray2<i8b> ped = kernel_codes(p);
  for (i8b k = 1; k <= n; ++k)
    ped(1, k) = ped(2, k); // the sire code is the processing key
  for (auto _ : state) {
    error_handler eh;
    sparse_mtx_llist ainv;
    farray1<wp> F(0, n);
    wp logdet = 0;
    k7vaisic(eh, n, ainv, ped, F, false, 0.0, 0, 0.0, logdet);
    if (eh.terminate)
      state.SkipWithError("method 4 failed");
    benchmark::DoNotOptimize(logdet);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(method4)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
