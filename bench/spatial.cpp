// Spatial correlation structures and layouts.
//   BM_k7vvdg_one_block/n       one evaluation of an exponential structure with two parameters over n
//                               points of a two-dimensional layout in one block (R, its derivatives,
//                               R^-1, R^-1 dR R^-1, log|R| and the traces)
//   BM_k7vvdg_ten_blocks        the same over ten blocks of 100 points
//   BM_k7vmat_pairs/n           the Matern kernel (four parameters with derivatives) over the pairs of n
//                               points; the counter "pair" is the time of one pair
//   BM_aidpow_repeated/n        the distinct points of n points given twice
//   BM_sortrcov/m/sections      the records of `sections` sections of 100 x 100 plots, shuffled, sorted
//                               into section, row, column order with m values a record moved (m = 1: a
//                               row x column residual; m = 3: three units a record under a third
//                               structure of order 3); the counter "record" is the time of one record
//   BM_fillgrid/sections        grid completion over `sections` sections of 100 x 100 plots, one plot in
//                               a hundred missing: every record's position noted, the missing plots
//                               found at the end of the data (the "end" counter is that call alone) and
//                               made up
// One core: the OpenMP (and so the OpenBLAS) thread count is set to 1 before the first run.
#include "engine/structures/k7vmat.hpp"
#include "engine/structures/k7vvsf_power.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/data/grid_completion.hpp"
#include "job/structures/distinct_points.hpp"
#include "job/structures/later_structure_steps.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include "fresh_evaluation.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

// Points of a field of plots 1 apart, 50 plots a row.
std::vector<wp> field(i8b n) {
  std::vector<wp> xy;
  xy.reserve(static_cast<std::size_t>(2 * n));
  for (i8b i = 0; i < n; ++i) {
    xy.push_back(static_cast<wp>(i % 50 + 1));
    xy.push_back(static_cast<wp>(i / 50 + 1));
  }
  return xy;
}

// One exponential structure θ1^|dx| θ2^|dy| over n points, in `blocks` equal blocks.
struct one_structure {
  error_handler eh;
  ainv_mtxs work;
  std::vector<wp> xy, theta{0.6, 0.4}, traces{0.0, 0.0};
  std::vector<i8b> descriptor, points, types{0, 0}, constraints{1, 1}, records, structure_record;
  k7vvdg_args a;

  one_structure(i8b n, i8b blocks) : xy(field(n)), records(12, 0), structure_record(6, 0) {
    descriptor = {1, 2, 1, blocks};
    const i8b size = n / blocks;
    for (i8b i = 1; i <= n; ++i) {
      points.push_back(0);
      points.push_back(((i - 1) / size) * size + 1);
    }
    a = k7vvdg_args{.coordinates = fspan1<wp>(xy),
                    .descriptor = fspan1<i8b>(descriptor),
                    .c = 2,
                    .point_table = fspan1<i8b>(points),
                    .n = n,
                    .theta = fspan1<wp>(theta),
                    .types = fspan1<i8b>(types),
                    .constraints = fspan1<i8b>(constraints),
                    .p = 2,
                    .work = &work,
                    .derivative_records = fspan2<i8b>(records.data(), 1, 6, 1, 2),
                    .structure_record = fspan1<i8b>(structure_record),
                    .traces = fspan1<wp>(traces)};
  }
  void run() { k7vvdg(eh, a); }
};

void BM_k7vvdg_one_block(benchmark::State &state) {
  const i8b n = state.range(0);
  bench::evaluate_fresh(state, [&] { return std::make_unique<one_structure>(n, 1); }, "k7vvdg failed");
}

void BM_k7vvdg_ten_blocks(benchmark::State &state) {
  bench::evaluate_fresh(state, [&] { return std::make_unique<one_structure>(1000, 10); }, "k7vvdg failed");
}

void BM_k7vmat_pairs(benchmark::State &state) {
  const i8b n = state.range(0), u = n * (n + 1) / 2, p = 4;
  const std::vector<wp> xy = field(n);
  const std::vector<i8b> constraints(static_cast<std::size_t>(p), 1);
  std::vector<wp> out(static_cast<std::size_t>((p + 1) * u), 0.0);
  const matern_parameters m{.range = 3.0, .smoothness = 1.3, .ratio = 2.0, .angle = 0.3};
  error_handler eh;
  for (auto _ : state) {
    k7vmat(eh, fspan1<const wp>(xy), 2, n, out.data(), u, p, fspan1<const i8b>(constraints), m);
    benchmark::ClobberMemory();
  }
  if (eh.terminate)
    state.SkipWithError("k7vmat failed");
  // Seconds per pair, shown as the inverse of a rate.
  state.counters["pair"] = benchmark::Counter(static_cast<double>(n * (n - 1) / 2),
                                              benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

// n points, then the same n points again: the distinct points come back in first-occurrence order.
void BM_aidpow_repeated(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::vector<wp> once = field(n);
  std::vector<wp> xy;
  error_handler eh;
  for (auto _ : state) {
    state.PauseTiming();
    xy = once;
    xy.insert(xy.end(), once.begin(), once.end());
    state.ResumeTiming();
    aidpow(eh, xy, 2, n, 2 * n);
    benchmark::ClobberMemory();
  }
  if (eh.terminate)
    state.SkipWithError("aidpow failed");
}

constexpr i8b plot_side = 100;

// (section, row, column) of every plot of `sections` sections of 100 x 100, shuffled.
std::vector<std::array<wp, 3>> shuffled_plots(i8b sections) {
  std::vector<std::array<wp, 3>> plots;
  plots.reserve(static_cast<std::size_t>(sections * plot_side * plot_side));
  for (i8b s = 1; s <= sections; ++s)
    for (i8b r = 1; r <= plot_side; ++r)
      for (i8b c = 1; c <= plot_side; ++c)
        plots.push_back({wp(s), wp(r), wp(c)});
  std::mt19937 rng(17);
  std::shuffle(plots.begin(), plots.end(), rng);
  return plots;
}

// The residual's tables: per section a row and a column structure of 100 (m = 1), or a structure of
// order m before them; section s's variance is parameter s.
void residual_tables(structure_tables &st, i8b sections, i8b m) {
  const i8b kind = m == 1 ? 2 : 3;
  st = structure_tables{};
  st.NSECT = sections;
  st.NDIM = kind;
  st.STRUC.allocate(1, struc_rows, 1, sections * kind);
  st.STRUC.fill(0);
  st.NRSECT.allocate(1, 3, 1, sections);
  st.NGAMMA = sections;
  st.GAMMAS.allocate(1, sections, 0.5);
  st.GCON.allocate(1, sections, 1);
  for (i8b s = 1; s <= sections; ++s) {
    const i8b first = (s - 1) * kind + 1;
    if (kind == 3)
      st.STRUC(struc_order, first) = m;
    st.STRUC(struc_order, first + kind - 2) = plot_side;
    st.STRUC(struc_order, first + kind - 1) = plot_side;
    st.NRSECT(1, s) = m * plot_side * plot_side;
    st.NRSECT(2, s) = s;
    st.NRSECT(3, s) = first;
  }
}

void BM_sortrcov(benchmark::State &state) {
  const i8b m = state.range(0), sections = state.range(1);
  const std::vector<std::array<wp, 3>> plots = shuffled_plots(sections);
  const i8b n = static_cast<i8b>(plots.size());
  communication ct;
  ct.ct_reset(false);
  error_handler eh;
  structure_tables st;
  std::vector<wp> values; // the caller's record-keyed array, m values a record
  farray1<i8b> order;
  for (auto _ : state) {
    state.PauseTiming();
    eh = error_handler{};
    residual_tables(st, sections, m);
    values.assign(static_cast<std::size_t>(n * m), 0.0);
    for (i8b i = 0; i < n * m; ++i)
      values[static_cast<std::size_t>(i)] = wp(i);
    order.allocate(1, n, 0);
    record_layout in;
    in.units = n * m;
    in.records = n;
    in.fields = 3;
    in.key_fields = {1, 2, 3};
    in.per_record = m;
    in.order = &order;
    in.read = [&](error_handler &, i8b i, std::span<wp> buffer) {
      const std::array<wp, 3> &p = plots[static_cast<std::size_t>(i - 1)];
      buffer[1] = p[0];
      buffer[2] = p[1];
      buffer[3] = p[2];
    };
    in.reorder = [&](error_handler &, std::span<const i8b> o) { reorder_records(values, m, o); };
    state.ResumeTiming();
    sortrcov(eh, ct, st, in);
    benchmark::ClobberMemory();
  }
  // The first record must now be plot (1, 1, 1) and the sort must have said nothing.
  const std::array<wp, 3> &first = plots[static_cast<std::size_t>(order(1) - 1)];
  if (eh.message_count != 0 || first != std::array<wp, 3>{1, 1, 1})
    state.SkipWithError("sortrcov did not sort the layout");
  state.counters["record"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_fillgrid(benchmark::State &state) {
  const i8b sections = state.range(0);
  std::vector<std::array<wp, 3>> plots = shuffled_plots(sections);
  plots.resize(plots.size() - plots.size() / 100);
  const i8b n = static_cast<i8b>(plots.size()), fields = 4;
  const std::vector<i8b> declared{sections, plot_side, plot_side, 0};
  std::vector<wp> row(static_cast<std::size_t>(fields + 1), 0.0);
  error_handler eh;
  grid_completion g;
  double end_seconds = 0;
  i8b made = 0;
  for (auto _ : state) {
    eh = error_handler{};
    g = grid_completion{};
    g.required = 0;
    g.row_field = 2;
    g.column_field = 3;
    g.section_field = 1;
    made = 0;
    for (i8b i = 1; i <= n; ++i) {
      const std::array<wp, 3> &p = plots[static_cast<std::size_t>(i - 1)];
      row[1] = p[0];
      row[2] = p[1];
      row[3] = p[2];
      row[4] = 1.5;
      fillgrid(eh, g, i, grid_note_record, fields, row, declared);
    }
    const auto start = std::chrono::steady_clock::now();
    bool more = fillgrid(eh, g, n, grid_end_of_data, fields, row, declared);
    end_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (i8b records = n + 1; more; ++records) {
      ++made;
      more = fillgrid(eh, g, records, grid_make_next, fields, row, declared);
    }
    benchmark::ClobberMemory();
  }
  if (eh.terminate || g.required != sections * plot_side * plot_side)
    state.SkipWithError("fillgrid did not complete the grid");
  state.counters["end_ms"] = end_seconds * 1e3;
  state.counters["made_up"] = static_cast<double>(made);
  state.counters["record"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_k7vvdg_one_block)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vvdg_ten_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_k7vmat_pairs)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aidpow_repeated)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sortrcov)->Args({1, 10})->Args({1, 100})->Args({3, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fillgrid)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
