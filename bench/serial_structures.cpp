// The serial and correlation structures evaluated by k7vvsf (V, its inverse, log-determinant and the
// derivative matrices of every parameter), one structure of the given order per evaluation.
//   BM_AR1 / BM_AR2 / BM_SAR1      banded classes, expected linear in n
//   BM_MA2 / BM_ARMA               dense inverse (smilm) and the congruence products
//   BM_uniform_CORR                one correlation, dense inverse
//   BM_banded_CORR / BM_general_CORR  n-1 and n(n-1)/2 correlations, up to their largest admitted orders
//                                  (corr_banded_max_order, corr_general_max_order)
// One core: the OpenMP (and so the OpenBLAS) thread count is set to 1 before the first run.
#include "engine/structures/k7vvsf.hpp"
#include "engine/structures/k7vvsf_serial.hpp"
#include "foundation/communication_type.hpp"

#include "fresh_evaluation.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// One structure of k7vvsf in correlation form: class, its correlation parameters, order n.
struct one_structure {
  error_handler eh;
  communication comm;
  farray2<i8b> STRUC;
  farray1<wp> GAMMAS, GAMMA0, RLDET, STRLDET, DLDET;
  farray1<i8b> PCON, PTYPE;
  farray2<i8b> GAMREF, STRREF;
  ainv_mtxs work, known;
  farray1<i8b> AIOPT{1, 80};
  i8b ITER = 1, NREPAIR = 0;
  bool zero_element = false;
  k7vvsf_class_inputs more;

  one_structure(i8b klass, i8b n, const std::vector<wp> &params) {
    AIOPT.fill(0);
    const i8b q = static_cast<i8b>(params.size());
    STRUC.allocate(1, 16, 1, 1);
    STRUC.fill(0);
    STRUC(1, 1) = n;
    STRUC(2, 1) = q;
    STRUC(3, 1) = klass;
    STRUC(4, 1) = 1;
    STRUC(6, 1) = 1;
    GAMMAS.allocate(1, q);
    GAMMA0.allocate(1, q);
    PCON.allocate(1, q);
    for (i8b k = 1; k <= q; ++k) {
      GAMMAS(k) = GAMMA0(k) = params[static_cast<std::size_t>(k - 1)];
      PCON(k) = 1;
    }
  }
  void run() {
    const variance_structures_view v{.NSTRUC = 1,
                                     .STRUC = STRUC,
                                     .NGAMMA = GAMMAS.size(),
                                     .GAMMAS = GAMMAS,
                                     .GAMMA0 = GAMMA0,
                                     .PCON = PCON,
                                     .PTYPE = PTYPE,
                                     .work = work,
                                     .GAMREF = GAMREF,
                                     .STRREF = STRREF,
                                     .known = known,
                                     .RLDET = RLDET,
                                     .STRLDET = STRLDET,
                                     .DLDET = DLDET};
    k7vvsf(eh, comm, v, AIOPT, 1, 1, zero_element, ITER, NREPAIR, 0.0, more);
  }
};

void evaluate(benchmark::State &state, i8b klass, const std::vector<wp> &params) {
  const i8b n = state.range(0);
  bench::evaluate_fresh(
      state, [&] { return std::make_unique<one_structure>(klass, n, params); }, "k7vvsf failed");
}

void BM_AR1(benchmark::State &state) { evaluate(state, 1, {0.6}); }
void BM_AR2(benchmark::State &state) { evaluate(state, 1, {0.5, 0.2}); }
void BM_SAR1(benchmark::State &state) { evaluate(state, 14, {0.4}); }
void BM_MA2(benchmark::State &state) { evaluate(state, 2, {0.4, 0.2}); }
void BM_ARMA(benchmark::State &state) { evaluate(state, 3, {0.5, 0.3}); }

void BM_uniform_CORR(benchmark::State &state) { evaluate(state, 5, {0.3}); }

// The lag correlations of an AR1 of 0.6.
void BM_banded_CORR(benchmark::State &state) {
  std::vector<wp> g;
  for (i8b l = 1; l < state.range(0); ++l)
    g.push_back(std::pow(0.6, static_cast<double>(l)));
  evaluate(state, 5, g);
}

// The correlations of 0.3 J + 0.4 (AR1 of 0.8) + 0.3 I (positive definite, unit diagonal, not banded),
// lower triangle by rows.
void BM_general_CORR(benchmark::State &state) {
  const i8b n = state.range(0);
  std::vector<wp> g;
  g.reserve(static_cast<std::size_t>(n * (n - 1) / 2));
  for (i8b i = 2; i <= n; ++i)
    for (i8b j = 1; j < i; ++j)
      g.push_back(0.3 + 0.4 * std::pow(0.8, static_cast<double>(i - j)));
  evaluate(state, 5, g);
}

BENCHMARK(BM_AR1)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AR2)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SAR1)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MA2)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ARMA)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_uniform_CORR)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_banded_CORR)->Arg(50)->Arg(corr_banded_max_order)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_general_CORR)->Arg(50)->Arg(corr_general_max_order)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
