// The variance-component tables of a fit with one unstructured matrix of order q (q(q+1)/2
// parameters): the labels alone (the walk the initial values use before a fit) and the whole report
// with the conversion of the sampling variance matrix. Both run once per fit; the walk must stay
// linear in the number of parameters (repeat labels are counted, not searched).
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"

#include "../tests/fit/reports/varcomp_fixture.hpp"

#include <benchmark/benchmark.h>

using namespace ondrel;

namespace {

void varcomp_labels_us(benchmark::State &state) {
  test::varcomp_fixture fit = test::us_fit(state.range(0));
  const communication c = test::api_symbols();
  error_handler eh;
  for (auto _ : state) {
    string_array labels;
    varcomp_table_guts(eh, c, false, fit.state(), nullptr, &labels);
    benchmark::DoNotOptimize(labels.elements.data());
  }
  if (eh.terminate)
    state.SkipWithError("the walk failed");
  state.SetItemsProcessed(state.iterations() * fit.GAMMAS.size());
}
BENCHMARK(varcomp_labels_us)->Arg(20)->Arg(60)->Arg(140)->Unit(benchmark::kMicrosecond);

void varcomp_report_us(benchmark::State &state) {
  test::varcomp_fixture fit = test::us_fit(state.range(0));
  const communication c = test::api_symbols();
  error_handler eh;
  const farray1<wp> ai = fit.AIINV;
  for (auto _ : state) {
    state.PauseTiming();
    fit.AIINV = ai;
    output_table_store otst;
    state.ResumeTiming();
    varcomp_fit_results r = fit.results();
    wp s = 0.0, rs = 0.0;
    bool gamma = false;
    i8b changes = 0;
    chunk_of_aidrpt(eh, c, otst, fit.state(), r, s, rs, gamma, changes);
    benchmark::DoNotOptimize(otst.ntables);
  }
  if (eh.terminate)
    state.SkipWithError("the report failed");
  state.SetItemsProcessed(state.iterations() * fit.GAMMAS.size());
}
BENCHMARK(varcomp_report_us)->Arg(20)->Arg(60)->Unit(benchmark::kMicrosecond);

} // namespace
