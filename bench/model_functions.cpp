// Bracket expansion and model-function call processing on large inputs: a product of two sums of n
// terms each (n^2 terms out), and a part of n calls through the call processing.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "model_description/api_process_model_function.hpp"
#include "model_description/expand_formula_module.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

// The formula symbols of the API front end.
communication front_end() {
  communication ct;
  ct.ct_reset(false);
  return ct;
}

// Builds a bracketed sum with names numbered from 1: 'a' and n = 3 give (a1+a2+a3).
std::string sum_of(char name, std::int64_t n) {
  std::string s = "(";
  for (std::int64_t k = 1; k <= n; ++k)
    s += (k > 1 ? "+" : "") + std::string(1, name) + std::to_string(k);
  return s + ")";
}

void product_of_sums(benchmark::State &state) {
  const communication ct = front_end();
  // For n = 2 the formula is (a1+a2):(b1+b2), which multiplies out to a1:b1, a1:b2, a2:b1 and
  // a2:b2.
  const std::string formula = sum_of('a', state.range(0)) + ":" + sum_of('b', state.range(0));
  std::string result;
  for (auto _ : state) {
    error_handler eh;
    result = expand_formula(eh, ct, formula);
    if (eh.terminate)
      state.SkipWithError("the formula was refused");
    benchmark::DoNotOptimize(result.data());
  }
  // Worked out from n, not counted in result: n = 100 reports 10000.
  state.counters["terms_out"] = static_cast<double>(state.range(0) * state.range(0));
  // The size given to the complexity fit is the n^2 terms of the output, so work in proportion to
  // the output is fitted as linear, not quadratic.
  state.SetComplexityN(state.range(0) * state.range(0));
}
BENCHMARK(product_of_sums)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->Complexity();

void calls_of_a_part(benchmark::State &state) {
  const communication ct = front_end();
  // For n = 2 the terms are lin of x1 and lin of x2; the arguments differ, so no call repeats
  // another.
  std::string terms = "{\"terms\": [";
  for (std::int64_t k = 1; k <= state.range(0); ++k)
    terms += std::string(k > 1 ? "," : "") + "{\"name\": \"lin\", \"arguments\": [\"x" + std::to_string(k) +
             "\"]}";
  terms += "]}";
  json_core json;
  for (auto _ : state) {
    // part, options and root are made anew outside the time, so whatever the call writes into them
    // cannot carry over to the next iteration.
    state.PauseTiming();
    json_tree part(json.parse(terms, "fixed"));
    json_tree options(json.create_object("options"));
    json_tree root(json.create_object());
    error_handler eh;
    state.ResumeTiming();
    api_process_model_functions(eh, ct, json, part.get(), options.get(), root.get(), "fixed", false, false,
                                true);
    if (eh.terminate)
      state.SkipWithError("the calls were refused");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(calls_of_a_part)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
