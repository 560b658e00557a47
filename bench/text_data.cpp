// Text data reading on a generated file of 10^6 records x 10 fields (two labels of 10^3 levels, an
// integer factor of 10^5 levels, seven reals; about 70 MB), read from the page cache: the bytes alone,
// the line reader alone, and the line reader with the record reader (its level coding included); as
// a CSV file, its free-format twin and a CSV file with long blank runs before the commas. The peer in
// the same run: a plain from_chars loop over the same CSV file.
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_coding.hpp"
#include "job/data/rddata.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/directives/gtline.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

constexpr int n_records = 1000000;
constexpr int n_fields = 10;

enum class layout { csv, free, padded };

std::string bench_file(layout l) {
  const char *name = l == layout::csv ? "records.csv" : l == layout::free ? "records.txt" : "padded.csv";
  return "/tmp/ondrel_bench_text_" + std::to_string(getpid()) + "_" + name;
}

const std::string &data_file(layout l) {
  static std::string names[3];
  std::string &name = names[static_cast<int>(l)];
  if (!name.empty())
    return name;
  name = bench_file(l);
  std::FILE *f = std::fopen(name.c_str(), "wb");
  const char sep = l == layout::free ? ' ' : ',';
  const std::string pad = l == layout::padded ? std::string(40, ' ') : "";
  std::uint64_t s = 88172645463325252ULL;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::string line;
  char buf[32];
  for (int r = 0; r < n_records; ++r) {
    line.clear();
    line += "site" + std::to_string(next() % 1000) + pad + sep;
    line += "\"herd " + std::to_string(next() % 1000) + "\"" + pad + sep;
    line += std::to_string(100000 + next() % 100000) + pad;
    for (int k = 0; k < 7; ++k) {
      std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(next() % 1000000) / 1000.0);
      line += sep;
      line += buf;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return name;
}

std::int64_t file_bytes(const std::string &name) {
  std::FILE *f = std::fopen(name.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

void bytes_alone(benchmark::State &state) {
  const std::string &name = data_file(layout::csv);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::FILE *f = std::fopen(name.c_str(), "rb");
    std::size_t total = 0;
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), f))
      total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(name));
}

void gtline_alone(benchmark::State &state) {
  const std::string &name = data_file(static_cast<layout>(state.range(0)));
  for (auto _ : state) {
    error_handler eh;
    gtline_data gd;
    i4b unit = -1;
    io_open_new_unit(unit, name, {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old});
    i8b end = 0, lines = 0;
    for (;;) {
      gtline(eh, false, gd, unit, name, end);
      if (end != 0 || eh.terminate)
        break;
      ++lines;
    }
    io_close(unit);
    if (lines != n_records)
      state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(name));
}

// The record reader with the line reader, coding two label factors and an integer factor.
void gtline_with_rddata(benchmark::State &state) {
  const layout l = static_cast<layout>(state.range(0));
  const std::string &name = data_file(l);
  const std::vector<i2b> kinds = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0};
  std::vector<wp> row(n_fields + 1);
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    farray2<i8b> FLLKEY(1, 5, 1, 4);
    FLLKEY.fill(0);
    FLLKEY(1, 1) = 0;
    FLLKEY(1, 2) = 1;
    FLLKEY(5, 1) = FLLKEY(5, 2) = keyed_string_factor;
    FLLKEY(5, 3) = keyed_integer_factor;
    farray1<std::string> FCTRLL;
    FCTRLL.allocate(1, 2, fixed_label(label_end_mark, 24));
    i8b capacity = 2;
    farray1<ragged_column> columns(1, 3);
    level_coder coder({.FLLKEY = &FLLKEY,
                       .FCTRLL = &FCTRLL,
                       .capacity = &capacity,
                       .field_factor_slot = kinds,
                       .level_columns = &columns,
                       .width = 24,
                       .keyed_factors = 3});
    gtline_data gd;
    i4b unit = -1;
    io_open_new_unit(unit, name, {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old});
    text_input in{.gd = &gd, .unit = &unit, .file_name = name};
    const text_fields fields{
        .NF = n_fields, .kinds = kinds, .skips = {}, .format = nullptr, .FLLKEY = &FLLKEY};
    text_reading_state st;
    st.csv = l != layout::free;
    st.stored_fields = n_fields;
    state.ResumeTiming();
    i8b records = 0;
    for (;; ++records) {
      text_record out;
      rddata(eh, in, fields, row, records + 1, st, coder, {}, {}, out);
      if (out.fields_read == 0 || out.error_field != 0 || eh.terminate)
        break;
    }
    state.PauseTiming();
    io_close(unit);
    if (records != n_records || FLLKEY(2, 3) < 60000)
      state.SkipWithError("records lost");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(name));
}

// The peer: every field of the CSV file cut at its comma, numbers by from_chars, no coding.
void from_chars_loop(benchmark::State &state) {
  const std::string &name = data_file(layout::csv);
  std::vector<char> text(static_cast<std::size_t>(file_bytes(name)));
  for (auto _ : state) {
    std::FILE *f = std::fopen(name.c_str(), "rb");
    const std::size_t n = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    double sum = 0.0;
    const char *p = text.data(), *end = text.data() + n;
    while (p < end) {
      for (int k = 0; k < n_fields; ++k) {
        const char *q = p;
        while (q < end && *q != ',' && *q != '\n')
          ++q;
        double v = 0.0;
        if (k >= 2)
          std::from_chars(p, q, v);
        sum += v;
        p = q + 1;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(name));
}

} // namespace

BENCHMARK(bytes_alone)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(from_chars_loop)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(gtline_alone)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(gtline_with_rddata)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

namespace {
// The generated files go when the program ends.
struct remove_files {
  ~remove_files() {
    for (const layout l : {layout::csv, layout::free, layout::padded})
      std::remove(bench_file(l).c_str());
  }
} const at_exit;
} // namespace
