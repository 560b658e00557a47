// The sorted level order of one set of 10^6 text labels, and the lookup of a label near the end of a
// factor of 10^6 levels.
#include "foundation/error_handler_type.hpp"
#include "job/data/job_data.hpp"
#include "job/ordering/reordd.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/directives/level_lookup.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace ondrel;

// Sizes both label arrays and is the level count put in FLLKEY(2, 1). It must stay at or above
// 999999, because the look-up benchmark searches for label L999999.
constexpr i8b levels = 1000000;

// The fixed seed gives the same labels in the same shuffled order on every run. The numbers are
// drawn with replacement from 10^9 values, so a few hundred labels out of 10^6 can be expected to
// repeat.
farray1<std::string> shuffled_labels() {
  farray1<std::string> labels(1, levels);
  std::mt19937_64 rng(5);
  for (i8b k = 1; k <= levels; ++k)
    labels(k) = "level_" + std::to_string(rng() % 1000000000);
  return labels;
}

void BM_reordd_text_labels(benchmark::State &state) {
  const farray1<std::string> FCTRLL = shuffled_labels();
  farray1<ragged_column> columns(1, 1);
  for (auto _ : state) {
    // The key table, the order and the count are made anew, so no call to reordd starts from the
    // results of the one before.
    farray2<i8b> FLLKEY(1, fllkey_rows, 1, 1);
    FLLKEY(2, 1) = levels;
    FLLKEY(5, 1) = keyed_string_factor;
    farray2<i8b> LEVORD;
    i8b count = 1;
    error_handler eh;
    reordd(eh, LEVORD, columns, FCTRLL, 1, FLLKEY, count);
    benchmark::DoNotOptimize(LEVORD(1, 1));
  }
}
BENCHMARK(BM_reordd_text_labels)->Unit(benchmark::kMillisecond);

void BM_ox_levnum_last_label(benchmark::State &state) {
  farray1<std::string> FCTRLL(1, levels);
  // Label k is stored at level k, so the level to be found for L999999 is 999999, the last but
  // one.
  for (i8b k = 1; k <= levels; ++k)
    FCTRLL(k) = "L" + std::to_string(k);
  farray2<i8b> INTER(1, 4, 1, 1);
  INTER(1, 1) = 1;
  farray1<i8b> FLEVEL(1, 1);
  FLEVEL(1) = levels;
  farray1<std::string> FACTOR(1, 1);
  FACTOR(1) = "f";
  farray1<i2b> codes(1, 1);
  codes(1) = 1;
  farray2<i8b> FLLKEY(1, fllkey_rows, 1, 1);
  FLLKEY(2, 1) = levels;
  FLLKEY(3, 1) = -1;
  FLLKEY(5, 1) = keyed_string_factor;
  const level_lookup_tables t{&INTER, &FLEVEL, &FACTOR, &codes, &FLLKEY, &FCTRLL, nullptr, nullptr};
  for (auto _ : state) {
    // The line and the position are reset for each look-up, so the scan starts at the first
    // character again; the blank closes the token.
    std::string line = "L999999 ";
    i8b pos = 1;
    error_handler eh;
    benchmark::DoNotOptimize(ox_levnum(eh, line, pos, 1, &t, static_cast<i8b>(line.size())));
  }
}
BENCHMARK(BM_ox_levnum_last_label)->Unit(benchmark::kMillisecond);

} // namespace
