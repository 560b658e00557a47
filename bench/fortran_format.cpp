// Throughput of the edit-descriptor formatter: 10**7 reals written with G14.6 and with E22.15, as the
// report and dump writers do, and the per-call cost of formatting one value into its own text.
#include "foundation/fortran_format.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace ondrel;

namespace {

constexpr std::size_t n_values = 10'000'000;

// Reals of every sign and of magnitudes from 1e-12 to 1e12, so both forms of G appear.
const std::vector<double> &values() {
  static const std::vector<double> v = [] {
    std::mt19937_64 g(42);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> r(n_values);
    for (auto &x : r)
      x = u(g) * std::pow(10.0, 12.0 * u(g));
    return r;
  }();
  return v;
}

// Five values to a line, one write per line into a buffer that is emptied every 64 KiB, as a unit
// writing to a file does.
void write_all(benchmark::State &state, const char *text) {
  const auto &v = values();
  fortran_format f(text);
  std::string out;
  out.reserve(1 << 17);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < v.size(); i += 5) {
      write_formatted(f, std::span<const double>(v.data() + i, 5), out);
      if (out.size() > (1 << 16)) {
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
  state.SetBytesProcessed(bytes);
}

void BM_write_G14_6(benchmark::State &state) {
  write_all(state, "(5G14.6)");
}
void BM_write_E22_15(benchmark::State &state) {
  write_all(state, "(5E22.15)");
}

// One value per call into a new text, as the number-to-text conversions do.
void one_per_call(benchmark::State &state, const char *text) {
  const auto &v = values();
  fortran_format f(text);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string t = format_text(f, {v[i]});
    benchmark::DoNotOptimize(t.data());
    if (++i == 1'000'000)
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_text_G14_6(benchmark::State &state) {
  one_per_call(state, "G14.6");
}
void BM_text_E22_15(benchmark::State &state) {
  one_per_call(state, "E22.15");
}

// List-directed input of the same reals, written list-directed, ten to a line.
void BM_read_list(benchmark::State &state) {
  const auto &v = values();
  const std::size_t n = 1'000'000;
  std::string text;
  for (std::size_t i = 0; i < n; i += 10)
    write_list(std::span<const double>(v.data() + i, 10), text);
  std::vector<double> back(n);
  for (auto _ : state) {
    text_line_source src(text);
    for (std::size_t i = 0; i < n; i += 10)
      read_list(src, std::span<double>(back.data() + i, 10));
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

} // namespace

BENCHMARK(BM_write_G14_6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_E22_15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_text_G14_6);
BENCHMARK(BM_text_E22_15);
BENCHMARK(BM_read_list)->Unit(benchmark::kMillisecond);
