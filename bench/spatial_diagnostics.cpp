// The variogram and the diagnostics of a residual field after a fit: linear in the pairs of cells the
// variogram visits (each cell with the cells up to 163 rows above and 164 columns either side), and
// well under a second for a field of 100 x 100 plots.
#include "fit/reports/sample_variogram_2d.hpp"
#include "fit/reports/spatial_diagnostics_2d.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace ondrel;

namespace {

std::vector<wp> field(i8b nrow, i8b ncol) {
  std::vector<wp> v(static_cast<std::size_t>(nrow * ncol));
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = std::sin(0.37 * static_cast<wp>(k)) + 0.001 * static_cast<wp>(k % 17);
  v[7] = missing_value;
  return v;
}

// The pairs visited: row distance below 164, column distance at most 164, both orders within a row.
double pairs(i8b nrow, i8b ncol) {
  double n = 0.0;
  for (i8b d = 0; d < std::min<i8b>(nrow, 164); ++d) {
    double cols = 0.0;
    for (i8b e = -std::min<i8b>(ncol - 1, 164); e <= std::min<i8b>(ncol - 1, 164); ++e)
      cols += static_cast<double>(ncol - std::abs(e));
    n += static_cast<double>(nrow - d) * cols;
  }
  return n;
}

// A captured unit: the lines go to a scratch file, never to the working directory.
struct scratch_units {
  scratch_units() {
    io_open_capture(residual_file_unit);
    io_open_capture(report_file_unit);
  }
  ~scratch_units() {
    io_close(residual_file_unit);
    io_close(report_file_unit);
  }
};

void variogram(benchmark::State &state) {
  const i8b nrow = state.range(0), ncol = state.range(1);
  const std::vector<wp> x = field(nrow, ncol);
  scratch_units units;
  error_handler eh;
  for (auto _ : state)
    s2dsvg(eh, "field", fspan1<const wp>(x), nrow, ncol, 1.0, residual_file_unit, true, true, missing_value);
  if (eh.terminate)
    state.SkipWithError("the variogram failed");
  state.counters["pairs/s"] = benchmark::Counter(pairs(nrow, ncol) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(variogram)->Args({100, 100})->Args({50, 400})->Args({400, 50})->Unit(benchmark::kMillisecond);

void diagnostics(benchmark::State &state) {
  const i8b nrow = state.range(0), ncol = state.range(1);
  const std::vector<wp> x = field(nrow, ncol);
  scratch_units units;
  error_handler eh;
  for (auto _ : state)
    auto2d(eh, 1, fspan1<const wp>(x), 0.5, nrow, ncol, 12, nrow * ncol, 1,
           {.spatial = true, .variogram_print = true, .directional = false}, "Residuals");
  if (eh.terminate)
    state.SkipWithError("the diagnostics failed");
}
BENCHMARK(diagnostics)->Args({100, 100})->Unit(benchmark::kMillisecond);

} // namespace
