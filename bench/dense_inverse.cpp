// The dense inverses against LAPACK on the same matrices, and the sparse GIV log-determinant against
// CHOLMOD (AMD order, simplicial LDL') on the A-inverse of a synthetic pedigree.
//   BM_k7vsmige / BM_dsytrf_dsytri           generalised inverse of an indefinite matrix
//   BM_smidense / BM_dpotrf_dpotri           inverse of a positive-definite matrix
//   BM_smidense_packed                       the same on the packed triangle itself (no square copy)
//   BM_k7vsmisg / BM_dsytrf_dsytri           augmented GRM inverse (G of the given order)
//   BM_giv_sparse / BM_cholmod_ldl           log|A^-1| (arg: animals); counters ldet, fill
// Threads: 4 (OpenMP, and so OpenBLAS) for the dense kernels; smidense and its peer set both OpenMP and
// OpenBLAS to their second argument (4, and 1 for a CPU time that a busy machine does not distort);
// the sparse ones are serial here.
#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/giv_log_det.hpp"
#include "engine/structures/k7vsmisg.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/smidense.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/test_hooks.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <suitesparse/cholmod.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace ondrel {
namespace {

// The lower triangle, row by row, of a column-major n x n matrix.
std::vector<double> pack_lower(const std::vector<double> &a, i8b n) {
  std::vector<double> p;
  p.reserve(static_cast<std::size_t>(packed_length(n)));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      p.push_back(a[static_cast<std::size_t>((i - 1) + (j - 1) * n)]);
  return p;
}

// Symmetric with diagonals of alternating sign (indefinite, well conditioned), or positive definite.
std::vector<double> full_matrix(i8b n, bool definite) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (i8b j = 1; j <= n; ++j)
    for (i8b i = j; i <= n; ++i) {
      double x = u(rng);
      if (i == j)
        x += (definite || i % 2 ? 1.0 : -1.0) * 2.0 * std::sqrt(static_cast<double>(n));
      a[static_cast<std::size_t>((i - 1) + (j - 1) * n)] =
          a[static_cast<std::size_t>((j - 1) + (i - 1) * n)] = x;
    }
  return a;
}

void BM_k7vsmige(benchmark::State &state) {
  const i8b n = state.range(0);
  omp_set_num_threads(4);
  const std::vector<double> packed = pack_lower(full_matrix(n, false), n);
  error_handler eh;
  for (auto _ : state) {
    std::vector<double> a = packed;
    wp ld = 0.0;
    i8b sing = 0, neg = 0;
    k7vsmige(eh, a, ld, sing, n, neg);
    benchmark::DoNotOptimize(a.data());
  }
}

void BM_dsytrf_dsytri(benchmark::State &state) {
  const i8b n = state.range(0);
  omp_set_num_threads(4);
  const std::vector<double> full = full_matrix(n, false);
  const blas_int m = static_cast<blas_int>(n);
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  for (auto _ : state) {
    std::vector<double> a = full;
    blas_int info = 0, lwork = -1;
    double q = 0.0;
    dsytrf_("L", &m, a.data(), &m, ipiv.data(), &q, &lwork, &info, 1);
    lwork = static_cast<blas_int>(q);
    std::vector<double> work(static_cast<std::size_t>(std::max<i8b>(lwork, 2 * n)));
    dsytrf_("L", &m, a.data(), &m, ipiv.data(), work.data(), &lwork, &info, 1);
    dsytri_("L", &m, a.data(), &m, ipiv.data(), work.data(), &info, 1);
    benchmark::DoNotOptimize(a.data());
  }
}

void run_smidense(benchmark::State &state, bool without_square) {
  const i8b n = state.range(0);
  omp_set_num_threads(static_cast<int>(state.range(1)));
  openblas_set_num_threads(static_cast<int>(state.range(1)));
  test_hooks::set_dense_inverse_without_square(without_square);
  const std::vector<double> packed = pack_lower(full_matrix(n, true), n);
  std::vector<double> piv(static_cast<std::size_t>(n));
  std::vector<i8b> status(static_cast<std::size_t>(n));
  error_handler eh;
  for (auto _ : state) {
    std::vector<double> a = packed;
    wp ld = 0.0;
    i8b empty = 0, sing = 0, neg = 0;
    smidense(eh, a, n, ld, piv, status, empty, sing, neg, 0, 0);
    benchmark::DoNotOptimize(a.data());
  }
  test_hooks::set_dense_inverse_without_square(false);
}

void BM_smidense(benchmark::State &state) {
  run_smidense(state, false);
}
void BM_smidense_packed(benchmark::State &state) {
  run_smidense(state, true);
}

void BM_dpotrf_dpotri(benchmark::State &state) {
  const i8b n = state.range(0);
  omp_set_num_threads(static_cast<int>(state.range(1)));
  openblas_set_num_threads(static_cast<int>(state.range(1)));
  const std::vector<double> full = full_matrix(n, true);
  const blas_int m = static_cast<blas_int>(n);
  for (auto _ : state) {
    std::vector<double> a = full;
    blas_int info = 0;
    dpotrf_("L", &m, a.data(), &m, &info, 1);
    dpotri_("L", &m, a.data(), &m, &info, 1);
    benchmark::DoNotOptimize(a.data());
  }
}

void BM_k7vsmisg(benchmark::State &state) {
  const i8b n = state.range(0);
  omp_set_num_threads(4);
  const std::vector<double> packed = pack_lower(full_matrix(n, false), n);
  for (auto _ : state) {
    error_handler eh;
    ainv_mtx e;
    e.storage_type = storage_dense;
    e.nrow = n;
    e.AINV.allocate(1, packed_length(n));
    std::copy(packed.begin(), packed.end(), e.AINV.data());
    i8b neg = 0, empty = 0, kept = 0, neg_out = 0;
    k7vsmisg(eh, e, neg, empty, 0, 1e-8, kept, neg_out);
    benchmark::DoNotOptimize(e.AINV.data());
  }
}

void BM_giv_sparse(benchmark::State &state) {
  const giv_input &g = synthetic_ainverse(state.range(0));
  wp ld = 0.0;
  for (auto _ : state) {
    error_handler eh;
    i8b sing = 0, neg = 0;
    k7vld7_ib::l_alt_not_dense_form(eh, g.n, g.values, fspan1<const i8b>(g.ends.data(), 0, g.n), g.columns,
                                    ld, sing, neg);
  }
  state.counters["ldet"] = ld;
  state.counters["minus_engine_ldet"] = -g.logdet_a;
}

void BM_cholmod_ldl(benchmark::State &state) {
  const giv_input &g = synthetic_ainverse(state.range(0));
  cholmod_common c;
  cholmod_l_start(&c);
  c.supernodal = CHOLMOD_SIMPLICIAL;
  c.final_ll = false;
  // AMD alone: by default the analysis may go on to try further orderings when AMD's fill looks
  // high, which at 10^6 animals took longer than anything timed here.
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_AMD;
  const auto n = static_cast<std::size_t>(g.n), nnz = g.values.size();
  cholmod_sparse *A = cholmod_l_allocate_sparse(n, n, nnz, 1, 1, 1, CHOLMOD_REAL, &c);
  auto *p = static_cast<SuiteSparse_long *>(A->p);
  auto *i = static_cast<SuiteSparse_long *>(A->i);
  auto *x = static_cast<double *>(A->x);
  for (std::size_t k = 0; k <= n; ++k)
    p[k] = g.ends[k];
  for (std::size_t k = 0; k < nnz; ++k) {
    i[k] = g.columns[k] - 1;
    x[k] = g.values[k];
  }
  double ld = 0.0, fill = 0.0;
  for (auto _ : state) {
    cholmod_factor *L = cholmod_l_analyze(A, &c);
    cholmod_l_factorize(A, L, &c);
    const auto *lp = static_cast<SuiteSparse_long *>(L->p);
    const auto *lnz = static_cast<SuiteSparse_long *>(L->nz);
    const auto *lx = static_cast<double *>(L->x);
    ld = 0.0;
    fill = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      ld += std::log(std::fabs(lx[lp[j]]));
      fill += static_cast<double>(lnz[j]);
    }
    cholmod_l_free_factor(&L, &c);
  }
  state.counters["ldet"] = ld;
  state.counters["fill"] = fill;
  cholmod_l_free_sparse(&A, &c);
  cholmod_l_finish(&c);
}

BENCHMARK(BM_k7vsmige)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dsytrf_dsytri)->Arg(2000)->Arg(3000)->Unit(benchmark::kMillisecond);
// {order, threads}: 4 threads is the figure asked for; 1 thread gives a CPU time that a busy machine
// does not distort.
BENCHMARK(BM_smidense)->Args({5000, 4})->Args({5000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_smidense_packed)->Args({5000, 4})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_dpotrf_dpotri)->Args({5000, 4})->Args({5000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vsmisg)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_giv_sparse)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cholmod_ldl)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
