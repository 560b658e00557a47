// The per-iteration progress report of a fit: one TABLE_TRACE row and one trace message to a host
// that discards the text. It runs once per iteration and must not show in a fit's time.
#include "fit/reports/iteration_trace.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

using namespace ondrel;

namespace {

extern "C" void discarding_monitor(i4b *status, const char *text, i4b length) {
  benchmark::DoNotOptimize(text);
  benchmark::DoNotOptimize(length);
  *status = 0;
}

void trace_row_and_message(benchmark::State &state) {
  const i8b n = state.range(0);
  farray1<wp> gammas(1, n);
  for (i8b i = 1; i <= n; ++i)
    gammas(i) = 0.1 * static_cast<wp>(i);
  communication comm;
  comm.monfn = discarding_monitor;
  error_handler eh;
  output_table_store store;
  i8b clock = 0;
  // The first call of a fit declares the columns; what repeats every iteration is a row and a message.
  handle_trace(eh, comm, store, 100, 1, -100.0, 1.0, 1000, clock,
               {.restrained = 0, .flag = " ", .gammas = &gammas, .first = 1, .last = n});
  i8b it = 1;
  for (auto _ : state) {
    ++it;
    handle_trace(eh, comm, store, 100, it, -100.0 + static_cast<wp>(it), 1.0, 1000, clock,
                 {.restrained = 0, .flag = " ", .gammas = &gammas, .first = 1, .last = n});
  }
  if (eh.terminate)
    state.SkipWithError("the trace failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(trace_row_and_message)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
