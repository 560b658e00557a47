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
// Phase 2 of the stage (the carries through the factor) as the statistics count it: cells_visited and
// cells_added, phase2_ms (wall) and phase2_cpu_ms (the thread's processor time), ns_per_cell, the
// processor time over the cells visited or added, and rows_by_column, the rows held by column.
//   outlier:       as the library runs it;
//   outlier_lists: every row of phase 2 a linked list (the rows held by column switched off), for
//                  comparison (minutes at 10^5); diff_aom, the largest difference of its AOMstat
//                  from those of `outlier` at the same size (the paths run in registration order).
#include "fit_job.hpp"

#include "foundation/test_hooks.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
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

// AOMstat of the last `outlier` run by size.
std::map<i8b, std::vector<double>> &kept_aom() {
  static std::map<i8b, std::vector<double>> aom;
  return aom;
}

void run(benchmark::State &state, int rows_method) {
  const i8b n = state.range(0);
  const job &j = animals(n);
  const std::string text = job_text(j);
  omp_set_num_threads(1);
  double outlier_ms = 0, factor_ms = 0;
  std::size_t equations = 0, nonzero = 0;
  std::vector<double> aom;
  ondrel::outlier_cell_counts counts;
  ondrel::test_hooks::force_outlier_rows(rows_method);
  ondrel::test_hooks::set_outlier_cell_counts(&counts);
  for (auto _ : state) {
    counts = {};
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
    aom = column(h, "TABLE_SLN:AOM");
    codr_cleanup(&h);
  }
  ondrel::test_hooks::reset();
  if (rows_method == 0) {
    kept_aom()[n] = aom;
  } else if (const auto kept = kept_aom().find(n);
             kept != kept_aom().end() && kept->second.size() == aom.size()) {
    double worst = 0;
    for (std::size_t k = 0; k < aom.size(); ++k)
      worst = std::max(worst, std::abs(aom[k] - kept->second[k]));
    state.counters["diff_aom"] = worst;
  }
  state.counters["outlier_ms"] = outlier_ms;
  state.counters["factor_ms"] = factor_ms;
  state.counters["equations"] = static_cast<double>(equations);
  state.counters["gieffects"] = static_cast<double>(nonzero);
  if (equations > 0)
    state.counters["ns_per_equation"] = outlier_ms * 1e6 / static_cast<double>(equations);
  const double cells = static_cast<double>(counts.visited + counts.added);
  state.counters["cells_visited"] = static_cast<double>(counts.visited);
  state.counters["cells_added"] = static_cast<double>(counts.added);
  state.counters["phase2_ms"] = counts.seconds * 1e3;
  state.counters["phase2_cpu_ms"] = counts.cpu_seconds * 1e3;
  state.counters["rows_by_column"] = static_cast<double>(counts.rows_by_column);
  if (cells > 0)
    state.counters["ns_per_cell"] = counts.cpu_seconds * 1e9 / cells;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void outlier(benchmark::State &state) {
  run(state, 0);
}
void outlier_lists(benchmark::State &state) {
  run(state, -1);
}

BENCHMARK(outlier)
    ->Name("outlier")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2);
BENCHMARK(outlier_lists)
    ->Name("outlier_lists")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

} // namespace
