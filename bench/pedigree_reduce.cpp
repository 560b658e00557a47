// Trimming and reduction of a large pedigree: the synthetic pedigree of the A-inverse benchmarks,
// (a) shuffled and sorted with a trim file naming a tenth of its animals (the youngest first), and
// (b) its A-inverse reduced to its youngest animals.
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "pedigree/aipsrt.hpp"
#include "pedigree/k7vain.hpp"
#include "pedigree/reduceai.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

// (a) n lines shuffled, a trim file of the youngest n / 10 animals.
void sort_with_trim(benchmark::State &state) {
  const i8b n = state.range(0);
  const synthetic_pedigree p = make_pedigree(n);
  std::vector<i8b> order(static_cast<std::size_t>(n));
  for (i8b k = 0; k < n; ++k)
    order[static_cast<std::size_t>(k)] = k + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(77));
  const std::string path = "/tmp/ondrel_bench_trim_" + std::to_string(getpid()) + "_" + std::to_string(n);
  {
    std::ofstream out(path), data(path + ".data");
    for (const i8b k : order)
      out << k << ' ' << p.sire[static_cast<std::size_t>(k)] << ' ' << p.dam[static_cast<std::size_t>(k)]
          << '\n';
    for (i8b k = n; k > n - n / 10; --k)
      data << k << '\n';
  }
  for (auto _ : state) {
    error_handler eh;
    json_core json;
    json_value *root = json.parse("{\"pedigree_file\":{\"trim\":{\"name\":\"" + path + ".data\"}}}", "job");
    std::string sorted;
    aipsrt(eh, json, root, root->member("pedigree_file"), path, sorted, {});
    if (eh.terminate)
      state.SkipWithError("the pedigree was not trimmed");
  }
  for (const char *ext : {"", ".data", ".TRM"})
    std::remove((path + ext).c_str());
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(sort_with_trim)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// (b) the A-inverse of n animals reduced to its youngest `kept`.
void reduce_to_youngest(benchmark::State &state) {
  const i8b n = state.range(0), kept = state.range(1);
  const synthetic_pedigree p = make_pedigree(n);
  error_handler eh;
  sparse_mtx_llist work;
  plain_ainverse(eh, p, work);
  ainv_mtx full;
  farray1<wp> in, out(1, n);
  in.allocate(1, n, 0.0);
  k7vaip(eh, full, work, n, in, out, 0.0);
  i8b nnz = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ainv_mtx entry;
    entry.amtx_copy(eh, full);
    farray2<i8b> parents(1, 3, 1, n);
    for (i8b k = 1; k <= n; ++k) {
      parents(1, k) = k > n - kept ? 1 : 0;
      parents(2, k) = p.sire[static_cast<std::size_t>(k)];
      parents(3, k) = p.dam[static_cast<std::size_t>(k)];
    }
    bool reduce = true;
    i8b m = n;
    state.ResumeTiming();
    reduceai(eh, m, parents, entry, reduce, 0, {});
    if (eh.terminate || m != kept)
      state.SkipWithError("the A-inverse was not reduced");
    nnz = entry.nnz;
  }
  state.counters["reduced_nnz"] = static_cast<double>(nnz);
  state.counters["triangle_fraction"] =
      static_cast<double>(nnz) / (0.5 * static_cast<double>(kept) * (kept + 1));
}
BENCHMARK(reduce_to_youngest)
    ->Args({5000, 1000})
    ->Args({10000, 2000})
    ->Args({20000, 4000})
    ->Args({100000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
