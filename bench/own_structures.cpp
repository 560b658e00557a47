// OWN structures: forming R, R^-1 and the derivative pairs from the user's matrices, and reading the
// user program's answer.
//   BM_k7vown / BM_k7vsmi_and_k7vvaa   k7vown at n = 500, npar = 3 against the inverse and the three
//                                      congruences it is made of, timed alone
//   BM_aidown_exchange / BM_program_alone   the whole exchange for n = 1000, m = 3 (a .gdg of about
//                                      28 MB), and the program (which copies the answer) run alone; the
//                                      difference is the library's share. Counter: answer bytes.
// Needs the test helper ondrel_own_exchange beside the benchmark (a build with the tests). Serial.
#include "engine/structures/aidown.hpp"
#include "engine/structures/k7vown.hpp"
#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times two routes through the same OWN matrices. The first pair of benchmarks shares the packed
// values of own_values, so the time of k7vown can be set against its inverse and congruences
// alone. The second pair shares one scratch folder holding a prepared answer, so the time of the
// program alone can be subtracted from that of the exchange. The data and the folder are set up
// outside the timed loops, and both sides of a pair must keep the same sizes for their difference
// to mean anything.
extern char **environ;

namespace ondrel {
namespace {

constexpr i8b order = 500, npar = 3;

// G = ρ^|i-j| + I and three symmetric derivative blocks, packed.
std::vector<double> own_values(i8b n, i8b p) {
  const i8b w = packed_length(n);
  std::vector<double> v(static_cast<std::size_t>((p + 1) * w));
  for (i8b k = 0; k <= p; ++k)
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j)
        v[static_cast<std::size_t>(k * w + packed_index(i, j) - 1)] =
            std::pow(0.5 + 0.1 * static_cast<double>(k), static_cast<double>(i - j)) +
            (i == j && k == 0 ? 1.0 : 0.0);
  return v;
}

void BM_k7vown(benchmark::State &state) {
  const std::vector<double> v = own_values(order, npar);
  std::vector<double> params(npar, 1.0), traces(npar);
  std::vector<i8b> constraints(npar, 1), records(6 * npar), structure(6);
  for (auto _ : state) {
    // A new handler and store on each pass keep messages and registered matrices from carrying
    // over; building them is part of the measured time.
    error_handler eh;
    ainv_mtxs work;
    wp ldet = 0.0;
    i8b status = 0;
    k7vown(eh, {fspan1<const wp>(v.data(), 1, static_cast<i8b>(v.size())), 9, 0, order},
           fspan1<const wp>(params.data(), 1, npar), fspan1<i8b>(constraints.data(), 1, npar), npar, work, 0,
           0,
           {fspan2<i8b>(records.data(), 1, 6, 1, npar), ldet, fspan1<wp>(traces.data(), 1, npar),
            fspan1<i8b>(structure.data(), 1, 6), status});
    benchmark::DoNotOptimize(ldet);
  }
}

void BM_k7vsmi_and_k7vvaa(benchmark::State &state) {
  const std::vector<double> v = own_values(order, npar);
  const i8b w = packed_length(order);
  std::vector<double> a(static_cast<std::size_t>(w)), c(static_cast<std::size_t>(w)),
      W(static_cast<std::size_t>(order * order));
  std::vector<i8b> ipvt(order), index(order);
  for (auto _ : state) {
    error_handler eh;
    // The inversion overwrites its argument, so G is copied back from the first block before each
    // pass; the copy is timed too.
    std::copy(v.begin(), v.begin() + w, a.begin());
    wp ldet = 0.0;
    i8b mode = -100, n = order, nneg = 0;
    k7vsmi(eh, fspan1<wp>(a.data(), 1, w), ldet, fspan1<i8b>(ipvt.data(), 1, order),
           fspan1<i8b>(index.data(), 1, order), mode, n, nneg);
    // Block 0 is G itself, so the derivative blocks start at k = 1. Each congruence reads the
    // inverse left in a and overwrites the previous result in c.
    for (i8b k = 1; k <= npar; ++k)
      k7vvaa(fspan1<wp>(c.data(), 1, w), fspan1<const wp>(a.data(), 1, w),
             fspan1<const wp>(v.data() + k * w, 1, w), fspan2<wp>(W.data(), 1, order, 1, order), order);
    benchmark::DoNotOptimize(c.data());
  }
}

// The exchange's folder: the answer "own_reply" (n = 1000, m = 3, packed) and the program's mode.
struct exchange_folder {
  std::string dir, program;
  long bytes = 0;
  exchange_folder() {
    char tmpl[] = "/tmp/ondrel_bench_own_XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    char self[4096] = "";
    // readlink writes no terminating zero, so the string is built from the returned length. If the
    // call fails, exe is empty and program becomes the bare helper name, which posix_spawnp looks
    // up on the PATH.
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe(self, len > 0 ? static_cast<std::size_t>(len) : 0);
    program = exe.substr(0, exe.rfind('/') + 1) + "ondrel_own_exchange";
    std::ofstream(dir + "/own_mode") << "reply";
    std::FILE *f = std::fopen((dir + "/own_reply").c_str(), "w");
    const i8b n = 1000, m = 3, w = packed_length(n);
    std::fprintf(f, "%5d%5d%5d%5d\n", 1000, 3, 0, 0);
    std::fprintf(f, "%14.7E%14.7E%14.7E\n", 1.0, 0.5, 0.25);
    // Six values of 14 characters go on a line, and the last line of a block is cut short so that
    // the next block starts on a new one. Here w = 500500, so a block ends with a line of 4
    // values.
    for (i8b k = 0; k <= m; ++k)
      for (i8b i = 0; i < w; ++i)
        std::fprintf(f, "%14.7E%s", 1.0 / static_cast<double>(i + k + 1),
                     (i % 6 == 5 || i + 1 == w) ? "\n" : "");
    // Taken before closing, the position is the size of the whole answer, header lines included.
    bytes = std::ftell(f);
    std::fclose(f);
  }
  // rmdir removes only an empty directory, so a new file left by either side of the exchange must
  // be added to this list.
  ~exchange_folder() {
    for (const char *name : {"own_mode", "own_reply", "own_calls.log", "jobA.own", "jobA.gdg"})
      std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }
};

// Built on the first call and kept until exit, so the large answer is written once, outside the
// timed loops, though the library may call a benchmark several times.
exchange_folder &folder() {
  static exchange_folder f;
  return f;
}

void BM_aidown_exchange(benchmark::State &state) {
  exchange_folder &x = folder();
  std::vector<double> theta{1.0, 0.5, 0.25};
  farray1<wp> matrices;
  for (auto _ : state) {
    error_handler eh;
    i8b control = 0, kind = 0, form = 0;
    aidown(eh, fspan1<wp>(theta.data(), 1, 3), 3, control, 1000, matrices, kind, form, x.dir + "/job",
           x.program);
    if (eh.terminate)
      state.SkipWithError("the exchange failed (is ondrel_own_exchange built?)");
  }
  state.SetBytesProcessed(state.iterations() * x.bytes);
}

void BM_program_alone(benchmark::State &state) {
  exchange_folder &x = folder();
  std::ofstream(x.dir + "/jobA.own") << "dummy\n";
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The argument "jobA" is relative, so the child has to start inside the folder; the
    // benchmark's own working directory stays unchanged.
    posix_spawn_file_actions_addchdir_np(&actions, x.dir.c_str());
    std::string p = x.program, a = "jobA";
    char *argv[] = {p.data(), a.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, p.c_str(), &actions, nullptr, argv, environ) == 0)
      waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  state.SetBytesProcessed(state.iterations() * x.bytes);
}

BENCHMARK(BM_k7vown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vsmi_and_k7vvaa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aidown_exchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_program_alone)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
