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

// mu, the residual scale on 1000 units, and us(Trait):gen of order q with AI positions for all.
test::varcomp_fixture us_fit(i8b q) {
  const i8b npar = q * (q + 1) / 2;
  const i8b n = npar + 2;
  test::varcomp_fixture f({"mu", "units", "Trait", "us(Trait):gen"}, n);
  f.nunits = 1000;
  f.term(0, 1, 1);
  f.term(0, 4, 1);
  f.param(2, 1.0, 1, 1, 1);
  for (i8b k = 3; k <= n; ++k)
    f.param(k, 0.5, 4, 1, k - 1);
  f.sections({{1000, 2}}, 1);
  f.structure(1000, 0, 0, 0);
  f.structure(q, npar, 9, 3, 4, 3);
  std::vector<wp> ai(static_cast<std::size_t>((n - 1) * n / 2), 0.0);
  for (i8b i = 1; i <= n - 1; ++i)
    ai[static_cast<std::size_t>(i * (i + 1) / 2 - 1)] = 0.01;
  f.matrix(ai, n - 1);
  f.sigma2 = 2.0;
  return f;
}

void varcomp_labels_us(benchmark::State &state) {
  test::varcomp_fixture fit = us_fit(state.range(0));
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
  test::varcomp_fixture fit = us_fit(state.range(0));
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
