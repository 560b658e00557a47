// The transformation list of a job applied record by record, on one core: 20 transformations
// (arithmetic, SET, SUB, SEQ, a date, MM over 50 markers) on records of 60 fields, 10^5 and 10^6
// records; and MM alone over 50 and 200 markers, to see the pass grow with the markers.
#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "job/data/aidtrn.hpp"
#include "job/data/job_data.hpp"
#include "job/data/transformation_forms.hpp"
#include "numerics/random_streams.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel {
namespace {

// Times aidtrn running a parsed list of transformations over many records. The constructor of
// list_bench turns the texts into the arrays of job_data and fills a random pool from a fixed
// seed; run then copies one pool record at a time into a scratch row and passes it through the
// whole list. The benchmarks keep these objects static, so parsing and filling happen once,
// outside the timed loop, although the library may call a benchmark function several times.
constexpr i8b pool = 4096; // distinct records, cycled

// The loop bound is inclusive, so the text holds one number more than markers: 50 gives 51 values,
// from 0 to 1.5 in steps of 0.03.
std::string positions(int markers) {
  std::string text = "MM";
  for (int i = 0; i <= markers; ++i)
    text += " " + std::to_string(0.03 * i);
  return text;
}

struct list_bench {
  job_data jd;
  i8b count = 0;
  random_streams rs;
  i8b fields = 0;
  std::vector<wp> records; // pool x (fields + 1)

  list_bench(const std::vector<std::string> &texts, int markers) {
    error_handler eh;
    jd.transformation_arrays.allocate(1, 1, 0.0);
    jd.transformation_arrays_fill = 1;
    const std::vector<std::string> names = {"y"};
    const std::vector<i8b> one = {1};
    const transformation_variables vars{.NFACT = 1, .factor_names = names, .factor_fields = one};
    i8b target = 1;
    // One target and one count go through all the texts, so the list must be parsed in its written
    // order.
    for (const std::string &t : texts)
      process_transformation_text(eh, t, "y", target, vars, count, jd, rs);
    if (eh.terminate)
      throw std::runtime_error(eh.msg(eh.message_count).message);
    fields = 10 + markers;
    std::mt19937 engine(7);
    std::uniform_real_distribution<wp> u(0.0, 1.0);
    records.assign(static_cast<std::size_t>(pool * (fields + 1)), 0.0);
    for (i8b r = 0; r < pool; ++r) {
      wp *row = records.data() + r * (fields + 1);
      row[0] = 1.0;
      row[1] = 10.0 * u(engine) - 1.0;
      row[2] = 20.0 * u(engine);
      row[3] = 1 + static_cast<int>(5 * u(engine));
      row[4] = 10.0 * (1 + static_cast<int>(4 * u(engine)));
      // Integer division makes runs of seven equal values: records 0 to 6 hold 1, records 7 to 13
      // hold 2.
      row[5] = static_cast<wp>(r / 7 + 1);
      // Day, month and two-digit year packed into one number, such as 150398; days stop at 28, so
      // the date exists in every month.
      row[6] = (1 + static_cast<int>(28 * u(engine))) * 10000 + (1 + static_cast<int>(12 * u(engine))) * 100 +
               static_cast<int>(99 * u(engine));
      row[7] = u(engine);
      row[8] = 6.0 * u(engine);
      row[9] = u(engine) < 0.2 ? missing_value : u(engine);
      row[10] = 100.0 * u(engine);
      // About 30% of the markers are missing and the rest split evenly between -1 and 1.
      for (i8b m = 11; m <= fields; ++m)
        row[m] = u(engine) < 0.3 ? missing_value : (u(engine) < 0.5 ? -1.0 : 1.0);
    }
  }

  void run(benchmark::State &state) {
    const i8b n = state.range(0);
    error_handler eh;
    std::vector<wp> row(static_cast<std::size_t>(fields + 1));
    std::vector<i8b> counters(static_cast<std::size_t>(fields), 0);
    marker_map_cache marker_maps;
    for (auto _ : state) {
      i8b arithmetic = 0, kept = 0;
      for (i8b r = 1; r <= n; ++r) {
        // r counts from 1 and wraps round the pool: record 4096 reads slot 0, record 4097 slot 1.
        // Working on a copy keeps the pool the same for every pass.
        const wp *from = records.data() + (r % pool) * (fields + 1);
        std::copy(from, from + fields + 1, row.begin());
        i8b result = 0;
        aidtrn(eh, row, r, result, arithmetic, count, jd.transformation_values, jd.transformation_targets,
               jd.transformation_codes, jd.transformation_arrays, counters, rs, &marker_maps);
        kept += result;
      }
      benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * n);
  }
};

void BM_transformations_20(benchmark::State &state) {
  static list_bench b({"*2",         "+1",
                       "^0.5",       "D<0",
                       "V2/3",       "ABS",
                       "V3",         "SET 1 2 3 4 5 6",
                       "V4",         "SUB 10 20 30 40",
                       "V5",         "SEQ",
                       "V6",         "JDDM",
                       "V7=V1",      "*V2",
                       "V8>3",       "V9",
                       "NA 0",       "V8",
                       "EXP",        "V10",
                       "MOD 7",      "-2",
                       "MAX 0",      "V11",
                       positions(50)},
                      50);
  b.run(state);
}
BENCHMARK(BM_transformations_20)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_marker_map(benchmark::State &state) {
  // Both lists are built on the first call, whichever marker count it asks for.
  static list_bench b50({"V11", positions(50)}, 50);
  static list_bench b200({"V11", positions(200)}, 200);
  (state.range(1) == 50 ? b50 : b200).run(state);
}
BENCHMARK(BM_marker_map)->Args({100000, 50})->Args({100000, 200})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
