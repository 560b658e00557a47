// The timing loop of the structure benchmarks: a fresh structure per evaluation, built and destroyed
// outside the timing, evaluated once inside it.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

namespace ondrel::bench {

// make() gives a std::unique_ptr to a structure with run() and an error handler eh.
template <class Make> void evaluate_fresh(benchmark::State &state, Make make, const char *failure) {
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make();
    state.ResumeTiming();
    s->run();
    benchmark::ClobberMemory();
    failed = failed || s->eh.terminate;
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  if (failed)
    state.SkipWithError(failure);
}

} // namespace ondrel::bench
