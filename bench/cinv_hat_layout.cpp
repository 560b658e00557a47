// Hat values of records with 5 to 20 design entries over a selected inverse of 10^5 sparse equations
// (linear in the entries), and TABLE_YHT for records with shuffled positions (the stable ordering must
// not be quadratic).
#include "fit/reports/cinv_hat_layout.hpp"
#include "fit/reports/fitted_values_table.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace ondrel;

// The inverse and the records are built once, ahead of the timed loop, so only airhat is measured;
// the fixed seed gives the same data on every run.
void BM_Airhat(benchmark::State &state) {
  const i8b nrec = state.range(0), q = 50, neq = q + 100000;
  std::mt19937_64 rng(7);
  // Runs of 24 cells per sparse equation: the diagonal, 22 random lower columns, and key 1.
  std::vector<i8b> keys, run_end(static_cast<std::size_t>(neq), 0);
  std::vector<wp> values;
  for (i8b e = q + 1; e <= neq; ++e) {
    std::vector<i8b> cols{e};
    std::uniform_int_distribution<i8b> col(2, e - 1);
    for (int k = 0; k < 22; ++k)
      cols.push_back(col(rng));
    // The draws lie in 2 to e - 1, so the descending sort keeps the diagonal e first, and key 1,
    // added after it, comes last and just once.
    std::sort(cols.rbegin(), cols.rend());
    cols.push_back(1);
    for (i8b c : cols) {
      keys.push_back(c);
      values.push_back(0.01);
    }
    // Running end of the keys: equation 51 sets run_end[50] to 24, equation 52 sets run_end[51] to
    // 48. The first q places stay 0, as the dense equations have no run.
    run_end[static_cast<std::size_t>(e - 1)] = static_cast<i8b>(keys.size());
  }
  std::vector<wp> dense(static_cast<std::size_t>(q * (q + 1) / 2), 0.02), reals;
  std::vector<i8b> eqs, start;
  std::uniform_int_distribution<i8b> nent(5, 20), eq(2, neq);
  i8b entries = 0;
  for (i8b r = 0; r < nrec; ++r) {
    // Zero-based offset of the record's first slot. Each record is framed by a 1.0 and a 0.0, both
    // with equation 0, so 5 distinct equations take 7 slots.
    start.push_back(static_cast<i8b>(reals.size()));
    reals.push_back(1.0), eqs.push_back(0);
    std::vector<i8b> row;
    const i8b n = nent(rng);
    for (i8b k = 0; k < n; ++k)
      row.push_back(eq(rng));
    // unique drops only neighbouring repeats, hence the sort. Repeated draws can leave the row
    // shorter than n, so entries is counted from the row afterwards.
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    for (i8b u : row)
      reals.push_back(1.0), eqs.push_back(u);
    entries += static_cast<i8b>(row.size());
    reals.push_back(0.0), eqs.push_back(0);
  }
  std::vector<wp> activity(static_cast<std::size_t>(neq), 1.0), hats(static_cast<std::size_t>(nrec)),
      assoc(static_cast<std::size_t>(nrec));
  for (auto _ : state) {
    error_handler eh;
    airhat(eh, nrec, {reals, eqs, start}, q, activity, assoc, hats, 1.0, dense, {keys, values}, run_end);
    benchmark::DoNotOptimize(hats.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
  // Seconds per design entry.
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(entries),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Airhat)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FittedValuesTable(benchmark::State &state) {
  const i8b nrec = state.range(0);
  std::vector<i8b> POS(static_cast<std::size_t>(nrec));
  std::iota(POS.begin(), POS.end(), i8b{0});
  std::shuffle(POS.begin(), POS.end(), std::mt19937_64(3));
  std::vector<wp> working0(static_cast<std::size_t>(nrec), 2.0), res0(static_cast<std::size_t>(nrec), 0.5),
      hat(static_cast<std::size_t>(nrec), 0.1);
  for (auto _ : state) {
    state.PauseTiming();
    // res goes in as a writable span, so each pass starts from new copies, made while the clock is
    // stopped.
    std::vector<wp> working = working0, res = res0;
    output_table t;
    state.ResumeTiming();
    error_handler eh;
    benchmark::DoNotOptimize(new_aidrst(eh, POS, nrec, fspan2<wp>(res.data(), 1, nrec, 1, 1), hat, working,
                                        {.family = 3, .link = 5, .residual_kind = 1}, t));
  }
}
BENCHMARK(BM_FittedValuesTable)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
