// Forming the genomic relationship matrix of a marker set (decoding included) beside a plain BLAS
// dsyrk accumulated over panels of 4096 decoded, centred, weighted markers into a full square (its
// decoding not timed), same marker set, same thread count. Arguments: genotypes, markers, code width
// (2 or 8 bits), threads (OpenMP and OpenBLAS). The marker set is synthetic: codes 0/1/2 with 1 % missing.
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/gblupgiv.hpp"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace ondrel;

extern "C" void openblas_set_num_threads(int);

namespace {

std::unique_ptr<marker_data> synthetic(i8b n, i8b m, i8b bits) {
  auto md = std::make_unique<marker_data>();
  md->ids = n;
  md->markers = m;
  md->smode = bits;
  md->values_per_word = 32 / bits; // codes fill the low 32 bits of each word
  md->levels = bits == 2 ? 3 : 201;
  md->step = bits == 2 ? 1.0f : 0.01f;
  const i8b v = md->values_per_word, words = (m + v - 1) / v;
  md->rdata.allocate(1, words, 1, n);
  std::mt19937_64 gen(5);
  for (i8b i = 1; i <= n; ++i)
    for (i8b k = 1; k <= m; ++k) {
      const std::uint64_t r = gen();
      const i8b value = static_cast<i8b>(r % 3);
      const i8b code = r % 100 == 0 ? md->levels : bits == 2 ? value : 100 * value;
      auto &w = md->rdata((k + v - 1) / v, i);
      w = static_cast<i8b>(static_cast<std::uint64_t>(w) |
                           (static_cast<std::uint64_t>(code) << ((k % v) * bits)));
    }
  md->marker_work_2.allocate(1, m, 1.0 / static_cast<wp>(m));
  md->marker_work_3.allocate(1, m, 1.0);
  return md;
}

// CPU seconds of the whole process (all threads): under a shared machine's load, wall time mostly
// measures the neighbours.
double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

marker_data &shared_set(i8b n, i8b m, i8b bits) {
  static std::map<std::tuple<i8b, i8b, i8b>, std::unique_ptr<marker_data>> sets;
  auto &p = sets[{n, m, bits}];
  if (!p)
    p = synthetic(n, m, bits);
  return *p;
}

// Small sizes for a quick look, then the sizes of a genomic fit: 10^4 and 2 x 10^4 genotypes by
// 5 x 10^4 markers (select them with --benchmark_filter; each takes minutes).
void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"n", "m", "bits", "threads"});
  b->Args({2000, 8000, 2, 1});
  for (int bits : {2, 8})
    b->Args({4000, 20000, bits, 1});
  b->Args({4000, 20000, 2, 4});
  for (int n : {10000, 20000})
    for (int bits : {2, 8})
      for (int threads : {1, 4, 8})
        b->Args({n, 50000, bits, threads});
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

void BM_FormGenomicMatrix(benchmark::State &state) {
  const i8b n = state.range(0), m = state.range(1), bits = state.range(2);
  omp_set_num_threads(static_cast<int>(state.range(3)));
  openblas_set_num_threads(static_cast<int>(state.range(3)));
  const marker_data &md = shared_set(n, m, bits);
  double cpu = 0.0;
  for (auto _ : state) {
    error_handler eh;
    ainv_mtx entry;
    gblup_code_sample sample{};
    const double t0 = process_cpu();
    l_gblupgivsnode(eh, md, entry, sample);
    cpu += process_cpu() - t0;
    if (eh.terminate)
      state.SkipWithError("forming failed");
    benchmark::DoNotOptimize(entry.AINV.data());
  }
  state.counters["cpu_all_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FormGenomicMatrix)->Apply(args);

// The peer: panels of 4096 markers decoded by a plain loop (not timed), then dsyrk into the square.
void BM_PlainDsyrkPanels(benchmark::State &state) {
  const i8b n = state.range(0), m = state.range(1), bits = state.range(2);
  omp_set_num_threads(static_cast<int>(state.range(3)));
  openblas_set_num_threads(static_cast<int>(state.range(3)));
  const marker_data &md = shared_set(n, m, bits);
  constexpr i8b P = 4096;
  double cpu = 0.0;
  for (auto _ : state) {
    double t0 = process_cpu();
    std::vector<double> C(static_cast<std::size_t>(n * n), 0.0), Z(static_cast<std::size_t>(n * P));
    const blas_int bn = static_cast<blas_int>(n);
    const double one = 1.0;
    for (i8b k0 = 1; k0 <= m; k0 += P) {
      const i8b S = std::min(P, m - k0 + 1);
      state.PauseTiming();
      cpu += process_cpu() - t0;
      const i8b v = md.values_per_word;
      for (i8b s = 0; s < S; ++s) {
        const i8b k = k0 + s;
        const double w = std::sqrt(md.marker_work_2(k)), c = md.marker_work_3(k);
        for (i8b i = 1; i <= n; ++i) {
          const auto word = static_cast<std::uint64_t>(md.rdata((k + v - 1) / v, i));
          const auto q = static_cast<i8b>((word >> ((k % v) * bits)) & ((std::uint64_t{1} << bits) - 1));
          Z[static_cast<std::size_t>(s * n + i - 1)] =
              q < md.levels ? (static_cast<double>(static_cast<float>(q) * md.step) - c) * w : 0.0;
        }
      }
      state.ResumeTiming();
      t0 = process_cpu();
      const blas_int k = static_cast<blas_int>(S);
      dsyrk_("L", "N", &bn, &k, &one, Z.data(), &bn, &one, C.data(), &bn, blas_char_len, blas_char_len);
    }
    cpu += process_cpu() - t0;
    benchmark::DoNotOptimize(C.data());
  }
  state.counters["cpu_all_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainDsyrkPanels)->Apply(args);

// Decoding alone: one panel of 4096 markers (roots of the weights folded in), one thread.
void BM_DecodePanel(benchmark::State &state) {
  const i8b n = state.range(0), bits = state.range(1), S = 4096;
  omp_set_num_threads(1);
  const marker_data &md = shared_set(n, 20000, bits);
  std::vector<i8b> ks(static_cast<std::size_t>(S));
  std::vector<wp> scale(static_cast<std::size_t>(S));
  for (i8b s = 0; s < S; ++s) {
    ks[static_cast<std::size_t>(s)] = 101 + s;
    scale[static_cast<std::size_t>(s)] = std::sqrt(md.marker_work_2(101 + s));
  }
  std::vector<wp> Z(static_cast<std::size_t>(n * S));
  for (auto _ : state) {
    decode_panel(md, ks, scale, Z.data(), n);
    benchmark::DoNotOptimize(Z.data());
  }
}
BENCHMARK(BM_DecodePanel)
    ->ArgNames({"n", "bits"})
    ->Args({4000, 2})
    ->Args({4000, 8})
    ->Unit(benchmark::kMillisecond);

} // namespace
