// A relationship matrix still to be inverted, as one "grm_file" entry: the diagnostics pass over the
// packed triangle alone (one core), and the whole entry through getgiv (read of a "dgrm" file,
// diagnostics, inversion, no save) beside LAPACK dpotrf + dpotri on the same matrix in full storage.
// The order is the argument; the file is written once per order in $TMPDIR.
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/kinds.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv.hpp"
#include "relationship_files/getgiv_matdis.hpp"
#include "relationship_files/getgiv_savemat.hpp"
#include "packed_lower.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);
}

using namespace ondrel;

namespace {

// Positive definite and far from diagonal: I + 0.3 J plus a small deterministic scatter.
wp element(i8b i, i8b j) {
  return i == j ? 1.3 + 0.001 * static_cast<wp>(i % 97)
                : 0.3 + 0.0005 * (static_cast<wp>((i * 31 + j * 17) % 101) / 101.0 - 0.5);
}

std::vector<wp> packed(i8b n) { return packed_lower(n, element); }

// A double-precision binary GRM file of order n, written by the saver once per order.
std::string dgrm(i8b n) {
  const char *dir = std::getenv("TMPDIR");
  const std::string base = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ondrel_bench_grminv_" +
                           std::to_string(getpid()) + "_" + std::to_string(n);
  const std::string path = base + ".dgrm";
  if (!std::ifstream(path).good()) {
    error_handler eh;
    i8b severity = ehs_note;
    const std::vector<wp> v = packed(n);
    l_savemat(eh, base + ".x", n, 0.0, 0, v, 4, 0.0, severity);
    std::rename((base + ".dgiv").c_str(), path.c_str());
  }
  return path;
}

void BM_matdis(benchmark::State &state) {
  const i8b n = state.range(0);
  std::vector<wp> v = packed(n);
  for (auto _ : state) {
    error_handler eh;
    matdis_summary s;
    i8b severity = ehs_note;
    l_matdis(eh, v, matdis_matrix, s, n, n, 0.0, severity);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(v.size() * sizeof(wp)));
}

void BM_getgiv_entry(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string path = dgrm(n);
  json_core json;
  const json_value *item = json.parse(R"({"name": ")" + path + R"("})");
  const user_dataset_store store;
  for (auto _ : state) {
    error_handler eh;
    ainv_mtx entry;
    i8b number = 1, count = 0;
    getgiv(eh, json, item, number, entry, count, store);
    if (eh.terminate || entry.nrow != n)
      state.SkipWithError("the entry failed");
    benchmark::DoNotOptimize(entry.AINV.data());
  }
  std::remove(path.c_str());
}

void BM_lapack_dpotrf_dpotri(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<wp> full(static_cast<std::size_t>(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      full[static_cast<std::size_t>(j - 1) * n + (i - 1)] = element(std::max(i, j), std::min(i, j));
  std::vector<wp> a;
  for (auto _ : state) {
    state.PauseTiming();
    a = full;
    state.ResumeTiming();
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    if (info == 0)
      dpotri_("L", &n, a.data(), &n, &info, 1);
    if (info != 0)
      state.SkipWithError("not positive definite");
    benchmark::DoNotOptimize(a.data());
  }
}

} // namespace

BENCHMARK(BM_matdis)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_getgiv_entry)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_lapack_dpotrf_dpotri)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
