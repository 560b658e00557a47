// Reading a fit's pedigree file: line reading, normalising, coding the names and closing the identity
// table, for integer names in random order and for 12-character names.
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "pedigree/pedigree_file_reader.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

// A pedigree of n animals, parents drawn from the animals before, 3 % unknown; names are random
// distinct integers or 12-character texts.
std::string write_pedigree(i8b n, bool integer_names) {
  std::mt19937_64 rng(2024);
  std::vector<std::string> names(static_cast<std::size_t>(n));
  for (i8b i = 0; i < n; ++i) {
    if (integer_names) {
      names[static_cast<std::size_t>(i)] =
          std::to_string(1000000 + (i * 7919 + 13) % 9000000 * 100 + rng() % 100);
    } else {
      std::string s(12, 'a');
      i8b v = i;
      for (int c = 11; c >= 4; --c, v /= 26)
        s[static_cast<std::size_t>(c)] = static_cast<char>('a' + v % 26);
      names[static_cast<std::size_t>(i)] = "AN" + s.substr(2);
    }
  }
  const std::string path =
      "/tmp/ondrel_bench_ped_" + std::to_string(getpid()) + (integer_names ? "_i" : "_a");
  std::ofstream out(path);
  for (i8b i = 0; i < n; ++i) {
    const auto parent = [&]() -> std::string {
      if (i < 100 || rng() % 100 < 3)
        return "0";
      return names[static_cast<std::size_t>(rng() % static_cast<std::uint64_t>(i))];
    };
    out << names[static_cast<std::size_t>(i)] << ' ' << parent() << ' ' << parent() << '\n';
  }
  return path;
}

void read_pedigree_file(benchmark::State &state) {
  const i8b n = state.range(0);
  const bool integer_names = state.range(1) == 1;
  const std::string path = write_pedigree(n, integer_names);
  for (auto _ : state) {
    error_handler eh;
    i4b unit = -1;
    io_open_existing(unit, path);
    gtline_data gd;
    gd.input_stream = unit;
    fit_pedigree ped;
    ped.ids.mode = integer_names ? 1 : 5;
    l_aipedm_setup_ped(eh, gd, unit, path, {}, ped);
    io_close(unit);
    if (ped.status != 0 || ped.nrows != n)
      state.SkipWithError("the pedigree was not read");
    benchmark::DoNotOptimize(ped.parents.data());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(read_pedigree_file)
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
