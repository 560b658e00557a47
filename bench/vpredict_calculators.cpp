// Linear functions of variance parameters appended to the working parameter set: 200 appends through
// vccalc1 on 1000 parameters (each forms the new row V k and k' V k over the packed triangle, so a
// block of appends is O(appends x npar^2)). The peer forms the same V k and k' V k with the BLAS packed
// symmetric product (dspmv) on the same triangle, without growing anything.
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_statements.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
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

// An M statement on a 60 x 60 unstructured matrix (1830 parameters) with three vectors of 10
// coefficients: 6 x 6 blocks, 171 forms, each appended through vccalc1.
void ksigmak_statement(benchmark::State &state) {
  constexpr i8b order = 60, n = order * (order + 1) / 2;
  const start s = make_start(n);
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    vpredict_parameters w;
    w.npar = n;
    w.theta = s.theta;
    w.VVP = s.VVP;
    w.vc_labels.allocate(1, n, std::string(vc_label_length, ' '));
    vpredict_kvectors kv;
    vcfunc_state st;
    output_table pvc;
    pvc.ott_setup(eh, "TABLE_PVC");
    for (const char *c : {"ID", "LABEL"})
      pvc.ott_add_column(eh, 3, c);
    for (const char *c : {"VALUE", "SE"})
      pvc.ott_add_column(eh, 2, c);
    pvc.ott_add_column(eh, 3, "FLG");
    for (const char *k : {"K a 1 2 3 4 5 6 7 8 9 10", "K b 1 -1 1 -1 1 -1 1 -1 1 -1", "K c 0.5 0 0 0 0 0 0 0 0 2"}) {
      std::string line = std::string(k) + std::string(75, ' ');
      new_vcfunc(eh, false, pvc, w, kv, line, 0, st);
    }
    std::string line = "M m 1:3 1:" + std::to_string(n) + std::string(75, ' ');
    state.ResumeTiming();
    new_vcfunc(eh, false, pvc, w, kv, line, 0, st);
    if (eh.message_count > 0 || w.npar != n + 171) {
      state.SkipWithError("the M statement did not form its 171 forms");
      break;
    }
    benchmark::DoNotOptimize(w.VVP.data());
  }
}
BENCHMARK(ksigmak_statement)->Unit(benchmark::kMillisecond);

} // namespace
