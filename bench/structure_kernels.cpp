// The packed inverse with pivoting against LAPACK's symmetric indefinite inverse (dsytrf + dsytri) on
// the same matrices, and the congruence product X Y X with a dense and with a banded left factor.
// One core: the OpenMP (and so the OpenBLAS) thread count is set to 1 before the first run.
#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/blas_lapack.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// A well-conditioned symmetric indefinite matrix, packed and full (column-major).
struct fixture {
  std::vector<double> packed, full;
};
fixture make_matrix(iwb n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  fixture f{std::vector<double>(static_cast<std::size_t>(packed_length(n))),
            std::vector<double>(static_cast<std::size_t>(n * n))};
  for (iwb i = 1; i <= n; ++i)
    for (iwb j = 1; j <= i; ++j) {
      double x = u(rng);
      if (i == j)
        x += (i % 2 ? 1.0 : -1.0) * 2.0 * std::sqrt(static_cast<double>(n));
      f.packed[static_cast<std::size_t>(packed_index(i, j) - 1)] = x;
      f.full[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = x;
      f.full[static_cast<std::size_t>((j - 1) + (i - 1) * n)] = x;
    }
  return f;
}

void packed_inverse(benchmark::State &state, i8b mode) {
  const iwb n = state.range(0);
  const fixture f = make_matrix(n);
  std::vector<double> a;
  std::vector<i8b> ipvt(static_cast<std::size_t>(n)), index(static_cast<std::size_t>(n));
  error_handler eh;
  for (auto _ : state) {
    a = f.packed;
    wp ldet = 0.0;
    i8b m = mode, order = n, nneg = 0;
    k7vsmi(eh, a, ldet, ipvt, index, m, order, nneg);
    benchmark::DoNotOptimize(a.data());
  }
  if (eh.terminate)
    state.SkipWithError("k7vsmi failed");
}
void BM_k7vsmi_mode0(benchmark::State &state) {
  packed_inverse(state, 0);
}
void BM_k7vsmi_mode_minus100(benchmark::State &state) {
  packed_inverse(state, -100);
}

void BM_dsytrf_dsytri(benchmark::State &state) {
  const iwb n = state.range(0);
  const fixture f = make_matrix(n);
  const blas_int m = static_cast<blas_int>(n), lwork = static_cast<blas_int>(64 * n);
  std::vector<double> a, work(static_cast<std::size_t>(lwork));
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  for (auto _ : state) {
    a = f.full;
    blas_int info = 0;
    dsytrf_("L", &m, a.data(), &m, ipiv.data(), work.data(), &lwork, &info, blas_char_len);
    dsytri_("L", &m, a.data(), &m, ipiv.data(), work.data(), &info, blas_char_len);
    benchmark::DoNotOptimize(a.data());
    if (info != 0)
      state.SkipWithError("dsytrf/dsytri failed");
  }
}

BENCHMARK(BM_k7vsmi_mode0)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vsmi_mode_minus100)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dsytrf_dsytri)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// X Y X at order 500: X dense, or X tridiagonal (the inverse of an AR1 correlation matrix).
void BM_k7vvaa(benchmark::State &state) {
  const iwb n = 500;
  const bool banded = state.range(0) != 0;
  std::vector<double> x = make_matrix(n).packed, y = make_matrix(n + 1).packed;
  y.resize(static_cast<std::size_t>(packed_length(n)));
  if (banded)
    for (iwb i = 1; i <= n; ++i)
      for (iwb j = 1; j + 1 < i; ++j)
        x[static_cast<std::size_t>(packed_index(i, j) - 1)] = 0.0;
  std::vector<double> c(x.size()), w(static_cast<std::size_t>(n * n));
  for (auto _ : state) {
    k7vvaa(c, x, y, fspan2<wp>(w.data(), 1, n, 1, n), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(banded ? "tridiagonal X" : "dense X");
}
BENCHMARK(BM_k7vvaa)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
