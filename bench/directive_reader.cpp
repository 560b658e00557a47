// The directive reader on data-file sized inputs: a million lines of ten numeric fields read through
// gtline and inintr, and very long records returned in pieces.
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/gtline.hpp"
#include "model_description/directives/inintr.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace ondrel;

namespace {

// Times gtline and inintr on two generated files, one of many short lines split into fields and
// one of a few very long records. Each file is written on first use, ahead of the timed loop, and
// every pass opens it anew. gtline puts the current record into a gtline_data until its end flag
// is non-zero or the error handler terminates, and inintr takes the fields from that same object.
constexpr int n_lines = 1000000;
constexpr int n_fields = 10;
constexpr int n_long_records = 20;
constexpr int long_record_length = 100000;

std::string bench_file(const char *name) {
  return "/tmp/ondrel_bench_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string &f, int lines, const auto &line_of) {
  i4b u = -1;
  io_settings s;
  s.status = io_file_status::replace;
  io_open_new_unit(u, f, s);
  for (int i = 0; i < lines; ++i)
    io_write_line(u, line_of(i));
  io_close(u);
}

const std::string &numeric_file() {
  static const std::string name = [] {
    std::string f = bench_file("fields.txt");
    write_file(f, n_lines, [](int i) {
      std::string line = std::to_string(i);
      for (int k = 1; k < n_fields; ++k)
        line += (k % 3 == 0 ? "," : " ") + std::to_string(k * 1.25 + i % 97) + (k == 5 ? " NA" : "");
      return line;
    });
    return f;
  }();
  return name;
}

const std::string &long_record_file() {
  static const std::string name = [] {
    std::string f = bench_file("long.txt");
    write_file(f, n_long_records, [](int i) {
      std::string line;
      // Each append adds 13 characters, so the loop ends after 7693 of them with 100009
      // characters.
      while (line.size() < static_cast<std::size_t>(long_record_length))
        line += std::to_string(100000 + i) + ",\"a b\",";
      return line;
    });
    return f;
  }();
  return name;
}

i4b open_input(const std::string &f) {
  i4b u = -1;
  io_open_existing(u, f);
  return u;
}

void BM_gtline_inintr_fields(benchmark::State &state) {
  const std::string &f = numeric_file();
  for (auto _ : state) {
    error_handler eh;
    gtline_data gd;
    i4b stream = open_input(f);
    gd.input_stream = stream;
    wp sum = 0;
    i8b lines = 0;
    for (;;) {
      i8b end = 0;
      gtline(eh, false, gd, stream, f, end);
      if (end != 0 || eh.terminate)
        break;
      ++lines;
      // The position goes back to 1 for each new line and then carries over from one inintr call
      // to the next.
      i8b pos = 1, iv;
      wp rv;
      // One pass more than n_fields, to take in the NA.
      for (int k = 0; k < n_fields + 1; ++k) {
        inintr(eh, false, pos, iv, rv, nullptr, &gd, f);
        sum += rv;
      }
    }
    io_close(stream);
    // A stop through eh.terminate also leaves the count short, so this catches a read error as
    // well as an early end.
    if (lines != n_lines)
      state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n_lines);
}
BENCHMARK(BM_gtline_inintr_fields)->Unit(benchmark::kMillisecond);

void BM_gtline_long_records(benchmark::State &state) {
  const std::string &f = long_record_file();
  for (auto _ : state) {
    error_handler eh;
    gtline_data gd;
    i4b stream = open_input(f);
    i8b chars = 0;
    for (;;) {
      i8b end = 0;
      gtline(eh, false, gd, stream, f, end);
      if (end != 0 || eh.terminate)
        break;
      // A record may come back in several pieces, so lengths are summed per call, while the item
      // count below is in whole records.
      chars += gd.record_end - gd.record_start;
    }
    io_close(stream);
    benchmark::DoNotOptimize(chars);
    state.SetBytesProcessed(state.bytes_processed() + chars);
  }
  state.SetItemsProcessed(state.iterations() * n_long_records);
}
BENCHMARK(BM_gtline_long_records)->Unit(benchmark::kMillisecond);

void remove_files() {
  std::remove(numeric_file().c_str());
  std::remove(long_record_file().c_str());
}

struct cleanup {
  ~cleanup() { remove_files(); }
} at_exit;

} // namespace
