// Text data reading on a generated file of 10 fields a record (two labels of 10^3 levels, an integer
// factor of 10^5 levels, seven reals; about 77 bytes a record), read from the page cache: the bytes
// alone, the line reader alone, and the line reader with the record reader (its level coding
// included); as a CSV file, its free-format twin and a CSV file with long blank runs before the commas.
// 10^6 records by default; ONDREL_BENCH_LARGE set adds 10^7 (about 770 MB a file; each file is made
// before its first measurement and removed after its last). The peer in the same run: a plain
// from_chars loop over the CSV file.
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
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

constexpr int n_fields = 10;

enum class layout { csv, free, padded };

std::string bench_file(layout l, std::int64_t records) {
  const char *name = l == layout::csv ? "records.csv" : l == layout::free ? "records.txt" : "padded.csv";
  return "/tmp/ondrel_bench_text_" + std::to_string(getpid()) + "_" + std::to_string(records) + "_" + name;
}

std::map<std::string, bool> &made_files() {
  static std::map<std::string, bool> files;
  return files;
}

// Appends the decimal digits of v.
void put(std::string &line, std::uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  line.append(buf, end);
}

std::string data_file(layout l, std::int64_t records) {
  const std::string name = bench_file(l, records);
  if (made_files()[name])
    return name;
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
  std::string block, line;
  for (std::int64_t r = 0; r < records; ++r) {
    line.clear();
    line += "site";
    put(line, next() % 1000);
    line += pad;
    line += sep;
    line += "\"herd ";
    put(line, next() % 1000);
    line += "\"";
    line += pad;
    line += sep;
    put(line, 100000 + next() % 100000);
    line += pad;
    // The reals have three decimals: v / 1000 for v below 10^6.
    for (int k = 0; k < 7; ++k) {
      const std::uint64_t v = next() % 1000000;
      line += sep;
      put(line, v / 1000);
      line += '.';
      const std::uint64_t d = v % 1000;
      line += static_cast<char>('0' + d / 100);
      line += static_cast<char>('0' + d / 10 % 10);
      line += static_cast<char>('0' + d % 10);
    }
    line += '\n';
    block += line;
    if (block.size() > (1 << 20)) {
      std::fwrite(block.data(), 1, block.size(), f);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
  made_files()[name] = true;
  return name;
}

void remove_file(layout l, std::int64_t records) {
  const std::string name = bench_file(l, records);
  std::remove(name.c_str());
  made_files()[name] = false;
}

std::int64_t file_bytes(const std::string &name) {
  std::FILE *f = std::fopen(name.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

layout layout_of(const benchmark::State &state) {
  return static_cast<layout>(state.range(0));
}

void bytes_alone(benchmark::State &state) {
  const std::string name = data_file(layout_of(state), state.range(1));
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
  const std::string name = data_file(layout_of(state), state.range(1));
  for (auto _ : state) {
    error_handler eh;
    gtline_data gd;
    i4b unit = -1;
    io_open_new_unit(unit, name,
                     {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old});
    i8b end = 0, lines = 0;
    for (;;) {
      gtline(eh, false, gd, unit, name, end);
      if (end != 0 || eh.terminate)
        break;
      ++lines;
    }
    io_close(unit);
    if (lines != state.range(1))
      state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(name));
}

// The record reader with the line reader, coding two label factors and an integer factor.
void gtline_with_rddata(benchmark::State &state) {
  const layout l = layout_of(state);
  const std::int64_t n_records = state.range(1);
  const std::string name = data_file(l, n_records);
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
    io_open_new_unit(unit, name,
                     {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old});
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
    if (records != n_records || FLLKEY(2, 1) != 1000 || FLLKEY(2, 2) != 1000 || FLLKEY(2, 3) < 60000)
      state.SkipWithError("records lost");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(name));
  remove_file(l, n_records);
}

// The peer: every field of the CSV file cut at its comma, numbers by from_chars, no coding.
void from_chars_loop(benchmark::State &state) {
  const std::string name = data_file(layout::csv, state.range(1));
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

void measured(benchmark::internal::Benchmark *b) {
  b->Unit(benchmark::kMillisecond)->Iterations(2);
}

// Per size and layout in turn: the three rates, then the file goes.
const int registered = [] {
  std::vector<std::int64_t> sizes{1000000};
  if (std::getenv("ONDREL_BENCH_LARGE") != nullptr)
    sizes.push_back(10000000);
  for (const std::int64_t n : sizes) {
    for (const layout l : {layout::csv, layout::free, layout::padded}) {
      const std::int64_t a = static_cast<std::int64_t>(l);
      if (l == layout::csv)
        measured(benchmark::RegisterBenchmark("from_chars_loop", from_chars_loop)->Args({a, n}));
      measured(benchmark::RegisterBenchmark("bytes_alone", bytes_alone)->Args({a, n}));
      measured(benchmark::RegisterBenchmark("gtline_alone", gtline_alone)->Args({a, n}));
      measured(benchmark::RegisterBenchmark("gtline_with_rddata", gtline_with_rddata)->Args({a, n}));
    }
  }
  return 0;
}();

// Files left by a filtered run go when the program ends. The map is made before this object, so that
// it is destroyed after it.
struct remove_files {
  remove_files() { made_files(); }
  ~remove_files() {
    for (const auto &[name, made] : made_files())
      if (made)
        std::remove(name.c_str());
  }
} const at_exit;

} // namespace
