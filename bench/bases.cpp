// The smoothing-spline basis of spl(x) with a knot at every one of 1000 and 3000 distinct points (k = 0,
// no default number of knots): points, penalty matrices, the knot rows and the rows of the points.
#include "foundation/error_handler_type.hpp"
#include "job/summary/spline_basis.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace ondrel;

void BM_spline_knots_at_every_point(benchmark::State &state) {
  const i8b m = state.range(0);
  std::vector<wp> values(static_cast<std::size_t>(m));
  for (i8b i = 0; i < m; ++i)
    values[static_cast<std::size_t>(i)] = static_cast<wp>(i) + 0.3 * std::sin(static_cast<wp>(i));
  const spline_settings settings{.kind = basis_spl, .k = 0, .resolution = 1e6, .regular_points = 0};
  for (auto _ : state) {
    error_handler eh;
    std::vector<i8b> point;
    spline_support support;
    spline(eh, "spl(x)", values, settings, point, support);
    if (support.ncol != m - 2)
      state.SkipWithError("the basis does not have a column per inner knot");
    benchmark::DoNotOptimize(support.z.data());
  }
}
BENCHMARK(BM_spline_knots_at_every_point)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

} // namespace
