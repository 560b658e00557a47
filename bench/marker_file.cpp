// The marker reader over synthetic files of 5 x 10^4 markers per genotype: 0/1/2 separated by blanks
// with 8-bit codes, the packed layout with 2-bit codes, against a plain read of the same file's lines
// as the peer; and the means, imputation and weights over the code matrix alone. One core.
// Arguments: the number of genotypes (10^4 makes the separated file about 1 GB).
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/markers/getmarkers.hpp"
#include "job/markers/marker_reader.hpp"
#include "json_access/marker_data_type.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace ondrel {
namespace {

constexpr i8b markers = 50000;

// Writes (once per size and layout) the file of n genotypes; about 1 in 500 values is "NA" ("5" packed).
std::string marker_file(i8b n, bool packed) {
  const std::string name = "/tmp/ondrel_bench_markers_" + std::to_string(getpid()) + "_" + std::to_string(n) +
                           (packed ? "_packed.mkr" : ".mkr");
  if (std::ifstream(name).good())
    return name;
  std::ofstream out(name);
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> u(0, 1499);
  std::string line;
  line = "ID";
  for (i8b k = 1; k <= markers; ++k)
    line += " " + std::to_string(k);
  out << line << "\n";
  for (i8b i = 1; i <= n; ++i) {
    line = "G" + std::to_string(i) + " ";
    for (i8b k = 1; k <= markers; ++k) {
      const int x = u(gen);
      if (packed)
        line += x < 3 ? '5' : static_cast<char>('0' + x % 3);
      else
        line += x < 3 ? (k > 1 ? " NA" : "NA") : (k > 1 ? " " : "") + std::to_string(x % 3);
    }
    out << line << "\n";
  }
  return name;
}

// User and system CPU seconds of the process: the system part is mostly the kernel clearing the fresh
// pages of the code matrix, which varies several times over with the machine's load.
std::pair<double, double> user_system() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {static_cast<double>(r.ru_utime.tv_sec) + 1e-6 * static_cast<double>(r.ru_utime.tv_usec),
          static_cast<double>(r.ru_stime.tv_sec) + 1e-6 * static_cast<double>(r.ru_stime.tv_usec)};
}

i8b file_size(const std::string &name) {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  return static_cast<i8b>(in.tellg());
}

// The reader's inputs for the file of n genotypes: 2-bit codes for the packed layout, 8-bit otherwise.
getmarkers_inputs inputs(i8b n, bool packed) {
  getmarkers_inputs in;
  in.options.name = marker_file(n, packed);
  in.options.smode = packed ? 2 : 8;
  in.options.ids = n;
  return in;
}

void read_markers(benchmark::State &state, bool packed) {
  const i8b n = state.range(0);
  const getmarkers_inputs in = inputs(n, packed);
  marker_data md;
  i8b leading = 0;
  double user = 0.0, system = 0.0;
  for (auto _ : state) {
    error_handler eh;
    const auto [u0, s0] = user_system();
    getmarkers(eh, in, md, leading);
    const auto [u1, s1] = user_system();
    user += u1 - u0;
    system += s1 - s0;
    if (eh.terminate || md.ids != n || md.markers != markers) {
      for (i8b i = 1; i <= eh.message_count; ++i)
        std::fprintf(stderr, "%s\n", eh.msg(i).message.c_str());
      throw std::runtime_error("the marker file was not read");
    }
  }
  const auto bytes = static_cast<double>(file_size(in.options.name));
  state.SetBytesProcessed(state.iterations() * file_size(in.options.name));
  state.counters["user_s"] = user / static_cast<double>(state.iterations());
  state.counters["system_s"] = system / static_cast<double>(state.iterations());
  state.counters["user_MBps"] = 1e-6 * bytes * static_cast<double>(state.iterations()) / user;
}

// The peer: the same file's lines read through the unit layer, nothing done with them.
void read_lines(benchmark::State &state, bool packed) {
  const std::string name = marker_file(state.range(0), packed);
  std::string line;
  for (auto _ : state) {
    i4b unit = -1;
    if (io_open_existing(unit, name) != io_ok)
      throw std::runtime_error("no file");
    i8b total = 0;
    while (io_read_line(unit, line) == io_ok)
      total += static_cast<i8b>(line.size());
    io_close(unit);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * file_size(name));
}

// Means, imputation of the missing codes, 2p(1-p) and weights on a fresh copy of the code matrix.
void summaries(benchmark::State &state, bool packed) {
  const i8b n = state.range(0);
  const getmarkers_inputs in = inputs(n, packed);
  // The codes as read, before the missing ones were replaced: the file read with every value kept.
  marker_data read;
  i8b leading = 0;
  error_handler eh0;
  getmarkers(eh0, in, read, leading);
  if (eh0.terminate)
    throw std::runtime_error("the marker file was not read");
  // Put the missing codes back where the file has them, so that each run imputes them again.
  const i8b words = read.rdata.extent(1);
  marker_data md;
  for (auto _ : state) {
    state.PauseTiming();
    md = read;
    for (i8b j = 1; j <= n; j += 97)
      for (i8b w = 1; w <= words; w += 31)
        md.rdata(w, j) |= packed ? 3 : 201; // slot 0 takes the missing code
    error_handler eh;
    marker_reader rd(eh, in, md);
    rd.words = words;
    rd.min_code = 0;
    rd.max_code = md.levels - 1;
    state.ResumeTiming();
    marker_summaries(rd);
    if (eh.terminate)
      throw std::runtime_error("the summaries failed");
  }
  state.SetItemsProcessed(state.iterations() * n * markers);
}

void remove_files() {
  for (i8b n : {1000, 10000})
    for (bool packed : {false, true})
      std::remove(("/tmp/ondrel_bench_markers_" + std::to_string(getpid()) + "_" + std::to_string(n) +
                   (packed ? "_packed.mkr" : ".mkr"))
                      .c_str());
}

BENCHMARK_CAPTURE(read_markers, separated_8bit, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(read_lines, separated_peer, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(read_markers, packed_2bit, true)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(read_lines, packed_peer, true)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(summaries, separated_8bit, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(summaries, packed_2bit, true)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

struct cleanup {
  ~cleanup() { remove_files(); }
} at_exit;

} // namespace
} // namespace ondrel
