// Filling output tables row by row without a preset row count: the time per row must not grow with
// the number of rows.
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

// A table of n rows x 5 columns (3 real, 1 integer, 1 string), filled the way producers fill tables
// whose length they do not know in advance.
void fill_rows(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string labels[] = {"a", "bb", "ccc", "dddd"};
  for (auto _ : state) {
    error_handler eh;
    eh.eht_enter("BENCH");
    output_table_store store;
    output_table &t = store.table(store.otst_register_table(eh));
    t.ott_setup(eh, "TABLE_BENCH");
    t.ott_add_column(eh, 2, "EST");
    t.ott_add_column(eh, 2, "SE");
    t.ott_add_column(eh, 2, "Z");
    t.ott_add_column(eh, 1, "DF");
    t.ott_add_column(eh, 3, "LEVEL");
    for (i8b r = 1; r <= n; ++r) {
      t.ott_next_row(eh);
      t.ott_set_real_values(eh, r * 0.5, 0.25, 2.0);
      t.ott_set_integer_values(eh, r);
      t.ott_set_string_values(eh, labels[r & 3]);
    }
    benchmark::DoNotOptimize(t.alloc_nrows);
    if (eh.message_count != 0)
      state.SkipWithError("messages while filling");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(fill_rows)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
