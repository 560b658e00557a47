// Linear functions of variance parameters appended to the working parameter set: 200 appends through
// vccalc1 on 1000 parameters (each forms the new row V k and k' V k over the packed triangle, so a
// block of appends is O(appends x npar^2)). The peer forms the same V k and k' V k with the BLAS packed
// symmetric product (dspmv) on the same triangle, without growing anything.
#include "foundation/error_handler_type.hpp"
#include "prediction/vpredict_parameters.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

extern "C" void dspmv_(const char *uplo, const int *n, const double *alpha, const double *ap, const double *x,
                       const int *incx, const double *beta, double *y, const int *incy, std::size_t uplo_len);

using namespace ondrel;

namespace {

constexpr int appends = 200;

struct start {
  farray1<wp> theta, VVP;
  std::vector<std::vector<double>> k; // one coefficient vector (and constant) per append, longest first
};

start make_start(i8b n) {
  std::mt19937_64 rng(124);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  start s;
  s.theta.allocate(1, n);
  s.VVP.allocate(1, n * (n + 1) / 2);
  for (i8b i = 1; i <= n; ++i) {
    s.theta(i) = u(rng);
    for (i8b j = 1; j <= i; ++j)
      s.VVP(i * (i - 1) / 2 + j) = i == j ? static_cast<double>(n) : 0.1 * u(rng);
  }
  for (int a = 0; a < appends; ++a) {
    std::vector<double> k(static_cast<std::size_t>(n + a + 1));
    for (double &x : k)
      x = u(rng);
    s.k.push_back(std::move(k));
  }
  return s;
}

void vccalc1_appends(benchmark::State &state) {
  const i8b n = state.range(0);
  const start s = make_start(n);
  error_handler eh;
  for (auto _ : state) {
    state.PauseTiming();
    farray1<wp> theta = s.theta, VVP = s.VVP;
    i8b npar = n, offset = 0;
    state.ResumeTiming();
    for (int a = 0; a < appends && !eh.terminate; ++a)
      vccalc1(eh, theta, VVP, s.k[static_cast<std::size_t>(a)], npar, offset);
    benchmark::DoNotOptimize(VVP.data());
  }
  if (eh.terminate)
    state.SkipWithError("vccalc1 failed");
}
BENCHMARK(vccalc1_appends)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same products by BLAS on a fixed triangle of the final order's size.
void dspmv_peer(benchmark::State &state) {
  const i8b n = state.range(0);
  const start s = make_start(n);
  std::vector<double> y(static_cast<std::size_t>(n + appends));
  const int one = 1;
  const double alpha = 1.0, beta = 0.0;
  for (auto _ : state) {
    double total = 0.0;
    for (int a = 0; a < appends; ++a) {
      const int m = static_cast<int>(n); // the starting triangle: a lower bound on the work
      dspmv_("U", &m, &alpha, s.VVP.data(), s.k[static_cast<std::size_t>(a)].data(), &one, &beta, y.data(),
             &one, 1);
      for (int i = 0; i < m; ++i)
        total +=
            s.k[static_cast<std::size_t>(a)][static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i)];
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(dspmv_peer)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
