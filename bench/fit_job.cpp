// Whole REML fits through the C interface, as a host runs them:
//   fit_job/factors: 10^5 records, a mean, a fixed factor of 50 levels and a random factor of 10^4
//                    levels (one ratio to estimate); also at 10^6 records;
//   fit_job/crossed: mu + x + a + b, a covariate and two crossed random factors of 10^4 and 10^3
//                    levels, at 10^5 and 10^6 records;
//   fit_job/animal:  10^5 records on a 10^5-animal synthetic pedigree, a mean, fixed herd-years and a
//                    random animal term formed from the pedigree file.
//   fit_job/pedigree_records: the deep pedigree of the A-inverse benchmarks at 10^5 to 10^6 animals, a
//                    record for 70 % of the non-founders, `mu + hy + animal`, on four threads.
// A job asks for one thread ("maximum_number_of_threads"), which the fit sets for its kernels and for
// BLAS; the threads/ variants ask for 1 or 4 or leave the option out (0: the fit's default, every
// hardware thread), and the busy/ variants run the same fits while a spinning thread occupies every
// other core, as other processes of a loaded machine would: the default must then stay within 1.2x of
// one thread. Reported: the whole fit (initialise to clean-up) as the benchmark time, the process's peak
// resident memory (getrusage), the iterations (rows of TABLE_TRACE), the job set-up before the fit,
// and an iteration's mean time split into its stages as the fit's own timers recorded them
// (milliseconds): assembly of the equations, ordering, factorisation, selected inversion and the AI
// update (working variables, scores and the update).
#include "ondrel/codr.h"
#include "synthetic_pedigree.hpp"

#include "api/handle_type.hpp"
#include "api/odr_object.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ondrel::i8b;

int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

double normal(ondrel::splitmix &rng) {
  const double u = (static_cast<double>(rng.next() >> 11) + 0.5) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * rng.unif());
}

struct job {
  std::vector<double> data; // column-major
  int32_t nrow = 0, ncol = 0;
  std::string description, text;
};

std::string factor(const std::string &name, i8b levels) {
  return R"({"name": ")" + name + R"(", "field_type": "vt_integer_factor", "number_of_levels": )" +
         std::to_string(levels) + "}";
}

std::string describe(const std::string &name, int32_t nrow, std::initializer_list<std::string> variables) {
  std::string t = R"({"name": ")" + name + R"(", "number_of_observations": )" + std::to_string(nrow) +
                  R"(, "number_of_variables": )" + std::to_string(variables.size()) + R"(, "variables": [)";
  const char *sep = "";
  for (const std::string &v : variables) {
    t += sep + v;
    sep = ", ";
  }
  return t + "]}";
}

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

// The pedigree as a fit reads it: "code sire dam" lines, 0 unknown, founders included.
void write_pedigree_file(const ondrel::synthetic_pedigree &ped, const std::string &path) {
  std::ofstream out(path);
  for (i8b k = 1; k <= ped.n; ++k)
    out << k << ' ' << ped.sire[static_cast<std::size_t>(k)] << ' ' << ped.dam[static_cast<std::size_t>(k)]
        << '\n';
}

// The animals of a synthetic pedigree (written to `pedigree_path`) with their breeding values drawn
// down the pedigree (σ²_a = 1, half the parents' sum plus Mendelian sampling) and herd-year effects.
struct simulated_animals {
  std::string pedigree_path;
  ondrel::synthetic_pedigree ped;
  i8b herd_years;
  ondrel::splitmix rng{99};
  std::vector<double> bv, hy;

  simulated_animals(i8b animals, const std::string &path)
      : pedigree_path(path), ped(ondrel::make_pedigree(animals)),
        herd_years(ondrel::animal_model_herd_years(animals)), bv(static_cast<std::size_t>(ped.n) + 1, 0.0),
        hy(static_cast<std::size_t>(herd_years)) {
    write_pedigree_file(ped, pedigree_path);
    for (double &v : hy)
      v = normal(rng);
  }
  // Animal k's breeding value, its parents' drawn before.
  double draw(i8b k) {
    const i8b s = ped.sire[static_cast<std::size_t>(k)], d = ped.dam[static_cast<std::size_t>(k)];
    const double parents = 0.5 * (bv[static_cast<std::size_t>(s)] + bv[static_cast<std::size_t>(d)]);
    const double mendelian = std::sqrt(1.0 - 0.25 * ((s > 0) + (d > 0)));
    return bv[static_cast<std::size_t>(k)] = parents + mendelian * normal(rng);
  }
  // A record of animal k in herd-year h (1-based) with σ²_e = 2.
  double record(i8b k, i8b h) {
    return 100.0 + hy[static_cast<std::size_t>(h - 1)] + bv[static_cast<std::size_t>(k)] +
           std::sqrt(2.0) * normal(rng);
  }
  // The job of records (y, herd-year, animal) in `data`, column-major, on `threads` threads.
  void finish(job &j, int threads) const {
    j.ncol = 3;
    j.description = describe(
        "animals", j.nrow,
        {R"({"name": "y"})", factor("hy", herd_years), R"({"name": "animal", "is_pedigree_factor": true})"});
    j.text =
        R"({"pedigree_file": {"name": ")" + pedigree_path +
        R"("}, "model": {"response": "y", "fixed": "mu + hy", "random": "animal"}, "options": {"debug": 256, "maximum_number_of_threads": )" +
        std::to_string(threads) + "}}";
  }
};

// One record per animal of the pedigree, one thread.
job animal_job(i8b animals, const std::string &pedigree_path) {
  simulated_animals sim(animals, pedigree_path);
  job j;
  j.nrow = static_cast<int32_t>(sim.ped.n);
  j.data.resize(3 * static_cast<std::size_t>(j.nrow));
  for (i8b k = 1; k <= sim.ped.n; ++k) {
    sim.draw(k);
    const std::size_t r = static_cast<std::size_t>(k - 1);
    const i8b h = sim.rng.below(sim.herd_years) + 1;
    j.data[static_cast<std::size_t>(j.nrow) + r] = static_cast<double>(h);
    j.data[2 * static_cast<std::size_t>(j.nrow) + r] = static_cast<double>(k);
    j.data[r] = sim.record(k, h);
  }
  sim.finish(j, 1);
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

// The fit's own stage timers (milliseconds), per iteration on average, grouped as the closing note
// reports them. The stage timers of an iteration are reset at its start, so their reports, printed
// after each iteration, are summed; the whole iteration's timer runs on over the fit.
struct iteration_split {
  double whole = 0, assembly = 0, ordering = 0, factorisation = 0, inversion = 0, ai_update = 0, setup = 0;
};

iteration_split mean_iteration(codr_handle h, const std::string &printed, int32_t iterations) {
  std::map<std::string, double> total;
  std::ifstream in(printed);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ITERATION ", 0) == 0)
      inside = true;
    else if (line.rfind("... ITERATION ", 0) == 0)
      inside = false;
    else if (inside) {
      std::istringstream row(line);
      std::string name, colon;
      double ms = 0;
      if (row >> name) {
        if (!name.empty() && name.back() == ':')
          name.pop_back();
        else
          row >> colon;
        if (row >> ms)
          total[name] += ms;
      }
    }
  }
  iteration_split s;
  ondrel::error_handler eh;
  ondrel::i8b type = 0;
  ondrel::odr_object *o = nullptr;
  ondrel::handle_to_object(eh, h, type, &o);
  if (o == nullptr || iterations <= 0)
    return s;
  const ondrel::timing_store &ts = o->cdt.timers;
  auto timer = [&](const char *name, const char *group) {
    const i8b id = ts.ts_find_id(name, group);
    return id > 0 ? static_cast<double>(ts.timers(id).total) : 0.0;
  };
  const double n = iterations;
  s.whole = timer("K7VITR", "DEFAULT_GROUP") / n;
  s.assembly = (total["K7VSSF"] + total["K7VXXS"] + total["K7VXXG"]) / n;
  s.ordering = total["REORDER_MATRIX"] / n;
  s.factorisation = total["K7VXXAIL"] / n;
  s.inversion = total["K7VWVA"] / n;
  s.ai_update = (total["K7VWVG"] + total["K7VWVC"] + total["K7VSCG"] + total["K7VSCR"] + total["K7VUPD"]) / n;
  s.setup = timer("AIDATA_BODY", "AIDATA_BODY") - timer("AIWORK", "AIWORK");
  return s;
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
  // The host's own thread count is the default the fit starts from.
  omp_set_num_threads(threads == 0 ? omp_get_num_procs() : 1);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<busy_cores> spin;
  if (busy)
    spin = std::make_unique<busy_cores>(cores - 1);
  int32_t iterations = 0;
  double loglik = 0;
  iteration_split split;
  for (auto _ : state) {
    codr_handle h = nullptr;
    int32_t status = 0;
    codr_initialise(&status, &h, "ODR", 3);
    codr_input_real_2d(&status, &h, j.description.data(), len(j.description), j.data.data(), j.nrow, j.ncol);
    // The job's "debug" option switches the fit's stage timers on; their reports go to a file.
    std::fflush(stdout);
    const int saved_stdout = dup(1), printed = open("timings.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(printed, 1);
    if (status <= 0)
      codr_process(&status, &h, j.text.data(), len(j.text));
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(printed);
    close(saved_stdout);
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
  spin.reset();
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

// The fits run in a scratch directory, removed at exit: they write their report files into the
// working directory, and the benchmark writes the pedigree file and the timers' reports there.
struct scratch {
  std::filesystem::path dir;
  scratch() {
    char tmpl[] = "/tmp/ondrel_bench_fit_XXXXXX";
    if (const char *made = mkdtemp(tmpl); made != nullptr && chdir(made) == 0)
      dir = made;
  }
  ~scratch() {
    std::error_code ignored;
    if (!dir.empty() && chdir("/") == 0)
      std::filesystem::remove_all(dir, ignored);
  }
};

std::string scratch_directory() {
  static scratch s;
  return s.dir.empty() ? std::string(".") : s.dir.string();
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
BENCHMARK(animal_threads)
    ->Name("fit_job/animal/threads")
    ->ArgsProduct({{1, 4, 0}, {0, 1}})
    ->ArgNames({"threads", "busy"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
