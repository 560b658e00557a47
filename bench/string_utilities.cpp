// The text routines on the hot paths of data reading: number readers, the tokenizer, and string
// arrays filled, sorted and searched as the pedigree checks do.
#include "foundation/string_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"

#include <benchmark/benchmark.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace ondrel;

namespace {

// The fixed seed gives the same 1024 texts on every run. The count is a power of two because the
// timing loop picks a text with the mask 1023.
std::vector<std::string> integer_texts() {
  std::mt19937_64 rng(7);
  std::vector<std::string> v;
  for (int i = 0; i < 1024; ++i) {
    // The remainder is unsigned, so it is cast before the subtraction; otherwise small ones would
    // wrap instead of going negative. A remainder of 5 gives -999995, and the range is -1000000 to
    // 999999.
    std::string t = std::to_string(static_cast<i8b>(rng() % 2000000) - 1000000);
    t.resize(20, ' '); // blank-padded, as fields arrive
    v.push_back(t);
  }
  return v;
}

std::vector<std::string> real_texts() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> d(-1e4, 1e4);
  std::vector<std::string> v;
  for (int i = 0; i < 1024; ++i) {
    char buf[40];
    // Odd entries are in fixed notation and even ones in exponent notation, so the reader meets
    // both in turn. Within ±10^4 neither form passes 15 characters, so the resize to 32 only pads.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.6f" : "%.8E", d(rng));
    std::string t(buf);
    t.resize(32, ' ');
    v.push_back(t);
  }
  return v;
}

// Each identity is DE plus nine digits, 11 characters in all. Draws are independent, so a large
// set can hold duplicates.
std::vector<std::string> identities(int n) {
  std::mt19937_64 rng(3);
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    v.push_back("DE" + std::to_string(100000000 + rng() % 900000000));
  return v;
}

} // namespace

static void BM_to_value_integer_i8b(benchmark::State &state) {
  auto texts = integer_texts();
  std::size_t k = 0;
  for (auto _ : state) {
    i8b v, status;
    to_value_integer_i8b(texts[k++ & 1023], v, false, &status);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_to_value_integer_i8b);

static void BM_to_value_real_wp(benchmark::State &state) {
  auto texts = real_texts();
  std::size_t k = 0;
  for (auto _ : state) {
    wp v;
    i8b status;
    to_value_real_wp(texts[k++ & 1023], v, &status);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_to_value_real_wp);

static void BM_parse_string_data_line(benchmark::State &state) {
  const std::string line = "  123456  3.14159  2.71828  A977  1 0 2  DE123456789  ";
  for (auto _ : state) {
    string_array words = parse_string(line, {.sep_chars = " ,"});
    benchmark::DoNotOptimize(words.elements.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_parse_string_data_line);

// The array starts empty in every iteration, so its growth is part of the measured time.
static void BM_sat_set_fill(benchmark::State &state) {
  auto ids = identities(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    error_handler eh;
    string_array a;
    i8b counter = 0;
    for (const auto &id : ids)
      a.sat_set(eh, id, &counter);
    benchmark::DoNotOptimize(a.elements.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sat_set_fill)->Arg(1 << 20);

static void BM_sat_sort(benchmark::State &state) {
  auto ids = identities(static_cast<int>(state.range(0)));
  error_handler eh;
  string_array source;
  for (const auto &id : ids)
    source.sat_set(eh, id);
  std::vector<i8b> order(ids.size());
  for (auto _ : state) {
    // Each pass needs a fresh unsorted copy and order reset to 1..n, or later passes would sort
    // already sorted data. The copying is kept out of the time.
    state.PauseTiming();
    string_array a = source;
    std::iota(order.begin(), order.end(), 1);
    state.ResumeTiming();
    a.sat_sort(order);
    benchmark::DoNotOptimize(a.elements.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sat_sort)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

static void BM_sat_find_sorted(benchmark::State &state) {
  auto ids = identities(1 << 20);
  error_handler eh;
  string_array a;
  for (const auto &id : ids)
    a.sat_set(eh, id);
  // Sorting comes before the timed loop, since the searches pass true for a sorted array. ids
  // keeps its random order, so successive lookups land far apart, and every text sought is
  // present.
  a.sat_sort();
  std::size_t k = 0;
  for (auto _ : state) {
    i8b pos = a.sat_find(ids[k++ % ids.size()], {}, true);
    benchmark::DoNotOptimize(pos);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sat_find_sorted);
