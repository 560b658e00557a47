// The factor-analytic structures evaluated through k7vvsf (matrix, inverse, log-determinant, references
// and trace terms), and the row server reading their loading derivatives back.
//   BM_XFA/t                 class 15 (k7vvxf), t levels and k = 4 factors (order t + 4): closed forms,
//                            expected O(t^2 k)
//   BM_FA / BM_FACV/n        classes 10 and 13 (k7vvfa), order n, k = 4 factors; class 13 serves at most
//                            88 rows (its variance kinds), so FACV stops there
//   BM_FA_rows_inverse/n     one full pass (rows 1..n) of the row server over the V^-1 (dV/dλ) V^-1 record
//   BM_FACV_rows_inverse/n   (non-positive d) of the first loading, expected O(n^2) a row
//   BM_FA_rows_dV/n          the same pass over the dV/dλ record (positive d, O(n) a row): the peer the
//   BM_FACV_rows_dV/n        inverse pass is compared with in the same run
// Random loadings and positive specific variances from a fixed seed; the second iteration, so the
// starts are taken as they are. One core: the OpenMP (and so the OpenBLAS) thread count is set to 1.
#include "engine/structures/k7vvfa.hpp"
#include "engine/structures/k7vvrw.hpp"

#include "../tests/engine/structures/factor_analytic_parameters.hpp"
#include "../tests/engine/structures/structure_driver_arrays.hpp"
#include "fresh_evaluation.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

constexpr i8b factors = 4;

// Parameters drawn with a fixed seed, the same on every run.
std::vector<wp> fa_parameters(i8b n, i8b k, bool correlation) {
  std::mt19937 rng(17);
  return test::random_fa(rng, n, k, correlation);
}

std::vector<wp> xfa_parameters(i8b t, i8b k) {
  std::mt19937 rng(17);
  return test::random_xfa(rng, t, k);
}

// One factor-analytic structure of k factors at its second iteration, parameters taken as given.
struct fa_structure : test::structure_driver_arrays {
  fa_structure(i8b klass, i8b n, i8b k, const std::vector<wp> &g)
      : structure_driver_arrays(klass, n, g, static_cast<i8b>(g.size())) {
    ITER = 2;
    STRUC(6, 1) = k;
    STRUC(8, 1) = 1;
  }
};

void evaluate(benchmark::State &state, i8b klass, i8b n, const std::vector<wp> &g) {
  bench::evaluate_fresh(
      state, [&] { return std::make_unique<fa_structure>(klass, n, factors, g); }, "k7vvsf failed");
}

void BM_XFA(benchmark::State &state) {
  const i8b t = state.range(0);
  evaluate(state, 15, t + factors, xfa_parameters(t, factors));
}
void BM_FA(benchmark::State &state) {
  evaluate(state, 10, state.range(0), fa_parameters(state.range(0), factors, true));
}
void BM_FACV(benchmark::State &state) {
  evaluate(state, 13, state.range(0), fa_parameters(state.range(0), factors, false));
}

// Every row of the record of rows `slot`..`slot` + 2 of GAMREF for the first loading, once per pass.
void row_pass(benchmark::State &state, i8b klass, i8b slot) {
  const i8b n = state.range(0);
  fa_structure s(klass, n, factors, fa_parameters(n, factors, klass == 10));
  s.run();
  if (s.eh.terminate) {
    state.SkipWithError("k7vvsf failed");
    return;
  }
  const i8b record[3] = {s.GAMREF(slot, 1), s.GAMREF(slot + 1, 1), s.GAMREF(slot + 2, 1)};
  const bool inverse = slot == 4;
  if (record[0] <= 10000 || record[0] > 15000 || (record[2] <= 0) == !inverse) {
    state.SkipWithError("not the factor-analytic record expected");
    return;
  }
  std::vector<wp> values(static_cast<std::size_t>(n));
  std::vector<i8b> columns(static_cast<std::size_t>(n));
  k7vvar_cursors cursors;
  i8b listed = 0;
  for (auto _ : state) {
    for (i8b r = 1; r <= n; ++r) {
      i8b count = 0, index = r - 1;
      k7vvrw(s.eh, fspan1<wp>(values.data(), 1, n), fspan1<i8b>(columns.data(), 1, n), count, index, n,
             fspan1<const i8b>(record, 1, 3), fspan2<const i8b>(s.STRUC.data(), 1, 16, 1, 1), s.work, 0,
             nullptr, s.known, cursors);
      listed += count;
    }
    benchmark::DoNotOptimize(values.data());
  }
  benchmark::DoNotOptimize(listed);
  if (s.eh.terminate)
    state.SkipWithError("k7vvrw failed");
  state.SetItemsProcessed(state.iterations() * n); // rows
}

void BM_FA_rows_inverse(benchmark::State &state) {
  row_pass(state, 10, 4);
}
void BM_FACV_rows_inverse(benchmark::State &state) {
  row_pass(state, 13, 4);
}
void BM_FA_rows_dV(benchmark::State &state) {
  row_pass(state, 10, 1);
}
void BM_FACV_rows_dV(benchmark::State &state) {
  row_pass(state, 13, 1);
}

BENCHMARK(BM_XFA)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FA)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FACV)->Arg(50)->Arg(88)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FA_rows_inverse)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FACV_rows_inverse)->Arg(50)->Arg(88)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FA_rows_dV)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FACV_rows_dV)->Arg(50)->Arg(88)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
