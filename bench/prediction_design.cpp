// The prediction design driver's pass over the data (10^6 records of 12 design pairs with a present
// table of 10^4 cells) and the design store filled with 10^6 cells in ascending row order.
#include "prediction/prediction_design.hpp"
#include "foundation/error_handler_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace ondrel;

constexpr i8b records = 1000000;
constexpr i8b levels = 100; // A and B: 10^4 present cells
constexpr i8b others = 9;   // further terms of 20 levels each

// Builds the model tables, the request and the records once, then times setup and data pass
// together on a new design per iteration.
void BM_prediction_data_pass(benchmark::State &state) {
  model_tables mt;
  error_handler eh;
  const char *names[] = {"mu", "A", "B", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  std::vector<i8b> factor_list, indicator;
  for (i8b f = 0; f < 3 + others; ++f) {
    const i8b k = mt.mt_append_factor(eh, names[f]);
    mt.FLEVEL(k) = f == 0 ? 1 : (f <= 2 ? levels : 20);
    mt.NLEV(k) = 1;
    mt.INTER(1, k) = -1;
    mt.INTER(3, k) = f;
    factor_list.push_back(k);
    indicator.push_back(1);
  }
  // Response, mu, A and B, then the further terms: 1 + 1 + 200 + 180 = 382. The column numbers
  // generated below must stay within this bound.
  const i8b neq = 1 + 1 + 2 * levels + others * 20;
  const design_model_view view{mt, factor_list, indicator};
  prediction_request_arrays req;
  req.NBASE = 2;
  req.NPRED = 1;
  req.NPTABL.allocate(1, nptabl_rows, 1, 1);
  req.NPTABL.fill(0);
  req.FREC.allocate(1, frec_rows, 1, 4);
  req.FREC.fill(0);
  // Columns 1 and 2 of FREC refer to A and B, the second and third factors appended, hence f + 1.
  // Columns 3 and 4 carry f in row 8 and -1 in row 4.
  for (i8b f = 1; f <= 2; ++f) {
    req.FREC(1, f) = req.FREC(2, f) = req.FREC(4, f) = f + 1;
    req.FREC(8, 2 + f) = f;
    req.FREC(4, 2 + f) = -1;
  }
  std::vector<i8b> starts, columns;
  std::vector<wp> values;
  std::mt19937_64 rng(117);
  for (i8b r = 0; r < records; ++r) {
    // Zero-based offset of the record's first entry, the response. A record takes 13 entries, so
    // the starts run 0, 13, 26, while ncol below counts the 12 design pairs without the response.
    starts.push_back(static_cast<i8b>(columns.size())); // the response follows the start
    columns.push_back(1);
    values.push_back(1.0);
    columns.push_back(2);
    values.push_back(1.0);
    // A takes columns 3 to 102 and B 103 to 202. The last further term ends at 3 + 200 + 160 + 19
    // = 382, which equals neq.
    columns.push_back(3 + static_cast<i8b>(rng() % levels));
    values.push_back(1.0);
    columns.push_back(3 + levels + static_cast<i8b>(rng() % levels));
    values.push_back(1.0);
    for (i8b t = 0; t < others; ++t) {
      columns.push_back(3 + 2 * levels + 20 * t + static_cast<i8b>(rng() % 20));
      values.push_back(0.5);
    }
  }
  // The context keeps the address of view, so view has to live as long as the loop uses ctx.
  const prediction_design_context ctx{.record_starts = starts,
                                      .design_values = values,
                                      .design_columns = columns,
                                      .neq = neq,
                                      .ncol = 12,
                                      .model = &view};
  for (auto _ : state) {
    error_handler e;
    prediction_design d;
    // Setup must precede the data pass, which works on the same d. A design carried over from an
    // earlier iteration would already hold its cells.
    k7vprd_setup(e, ctx, req, d);
    k7vprd_data_pass(e, ctx, req, d);
    benchmark::DoNotOptimize(d.data_cells.n);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_prediction_data_pass)->Unit(benchmark::kMillisecond);

// Saves 1000 rows of 1000 columns, with rows and the columns within them both ascending.
void BM_design_store_ascending(benchmark::State &state) {
  constexpr i8b neq = 1000;
  constexpr i8b cells = 1000000;
  for (auto _ : state) {
    error_handler eh;
    prediction_design_store st;
    start_design_store(eh, st, neq, cells + neq);
    for (i8b r = 1; r <= cells / neq; ++r) {
      // l_savecol receives just the value and the column, so the row has to be set in the store
      // before the inner loop.
      st.current_row = r;
      for (i8b e = 1; e <= neq; ++e)
        l_savecol(st, 1.0, e);
    }
    benchmark::DoNotOptimize(st.cell_counter);
  }
  state.SetItemsProcessed(state.iterations() * cells);
}
BENCHMARK(BM_design_store_ascending)->Unit(benchmark::kMillisecond);

} // namespace
