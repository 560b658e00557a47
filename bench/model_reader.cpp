// The model reader on a large model: 10^3 main effects and 10^3 two-factor interactions read
// against 10^4 data variables.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/core_data_type.hpp"
#include "job/driver/new_parse_linear_model.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

model_tables data_variables(i8b count) {
  model_tables mt;
  error_handler eh;
  // The tables are indexed from 1 to count below, so they are sized first.
  reallocate_factor_information(eh, count, mt);
  for (i8b k = 1; k <= count; ++k) {
    mt.FACTOR(k) = "v" + std::to_string(k);
    mt.FLEVEL(k) = mt.INTER(1, k) = 3;
    mt.NLEV(k) = 1;
    // With NLEV 1 throughout, k - 1 is the sum of NLEV over the variables before k: 3 for v4.
    mt.INTER(3, k) = k - 1;
  }
  mt.NFACT = count;
  return mt;
}

// Terms start at v2 because v1 is the response. With two of each, the fixed terms are v2 and v3
// and the interactions v2 with v5002 and v3 with v5003; up to 4999 interactions stay within 10000
// variables.
std::string large_model(i8b main_effects, i8b interactions) {
  std::string fixed, random;
  for (i8b k = 2; k < 2 + main_effects; ++k)
    fixed += (fixed.empty() ? "\"v" : ", \"v") + std::to_string(k) + "\"";
  for (i8b k = 2; k < 2 + interactions; ++k)
    random += std::string(random.empty() ? "" : ", ") + R"({"interaction": ["v)" + std::to_string(k) +
              R"(", "v)" + std::to_string(k + 5000) + R"("]})";
  return R"({"response": "v1", "fixed": {"terms": [)" + fixed + R"(]}, "random": {"terms": [)" + random +
         "]}}";
}

void read_large_model(benchmark::State &state) {
  const i8b variables = 10000;
  communication ct;
  ct.ct_reset(false);
  json_core json;
  json_tree model(json.parse(large_model(state.range(0), state.range(0))));
  model_tables mt = data_variables(variables);
  for (auto _ : state) {
    error_handler eh;
    output_table_store ots;
    core_data cd;
    // mt is kept across iterations, so NFACT goes back to the data variables alone; otherwise a
    // read would start from the count the last one left.
    mt.NFACT = variables;
    new_parse_linear_model(eh, ct, ots, json, nullptr, model.get(), mt, cd);
    if (eh.terminate)
      state.SkipWithError("the model was refused");
    benchmark::DoNotOptimize(mt.NFACTP);
  }
  state.counters["terms"] = static_cast<double>(mt.NFACTP);
  // Taken after the last iteration; anything above 10000 was added by that read.
  state.counters["factors"] = static_cast<double>(mt.NFACT);
}
BENCHMARK(read_large_model)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
