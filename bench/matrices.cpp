// Row chains and index sorts: the innermost operations of the A-inverse, the equation assembly and
// the orderings of pedigrees, levels and equations.
#include "json_access/sort_utilities.hpp"
#include "matrices/k7vlli.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b rows = 1000000;

// Heads 1..n holding their diagonal (key r, link 0). Cold: a fresh container with room for the
// heads only, as the A-inverse starts, so that the chains grow it; warm: the arrays of the previous
// run are kept, so that only the inserts are timed (fresh pages are costly on some machines).
void start_rows(error_handler &eh, sparse_mtx_llist &c, i8b n, bool warm) {
  c.spmt_empty(!warm);
  if (!warm)
    c.sm_type = sm_unknown;
  c.spmt_reserve(eh, n);
  for (i8b r = 1; r <= n; ++r) {
    c.IX(1, r) = r;
    c.IX(2, r) = 0;
    c.X(r) = 1.0;
  }
  c.LX = n;
}

// Times `fill` on rows started afresh, cold or warm as the benchmark's argument says (a warm run
// first fills once untimed, so that the arrays are in place).
template <class Fill>
void time_fills(benchmark::State &state, error_handler &eh, sparse_mtx_llist &c, Fill &fill) {
  const bool warm = state.range(0) != 0;
  if (warm) {
    start_rows(eh, c, rows, false);
    fill();
  }
  for (auto _ : state) {
    state.PauseTiming();
    start_rows(eh, c, rows, warm);
    state.ResumeTiming();
    fill();
    benchmark::DoNotOptimize(c.X.data());
  }
}

// A pedigree-like lower triangle: each row gets 2 to 6 distinct keys below its diagonal, ascending,
// the returned position carried from one key to the next.
void BM_k7vlli_rows_ascending(benchmark::State &state) {
  std::mt19937_64 rng(1);
  std::vector<i8b> start(rows + 1), keys;
  keys.reserve(6 * rows);
  for (i8b r = 1; r <= rows; ++r) {
    start[r - 1] = static_cast<i8b>(keys.size());
    if (r < 8)
      continue;
    const int m = 2 + static_cast<int>(rng() % 5);
    std::vector<i8b> row;
    while (static_cast<int>(row.size()) < m) {
      const i8b k = 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(r - 1));
      if (std::find(row.begin(), row.end(), k) == row.end())
        row.push_back(k);
    }
    std::sort(row.begin(), row.end());
    keys.insert(keys.end(), row.begin(), row.end());
  }
  start[rows] = static_cast<i8b>(keys.size());

  error_handler eh;
  sparse_mtx_llist c;
  auto fill = [&] {
    for (i8b r = 1; r <= rows; ++r) {
      i8b pos = r;
      for (i8b k = start[r - 1]; k < start[r]; ++k)
        k7vlli(eh, c, pos, keys[k], -0.5);
    }
  };
  time_fills(state, eh, c, fill);
  state.SetItemsProcessed(state.iterations() * static_cast<i8b>(keys.size()));
}
BENCHMARK(BM_k7vlli_rows_ascending)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The A-inverse's own pattern: each individual with two random earlier parents adds into the rows
// of its parents and into its own row, five k7vlli calls in all.
void BM_k7vlli_pedigree(benchmark::State &state) {
  std::mt19937_64 rng(2);
  std::vector<std::pair<i8b, i8b>> parents(rows + 1, {0, 0});
  for (i8b i = 1000; i <= rows; ++i) {
    i8b s = 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(i - 1));
    i8b d = 1 + static_cast<i8b>(rng() % static_cast<std::uint64_t>(i - 1));
    if (s == d)
      continue;
    if (s > d)
      std::swap(s, d);
    parents[i] = {s, d};
  }
  error_handler eh;
  sparse_mtx_llist c;
  i8b calls = 0;
  auto fill = [&] {
    calls = 0;
    for (i8b i = 1; i <= rows; ++i) {
      const auto [s, d] = parents[i];
      if (s == 0)
        continue;
      i8b p = s;
      k7vlli(eh, c, p, s, 0.5);
      p = d;
      k7vlli(eh, c, p, s, 0.5);
      k7vlli(eh, c, p, d, 0.5);
      p = i;
      k7vlli(eh, c, p, s, -1.0);
      k7vlli(eh, c, p, d, -1.0);
      calls += 5;
    }
  };
  time_fills(state, eh, c, fill);
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_k7vlli_pedigree)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

enum key_kind { random_keys, sorted_keys, tied_keys, ascending_ties };

void BM_sortix(benchmark::State &state) {
  const i8b n = 10000000;
  std::mt19937_64 rng(3);
  std::vector<i8b> keys(n), index(n);
  for (i8b k = 0; k < n; ++k) {
    switch (state.range(0)) {
    case random_keys:
      keys[k] = static_cast<i8b>(rng() >> 1);
      break;
    case sorted_keys:
      keys[k] = k;
      break;
    case tied_keys:
      keys[k] = static_cast<i8b>(rng() % 16);
      break;
    default:
      keys[k] = k / 4;
    }
  }
  for (auto _ : state) {
    sortix(n, keys, index);
    benchmark::DoNotOptimize(index.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  static const char *const labels[] = {"random", "strictly ascending", "16 values", "ascending, 4 per key"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_sortix)
    ->Arg(random_keys)
    ->Arg(sorted_keys)
    ->Arg(tied_keys)
    ->Arg(ascending_ties)
    ->Unit(benchmark::kMillisecond);

void BM_sortax(benchmark::State &state) {
  const i8b n = 1000000;
  std::mt19937_64 rng(4);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::vector<std::string> keys(n);
  for (auto &k : keys) {
    k.resize(20);
    for (char &ch : k)
      ch = alphabet[rng() % (sizeof alphabet - 1)];
  }
  std::vector<i8b> index(n);
  for (auto _ : state) {
    sortax(n, keys, index);
    benchmark::DoNotOptimize(index.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_sortax)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
