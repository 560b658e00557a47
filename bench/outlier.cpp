// Outlier statistics of random effects (G⁻¹û and its variance) at the end of a fit, through the C
// interface: one record per animal of the synthetic pedigree, `mu + hy` with 50 herd-years and the animal
// term, simulated as the fit_job benchmarks do (σ²_a = 1, σ²_e = 2), fitted from their ratio 0.5 for
// one iteration with "outlier": true (the fit adds its FINAL pass, where the statistics are formed), on
// one thread.
// Reported: the whole job as the benchmark time; outlier_ms, the fit's own timer of the statistics'
// stage (summed over the passes); factor_ms, the factorisations' timer for scale; ns_per_equation,
// outlier_ms over the equations; gieffects, the non-zero GiEffect values of TABLE_SLN (the stage ran);
// peak_MB, the process's peak resident size so far (the statistic store's cells dominate it at 10^5).
// The stage's timer is wall-clock: on a loaded machine read it against the CPU column of the job.
#include "fit_job.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using ondrel::i8b;
using namespace ondrel::bench_fit;

const job &animals(i8b n) {
  static std::map<i8b, job> jobs;
  auto it = jobs.find(n);
  if (it == jobs.end()) {
    const std::string dir = scratch_directory();
    it = jobs.emplace(n, animal_job(n, dir + "/pedigree_" + std::to_string(n) + ".txt", 50)).first;
  }
  return it->second;
}

std::string job_text(const job &base) {
  const std::string threads = R"("maximum_number_of_threads": 1})";
  const std::size_t at = base.text.rfind(threads);
  if (at == std::string::npos)
    return {};
  return base.text.substr(0, at) + R"("maximum_number_of_threads": 1, "maxiterations": 1, "outlier": true})" +
         R"(, "initial_values": [{"term": "animal!NRM_V", "value": 0.5}]})";
}

std::vector<double> column(codr_handle &h, const std::string &name) {
  int32_t status = 0, n = 0;
  codr_output_real(&status, &h, name.data(), len(name), nullptr, &n);
  std::vector<double> out(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0)
    codr_output_real(&status, &h, name.data(), len(name), out.data(), &n);
  return out;
}

void outlier(benchmark::State &state) {
  const i8b n = state.range(0);
  const job &j = animals(n);
  const std::string text = job_text(j);
  omp_set_num_threads(1);
  double outlier_ms = 0, factor_ms = 0;
  std::size_t equations = 0, nonzero = 0;
  for (auto _ : state) {
    codr_handle h = nullptr;
    int32_t status = 0;
    run_job(status, h, j, text);
    if (status > 0) {
      state.SkipWithError(("the job failed with status " + std::to_string(status)).c_str());
      codr_cleanup(&h);
      break;
    }
    std::map<std::string, double> stages = stage_totals("timings.txt");
    outlier_ms = stages["K7VGIUA"];
    factor_ms = stages["K7VXXAIL"];
    const std::vector<double> gi = column(h, "TABLE_SLN:GI");
    equations = gi.size();
    nonzero =
        static_cast<std::size_t>(std::count_if(gi.begin(), gi.end(), [](double v) { return v != 0.0; }));
    codr_cleanup(&h);
  }
  state.counters["outlier_ms"] = outlier_ms;
  state.counters["factor_ms"] = factor_ms;
  state.counters["equations"] = static_cast<double>(equations);
  state.counters["gieffects"] = static_cast<double>(nonzero);
  if (equations > 0)
    state.counters["ns_per_equation"] = outlier_ms * 1e6 / static_cast<double>(equations);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(outlier)
    ->Name("outlier")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2);

} // namespace
