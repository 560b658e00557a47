// The method dispatch of a fit's pedigree from its file (reading, structure report, A-inverse,
// conversion into the store) on the synthetic dairy-like pedigree with a two-generation dam window,
// methods 3 and 4, one core.
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "pedigree/aipedm.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace ondrel;

namespace {

// Writes animals 1 to n in ascending order, one line each with sire and dam, and returns the path.
// The stream closes as the function returns, which flushes the last lines before the caller opens
// the file.
std::string pedigree_file(i8b n) {
  const std::string path = "/tmp/ondrel_bench_pedigree_" + std::to_string(n) + ".txt";
  const synthetic_pedigree p = make_pedigree(n, 15, 20, 3, 2);
  std::ofstream f(path);
  for (i8b k = 1; k <= n; ++k)
    f << k << ' ' << p.sire[static_cast<std::size_t>(k)] << ' ' << p.dam[static_cast<std::size_t>(k)] << '\n';
  return path;
}

void dispatch(benchmark::State &state) {
  const i8b n = state.range(0), method = state.range(1);
  const std::string path = pedigree_file(n);
  for (auto _ : state) {
    // The error handler, store and result are built anew inside the loop, so a pass starts from
    // fresh objects; their construction and the opening of the file count in the measured time.
    error_handler eh;
    ainv_mtxs store;
    store.amtxs_register_to_ainv(eh, 2);
    i4b unit = 0;
    io_open_existing(unit, path);
    gtline_data gd;
    // Set after the open, since the number copied here must be that of the opened unit.
    gd.input_stream = unit;
    pedigree_method_options opt;
    pedigree_method_result res;
    // The result record also carries input: the method goes in here, and logdet is read back after
    // the call.
    res.method = method;
    std::vector<std::string> names;
    aipedm(eh, gd, unit, path, opt, store, names, res);
    io_close(unit);
    if (eh.terminate)
      state.SkipWithError("the dispatch failed");
    benchmark::DoNotOptimize(res.logdet);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(dispatch)
    ->Args({100000, 3})
    ->Args({100000, 4})
    ->Args({1000000, 3})
    ->Args({1000000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
