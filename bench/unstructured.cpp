// The unstructured structures evaluated through k7vvsf, and the eigen-decomposition behind their repairs.
//   BM_US/n             class 9 of order n (V, V^-1, log|V| and the derivative references of its
//                       n(n+1)/2 parameters); 88 is the largest order the class serves
//   BM_US_patterns/p    a residual US of 20 traits with p missing-trait patterns (each its own inverse of
//                       the present traits' block)
//   BM_k7vvev/n         every eigenvalue and eigenvector of a dense symmetric matrix of order n
//   BM_dsyev/n          LAPACK's dsyev on the same matrix: the peer of BM_k7vvev
// Random positive-definite matrices from a fixed seed; the second iteration, so the values are taken as
// they are. One core: the OpenMP (and so the OpenBLAS) thread count is set to 1.
#include "engine/structures/k7vvev.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/blas_lapack.hpp"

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

// A dense symmetric positive-definite matrix of order n (column-major): B B' / n + I, B standard normal.
std::vector<wp> random_spd(i8b n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<wp> z;
  std::vector<wp> b(static_cast<std::size_t>(n * n)), a(static_cast<std::size_t>(n * n), 0.0);
  for (wp &v : b)
    v = z(rng);
  for (i8b i = 0; i < n; ++i)
    for (i8b j = 0; j <= i; ++j) {
      wp s = 0.0;
      for (i8b k = 0; k < n; ++k)
        s += b[static_cast<std::size_t>(i + k * n)] * b[static_cast<std::size_t>(j + k * n)];
      s /= static_cast<wp>(n);
      if (i == j)
        s += 1.0;
      a[static_cast<std::size_t>(i + j * n)] = a[static_cast<std::size_t>(j + i * n)] = s;
    }
  return a;
}

// The US parameters: the packed lower triangle, row by row.
std::vector<wp> us_parameters(i8b n) {
  const std::vector<wp> a = random_spd(n, 29);
  std::vector<wp> g(static_cast<std::size_t>(packed_length(n)));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      g[static_cast<std::size_t>(packed_index(i, j) - 1)] =
          a[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
  return g;
}

struct us_structure : test::structure_driver_arrays {
  us_structure(i8b n, const std::vector<wp> &g)
      : structure_driver_arrays(9, n, g, static_cast<i8b>(g.size())) {
    ITER = 2;
  }
};

void BM_US(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::vector<wp> g = us_parameters(n);
  bench::evaluate_fresh(
      state, [&] { return std::make_unique<us_structure>(n, g); }, "k7vvsf failed");
}

// A residual US of 20 traits with `count` distinct patterns of present traits, one record each.
struct patterned_us : us_structure {
  static constexpr i8b traits = 20;
  std::vector<i8b> records;
  explicit patterned_us(i8b count, const std::vector<wp> &g) : us_structure(traits, g) {
    std::mt19937 rng(71);
    std::uniform_int_distribution<i8b> bits(1, (i8b{1} << traits) - 1);
    records.assign(static_cast<std::size_t>(5 * count), 0);
    for (i8b r = 0; r < count; ++r) {
      records[static_cast<std::size_t>(5 * r)] = bits(rng);
      records[static_cast<std::size_t>(5 * r + 1)] = 100000001;
    }
    NTRAIT = traits;
    more.NSPAT = count;
    more.missing_patterns = fspan2<i8b>(records.data(), 1, 5, 1, count);
  }
};

void BM_US_patterns(benchmark::State &state) {
  const i8b count = state.range(0);
  const std::vector<wp> g = us_parameters(patterned_us::traits);
  bench::evaluate_fresh(
      state, [&] { return std::make_unique<patterned_us>(count, g); }, "k7vvsf failed");
}

void BM_k7vvev(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::vector<wp> a0 = random_spd(n, 5);
  std::vector<wp> a, values(static_cast<std::size_t>(n)), loadings(static_cast<std::size_t>(n * n));
  error_handler eh;
  i8b status = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a = a0;
    state.ResumeTiming();
    k7vvev(eh, n, n, n, fspan1<wp>(a.data(), 1, n * n), fspan1<wp>(values.data(), 1, n),
           fspan1<wp>(loadings.data(), 1, n * n), status);
    benchmark::ClobberMemory();
  }
  if (eh.terminate || status != 0)
    state.SkipWithError("k7vvev failed");
}

void BM_dsyev(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::vector<wp> a0 = random_spd(n, 5);
  const blas_int m = static_cast<blas_int>(n);
  std::vector<wp> a, w(static_cast<std::size_t>(n));
  blas_int lwork = -1, info = 0;
  wp query = 0.0;
  a = a0;
  dsyev_("V", "L", &m, a.data(), &m, w.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<blas_int>(query);
  std::vector<wp> work(static_cast<std::size_t>(lwork));
  for (auto _ : state) {
    state.PauseTiming();
    a = a0;
    state.ResumeTiming();
    dsyev_("V", "L", &m, a.data(), &m, w.data(), work.data(), &lwork, &info, 1, 1);
    benchmark::ClobberMemory();
  }
  if (info != 0)
    state.SkipWithError("dsyev failed");
}

BENCHMARK(BM_US)->Arg(22)->Arg(44)->Arg(88)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_US_patterns)->Arg(125)->Arg(250)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vvev)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dsyev)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
