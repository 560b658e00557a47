// What predictions add to a fit, through the C interface as a host runs it: the animal job of the fit
// benchmarks (one record per animal of the synthetic pedigree, mu + hy fixed, animal random, one
// thread) with {"classify": "animal"}, a breeding value and its prediction-error SE for every identity.
//   prediction_models/animal/<identities>: 10^4 and 9·10^4 identities (a statement holds at most 10^5
//   cells). Each benchmark iteration fits the job without the statement and then with it, `rounds`
//   times alternately, so that a shared machine's load falls on both alike; the benchmark time is the
//   fit with predictions. Counters (medians over the rounds, milliseconds): fit_ms and fit_plain_ms
//   (initialise to clean-up, with and without), design_ms (K7VPRD), absorb_ms (K7VPRA, the FINAL pass's
//   absorption of the prediction rows), report_ms (NEW_K7VPRR), added_ms (their sum), selinv_ms (one
//   iteration's selected inversion, K7VWVA, of the fit with predictions), added_per_selinv (the target:
//   at most 1), iterations, cells (rows of TABLE_PREDICT_1) and the process's peak memory (run one size
//   per process to read a size's own peak).
#include "fit_job.hpp"
#include "ondrel/codr.h"

#include "api/handle_type.hpp"
#include "api/odr_object.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using ondrel::i8b;
using namespace ondrel::bench_fit;

constexpr int rounds = 3;

struct timed_fit {
  double fit_ms = 0, design_ms = 0, absorb_ms = 0, report_ms = 0, selinv_ms = 0;
  int32_t iterations = 0, cells = 0;
  bool failed = false;
};

// One fit of `text`: its wall time and the prediction stages' timers.
timed_fit fit_once(const job &j, const std::string &text) {
  timed_fit t;
  codr_handle h = nullptr;
  int32_t status = 0;
  const auto start = std::chrono::steady_clock::now();
  run_job(status, h, j, text);
  if (status > 0) {
    t.failed = true;
    codr_cleanup(&h);
    return t;
  }
  int32_t n = 0;
  codr_output_real(&status, &h, "TABLE_TRACE:LOGL", 16, nullptr, &n);
  t.iterations = n;
  n = 0;
  codr_output_real(&status, &h, "TABLE_PREDICT_1:VALUE", 21, nullptr, &n);
  t.cells = n;
  const std::map<std::string, double> stages = stage_totals("timings.txt");
  const auto stage = [&](const char *name) {
    const auto at = stages.find(name);
    return at == stages.end() ? 0.0 : at->second;
  };
  t.absorb_ms = stage("K7VPRA");
  t.selinv_ms = t.iterations > 0 ? stage("K7VWVA") / t.iterations : 0.0;
  ondrel::error_handler eh;
  i8b type = 0;
  ondrel::odr_object *o = nullptr;
  ondrel::handle_to_object(eh, h, type, &o);
  if (o != nullptr) {
    const ondrel::timing_store &ts = o->cdt.timers;
    const auto total = [&](const char *name) {
      const i8b id = ts.ts_find_id(name, "AIWORK");
      return id > 0 ? static_cast<double>(ts.timers(id).total) : 0.0;
    };
    t.design_ms = total("K7VPRD");
    t.report_ms = total("NEW_K7VPRR");
  }
  codr_cleanup(&h);
  t.fit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void animal(benchmark::State &state) {
  const std::string dir = scratch_directory();
  const job j = animal_job(state.range(0), dir + "/pedigree.txt");
  std::string predicted = j.text;
  predicted.replace(predicted.find(R"("model":)"), 0, R"("predict": [{"classify": "animal"}], )");
  omp_set_num_threads(omp_get_num_procs());
  std::vector<double> plain, with, design, absorb, report, added, selinv;
  timed_fit last;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const timed_fit a = fit_once(j, j.text), b = fit_once(j, predicted);
      if (a.failed || b.failed) {
        state.SkipWithError("a fit failed");
        return;
      }
      plain.push_back(a.fit_ms);
      with.push_back(b.fit_ms);
      design.push_back(b.design_ms);
      absorb.push_back(b.absorb_ms);
      report.push_back(b.report_ms);
      added.push_back(b.design_ms + b.absorb_ms + b.report_ms);
      selinv.push_back(b.selinv_ms);
      last = b;
    }
    state.SetIterationTime(median(with) / 1000.0);
  }
  state.counters["fit_ms"] = median(with);
  state.counters["fit_plain_ms"] = median(plain);
  state.counters["design_ms"] = median(design);
  state.counters["absorb_ms"] = median(absorb);
  state.counters["report_ms"] = median(report);
  state.counters["added_ms"] = median(added);
  state.counters["selinv_ms"] = median(selinv);
  state.counters["added_per_selinv"] = median(selinv) > 0.0 ? median(added) / median(selinv) : 0.0;
  state.counters["iterations"] = last.iterations;
  state.counters["cells"] = last.cells;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

BENCHMARK(animal)
    ->Name("prediction_models/animal")
    ->Arg(10000)
    ->Arg(90000)
    ->ArgNames({"identities"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
