// Costs of the error handler on the paths every routine takes: entering and leaving, and adding
// messages (with and without the duplicate search of `unique`).
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace ondrel;

namespace {

// A routine one level deeper than the caller, as every routine of the library starts.
[[gnu::noinline]] void leaf(error_handler &eh) {
  eht_scope scope(eh, "LEAF_ROUTINE");
  benchmark::DoNotOptimize(eh.stack.depth);
}

void enter_leave(benchmark::State &state) {
  error_handler eh;
  const i8b depth = state.range(0);
  for (i8b i = 1; i < depth; ++i)
    eh.eht_enter("OUTER_ROUTINE");
  for (auto _ : state)
    leaf(eh);
  if (eh.stack.depth != depth - 1)
    state.SkipWithError("stack out of step");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(enter_leave)->Arg(10)->Arg(30)->Arg(50);

std::vector<std::string> texts(std::int64_t n) {
  std::vector<std::string> t;
  t.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    t.push_back("Record " + std::to_string(i + 1) + ": value out of range");
  return t;
}

// n distinct warnings of one routine and code: with `unique`, each add looks for an equal message
// among all those held (a keyed lookup; target for 10^5: under 50 ms). The handler is reset,
// not rebuilt, between iterations: a fresh one pays the first touch of its pages, which on some
// virtual machines costs more than the adding itself.
void add_warnings(benchmark::State &state, bool unique) {
  const std::int64_t n = state.range(0);
  const std::vector<std::string> t = texts(n);
  error_handler eh;
  eht_scope scope(eh, "READ_DATA");
  for (auto _ : state) {
    eh.eht_reset();
    for (const std::string &s : t)
      eh.eht_add({.message = s, .etype = ehs_warning, .ecode = ehc_io, .unique = unique});
    benchmark::DoNotOptimize(eh.message_count);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void add_warnings_plain(benchmark::State &state) {
  add_warnings(state, false);
}
void add_warnings_unique(benchmark::State &state) {
  add_warnings(state, true);
}
BENCHMARK(add_warnings_plain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(add_warnings_unique)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
