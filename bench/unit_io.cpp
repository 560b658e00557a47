// Throughput of the unit layer on data-file sized inputs.
#include "foundation/unit_io.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>

using namespace ondrel;

namespace {

// Measures reading and writing of text lines and of unformatted records through numbered units.
// The two read benchmarks share one text file, which the first of them to run creates through
// text_file; the write and record benchmarks replace their own file on every pass. Opening and
// closing a unit lie inside the timed loops, while creating the shared input does not.
constexpr int n_lines = 1000000;
constexpr int n_records = 100000;
constexpr int record_values = 64;

// The process id keeps runs at the same time apart, and the same name always gives the same path
// within one run.
std::string bench_file(const char *name) {
  return "/tmp/ondrel_bench_" + std::to_string(getpid()) + "_" + name;
}

// A text file of a million data lines, written once.
const std::string &text_file() {
  static const std::string name = [] {
    std::string f = bench_file("lines.txt");
    i4b u = -1;
    io_settings s;
    s.status = io_file_status::replace;
    io_open_new_unit(u, f, s);
    for (int i = 0; i < n_lines; ++i)
      io_write_line(u,
                    "  " + std::to_string(i) + "  3.14159  2.71828  A" + std::to_string(i % 977) + "  1 0 2");
    io_close(u);
    return f;
  }();
  return name;
}

i4b open_input(const std::string &f) {
  i4b u = -1;
  io_open_existing(u, f);
  return u;
}

void BM_read_lines(benchmark::State &state) {
  const std::string &f = text_file();
  std::string line;
  for (auto _ : state) {
    i4b u = open_input(f);
    iwb n = 0;
    while (io_read_line(u, line) == io_ok)
      n += static_cast<iwb>(line.size());
    io_close(u);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * n_lines);
}
BENCHMARK(BM_read_lines)->Unit(benchmark::kMillisecond);

// Lines measured in pieces of 100 characters, as the line-length routine does.
void BM_read_pieces(benchmark::State &state) {
  const std::string &f = text_file();
  std::string piece;
  for (auto _ : state) {
    i4b u = open_input(f);
    iwb n = 0;
    int st;
    // Only the end of the file stops the loop; any other status lets it go on. The longest line
    // has 39 characters, so a request for 100 always exceeds what is left of a line.
    while ((st = io_read_chars(u, 100, piece)) != io_end_of_file)
      n += static_cast<iwb>(piece.size());
    io_close(u);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * n_lines);
}
BENCHMARK(BM_read_pieces)->Unit(benchmark::kMillisecond);

void BM_write_lines(benchmark::State &state) {
  std::string f = bench_file("out.txt");
  std::string line = "  123456  3.14159  2.71828  A123  1 0 2";
  for (auto _ : state) {
    i4b u = -1;
    io_settings s;
    s.status = io_file_status::replace;
    io_open_new_unit(u, f, s);
    for (int i = 0; i < n_lines; ++i)
      io_write_line(u, line);
    io_close(u, true);
  }
  state.SetItemsProcessed(state.iterations() * n_lines);
}
BENCHMARK(BM_write_lines)->Unit(benchmark::kMillisecond);

// Framed records of 64 doubles written and read back.
void BM_records(benchmark::State &state) {
  std::string f = bench_file("rec.bin");
  double row[record_values] = {};
  for (auto _ : state) {
    i4b u = -1;
    io_settings s;
    s.status = io_file_status::replace;
    s.form = io_form::unformatted;
    io_open_new_unit(u, f, s);
    for (int i = 0; i < n_records; ++i) {
      row[0] = i;
      io_write_record(u, io_bytes(row, record_values));
    }
    // The same unit is read back, so it must return to the first record before the loop below.
    io_rewind(u);
    double sum = 0;
    while (io_read_record(u, {io_bytes_out(row, record_values)}) == io_ok)
      sum += row[0];
    io_close(u, true);
    benchmark::DoNotOptimize(sum);
  }
  // Each record counts once although it is both written and read, so the rate is in round trips.
  state.SetItemsProcessed(state.iterations() * n_records);
}
BENCHMARK(BM_records)->Unit(benchmark::kMillisecond);

} // namespace

// Remove the shared input when the program ends.
static struct remove_text_file {
  // The path is built again instead of calling text_file, which would create the file if no read
  // benchmark had run, and whose static string is already destroyed by now if one had.
  ~remove_text_file() { unlink(bench_file("lines.txt").c_str()); }
} remover;
