// The model description on large inputs: long additive and factorial formulae through the
// standardisation, and many predict requests gathered by the rewrite driver.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"
#include "model_description/standardise_formula_string.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

communication api_syntax() {
  communication ct;
  ct.ct_reset(false);
  return ct;
}

// Both formula benchmarks end here; result lives outside the loop so its length can be reported
// after the last iteration.
void standardise(benchmark::State &state, const std::string &formula) {
  const communication ct = api_syntax();
  std::string result;
  for (auto _ : state) {
    error_handler eh;
    standardise_formula_string(eh, ct, formula, result);
    if (eh.terminate)
      state.SkipWithError("the formula was refused");
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["result_chars"] = static_cast<double>(result.size());
}

void additive_formula(benchmark::State &state) {
  std::string formula;
  for (int k = 1; k <= state.range(0); ++k)
    formula += (k > 1 ? " + x" : "x") + std::to_string(k);
  standardise(state, formula);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(additive_formula)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void factorial_formula(benchmark::State &state) {
  // By the usual crossing rule ten factors give 2^10 - 1 = 1023 main effects and interactions from
  // this short string.
  standardise(state, "a*b*c*d*e*f*g*h*i*j");
}
BENCHMARK(factorial_formula)->Unit(benchmark::kMillisecond);

// An empty callback, so it adds no work of its own to the time.
void pass_through(error_handler &, const communication &, json_core &, json_value *) {}

void gathered_predicts(benchmark::State &state) {
  const communication ct = api_syntax();
  std::string job = "{\"model\": {}";
  // The key predict repeats at the top level with an x after every tenth: 100 predicts come in ten
  // runs of ten, split by other members.
  for (int k = 1; k <= state.range(0); ++k)
    job +=
        ", \"predict\": {\"classify\": \"a" + std::to_string(k) + "\"}" + (k % 10 == 0 ? ", \"x\": 1" : "");
  job += "}";
  for (auto _ : state) {
    // The call rewrites the tree, so each iteration parses a new one, outside the time.
    state.PauseTiming();
    json_core json;
    json_tree root(json.parse(job));
    state.ResumeTiming();
    error_handler eh;
    api_standardise_and_expand_predict(eh, ct, json, root.get(), &pass_through);
    // The gathered predict must hold one child per request; terminate is tested first, so a
    // refused tree is not looked into.
    if (eh.terminate || root->member("predict")->child_count() != state.range(0))
      state.SkipWithError("the predicts were not gathered");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(gathered_predicts)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace
