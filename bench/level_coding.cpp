// Level coding while data are read: n distinct 12-character labels, and n distinct integers, each
// token seen twice on average (a stream of 2n tokens, first appearances in random order), coded by
// the keyed look-up and, as the peer in the same run, by the 17-entry batch merges (smaller n only:
// they move about n^2 / 34 index entries in all).
#include "job/data/level_coding.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "matrices/data_store_type.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace ondrel;

namespace {

std::vector<std::string> token_stream(i8b n, bool labels) {
  std::mt19937_64 rng(1986);
  std::vector<std::string> distinct(static_cast<std::size_t>(n));
  for (i8b k = 0; k < n; ++k) {
    if (labels) {
      // Six random letters, then k in six letters: distinct, and not in order of k.
      std::string s(12, 'A');
      std::uint64_t x = rng(), y = static_cast<std::uint64_t>(k);
      for (int c = 0; c < 6; ++c, x /= 26, y /= 26) {
        s[static_cast<std::size_t>(c)] = static_cast<char>('A' + x % 26);
        s[static_cast<std::size_t>(11 - c)] = static_cast<char>('A' + y % 26);
      }
      distinct[static_cast<std::size_t>(k)] = s;
    } else {
      distinct[static_cast<std::size_t>(k)] = std::to_string(1000000000 + 7 * k);
    }
  }
  std::vector<std::string> stream(distinct);
  stream.insert(stream.end(), distinct.begin(), distinct.end());
  std::shuffle(stream.begin(), stream.end(), rng);
  return stream;
}

void code_stream(benchmark::State &state, bool labels, bool merges) {
  const i8b n = state.range(0);
  const std::vector<std::string> stream = token_stream(n, labels);
  for (auto _ : state) {
    state.PauseTiming();
    error_handler eh;
    farray2<i8b> FLLKEY(1, 5, 1, 2);
    FLLKEY.fill(0);
    FLLKEY(5, 1) = labels ? keyed_string_factor : keyed_integer_factor;
    farray1<std::string> FCTRLL;
    FCTRLL.allocate(1, 1, fixed_label(label_end_mark, 12));
    i8b capacity = 1;
    farray1<ragged_column> columns(1, 1);
    const std::vector<i2b> slots = {1};
    level_coder coder({.FLLKEY = &FLLKEY,
                       .FCTRLL = &FCTRLL,
                       .capacity = &capacity,
                       .field_factor_slot = slots,
                       .level_columns = &columns,
                       .width = 12,
                       .keyed_factors = 1},
                      merges);
    state.ResumeTiming();
    bool bad = false;
    i8b sum = 0;
    for (const std::string &t : stream)
      sum += labels ? coder.code_label(eh, t, 1, 1) : coder.code_integer(eh, t, 1, bad);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(coder.index(1).data());
    if (FLLKEY(2, 1) != n || eh.terminate)
      state.SkipWithError("the levels were not coded");
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}

void labels_keyed(benchmark::State &s) { code_stream(s, true, false); }
void integers_keyed(benchmark::State &s) { code_stream(s, false, false); }
void labels_merged(benchmark::State &s) { code_stream(s, true, true); }
void integers_merged(benchmark::State &s) { code_stream(s, false, true); }

BENCHMARK(labels_keyed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(integers_keyed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(labels_merged)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(integers_merged)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
