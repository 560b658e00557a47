// The comparison tables of one predict statement on one core.
//   BM_l_sed / BM_l_varpv / BM_l_tdiff   a one-way statement of 5000 cells (12.5 x 10^6 pairs), SED
//                                        table and t-difference table requested, nothing omitted
//   BM_l_heron / BM_dpotrf_dpotri        weights of 1000 estimable cells; the peer inverts the same
//                                        block with LAPACK
#include "prediction/prediction_comparisons.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace {

// Packed VPV of a positive-definite matrix (diagonally dominant), PV, and cell records.
struct statement {
  i8b n;
  std::vector<wp> PV, VPV;
  std::vector<i8b> cells;
  // Fills the lower triangle row by row, so element (r, c) with c <= r has the one-based position
  // r(r-1)/2 + c. Dividing the off-diagonal values by sqrt(n) keeps the eigenvalues of the random
  // part from growing with n, so the diagonal of 2.0 outweighs them at the sizes used here.
  explicit statement(i8b n_) : n(n_) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (i8b r = 1; r <= n; ++r) {
      // The size before row r is appended is the offset of that row: 3 for r = 3, so element (3,
      // 2) is the fifth. This push must therefore come before the loop over c.
      cells.push_back(static_cast<i8b>(VPV.size()));
      cells.push_back(1);
      PV.push_back(10.0 + u(rng));
      for (i8b c = 1; c <= r; ++c)
        VPV.push_back(c == r ? 2.0 : 0.5 * u(rng) / std::sqrt(static_cast<double>(n)));
    }
  }
  // The views made here and below point into the vectors with one-based bounds, so the statement
  // must outlive them and its vectors must not grow meanwhile.
  fspan2<const i8b> cell_view() const { return fspan2<const i8b>(cells.data(), 1, 2, 1, n); }
  fspan1<const wp> pv() const { return fspan1<const wp>(PV.data(), 1, n); }
  fspan1<const wp> vpv() const { return fspan1<const wp>(VPV.data(), 1, static_cast<i8b>(VPV.size())); }
  statement_cells_view view() const {
    return {.PV = pv(), .VPV = vpv(), .cells = cell_view(), .m = 0, .n1 = 1, .n2 = n, .omit = true};
  }
};

// Built on the first call and then shared by the three table benchmarks, which fetch it before
// their timed loops.
const statement &big() {
  static const statement s(5000);
  return s;
}

void BM_l_sed(benchmark::State &state) {
  const statement &s = big();
  // Length of the packed triangle with its diagonal: 5000 * 5001 / 2 = 12502500, the size of VPV.
  const i8b P = s.n * (s.n + 1) / 2;
  for (auto _ : state) {
    error_handler eh;
    output_table_store store;
    std::array<wp, 18> sum{};
    l_sed(eh, store, P, 2, s.view(), sum, 1, "G15.6");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_l_sed)->Unit(benchmark::kMillisecond);

void BM_l_varpv(benchmark::State &state) {
  const statement &s = big();
  const i8b P = s.n * (s.n + 1) / 2;
  for (auto _ : state) {
    error_handler eh;
    output_table_store store;
    l_varpv(eh, store, P, s.n, s.view(), 1, "G15.6");
    benchmark::DoNotOptimize(store.ntables);
  }
}
BENCHMARK(BM_l_varpv)->Unit(benchmark::kMillisecond);

void BM_l_tdiff(benchmark::State &state) {
  const statement &s = big();
  const i8b P = s.n * (s.n + 1) / 2;
  for (auto _ : state) {
    error_handler eh;
    output_table_store store;
    std::array<wp, 18> rec{};
    l_tdiff(eh, store, P, s.view(), {0, 0}, 1, "G15.6", rec, {});
    benchmark::DoNotOptimize(store.ntables);
  }
}
BENCHMARK(BM_l_tdiff)->Unit(benchmark::kMillisecond);

void BM_l_heron(benchmark::State &state) {
  // One thread here and in the LAPACK peer keeps the two times comparable. The setting stays in
  // force for later OpenMP work started from this thread.
  omp_set_num_threads(1);
  static const statement s(1000);
  for (auto _ : state) {
    error_handler eh;
    output_table_store store;
    l_heron(eh, store, 0, s.cell_view(), 1, s.n, s.pv(), s.vpv(), 1, 1.0);
    benchmark::DoNotOptimize(store.ntables);
  }
}
BENCHMARK(BM_l_heron)->Unit(benchmark::kMillisecond);

void BM_dpotrf_dpotri(benchmark::State &state) {
  omp_set_num_threads(1);
  // Same size and seed as the statement in BM_l_heron, hence the same matrix.
  static const statement s(1000);
  const blas_int n = static_cast<blas_int>(s.n);
  std::vector<double> full(static_cast<std::size_t>(n) * n);
  // Unpacks to column-major storage with zero-based indices: element (2, 1) moves from packed
  // position 4 to full[2 + n]. The upper triangle stays zero, as "L" makes LAPACK ignore it.
  for (blas_int i = 0; i < n; ++i)
    for (blas_int j = 0; j <= i; ++j)
      full[i + static_cast<std::size_t>(j) * n] = s.VPV[static_cast<std::size_t>(i * (i + 1) / 2 + j)];
  for (auto _ : state) {
    // Both routines overwrite their argument, so each pass needs a fresh copy; otherwise the next
    // one would factor an inverse. The copy is part of the measured time.
    std::vector<double> a = full;
    blas_int info = 0;
    // dpotri inverts from the Cholesky factor that dpotrf leaves in a, so the order is fixed. The
    // trailing 1 is the hidden Fortran length of the character argument.
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    dpotri_("L", &n, a.data(), &n, &info, 1);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_dpotrf_dpotri)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
