// Covariate basis files of 10^5 keys x 200 covariates (about 100 MB of text) read by getmbf, as text and
// in the double-precision binary form, against a plain loop that splits the same text and converts every
// field with std::from_chars (the floor any text reader has to pay). The keys are written in descending
// order, so the ordering step sorts the whole file.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/getmbf.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/reader/model_tables.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

// Besides sizing the files, these two counts are what getmbf must report back, and they fix the
// bytes from which the rates are worked out.
constexpr int n_keys = 100000;
constexpr int n_covariates = 200;

// The process number keeps two runs at the same time apart. Within one run a name always gives the
// same path, which lets the clean-up build the paths again instead of storing them.
std::string bench_file(const char *name) {
  return "/tmp/ondrel_bench_" + std::to_string(getpid()) + "_" + name;
}

// The files are removed when the program ends.
struct remove_files {
  // Runs when static objects are destroyed. A file that was never written, because its benchmark
  // was filtered out, only makes std::remove return an error, which is ignored.
  ~remove_files() {
    std::remove(bench_file("mbf.txt").c_str());
    std::remove(bench_file("mbf.dbl").c_str());
  }
} remove_at_exit;

// Gives values from 0.00 to 9.99 that can be computed again for either file. Key 100000 with j =
// 199 gives 702587, remainder 587, hence 5.87.
wp value_of(int key, int j) {
  return static_cast<wp>((key * 7 + j * 13) % 1000) / 100.0;
}

// The file is written on the first call and the path is kept in a static, so later calls cost
// nothing. The stream is closed when the lambda returns, so the text is complete before a reader
// opens it.
const std::string &text_file() {
  static const std::string name = [] {
    const std::string f = bench_file("mbf.txt");
    std::ofstream out(f);
    std::string line;
    char buffer[32];
    for (int key = n_keys; key >= 1; --key) {
      line = std::to_string(key);
      for (int j = 0; j < n_covariates; ++j) {
        // std::to_chars writes the shortest digits that read back to the same value, and no
        // terminating zero, so the end pointer must limit the append.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value_of(key, j)).ptr;
        line += ' ';
        line.append(buffer, end);
      }
      out << line << '\n';
    }
    return f;
  }();
  return name;
}

const std::string &dbl_file() {
  static const std::string name = [] {
    const std::string f = bench_file("mbf.dbl");
    i4b u = -1;
    io_settings s;
    s.form = io_form::unformatted;
    s.status = io_file_status::replace;
    io_open_new_unit(u, f, s);
    // A record is the key, stored as a floating-point value, followed by the covariates: 201
    // values, in the same order as a line of the text file.
    std::vector<wp> record(n_covariates + 1);
    for (int key = n_keys; key >= 1; --key) {
      record[0] = key;
      for (int j = 0; j < n_covariates; ++j)
        record[static_cast<std::size_t>(j + 1)] = value_of(key, j);
      io_write_record(u, io_bytes(record.data(), static_cast<iwb>(record.size())));
    }
    // The unit is closed before the path is handed out, so that a reader finds every record on
    // disk.
    io_close(u);
    return f;
  }();
  return name;
}

// The file is a parameter, so it already exists when the timed loop starts. Tables and error
// handler are new in each iteration, and Key is declared as a factor before the directive that
// refers to it is read.
void read_with_getmbf(benchmark::State &state, const std::string &file) {
  for (auto _ : state) {
    error_handler eh;
    communication ct;
    ct.ct_reset(true);
    model_tables mt;
    mt.mt_append_factor(eh, "Key");
    i8b traits = 0, declared = 0, kind = 0, c = 0, r = 0, flag = 0;
    std::string line = "!MBF Key   " + file;
    line.resize(line.size() + 20, ' ');
    farray1<wp> values;
    farray1<i8b> index;
    getmbf(eh, values, index, {"Key", declared, kind}, line, c, r, true, {ct, mt, traits, nullptr}, flag);
    // r counts the keys and c the covariates without the key column, so a full read gives 100000
    // and 200.
    if (flag != 0 || eh.terminate || r != n_keys || c != n_covariates)
      state.SkipWithError("the file was not read whole");
    benchmark::DoNotOptimize(values.data());
  }
  // All three benchmarks count the values held in memory, 100000 x 201 x 8 = 160.8 million bytes,
  // and not the file size. This keeps the rates for text and binary comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_keys * (n_covariates + 1) * 8);
}

void BM_mbf_text(benchmark::State &state) {
  read_with_getmbf(state, text_file());
}
void BM_mbf_dbl(benchmark::State &state) {
  read_with_getmbf(state, dbl_file());
}

// The peer: getline, split at blanks, from_chars into one vector.
void BM_from_chars_loop(benchmark::State &state) {
  const std::string &file = text_file();
  for (auto _ : state) {
    std::ifstream in(file);
    std::vector<wp> values;
    // Room for all 20.1 million values is taken at once, so no regrowth of the vector is timed.
    values.reserve(static_cast<std::size_t>(n_keys) * (n_covariates + 1));
    for (std::string line; std::getline(in, line);) {
      const char *p = line.data();
      const char *end = p + line.size();
      while (p < end) {
        while (p < end && *p == ' ')
          ++p;
        // Blanks at the end of a line leave no field; without this test an extra 0.0 would be
        // stored.
        if (p == end)
          break;
        wp v = 0.0;
        // std::from_chars does not skip leading blanks, hence the loop above. The pointer it
        // returns is just past the number, where the search for the next field goes on.
        p = std::from_chars(p, end, v).ptr;
        values.push_back(v);
      }
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_keys * (n_covariates + 1) * 8);
}

BENCHMARK(BM_mbf_text)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_from_chars_loop)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_mbf_dbl)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
