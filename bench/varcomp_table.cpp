// The variance-component tables of a fit with one unstructured matrix of order q (q(q+1)/2
// parameters): the labels alone (the walk the initial values use before a fit) and the whole report
// with the conversion of the sampling variance matrix. Both run once per fit; the walk must stay
// linear in the number of parameters (repeat labels are counted, not searched).
#include "api/communication_type.hpp"
#include "fit/reports/chunk_of_aidrpt.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "job/core_data_type.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

using namespace ondrel;

namespace {

struct us_fit {
  farray2<i8b> STRUC{1, 16, 1, 2}, SECTIONS{1, 3, 1, 1}, INTER{1, 4, 1, 4}, AIMAP;
  farray1<wp> GAMMAS, GAMMA0, AIINV;
  farray1<i8b> GCON, GTYPE, GGROUP, term_struct{1, 2}, term_neq{1, 2}, term_name{1, 2}, term_skip{1, 2};
  farray1<i8b> FLEVEL{1, 4};
  farray1<std::string> FACTOR{1, 4}, model_names;
  i8b n = 0;

  explicit us_fit(i8b q) {
    const i8b npar = q * (q + 1) / 2;
    n = npar + 2;
    FACTOR(1) = "mu";
    FACTOR(2) = "units";
    FACTOR(3) = "Trait";
    FACTOR(4) = "us(Trait):gen";
    model_names.allocate(variance_model_code_first, variance_model_code_last);
    smtext(model_names, variance_model_name_width);
    for (auto *a : {&GAMMAS, &GAMMA0})
      a->allocate(1, n, 0.5);
    for (auto *a : {&GCON, &GGROUP})
      a->allocate(1, n, 0);
    GTYPE.allocate(1, n, 4);
    AIMAP.allocate(1, 2, 1, n);
    for (i8b k = 2; k <= n; ++k) {
      AIMAP(1, k) = k - 1;
      GCON(k) = 1;
    }
    term_struct(1) = 0;
    term_name(1) = 1;
    term_struct(2) = 0;
    term_name(2) = 4;
    SECTIONS(1, 1) = 1000;
    SECTIONS(2, 1) = 2;
    STRUC(1, 1) = 1000;
    STRUC(1, 2) = q;
    STRUC(2, 2) = npar;
    STRUC(3, 2) = 9;
    STRUC(4, 2) = 3;
    STRUC(14, 2) = 4;
    STRUC(16, 2) = 3;
    const i8b m = n - 1;
    AIINV.allocate(1, m * (m + 1) / 2, 0.0);
    for (i8b i = 1; i <= m; ++i)
      AIINV(i * (i + 1) / 2) = 0.01;
  }
  varcomp_fit_state state() {
    return {.NSTRUC = 2,
            .STRUC = STRUC,
            .NSECT = 1,
            .NRSTRUC = 1,
            .SECTIONS = SECTIONS,
            .NSCALE = 1,
            .NGAMMA = n,
            .GAMMAS = GAMMAS,
            .GCON = GCON,
            .GTYPE = GTYPE,
            .GGROUP = GGROUP,
            .nterms = 2,
            .term_struct = term_struct,
            .term_neq = term_neq,
            .term_name = term_name,
            .term_skip = term_skip,
            .FACTOR = FACTOR,
            .FLEVEL = FLEVEL,
            .INTER = INTER,
            .model_names = model_names_by_code(model_names),
            .NUNITS = 1000};
  }
};

communication api() {
  communication c;
  c.ct_reset(false);
  return c;
}

void varcomp_labels_us(benchmark::State &state) {
  us_fit fit(state.range(0));
  const communication c = api();
  error_handler eh;
  for (auto _ : state) {
    string_array labels;
    varcomp_table_guts(eh, c, false, fit.state(), nullptr, &labels);
    benchmark::DoNotOptimize(labels.elements.data());
  }
  if (eh.terminate)
    state.SkipWithError("the walk failed");
  state.SetItemsProcessed(state.iterations() * fit.n);
}
BENCHMARK(varcomp_labels_us)->Arg(20)->Arg(60)->Arg(140)->Unit(benchmark::kMicrosecond);

void varcomp_report_us(benchmark::State &state) {
  us_fit fit(state.range(0));
  const communication c = api();
  error_handler eh;
  const farray1<wp> ai = fit.AIINV;
  for (auto _ : state) {
    state.PauseTiming();
    fit.AIINV = ai;
    output_table_store otst;
    state.ResumeTiming();
    varcomp_fit_results r{
        .sigma2 = 2.0, .GAMMA0 = fit.GAMMA0, .AIINV = fit.AIINV, .NAI = fit.n - 1, .AIMAP = fit.AIMAP};
    wp s = 0.0, rs = 0.0;
    bool gamma = false;
    i8b changes = 0;
    chunk_of_aidrpt(eh, c, otst, fit.state(), r, s, rs, gamma, changes);
    benchmark::DoNotOptimize(otst.ntables);
  }
  if (eh.terminate)
    state.SkipWithError("the report failed");
  state.SetItemsProcessed(state.iterations() * fit.n);
}
BENCHMARK(varcomp_report_us)->Arg(20)->Arg(60)->Unit(benchmark::kMicrosecond);

} // namespace
