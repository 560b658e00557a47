// TABLE_SLN for a random factor of 10^6 numeric levels and a labelled factor of 100 levels: the
// labelling must stay linear in the number of equations.
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/solution_table.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace ondrel;

// Builds a two-term model by hand once, outside the timing loop, so that the loop measures only
// the table dump and its per-run objects.
void BM_SolutionTable(benchmark::State &state) {
  const i8b nrandom = state.range(0), nlabel = 100;
  // Bounds are inclusive: the loop below fills 1 to 100 and leaves slot 101 as constructed.
  farray1<std::string> FCTRLL(1, nlabel + 1);
  for (i8b i = 1; i <= nlabel; ++i)
    FCTRLL(i) = "Label" + std::to_string(i);
  farray2<i8b> FLLKEY(1, 5, 1, 1);
  FLLKEY.fill(0);
  FLLKEY(2, 1) = nlabel, FLLKEY(3, 1) = -1, FLLKEY(5, 1) = 1;
  farray2<i8b> INTER(1, 4, 1, 2);
  INTER.fill(0);
  INTER(3, 1) = 0, INTER(3, 2) = 1;
  farray1<i2b> FCLASS(0, 1);
  FCLASS(0) = 1, FCLASS(1) = 0;
  const std::vector<std::string> names{"Variety", "Animal"};
  const std::vector<i8b> MAINEFF{1, 1}, NLEV{nlabel, nrandom}, ids{1, 2}, neqs{nlabel, nrandom}, zeros{0, 0};
  std::vector<i8b> AIOPT(80, 0);
  // One equation beyond the factor levels, matching ndense = 1: with 100000 random levels, 1 + 100
  // + 100000 = 100101.
  const i8b neq = 1 + nlabel + nrandom;
  std::vector<wp> soln(neq, 1.5), se(neq, 0.25);
  aidrpt_state s;
  s.terms = {.nterms = 2,
             .term_id = ids,
             .term_sizes = neqs,
             .term_df = neqs,
             .term_struct = zeros,
             .report_flag = zeros,
             .names = names,
             .INTER = INTER,
             .neq = neq,
             .ndense = 1};
  s.MAINEFF = MAINEFF;
  s.AIOPT = AIOPT;
  s.SOLN = soln;
  s.cinv_diag = se;
  sln_label_state x;
  x.labels.FCTRLL = FCTRLL;
  x.labels.FLLKEY = FLLKEY;
  x.NLEV = NLEV;
  x.FCLASS = FCLASS;
  // Held by address, so x must stay alive until the last dump.
  s.sln_labels = &x;
  communication ct;
  ct.ct_reset(false);
  for (auto _ : state) {
    // A fresh handler and table each run keep rows and errors from carrying over; their
    // construction and destruction are timed too.
    error_handler eh;
    output_table table;
    l_aidrpt_slnform_dump(eh, ct, s, table, "    ", 1.0);
    benchmark::DoNotOptimize(table.nrows);
  }
  // Counts factor levels only, 100100 a run at the smaller size; linear labelling keeps items per
  // second roughly level between sizes.
  state.SetItemsProcessed(state.iterations() * (neq - 1));
}
BENCHMARK(BM_SolutionTable)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
