// Sorting a fit's pedigree file: the synthetic pedigree of the A-inverse benchmarks with its lines
// shuffled, sorted into its ".SRT" copy; beside it, the fits reader reading that copy, as a yardstick
// of what one pass over the same lines costs.
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "pedigree/aipsrt.hpp"
#include "pedigree/pedigree_file_reader.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

// The fixed seed gives the same line order for the same n, so both benchmarks below work on
// identical input. The process id in the name keeps concurrent runs from overwriting each other's
// file.
std::string shuffled_pedigree(i8b n) {
  const synthetic_pedigree p = make_pedigree(n);
  std::vector<i8b> order(static_cast<std::size_t>(n));
  // Holds the animal numbers 1 to n rather than positions, because sire and dam are indexed by
  // animal number.
  for (i8b k = 0; k < n; ++k)
    order[static_cast<std::size_t>(k)] = k + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(77));
  const std::string path = "/tmp/ondrel_bench_sort_" + std::to_string(getpid()) + "_" + std::to_string(n);
  std::ofstream out(path);
  for (const i8b k : order)
    out << k << ' ' << p.sire[static_cast<std::size_t>(k)] << ' ' << p.dam[static_cast<std::size_t>(k)]
        << '\n';
  return path;
}

// Linux reports ru_maxrss in kilobytes, so 204800 becomes 200 MB. The value is the high-water mark
// of the whole process and does not fall when memory is freed.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void sort_pedigree_file(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string path = shuffled_pedigree(n);
  // Taken after the pedigree was built and written, so that memory is already in the mark. If the
  // sort stays below it, both counters show the same figure.
  const double before = peak_rss_mb();
  for (auto _ : state) {
    error_handler eh;
    json_core json;
    std::string sorted;
    aipsrt(eh, json, nullptr, nullptr, path, sorted, {});
    if (eh.terminate)
      state.SkipWithError("the pedigree was not sorted");
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["peak_before_MB"] = before;
  std::remove(path.c_str());
  std::remove((path + ".SRT").c_str());
  state.SetItemsProcessed(state.iterations() * n);
}

// The fits reader over the sorted copy of the same pedigree.
void read_sorted_copy(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string path = shuffled_pedigree(n);
  {
    // Sorting happens once, in a block of its own, so the sorter's objects are destroyed before
    // the timed reading starts.
    error_handler eh;
    json_core json;
    std::string sorted;
    aipsrt(eh, json, nullptr, nullptr, path, sorted, {});
  }
  for (auto _ : state) {
    error_handler eh;
    i4b unit = -1;
    io_open_existing(unit, path + ".SRT");
    gtline_data gd;
    gd.input_stream = unit;
    fit_pedigree ped;
    l_aipedm_setup_ped(eh, gd, unit, path + ".SRT", {}, ped);
    io_close(unit);
    // The row count is checked beside the status, so that a read ending early is not reported as
    // the cost of n lines.
    if (ped.status != 0 || ped.nrows != n)
      state.SkipWithError("the sorted copy was not read");
  }
  std::remove(path.c_str());
  std::remove((path + ".SRT").c_str());
  state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

// Sizes run in ascending order and ahead of the reader, which matters for the memory counters: a
// larger run first would raise the process-wide mark for the smaller one.
BENCHMARK(sort_pedigree_file)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(read_sorted_copy)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
