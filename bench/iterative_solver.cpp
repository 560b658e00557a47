// BLUP jobs at a given ratio through the C interface, solved by preconditioned conjugate gradients
// ("blup" 4) against the direct path of the same job: one record per animal of the synthetic pedigree,
// `mu + hy` with 50 herd-years (a dense block of 51 equations) and the animal term, simulated as the
// fit_job benchmarks do (σ²_a = 1, σ²_e = 2) and fitted at their ratio 0.5, on one thread.
//   iterative_solver/pcg:       "blup" 4;
//   iterative_solver/direct:    the same job fitted for one iteration ("maxiterations": 1) from that
//                               ratio, whose first iteration orders, factorises and solves the equations;
//   iterative_solver/blup1:     "blup" 1, the direct solution alone (10^4 animals only: from 100001
//                               equations it is switched to the iterative solver);
//   iterative_solver/gs10, gs17: Gauss-Seidel, "blup" 10 (plain) and 17 (relaxation 1.7);
//   iterative_solver/pcg_large: "blup" 4 at 10^6 animals, once (run it alone for its peak memory);
//   iterative_solver/cholmod_sdmult: the peer of one cycle's product, CHOLMOD's product of the same job's
//                               mixed-model equations (lower triangle, equations in the store's order:
//                               mu, the herd-years, the animals by code) with a vector.
// Reported: the whole job (initialise to clean-up) as the benchmark time, wall and CPU; solve_ms, the
// fit's own timers for the solution of iteration 1 (the iterative solution for "blup" 4, ordering plus
// factorisation and absorption otherwise), read from the thread's CPU clock (every job runs on one
// thread, so a busy machine does not inflate it); cycles, the last round the iterative solver posted; and
// diff_direct, diff_blup1: the largest difference of the solutions from those of the direct fit or of
// "blup" 1 of the same size, relative to the largest of those (the paths run in registration order),
// over all solutions and over the animals' alone (_animals); ms_per_cycle, solve_ms over the cycles;
// peak_MB, the process's peak resident size so far.
#include "fit_job.hpp"

#include "foundation/test_hooks.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <suitesparse/cholmod.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <utility>
#include <vector>

namespace {

using ondrel::i8b;
using namespace ondrel::bench_fit;

enum class path { pcg, direct, blup1, gs10, gs17 };

// The stage timers' clock: the CPU time of the calling thread, in nanoseconds.
i8b thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<i8b>(t.tv_sec) * 1000000000 + static_cast<i8b>(t.tv_nsec);
}

// The animal job's text with the solver options and the ratio to start from (or fit at).
std::string job_text(const job &base, path p) {
  const std::string threads = R"("maximum_number_of_threads": 1})";
  const std::size_t at = base.text.rfind(threads);
  if (at == std::string::npos)
    return {};
  const std::string options = p == path::pcg     ? R"("maximum_number_of_threads": 1, "blup": 4})"
                              : p == path::blup1 ? R"("maximum_number_of_threads": 1, "blup": 1})"
                              : p == path::gs10  ? R"("maximum_number_of_threads": 1, "blup": 10})"
                              : p == path::gs17  ? R"("maximum_number_of_threads": 1, "blup": 17})"
                                                 : R"("maximum_number_of_threads": 1, "maxiterations": 1})";
  std::string text = base.text.substr(0, at) + options;
  text += R"(, "initial_values": [{"term": "animal!NRM_V", "value": 0.5}]})";
  return text;
}

const job &animals(i8b n) {
  static std::map<i8b, job> jobs;
  auto it = jobs.find(n);
  if (it == jobs.end()) {
    const std::string dir = scratch_directory();
    it = jobs.emplace(n, animal_job(n, dir + "/pedigree_" + std::to_string(n) + ".txt", 50)).first;
  }
  return it->second;
}

// The messages of the latest call, as the JSON text the host reads.
std::string messages(codr_handle &h) {
  int32_t status = 0, n = 0;
  codr_output_json(&status, &h, "ERROR_INFORMATION", 17, nullptr, &n);
  if (n <= 0)
    return {};
  std::vector<char> buffer(static_cast<std::size_t>(n), ' ');
  codr_output_json(&status, &h, "ERROR_INFORMATION", 17, buffer.data(), &n);
  return std::string(buffer.data(), static_cast<std::size_t>(std::max(n - 1, 0)));
}

// The last round the iterative solver posted ("Round     N  m"), 0 if none.
i8b last_round(const std::string &text) {
  const std::size_t at = text.rfind("Round ");
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 6);
}

std::vector<double> solutions(codr_handle &h) {
  int32_t status = 0, n = 0;
  codr_output_real(&status, &h, "TABLE_SLN:EFFECT", 16, nullptr, &n);
  std::vector<double> out(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0)
    codr_output_real(&status, &h, "TABLE_SLN:EFFECT", 16, out.data(), &n);
  return out;
}

// The solutions of the last run of each path by size, for the comparisons.
std::map<std::pair<i8b, path>, std::vector<double>> &kept_solutions() {
  static std::map<std::pair<i8b, path>, std::vector<double>> s;
  return s;
}

// The solutions of TABLE_SLN before the animals': the 50 herd-years and the mean.
constexpr std::size_t fixed_effects = 51;

// The largest difference of `sln` from those `reference` kept at size n relative to the largest of
// them, over all solutions (counter `name`) and over the animals' (`name`_animals); nothing without a
// reference of that length. The mean and the herd-years are aliased: the direct path sets the aliased
// equation to zero, an iterative solution may leave the fixed effects shifted along the alias, which
// leaves every estimable function unchanged but shows in the first counter.
void compare(benchmark::State &state, const std::string &name, const std::vector<double> &sln, i8b n,
             path reference) {
  const auto d = kept_solutions().find({n, reference});
  if (d == kept_solutions().end() || d->second.size() != sln.size() || sln.size() <= fixed_effects)
    return;
  auto relative = [&](std::size_t from) {
    double largest = 0, worst = 0;
    for (std::size_t k = from; k < sln.size(); ++k) {
      largest = std::max(largest, std::abs(d->second[k]));
      worst = std::max(worst, std::abs(sln[k] - d->second[k]));
    }
    return largest > 0 ? worst / largest : 0.0;
  };
  state.counters[name] = relative(0);
  state.counters[name + "_animals"] = relative(fixed_effects);
}

void run(benchmark::State &state, path p) {
  const i8b n = state.range(0);
  const job &j = animals(n);
  const std::string text = job_text(j, p);
  const bool iterative = p == path::pcg || p == path::gs10 || p == path::gs17;
  omp_set_num_threads(1);
  ondrel::test_hooks::set_timer_clock(thread_cpu_ns, 1000000000);
  double solve_ms = 0;
  i8b cycles = 0;
  std::vector<double> sln;
  for (auto _ : state) {
    codr_handle h = nullptr;
    int32_t status = 0;
    run_job(status, h, j, text);
    const std::string said = messages(h);
    if (status > 0) {
      state.SkipWithError(("the job failed with status " + std::to_string(status) + ": " + said).c_str());
      codr_cleanup(&h);
      break;
    }
    cycles = last_round(said);
    sln = solutions(h);
    std::map<std::string, double> stages = stage_totals("timings.txt");
    solve_ms = iterative ? stages["ITERATIVE_MME"] : stages["REORDER_MATRIX"] + stages["K7VXXAIL"];
    codr_cleanup(&h);
  }
  ondrel::test_hooks::set_timer_clock(nullptr, 0);
  state.counters["solve_ms"] = solve_ms;
  state.counters["cycles"] = static_cast<double>(cycles);
  if (iterative && cycles > 0)
    state.counters["ms_per_cycle"] = solve_ms / static_cast<double>(cycles);
  state.counters["equations"] = static_cast<double>(sln.size());
  kept_solutions()[{n, p}] = sln;
  if (p != path::direct)
    compare(state, "diff_direct", sln, n, path::direct);
  if (iterative)
    compare(state, "diff_blup1", sln, n, path::blup1);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// C of the job at ratio 0.5 (A⁻¹ by the rules without inbreeding, λ = 2: the same pattern as the
// fit's), lower triangle, as CHOLMOD's symmetric matrix.
cholmod_sparse *mixed_model_equations(const job &j, i8b n, cholmod_common &c) {
  const ondrel::synthetic_pedigree ped = ondrel::make_pedigree(n);
  const i8b fixed = static_cast<i8b>(fixed_effects), neq = fixed + ped.n, records = j.nrow;
  cholmod_triplet *T =
      cholmod_l_allocate_triplet(static_cast<std::size_t>(neq), static_cast<std::size_t>(neq),
                                 static_cast<std::size_t>(6 * records + 6 * ped.n), -1, CHOLMOD_REAL, &c);
  auto add = [&](i8b a, i8b b, double v) {
    auto *ri = static_cast<SuiteSparse_long *>(T->i), *rj = static_cast<SuiteSparse_long *>(T->j);
    auto *x = static_cast<double *>(T->x);
    ri[T->nnz] = std::max(a, b) - 1;
    rj[T->nnz] = std::min(a, b) - 1;
    x[T->nnz] = v;
    ++T->nnz;
  };
  for (i8b r = 0; r < records; ++r) {
    const i8b h = 1 + static_cast<i8b>(j.data[static_cast<std::size_t>(records + r)]);
    const i8b a = fixed + static_cast<i8b>(j.data[static_cast<std::size_t>(2 * records + r)]);
    add(1, 1, 1.0);
    add(h, 1, 1.0);
    add(h, h, 1.0);
    add(a, 1, 1.0);
    add(a, h, 1.0);
    add(a, a, 1.0);
  }
  const double lambda = 2.0;
  for (i8b k = 1; k <= ped.n; ++k) {
    const i8b s = ped.sire[static_cast<std::size_t>(k)], d = ped.dam[static_cast<std::size_t>(k)];
    const double delta = lambda * ((s > 0 && d > 0) ? 2.0 : (s > 0 || d > 0) ? 4.0 / 3.0 : 1.0);
    add(fixed + k, fixed + k, delta);
    for (i8b p : {s, d})
      if (p > 0) {
        add(fixed + k, fixed + p, -delta / 2);
        add(fixed + p, fixed + p, delta / 4);
      }
    if (s > 0 && d > 0)
      add(fixed + s, fixed + d, delta / 4);
  }
  cholmod_sparse *A = cholmod_l_triplet_to_sparse(T, 0, &c);
  cholmod_l_free_triplet(&T, &c);
  return A;
}

void cholmod_sdmult(benchmark::State &state) {
  const i8b n = state.range(0);
  const job &j = animals(n);
  cholmod_common c;
  cholmod_l_start(&c);
  cholmod_sparse *A = mixed_model_equations(j, n, c);
  cholmod_dense *v = cholmod_l_ones(A->nrow, 1, CHOLMOD_REAL, &c);
  cholmod_dense *q = cholmod_l_zeros(A->nrow, 1, CHOLMOD_REAL, &c);
  double one[2] = {1, 0}, zero[2] = {0, 0};
  for (auto _ : state) {
    cholmod_l_sdmult(A, 0, one, zero, v, q, &c);
    benchmark::ClobberMemory();
  }
  state.counters["equations"] = static_cast<double>(A->nrow);
  state.counters["stored"] = static_cast<double>(cholmod_l_nnz(A, &c));
  cholmod_l_free_dense(&v, &c);
  cholmod_l_free_dense(&q, &c);
  cholmod_l_free_sparse(&A, &c);
  cholmod_l_finish(&c);
}

void direct(benchmark::State &state) {
  run(state, path::direct);
}
void blup1(benchmark::State &state) {
  run(state, path::blup1);
}
void pcg(benchmark::State &state) {
  run(state, path::pcg);
}
void gs10(benchmark::State &state) {
  run(state, path::gs10);
}
void gs17(benchmark::State &state) {
  run(state, path::gs17);
}

BENCHMARK(direct)
    ->Name("iterative_solver/direct")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(blup1)
    ->Name("iterative_solver/blup1")
    ->Arg(10000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(pcg)
    ->Name("iterative_solver/pcg")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(gs10)
    ->Name("iterative_solver/gs10")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(gs17)
    ->Name("iterative_solver/gs17")
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(cholmod_sdmult)
    ->Name("iterative_solver/cholmod_sdmult")
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond);
// No direct reference at this size: its ordering alone takes minutes.
BENCHMARK(pcg)
    ->Name("iterative_solver/pcg_large")
    ->Arg(1000000)
    ->ArgNames({"animals"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

} // namespace
