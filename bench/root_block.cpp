// The dense root block of a large animal model (7,716 rows at 10^6 animals) alone, against LAPACK on the
// same positive-definite block:
//   BM_ldl_root_block   ldl_root_block with plain pivots (args: rows, threads)
//   BM_dpotrf           LAPACK's Cholesky factor on OpenBLAS's own threads (args: rows, threads; with one
//                       thread asked its factor still ran on several here, so only 4 is listed)
//   BM_dpotri           LAPACK's inverse from that factor (dpotrf untimed), OpenBLAS threaded
//   BM_dgemm            one product n x n x n on one thread: the kernel rate the others are measured by
//   BM_invert_chain     the selected inversion's dense chain alone (invert_chain) on a chain of n rows with
//                       s rows below it, as the root block of the fit's animal model leaves it (7,510 and 58
//                       at 10^6 animals in bench_fit_job's pedigree_records) (args: rows, rows below,
//                       threads); gflops 2 n^3 / 3 (L^-1, then L^-T D L^-1) per second, to be read against
//                       `threads` x BM_dgemm's; cpu_s the CPU time of all threads per call
// Counter gflops: n^3/3 multiply-adds x 2 for a factor or an inverse, 2 n^3 for the product, per second of
// wall time (the timed call alone). The BLAS core is OpenBLAS's choice unless OPENBLAS_CORETYPE is set in
// the environment (the library never sets it); the benchmark prints openblas_get_corename().
#include "engine/solver/root_block.hpp"
#include "engine/solver/k7vwva.hpp"
#include "foundation/blas_lapack.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

extern "C" void openblas_set_num_threads(int);
extern "C" char *openblas_get_corename();

namespace ondrel {
namespace {

// A symmetric positive-definite n x n block (diagonal dominance), column-major, with `outside` further
// rows below it, values from a cheap hash so that building 10^8 of them costs little.
std::vector<double> spd_block(i8b n, i8b outside) {
  const i8b R = n + outside;
  std::vector<double> a(static_cast<std::size_t>(R * n), 0.0);
  auto value = [](i8b i, i8b j) {
    std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(j);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return static_cast<double>(h >> 11) * 0x1.0p-53 * 2.0 - 1.0;
  };
  for (i8b j = 0; j < n; ++j) {
    for (i8b i = j; i < R; ++i)
      a[static_cast<std::size_t>(i + j * R)] = value(i, j);
    a[static_cast<std::size_t>(j + j * R)] = 2.0 * std::sqrt(static_cast<double>(n)) + 1.0;
  }
  return a;
}

// CPU seconds of every thread of the process so far: on a loaded machine the wall time of a call
// includes other programs' turns on its cores, its CPU time does not.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_of(const std::chrono::steady_clock::time_point &t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `call` on a fresh copy of `a` each iteration, timing the call alone; returns the seconds.
template <class Call>
double timed_on_copies(benchmark::State &state, const std::vector<double> &a, Call call) {
  double total = 0.0;
  std::vector<double> w;
  for (auto _ : state) {
    w = a;
    const auto t0 = std::chrono::steady_clock::now();
    call(w);
    const double s = seconds_of(t0);
    state.SetIterationTime(s);
    total += s;
  }
  return total;
}

void set_blas_threads(int threads) {
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
}

void report(benchmark::State &state, double flops, double seconds) {
  state.counters["gflops"] = flops * static_cast<double>(state.iterations()) / seconds * 1e-9;
  static bool told = false;
  if (!told) {
    std::fprintf(stderr, "OpenBLAS core: %s\n", openblas_get_corename());
    told = true;
  }
}

void BM_ldl_root_block(benchmark::State &state) {
  const i8b n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  root_block B;
  B.n = n;
  B.R = n + 2;
  std::vector<wp> g, panel;
  const root_pivot_decision plain = [](root_block &b, i8b j, const std::function<wp(i8b)> &) {
    return 1.0 / b.at(j, j);
  };
  const double seconds = timed_on_copies(state, spd_block(n, 2), [&](std::vector<double> &w) {
    B.M.swap(w);
    if (!ldl_root_block(B, plain, g, panel, threads))
      state.SkipWithError("stopped");
    B.M.swap(w);
  });
  report(state, std::pow(static_cast<double>(n), 3) / 3.0, seconds);
}

void BM_dpotrf(benchmark::State &state) {
  const i8b n = state.range(0);
  set_blas_threads(static_cast<int>(state.range(1)));
  const blas_int bn = static_cast<blas_int>(n);
  blas_int info = 0;
  const double seconds = timed_on_copies(state, spd_block(n, 0), [&](std::vector<double> &w) {
    dpotrf_("L", &bn, w.data(), &bn, &info, blas_char_len);
  });
  set_blas_threads(1);
  report(state, std::pow(static_cast<double>(n), 3) / 3.0, seconds);
}

void BM_dpotri(benchmark::State &state) {
  const i8b n = state.range(0);
  set_blas_threads(static_cast<int>(state.range(1)));
  std::vector<double> a = spd_block(n, 0);
  const blas_int bn = static_cast<blas_int>(n);
  blas_int info = 0;
  dpotrf_("L", &bn, a.data(), &bn, &info, blas_char_len);
  const double seconds = timed_on_copies(
      state, a, [&](std::vector<double> &w) { dpotri_("L", &bn, w.data(), &bn, &info, blas_char_len); });
  set_blas_threads(1);
  report(state, 2.0 * std::pow(static_cast<double>(n), 3) / 3.0, seconds);
}

void BM_dgemm(benchmark::State &state) {
  const i8b n = state.range(0);
  set_blas_threads(1);
  const std::vector<double> a = spd_block(n, 0);
  const blas_int bn = static_cast<blas_int>(n);
  const double one = 1.0, zero = 0.0;
  const double seconds = timed_on_copies(state, a, [&](std::vector<double> &c) {
    dgemm_("N", "T", &bn, &bn, &bn, &one, a.data(), &bn, a.data(), &bn, &zero, c.data(), &bn, blas_char_len,
           blas_char_len);
  });
  report(state, 2.0 * std::pow(static_cast<double>(n), 3), seconds);
}

// The rows lo..lo+n-1 of a factor as invert_chain takes them: each row holds every key from lo to its
// diagonal and the s dense equations 2..s+1 below the chain (S), whose block of the inverse sits in the
// packed dense triangle P. Multipliers of order 1/n keep L^-1 tame at any n.
struct chain_factor {
  i8b n, s, lo;
  std::vector<i8b> key, LAKEYM, below;
  std::vector<wp> val, D, P;

  chain_factor(i8b rows, i8b outside) : n(rows), s(outside), lo(outside + 2) {
    const i8b N = lo + n - 1;
    LAKEYM.assign(static_cast<std::size_t>(N + 1), 0);
    D.assign(static_cast<std::size_t>(N + 1), 1.0);
    key.push_back(0); // positions from 1
    val.push_back(0.0);
    const wp scale = 0.5 / static_cast<wp>(n);
    for (i8b r = lo; r <= N; ++r) {
      const auto entry = [&](i8b k, wp v) {
        key.push_back(k);
        val.push_back(v);
      };
      entry(r, 1.0);
      for (i8b k = r - 1; k >= lo; --k)
        entry(k, scale * std::sin(static_cast<wp>(key.size())));
      for (i8b k = s + 1; k >= 2; --k)
        entry(k, scale * std::cos(static_cast<wp>(key.size())));
      entry(1, 0.0);
      LAKEYM[static_cast<std::size_t>(r)] = static_cast<i8b>(key.size()) - 1;
      D[static_cast<std::size_t>(r)] = 1.0 / (1.5 + std::cos(static_cast<wp>(r)));
    }
    P.assign(static_cast<std::size_t>((s + 2) * (s + 1) / 2 + 1), 0.0);
    for (i8b j = 2; j <= s + 1; ++j) {
      below.push_back(j);
      for (i8b k = 2; k <= j; ++k)
        P[static_cast<std::size_t>(j * (j - 1) / 2 + k)] = k == j ? 2.0 : 0.1;
    }
  }
};

void BM_invert_chain(benchmark::State &state) {
  const i8b n = state.range(0);
  const int threads = static_cast<int>(state.range(2));
  chain_factor cf(n, state.range(1));
  const std::vector<wp> val0 = cf.val, D0 = cf.D;
  k7vwva_work kept;
  error_handler eh;
  const dense_chain chain{.lo = cf.lo, .hi = cf.lo + n - 1, .below = cf.below};
  double cpu = 0.0;
  const auto invert = [&] {
    cf.val = val0;
    cf.D = D0;
    const inverse_factor f{cf.key.data(), cf.val.data(), cf.P.data(),  cf.LAKEYM.data(),
                           cf.D.data(),   cf.s + 1,      cf.lo + n - 1};
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!invert_chain(eh, f, chain, kept, threads))
      state.SkipWithError("stopped");
    const double t = seconds_of(t0);
    cpu += process_cpu_seconds() - c0;
    return t;
  };
  // The fit inverts every iteration into the arrays it keeps: the first call, which maps their pages
  // in, is left out.
  invert();
  cpu = 0.0;
  double seconds = 0.0;
  for (auto _ : state) {
    const double t = invert();
    state.SetIterationTime(t);
    seconds += t;
  }
  report(state, 2.0 * std::pow(static_cast<double>(n), 3) / 3.0, seconds);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ldl_root_block)
    ->Args({7716, 1})
    ->Args({7716, 4})
    ->Args({2000, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dpotrf)->Args({7716, 4})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dpotri)->Args({7716, 4})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_invert_chain)
    ->Args({7716, 58, 1})
    ->Args({7716, 58, 4})
    ->Args({2000, 58, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dgemm)->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
