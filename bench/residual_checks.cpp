// The post-fit residual pictures at large sizes: the sample variogram of 10^3 to 10^4 points of two
// coordinates in eight sectors (n(n-1)/2 pairs, one square root each), and the residual checks of a
// one-column section of 10^5 to 10^6 records (plot, slopes, distribution, outlier scan). The residual
// and report units are connected to /dev/null, so the figures are the computing and formatting.
#include "fit/reports/residual_checks.hpp"
#include "fit/reports/spatial_variogram.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace {

struct null_units {
  null_units() {
    io_open(residual_file_unit, "/dev/null");
    io_open(report_file_unit, "/dev/null");
  }
  ~null_units() {
    io_close(residual_file_unit);
    io_close(report_file_unit);
  }
};

void BM_spatvg(benchmark::State &state) {
  const i8b n = state.range(0);
  std::mt19937 gen(3);
  std::uniform_real_distribution<wp> pos(0.0, 100.0);
  std::normal_distribution<wp> val(0.0, 1.0);
  std::vector<wp> xy, v;
  for (i8b i = 0; i < n; ++i) {
    xy.push_back(pos(gen));
    xy.push_back(pos(gen));
    v.push_back(val(gen) + 0.02 * xy[xy.size() - 2]);
  }
  const null_units units;
  for (auto _ : state)
    spatvg(1, fspan1<const wp>(xy.data(), 1, 2 * n), n, 2, fspan1<const wp>(v.data(), 1, n),
           residual_file_unit, false, "", 8);
  state.SetItemsProcessed(state.iterations() * n * (n - 1) / 2);
}
BENCHMARK(BM_spatvg)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_reschk(benchmark::State &state) {
  const i8b n = state.range(0);
  std::mt19937 gen(5);
  std::uniform_real_distribution<wp> fit(2.0, 40.0);
  std::normal_distribution<wp> noise(0.0, 1.0);
  std::vector<wp> R, F;
  for (i8b i = 0; i < n; ++i) {
    F.push_back(fit(gen));
    R.push_back(0.3 * std::pow(F.back(), 0.8) * noise(gen));
  }
  const null_units units;
  const reschk_values values{.R = fspan1<const wp>(R.data(), 1, n),
                             .S2 = {},
                             .S3 = {},
                             .F = fspan1<const wp>(F.data(), 1, n),
                             .N = n,
                             .ncol = 1};
  for (auto _ : state) {
    error_handler eh;
    reschk(eh, 1, values, true, false, 0);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_reschk)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
