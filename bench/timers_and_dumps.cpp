// Cost of the calls that run in every fit (timer starts and ends) and in every record's dump.
#include "foundation/debug_utilities.hpp"
#include "foundation/time_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace ondrel;

namespace {

// A start and an end of the last of 30 registered timers: the longest search of a fit's store.
void BM_TimerStartEnd(benchmark::State &state) {
  timing_store store;
  store.ts_initialise(30);
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i)
    names.push_back("STAGE_" + std::to_string(i));
  for (const std::string &n : names)
    store.ts_register(n, "AIREML_ITERATION");
  const std::string &last = names.back();
  for (auto _ : state) {
    store.ts_start(last, "AIREML_ITERATION");
    store.ts_end(last, "AIREML_ITERATION");
  }
  benchmark::DoNotOptimize(store.timers(30).calls);
}
BENCHMARK(BM_TimerStartEnd);

// Standard output goes to /dev/null while a dump benchmark runs.
struct quiet_stdout {
  quiet_stdout() { io_open(unit_stdout, "/dev/null"); }
  ~quiet_stdout() { io_close(unit_stdout); }
};

void BM_DumpScalarLine(benchmark::State &state) {
  quiet_stdout q;
  i8b v = 0;
  for (auto _ : state)
    pp_dump_integer_i8b_scalar("Number of rows", ++v, 2);
}
BENCHMARK(BM_DumpScalarLine);

void BM_DumpRealVector(benchmark::State &state) {
  quiet_stdout q;
  farray1<wp> v(1, state.range(0));
  for (i8b i = 1; i <= v.ubound(); ++i)
    v(i) = 0.5 * static_cast<wp>(i);
  for (auto _ : state)
    pp_dump_real_vector("Solutions", v, 1);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DumpRealVector)->Arg(10)->Arg(10000);

} // namespace
