// One predict statement of 5 x 10^4 cells (a classified factor of 5 x 10^4 levels) over a model of
// 30 terms and about 10^5 equations: mu, the classified factor, 14 averaged covariates and 14 random
// factors of 3500 levels each (left out when averaged).
#include "prediction/prediction_statement_design.hpp"
#include "foundation/error_handler_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/prediction_design.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace ondrel;

constexpr i8b cells = 50000;
constexpr i8b covariates = 14;
constexpr i8b randoms = 14;
constexpr i8b random_levels = 3500;

void BM_prediction_statement_design(benchmark::State &state) {
  model_tables mt;
  error_handler eh;
  std::vector<i8b> factor_list, indicator, term_kind, term_group, size, data_levels;
  std::vector<wp> offsets;
  // Appends one factor to the tables and one entry to each parallel list, so entry i of every list
  // describes the i-th term added. The order of the calls therefore fixes the term positions: A
  // comes second, which is the position the request names below.
  auto add = [&](const std::string &name, i8b levels, i8b column, bool random) {
    const i8b k = mt.mt_append_factor(eh, name);
    mt.FLEVEL(k) = levels;
    mt.NLEV(k) = 1;
    mt.INTER(1, k) = levels;
    mt.INTER(3, k) = column;
    factor_list.push_back(k);
    indicator.push_back(1);
    term_kind.push_back(random ? 1 : 0);
    term_group.push_back(0);
    size.push_back(levels);
    // Terms with a single level get 0 here: mu and the covariates hold 0, A holds 50000 and each
    // random factor 3500.
    data_levels.push_back(levels > 1 ? levels : 0);
    offsets.push_back(0.0);
  };
  add("mu", 1, 0, false);
  add("A", cells, 1, false);
  for (i8b k = 0; k < covariates; ++k)
    add("x" + std::to_string(k), 1, 2 + k, false);
  for (i8b k = 0; k < randoms; ++k)
    add("r" + std::to_string(k), random_levels, 2 + covariates + k, true);
  // Must equal the number of terms added, here 2 + 14 + 14 = 30; the summary gets one column more,
  // 31.
  const i8b ncol = 2 + covariates + randoms;
  // Counts from 1, so the total is one more than the sum of the term sizes: 1 + (1 + 50000 + 14 +
  // 49000) = 99016.
  i8b neq = 1;
  for (i8b s : size)
    neq += s;
  farray2<wp> summary(1, 2, 1, ncol + 1);
  summary.fill(0.5);
  const design_model_view view{mt, factor_list, indicator};

  // Base factor 1 is A (position 2); one record keeps the data pass trivial.
  const std::vector<i8b> starts{0}; // the response follows the start
  const std::vector<wp> values{1.0, 1.0};
  const std::vector<i8b> columns{1, 2};
  const prediction_design_context ctx{.record_starts = starts,
                                      .design_values = values,
                                      .design_columns = columns,
                                      .neq = neq,
                                      .ncol = ncol,
                                      .model = &view,
                                      .term_kind = term_kind,
                                      .term_group = term_group,
                                      .current_group = 0,
                                      .term_factor = factor_list,
                                      .factor_size = size,
                                      .factor_data_levels = data_levels,
                                      .data_summary = summary,
                                      .factor_offset = offsets,
                                      .covariate_coefficients = {},
                                      .nterm = static_cast<i8b>(factor_list.size()),
                                      .default_inner_count = 1,
                                      .pvals_limit = cells + 100,
                                      .design_statement = design_statement};
  i8b rows = 0;
  for (auto _ : state) {
    // The request is rebuilt with the clock stopped, so each timed call starts from the same fresh
    // input and filling the 50000 level values stays out of the figure.
    state.PauseTiming();
    prediction_request_arrays req;
    req.NBASE = 1;
    req.NPRED = 1;
    req.NPTABL.allocate(1, nptabl_rows, 1, 1);
    req.NPTABL.fill(0);
    req.NPTABL(nptabl_print_selection, 1) = 1;
    req.FREC.allocate(1, frec_rows, 1, 2);
    req.FREC.fill(0);
    req.FREC(1, 1) = 2;
    req.FREC(2, 1) = 2;
    req.FREC(4, 1) = 2;
    // Column 2 describes the stepped factor: its values start at PVALS(1) and number 50000, one
    // cell per level of A.
    req.FREC(1, 2) = 1;
    req.FREC(2, 2) = 1;
    req.FREC(3, 2) = cells;
    req.FREC(8, 2) = 1;
    req.PVALS.allocate(1, cells + 10);
    for (i8b k = 1; k <= cells; ++k)
      req.PVALS(k) = static_cast<wp>(k);
    // One past the last level value, 50001, which stays inside the 50010 allocated and below
    // pvals_limit, 50100.
    req.LPVALS = cells + 1;
    req.IVALS.allocate(1, 10, 0);
    error_handler run;
    prediction_design d;
    // The clock now runs until the next pass stops it, so the figure also takes in releasing d and
    // the request arrays at the end of this pass.
    state.ResumeTiming();
    k7vprd(run, ctx, req, d);
    rows = d.row_counter;
    benchmark::DoNotOptimize(d.store.cell_counter);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["equations"] = static_cast<double>(neq);
}

BENCHMARK(BM_prediction_statement_design)->Unit(benchmark::kMillisecond);

} // namespace
