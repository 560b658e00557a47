// The initial values of a fit with one unstructured matrix of order q (about q^2/2 parameters; q = 447
// gives 10^5): labelling every parameter, applying a job list that names each of them once, and
// TABLE_INITVALS with its duplicate check. All three run once per job and must stay linear in the
// number of parameters.
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "job/initial_values/get_initial_values_from_json.hpp"
#include "job/initial_values/store_initial_values_table.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"
#include "output/output_table_store_type.hpp"

#include "../tests/fit/reports/varcomp_fixture.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

void initial_values_label_apply_and_table(benchmark::State &state) {
  test::varcomp_fixture fit = test::us_fit(state.range(0), false);
  const communication c = test::api_symbols();
  error_handler eh;
  string_array labels;
  varcomp_table_guts(eh, c, false, fit.state(), nullptr, &labels);
  std::string job = R"({"initial_values": [)";
  for (i8b k = 1; k <= labels.sat_size(); ++k)
    if (labels.elements(k).text)
      job += std::string(job.back() == '[' ? "" : ",") + R"({"term": ")" + *labels.elements(k).text +
             R"(", "value": 0.25})";
  job += "]}";
  json_core json;
  json_tree root(json.parse(job, "TOP_LEVEL"));
  for (auto _ : state) {
    string_array made;
    varcomp_table_guts(eh, c, false, fit.state(), nullptr, &made);
    get_initial_values_from_json(eh, json, root.get(), fit.GAMMAS, fit.GCON, made);
    output_table_store otst;
    store_initial_values_table(eh, otst, fit.GAMMAS, fit.GCON, made);
    benchmark::DoNotOptimize(otst.tables.data());
  }
  if (eh.terminate)
    state.SkipWithError("the initial values failed");
  state.SetItemsProcessed(state.iterations() * fit.GAMMAS.size());
}
BENCHMARK(initial_values_label_apply_and_table)->Arg(20)->Arg(447)->Unit(benchmark::kMillisecond);

} // namespace
