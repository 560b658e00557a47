// Whole REML fits through the C interface, as a host runs them:
//   fit_job/factors: 10^5 records, a mean, a fixed factor of 50 levels and a random factor of 10^4
//                    levels (one ratio to estimate); also at 10^6 records;
//   fit_job/crossed: mu + x + a + b, a covariate and two crossed random factors of 10^4 and 10^3
//                    levels, at 10^5 and 10^6 records;
//   fit_job/animal:  10^5 records on a 10^5-animal synthetic pedigree, a mean, fixed herd-years and a
//                    random animal term formed from the pedigree file.
//   fit_job/pedigree_records: the deep pedigree of the A-inverse benchmarks at 10^5 to 10^6 animals, a
//                    record for 70 % of the non-founders, `mu + hy + animal`, on four threads
//                    (pedigree_records/threads: on 1 or 4).
// A job asks for one thread ("maximum_number_of_threads"), which the fit sets for its kernels and for
// BLAS; the threads/ variants ask for 1 or 4 or leave the option out (0: the fit's default, every
// hardware thread), and the busy/ variants run the same fits while a spinning thread occupies every
// other core, as other processes of a loaded machine would: the default must then stay within 1.2x of
// one thread. Reported: the whole fit (initialise to clean-up) as the benchmark time, the process's peak
// resident memory (getrusage), the fit's CPU time over its wall time (cpu_per_wall: the threads it kept
// busy on average, the spinning threads' time taken out), the iterations (rows of TABLE_TRACE), the job
// set-up before the fit, and an iteration's mean time split into its stages as the fit's own timers
// recorded them (milliseconds): assembly of the equations, ordering, factorisation, selected inversion
// and the AI update (working variables, scores and the update).
#include "ondrel/codr.h"
#include "fit_job.hpp"

#include "api/handle_type.hpp"
#include "api/odr_object.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using ondrel::i8b;
using namespace ondrel::bench_fit;

// y = 10 + trt effect + u + e with σ²_u = 1 and σ²_e = 2.
job factors_job(int32_t records, i8b fixed_levels, i8b random_levels) {
  ondrel::splitmix rng{2026};
  job j;
  j.nrow = records;
  j.ncol = 3;
  j.data.resize(3 * static_cast<std::size_t>(records));
  std::vector<double> effect(static_cast<std::size_t>(fixed_levels)),
      u(static_cast<std::size_t>(random_levels));
  for (double &v : effect)
    v = normal(rng);
  for (double &v : u)
    v = normal(rng);
  for (int32_t r = 0; r < records; ++r) {
    const i8b t = rng.below(fixed_levels), b = rng.below(random_levels);
    j.data[static_cast<std::size_t>(records + r)] = static_cast<double>(t + 1);
    j.data[static_cast<std::size_t>(2 * records + r)] = static_cast<double>(b + 1);
    j.data[static_cast<std::size_t>(r)] = 10.0 + effect[static_cast<std::size_t>(t)] +
                                          u[static_cast<std::size_t>(b)] + std::sqrt(2.0) * normal(rng);
  }
  j.description = describe("factors", records,
                           {R"({"name": "y"})", factor("trt", fixed_levels), factor("blk", random_levels)});
  j.text =
      R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "options": {"debug": 256, "maximum_number_of_threads": 1}})";
  return j;
}

// y = 10 + 0.5 x + u_a + u_b + e with σ²_a = 1, σ²_b = 0.5 and σ²_e = 2, a and b crossed at random.
job crossed_job(int32_t records, i8b a_levels, i8b b_levels) {
  ondrel::splitmix rng{77};
  job j;
  j.nrow = records;
  j.ncol = 4;
  j.data.resize(4 * static_cast<std::size_t>(records));
  std::vector<double> ua(static_cast<std::size_t>(a_levels)), ub(static_cast<std::size_t>(b_levels));
  for (double &v : ua)
    v = normal(rng);
  for (double &v : ub)
    v = std::sqrt(0.5) * normal(rng);
  const auto n = static_cast<std::size_t>(records);
  for (std::size_t r = 0; r < n; ++r) {
    const i8b a = rng.below(a_levels), b = rng.below(b_levels);
    const double x = static_cast<double>(rng.below(1000)) / 100.0;
    j.data[n + r] = x;
    j.data[2 * n + r] = static_cast<double>(a + 1);
    j.data[3 * n + r] = static_cast<double>(b + 1);
    j.data[r] = 10.0 + 0.5 * x + ua[static_cast<std::size_t>(a)] + ub[static_cast<std::size_t>(b)] +
                std::sqrt(2.0) * normal(rng);
  }
  j.description = describe("crossed", records,
                           {R"({"name": "y"})", R"({"name": "x"})", factor("a", a_levels), factor("b", b_levels)});
  j.text =
      R"({"model": {"response": "y", "fixed": "mu + x", "random": "a + b"}, "options": {"debug": 256, "maximum_number_of_threads": 1}})";
  return j;
}

// The deep pedigree of the A-inverse benchmarks with a record for 70 % of its non-founders in
// n/2000 × 15 herd-years, as the ordering and factorisation benchmarks' animal model.
job pedigree_records_job(i8b animals, const std::string &pedigree_path, int threads) {
  simulated_animals sim(animals, pedigree_path);
  ondrel::animal_model_records records{sim.ped, sim.herd_years};
  std::vector<double> y, h, a;
  for (i8b k = 1; k <= sim.ped.n; ++k) {
    sim.draw(k);
    if (const i8b level = records.herd_year(k); level > 0) {
      y.push_back(sim.record(k, level));
      h.push_back(static_cast<double>(level));
      a.push_back(static_cast<double>(k));
    }
  }
  job j;
  j.nrow = static_cast<int32_t>(y.size());
  j.data = y;
  j.data.insert(j.data.end(), h.begin(), h.end());
  j.data.insert(j.data.end(), a.begin(), a.end());
  sim.finish(j, threads);
  return j;
}

// A spinning thread on each of `n` cores while it lives.
class busy_cores {
public:
  explicit busy_cores(unsigned n) {
    for (unsigned k = 0; k < n; ++k)
      spinners_.emplace_back([this] {
        volatile double x = 0.0;
        while (!stop_.load(std::memory_order_relaxed))
          x = x + 1.0;
      });
  }
  // The CPU time the spinning threads have taken so far (seconds).
  double cpu_seconds() {
    double total = 0.0;
    for (std::thread &t : spinners_) {
      clockid_t id{};
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
        total += static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
    return total;
  }
  busy_cores(const busy_cores &) = delete;
  busy_cores &operator=(const busy_cores &) = delete;
  ~busy_cores() {
    stop_.store(true);
    for (std::thread &t : spinners_)
      t.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// The job's text asking for `threads` threads (0: the option left out, the fit's default).
std::string with_threads(std::string text, int threads) {
  const std::string asked = R"(, "maximum_number_of_threads": 1)";
  if (const std::size_t at = text.find(asked); at != std::string::npos)
    text.replace(at, asked.size(),
                 threads > 0 ? R"(, "maximum_number_of_threads": )" + std::to_string(threads) : std::string());
  return text;
}

// threads: -1 as the job asks; 0 the fit's default (every hardware thread); n > 0 that many.
// busy: every core but one runs a spinning thread during the fits.
void run_fit(benchmark::State &state, const job &original, int threads = -1, bool busy = false) {
  job j = original;
  if (threads >= 0)
    j.text = with_threads(j.text, threads);
  // The host leaves OpenMP its default (every processor): the fit takes the job's count below that, and
  // a host count of 1 would cap every job at one thread whatever it asks.
  omp_set_num_threads(omp_get_num_procs());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<busy_cores> spin;
  if (busy)
    spin = std::make_unique<busy_cores>(cores - 1);
  int32_t iterations = 0;
  double loglik = 0;
  iteration_split split;
  // The fit's own CPU time over its wall time: how many threads it kept busy on average (the spinners'
  // time taken out).
  const auto process_cpu = [&spin] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval &t) {
      return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime) - (spin ? spin->cpu_seconds() : 0.0);
  };
  const double cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    codr_handle h = nullptr;
    int32_t status = 0;
    run_job(status, h, j, j.text);
    if (status > 0) {
      state.SkipWithError(("the fit failed with status " + std::to_string(status)).c_str());
      codr_cleanup(&h);
      break;
    }
    int32_t n = 0;
    codr_output_real(&status, &h, "TABLE_TRACE:LOGL", 16, nullptr, &n);
    iterations = n;
    codr_output_real_scalar(&status, &h, "SCALAR_LOGLIK", 13, &loglik);
    split = mean_iteration(h, "timings.txt", iterations);
    // FIT_JOB_TIMINGS=<absolute path> keeps the timers' reports of the last fit, iteration by iteration.
    if (const char *keep = std::getenv("FIT_JOB_TIMINGS"); keep != nullptr && *keep != '\0') {
      std::error_code ignored;
      std::filesystem::copy_file("timings.txt", keep, std::filesystem::copy_options::overwrite_existing, ignored);
    }
    codr_cleanup(&h);
  }
  const double fit_cpu = process_cpu() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  spin.reset();
  state.counters["cpu_per_wall"] = wall > 0.0 ? fit_cpu / wall : 0.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["iterations"] = iterations;
  state.counters["logl"] = loglik;
  state.counters["setup_ms"] = split.setup;
  state.counters["it_ms"] = split.whole;
  state.counters["it_assembly_ms"] = split.assembly;
  state.counters["it_ordering_ms"] = split.ordering;
  state.counters["it_factor_ms"] = split.factorisation;
  state.counters["it_selinv_ms"] = split.inversion;
  state.counters["it_ai_update_ms"] = split.ai_update;
}

void factors(benchmark::State &state) {
  scratch_directory();
  static const job j = factors_job(100000, 50, 10000);
  run_fit(state, j);
}

void animal(benchmark::State &state) {
  const std::string dir = scratch_directory();
  static const job j = animal_job(100000, dir + "/pedigree.txt");
  run_fit(state, j);
}

void factors_threads(benchmark::State &state) {
  scratch_directory();
  static const job j = factors_job(100000, 50, 10000);
  run_fit(state, j, static_cast<int>(state.range(0)), state.range(1) != 0);
}

void factors_1e6(benchmark::State &state) {
  scratch_directory();
  static const job j = factors_job(1000000, 50, 10000);
  run_fit(state, j);
}

void crossed(benchmark::State &state) {
  scratch_directory();
  static const job small = crossed_job(100000, 10000, 1000);
  if (state.range(0) == 100000) {
    run_fit(state, small, static_cast<int>(state.range(1)), state.range(2) != 0);
    return;
  }
  static const job large = crossed_job(1000000, 10000, 1000);
  run_fit(state, large, static_cast<int>(state.range(1)), state.range(2) != 0);
}

void animal_threads(benchmark::State &state) {
  const std::string dir = scratch_directory();
  static const job j = animal_job(100000, dir + "/pedigree.txt");
  run_fit(state, j, static_cast<int>(state.range(0)), state.range(1) != 0);
}

// (c) The deep pedigree with records for most of its animals, on four threads; one size per process
// (--benchmark_filter=fit_job/pedigree_records/1000000) to read that size's peak memory.
void pedigree_records(benchmark::State &state) {
  const std::string dir = scratch_directory();
  const job j = pedigree_records_job(state.range(0), dir + "/pedigree.txt", 4);
  run_fit(state, j);
  state.counters["records"] = j.nrow;
}

// (c) on a chosen thread count (1 or 4): the split of an iteration on one thread beside four.
void pedigree_records_threads(benchmark::State &state) {
  const std::string dir = scratch_directory();
  const job j = pedigree_records_job(state.range(0), dir + "/pedigree.txt", static_cast<int>(state.range(1)));
  run_fit(state, j);
  state.counters["records"] = j.nrow;
}

BENCHMARK(factors)->Name("fit_job/factors")->Unit(benchmark::kMillisecond)->Iterations(1);
// threads (1, 4, 0 the default) by busy (0 a quiet machine, 1 every other core spinning).
BENCHMARK(factors_threads)
    ->Name("fit_job/factors/threads")
    ->ArgsProduct({{1, 4, 0}, {0, 1}})
    ->ArgNames({"threads", "busy"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(factors_1e6)->Name("fit_job/factors_1e6")->Unit(benchmark::kMillisecond)->Iterations(1);
// records by threads by busy.
BENCHMARK(crossed)
    ->Name("fit_job/crossed")
    ->Args({100000, 1, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 1})
    ->Args({100000, 0, 1})
    ->Args({1000000, 1, 0})
    ->ArgNames({"records", "threads", "busy"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(animal)->Name("fit_job/animal")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(pedigree_records)
    ->Name("fit_job/pedigree_records")
    ->Arg(100000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(pedigree_records_threads)
    ->Name("fit_job/pedigree_records/threads")
    ->ArgsProduct({{100000, 1000000}, {1, 4}})
    ->ArgNames({"animals", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(animal_threads)
    ->Name("fit_job/animal/threads")
    ->ArgsProduct({{1, 4, 0}, {0, 1}})
    ->ArgNames({"threads", "busy"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
