// The model block and the data set groups on large inputs: a fixed formula of ten thousand terms (a
// hundred of them repeated) through the term trees and the duplicate pass, and a data set of ten
// thousand variables with a thousand group statements of five columns.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "model_description/api_expand_datasets.hpp"
#include "model_description/api_expand_model.hpp"
#include "model_description/formula_string_to_jptr.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

// n terms x1 ... x(n - 100), then x1 ... x100 again.
std::string long_formula(int n) {
  std::string formula;
  for (int k = 1; k <= n; ++k)
    formula += (k > 1 ? " + x" : "x") + std::to_string(k <= n - 100 ? k : k - (n - 100));
  return formula;
}

void formula_to_terms(benchmark::State &state) {
  communication ct;
  ct.ct_reset(false);
  const std::string formula = long_formula(static_cast<int>(state.range(0)));
  json_core json;
  for (auto _ : state) {
    error_handler eh;
    json_tree parent(json.create_object());
    api_formula_string_to_jptr(eh, ct, json, parent.get(), formula, "fixed");
    if (eh.terminate)
      state.SkipWithError("the formula was refused");
    benchmark::DoNotOptimize(parent.get());
  }
}
BENCHMARK(formula_to_terms)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole fixed part: term tree, intercept, calls walked, duplicates dropped with their warning.
void fixed_part_with_duplicates(benchmark::State &state) {
  communication ct;
  ct.ct_reset(false);
  const std::string job =
      R"({"model": {"fixed": ")" + long_formula(static_cast<int>(state.range(0))) + R"("}})";
  json_core json;
  i8b left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json_tree root(json.parse(job));
    json_tree options(json.create_object("options"));
    error_handler eh;
    state.ResumeTiming();
    api_expand_model(eh, ct, json, root->member("model"), options.get(), root.get(), false);
    if (eh.terminate)
      state.SkipWithError("the model was refused");
    left = root->member("model")->member("fixed")->member("terms")->child_count();
  }
  state.counters["terms_left"] = static_cast<double>(left);
}
BENCHMARK(fixed_part_with_duplicates)->Arg(10000)->Unit(benchmark::kMillisecond);

void data_set_groups(benchmark::State &state) {
  const int nvar = static_cast<int>(state.range(0)), ngroup = static_cast<int>(state.range(1));
  std::string job = R"({"dataset": {"variables": [)";
  for (int k = 1; k <= nvar; ++k)
    job += (k > 1 ? "," : "") + std::string(R"({"name": "v)") + std::to_string(k) +
           R"(", "field_type": "vt_variate"})";
  job += R"(], "group": {)";
  for (int g = 0; g < ngroup; ++g) {
    job += (g > 0 ? "," : "") + std::string(R"("g)") + std::to_string(g) + R"(": [)";
    for (int m = 1; m <= 5; ++m) // columns by name and by number, spread over the data set
      job += (m > 1 ? "," : "") +
             (m % 2 == 0 ? std::to_string(g * 5 + m) : "\"v" + std::to_string(g * 5 + m) + "\"");
    job += "]";
  }
  job += "}}}";
  json_core json;
  i8b left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json_tree root(json.parse(job));
    error_handler eh;
    state.ResumeTiming();
    api_expand_datasets(eh, json, root.get());
    if (eh.terminate)
      state.SkipWithError("the groups were refused");
    left = root->member("dataset")->member("variables")->child_count();
  }
  state.counters["variables_left"] = static_cast<double>(left);
}
BENCHMARK(data_set_groups)->Args({10000, 1000})->Unit(benchmark::kMillisecond);

} // namespace
