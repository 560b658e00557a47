// Printing result tables as text: the time per row must not grow with the number of rows.
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_type.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

// n rows x 5 columns (3 real, 1 integer, 1 string) with headers, a spanning label and an inserted line
// every 100 rows, printed on a scratch file.
void print_rows(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string labels[] = {"a", "bb", "ccc", "dddd"};
  error_handler eh;
  output_table t;
  t.ott_setup(eh, "TABLE_BENCH");
  t.ott_add_column(eh, 3, "LEVEL", {.name = "Level"});
  t.ott_add_column(eh, 2, "EST", {.name = "Estimate", .fmt = "F10.4"});
  t.ott_add_column(eh, 2, "SE", {.name = "Std error", .fmt = "G12.5"});
  t.ott_add_column(eh, 2, "P", {.name = "P", .fmt = "F7.4", .cutoff = "<0.0001"});
  t.ott_add_column(eh, 1, "DF", {.name = "df"});
  t.ott_add_spanning_label(eh, "Effects", 2, 3);
  for (i8b r = 1; r <= n; ++r) {
    t.ott_next_row(eh);
    t.ott_set_string_values(eh, labels[r & 3]);
    t.ott_set_real_values(eh, r * 0.5, 0.25 / static_cast<wp>(r), 1.0 / static_cast<wp>(r));
    t.ott_set_integer_values(eh, r);
    if (r % 100 == 0)
      t.ott_insert_text(eh, "----");
  }
  i4b unit = -1;
  io_settings scratch;
  scratch.status = io_file_status::scratch;
  if (io_open_new_unit(unit, "", scratch) != io_ok) {
    state.SkipWithError("no scratch file");
    return;
  }
  for (auto _ : state) {
    io_rewind(unit);
    t.ott_pretty_print(eh, unit);
  }
  io_close(unit);
  if (eh.message_count != 0)
    state.SkipWithError("messages while printing");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(print_rows)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
