// The whole A-inverse object through the C interface, as a host drives it: a synthetic pedigree as
// JSON text in, the inverse's non-zeros, the inbreeding coefficients and the log-determinant out.
//
// The pedigree has 15 overlapping generations; each generation's sires come from a few hundred males
// of the generations before it and its dams from all earlier females, so relatives mate and
// inbreeding builds up. Reported per size: wall time of the calls and the process's peak resident
// memory during them (reset before each run), the host's own JSON text included.
#include "ondrel/codr.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int generations = 15;
constexpr int sires_per_generation = 300;

// A fixed-seed generator, so that every run sees the same pedigree.
struct lcg {
  std::uint64_t s;
  std::uint64_t next(std::uint64_t n) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    return (s >> 33) % n;
  }
};

std::string pedigree_text(int animals) {
  const int per_generation = animals / generations;
  std::vector<int> male(static_cast<std::size_t>(animals) + 1), female(male.size());
  std::vector<int> males, females; // candidates of the generations so far
  lcg r{12345};
  for (int g = 0, id = 1; g < generations; ++g) {
    // This generation's sires: a few hundred of the males born so far.
    std::vector<int> sires;
    for (int k = 0; g > 0 && k < sires_per_generation; ++k)
      sires.push_back(males[r.next(males.size())]);
    const int first = id;
    const int last = g == generations - 1 ? animals : id + per_generation - 1;
    for (; id <= last; ++id) {
      if (g > 0) {
        male[static_cast<std::size_t>(id)] = sires[r.next(sires.size())];
        female[static_cast<std::size_t>(id)] = females[r.next(females.size())];
      }
    }
    for (int i = first; i <= last; ++i)
      (i % 2 == 0 ? males : females).push_back(i);
  }
  auto name = [](int i) { return i == 0 ? std::string("\"0\"") : "\"A" + std::to_string(i) + '"'; };
  std::string t = "{\"id\": [";
  for (int i = 1; i <= animals; ++i)
    t += (i > 1 ? "," : "") + name(i);
  t += "], \"male\": [";
  for (int i = 1; i <= animals; ++i)
    t += (i > 1 ? "," : "") + name(male[static_cast<std::size_t>(i)]);
  t += "], \"female\": [";
  for (int i = 1; i <= animals; ++i)
    t += (i > 1 ? "," : "") + name(female[static_cast<std::size_t>(i)]);
  t += "]}";
  return t;
}

const std::string &cached_pedigree(int animals) {
  static std::map<int, std::string> texts;
  auto it = texts.find(animals);
  if (it == texts.end())
    it = texts.emplace(animals, pedigree_text(animals)).first;
  return it->second;
}

// Peak resident memory of the process in bytes since the last reset.
void reset_peak_memory() {
  if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return 1024.0 * std::stod(line.substr(6));
  return 0;
}

int32_t len(const char *s) {
  return static_cast<int32_t>(std::strlen(s));
}

// Reads one column, sizing the host's array from the first call's answer.
template <class T, class Call> std::vector<T> column(Call call, codr_handle *h, const char *id) {
  int32_t status = 0, n = 0;
  call(&status, h, id, len(id), nullptr, &n);
  std::vector<T> values(static_cast<std::size_t>(n > 0 ? n : 1));
  call(&status, h, id, len(id), values.data(), &n);
  if (status != 0)
    values.clear();
  return values;
}

void ainverse_object(benchmark::State &state) {
  const int animals = static_cast<int>(state.range(0));
  const std::string &text = cached_pedigree(animals);
  std::size_t nonzeros = 0;
  double logdet = 0;
  double peak = 0;
  for (auto _ : state) {
    reset_peak_memory();
    codr_handle h = nullptr;
    int32_t status = 0;
    codr_initialise(&status, &h, "AINV", 4);
    codr_input_info(&status, &h, text.data(), static_cast<int32_t>(text.size()));
    codr_process(&status, &h, "", 0);
    if (status != 0) {
      state.SkipWithError("the A-inverse object failed");
      codr_cleanup(&h);
      break;
    }
    std::vector<double> values = column<double>(codr_output_real, &h, "TABLE_AINV_A:VALUES");
    std::vector<int32_t> rows = column<int32_t>(codr_output_integer, &h, "TABLE_AINV_A:ROWID");
    std::vector<int32_t> cols = column<int32_t>(codr_output_integer, &h, "TABLE_AINV_A:COLID");
    std::vector<double> f = column<double>(codr_output_real, &h, "TABLE_AINV_INBREEDING");
    codr_output_real_scalar(&status, &h, "SCALAR_LOGDET", 13, &logdet);
    codr_cleanup(&h);
    nonzeros = values.size();
    benchmark::DoNotOptimize(rows.data());
    benchmark::DoNotOptimize(cols.data());
    benchmark::DoNotOptimize(f.data());
    peak = peak_memory_bytes();
  }
  state.counters["nonzeros"] = static_cast<double>(nonzeros);
  state.counters["peak_MB"] = peak / (1024.0 * 1024.0);
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["logdet"] = logdet;
}

BENCHMARK(ainverse_object)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
