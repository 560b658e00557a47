// The job's random streams: 10^7 uniform values in one call and 10^7 normal values one call each,
// on one core.
#include "numerics/random_streams.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace ondrel {
namespace {

constexpr i8b values = 10000000;

void BM_k7urnm_uniforms(benchmark::State &state) {
  random_streams rs;
  i4b used = 0;
  k7ursi(123456, 1, used, rs);
  std::vector<wp> u(static_cast<std::size_t>(values));
  for (auto _ : state) {
    k7urnm(u.data(), values, 1, rs);
    benchmark::DoNotOptimize(u.data());
  }
  state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_k7urnm_uniforms)->Unit(benchmark::kMillisecond);

void BM_k7vnrv_normals(benchmark::State &state) {
  random_streams rs;
  i4b used = 0;
  k7ursi(123456, 1, used, rs);
  rs.current = 1;
  for (auto _ : state) {
    wp sum = 0.0;
    for (i8b i = 0; i < values; ++i)
      sum += k7vnrv(1.0, rs);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_k7vnrv_normals)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
