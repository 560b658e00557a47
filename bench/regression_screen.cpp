// The regression screen of 20 dense terms of 10 degrees of freedom each (order 201 with the response),
// over a range of sizes that holds more than 901 models, so that the table stops at its cap: the screen
// itself (one block sweep per move) against its peer, a fresh inversion of every model's block by the
// same dense kernel, over the same 901 models in the same order.
#include "fit/reports/regression_screen.hpp"
#include "engine/structures/k7vsmi.hpp"
#include "fit/reports/screen_kernels.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b terms = 20, df = 10, records = 400;
constexpr i8b order = 1 + terms * df;

i8b packed(i8b i, i8b j) {
  return i * (i - 1) / 2 + j;
}

// The dense inverse a fit leaves for y on 200 random columns of 400 records: (1,1) sigma2, (j,1) the
// solutions, the inverse of X'X elsewhere.
struct screen_fixture {
  std::vector<wp> dense_cinv;
  std::vector<i8b> ids, neq, maineff;
  std::vector<wp> normal; // packed X'X with y'y and X'y in row 1: the screen matrix
  screen_fixture() {
    std::mt19937_64 rng(20);
    std::normal_distribution<wp> z(0.0, 1.0);
    const i8b p = order - 1;
    std::vector<wp> x(static_cast<std::size_t>(records * p)), y(static_cast<std::size_t>(records));
    for (wp &v : x)
      v = z(rng);
    for (i8b r = 0; r < records; ++r) {
      y[static_cast<std::size_t>(r)] = z(rng);
      for (i8b k = 0; k < p; k += 7)
        y[static_cast<std::size_t>(r)] += 0.3 * x[static_cast<std::size_t>(r * p + k)];
    }
    normal.assign(static_cast<std::size_t>(packed(order, order)), 0.0);
    auto column = [&](i8b i, i8b r) {
      return i == 1 ? y[static_cast<std::size_t>(r)] : x[static_cast<std::size_t>(r * p + i - 2)];
    };
    for (i8b i = 1; i <= order; ++i)
      for (i8b j = 1; j <= i; ++j) {
        wp s = 0.0;
        for (i8b r = 0; r < records; ++r)
          s += column(i, r) * column(j, r);
        normal[static_cast<std::size_t>(packed(i, j) - 1)] = s;
      }
    // The inverse of X'X (rows 2..order), and the solutions.
    std::vector<wp> inv(static_cast<std::size_t>(packed(p, p)));
    for (i8b i = 1; i <= p; ++i)
      for (i8b j = 1; j <= i; ++j)
        inv[static_cast<std::size_t>(packed(i, j) - 1)] =
            normal[static_cast<std::size_t>(packed(i + 1, j + 1) - 1)];
    std::vector<i8b> work(static_cast<std::size_t>(2 * p));
    error_handler eh;
    wp ldet = 0.0;
    i8b mode = 0, n = p, nneg = 0;
    k7vsmi(eh, fspan1<wp>(inv), ldet, fspan1<i8b>(work.data(), 1, p), fspan1<i8b>(work.data() + p, 1, p),
           mode, n, nneg);
    dense_cinv.assign(static_cast<std::size_t>(packed(order, order)), 0.0);
    wp rss = normal[0];
    for (i8b i = 2; i <= order; ++i) {
      wp b = 0.0;
      for (i8b j = 2; j <= order; ++j)
        b += inv[static_cast<std::size_t>(packed(std::max(i, j) - 1, std::min(i, j) - 1) - 1)] *
             normal[static_cast<std::size_t>(packed(j, 1) - 1)];
      dense_cinv[static_cast<std::size_t>(packed(i, 1) - 1)] = b;
      rss -= b * normal[static_cast<std::size_t>(packed(i, 1) - 1)];
      for (i8b j = 2; j <= i; ++j)
        dense_cinv[static_cast<std::size_t>(packed(i, j) - 1)] =
            inv[static_cast<std::size_t>(packed(i - 1, j - 1) - 1)];
    }
    dense_cinv[0] = rss / static_cast<wp>(records - p);
    for (i8b t = 1; t <= terms; ++t) {
      ids.push_back(t);
      neq.push_back(df);
    }
    maineff.assign(static_cast<std::size_t>(terms), 1);
  }
  screen_inputs inputs() const {
    return {.dense_cinv = fspan1<const wp>(dense_cinv),
            .ndense = order,
            .resid_df = records - (order - 1),
            .term_id = fspan1<const i8b>(ids),
            .term_sizes = fspan1<const i8b>(neq),
            .MAINEFF = fspan1<const i8b>(maineff),
            .screen_terms = 1,
            .screen_max = 0};
  }
};

const screen_fixture &fixture() {
  static const screen_fixture f;
  return f;
}

void BM_screen(benchmark::State &state) {
  const screen_fixture &f = fixture();
  for (auto _ : state) {
    output_table table;
    error_handler eh;
    aiscrn(eh, table, f.inputs());
    benchmark::DoNotOptimize(table.nrows);
    if (table.nrows != 901)
      state.SkipWithError("the table does not hold 901 models");
  }
  state.SetItemsProcessed(state.iterations() * 901);
}

// The peer: the same 901 models, each model's block of the screen matrix copied and inverted afresh.
void BM_fresh_inversions(benchmark::State &state) {
  const screen_fixture &f = fixture();
  std::vector<wp> w(f.normal.size());
  std::vector<i8b> work(static_cast<std::size_t>(2 * order));
  std::vector<i8b> rows;
  for (auto _ : state) {
    screen_generator g{.n = terms, .nmax = 6};
    i8b drop = 0, add = 1, status = -1;
    std::vector<bool> in(static_cast<std::size_t>(terms), false);
    in[0] = true;
    wp sum = 0.0;
    for (i8b model = 1; model <= 901; ++model) {
      rows.assign(1, 1);
      for (i8b t = 1; t <= terms; ++t)
        if (in[static_cast<std::size_t>(t - 1)])
          for (i8b q = 1; q <= df; ++q)
            rows.push_back(1 + (t - 1) * df + q);
      const i8b m = static_cast<i8b>(rows.size());
      for (i8b i = 1; i <= m; ++i)
        for (i8b j = 1; j <= i; ++j)
          w[static_cast<std::size_t>(packed(i, j) - 1)] = f.normal[static_cast<std::size_t>(
              packed(rows[static_cast<std::size_t>(i - 1)], rows[static_cast<std::size_t>(j - 1)]) - 1)];
      error_handler eh;
      wp ldet = 0.0;
      i8b mode = 0, n = m, nneg = 0;
      k7vsmi(eh, fspan1<wp>(w.data(), 1, packed(m, m)), ldet, fspan1<i8b>(work.data(), 1, m),
             fspan1<i8b>(work.data() + m, 1, m), mode, n, nneg);
      sum += 1.0 / w[0];
      scrgen(g, drop, add, status);
      if (status < 0)
        break;
      if (drop > 0)
        in[static_cast<std::size_t>(drop - 1)] = false;
      if (add > 0)
        in[static_cast<std::size_t>(add - 1)] = true;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 901);
}

BENCHMARK(BM_screen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fresh_inversions)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
