// The passes of a generalised model over records held in memory: the working-variate pass over 10^6
// binomial records, with and without the records' offsets and totals (prior weights), and the quadrature
// pass over 10^5 records in 10^3 groups (q = 1 with 20 points, with and without offsets; q = 2 with 10
// points per dimension). Time per pass, one core. Beside them the set-up's check that every data row of a
// quadrature model holds the effect's columns, with the rows it appends, over 10^5 and 10^6 rows.
#include "fit/aiglmm.hpp"
#include "fit/aiquad.hpp"
#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/design/design_tables.hpp"
#include "job/design/quadrature_rows.hpp"
#include "model_description/reader/model_tables.hpp"
#include "numerics/quadaw.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace ondrel;

namespace {

constexpr i8b n_fields = 5; // y (a proportion), total, group, covariate, offset

struct records {
  std::vector<wp> fields; // n x n_fields
  i8b n = 0;
  records(i8b count, i8b groups) : fields(static_cast<std::size_t>(count * n_fields)), n(count) {
    for (i8b i = 0; i < count; ++i) {
      wp *f = fields.data() + i * n_fields;
      const wp total = static_cast<wp>(1 + i % 5);
      f[0] = static_cast<wp>(i % 3 == 0 ? 1 : 0) / total;
      f[1] = total;
      f[2] = static_cast<wp>(1 + i * groups / count);
      f[3] = static_cast<wp>(i % 7) * 0.1;
      f[4] = static_cast<wp>(i % 11) * 0.05 - 0.25;
    }
  }
  glmm_record_reader reader() const {
    return [this](error_handler &, i8b r, fspan1<wp> out) {
      std::memcpy(out.data(), fields.data() + (r - 1) * n_fields,
                  static_cast<std::size_t>(out.size()) * sizeof(wp));
    };
  }
};

// Design rows (z, lead columns, mu, x), then `extra` rows of K entries each.
struct design {
  std::vector<wp> values;
  std::vector<i8b> columns, starts;
  design(i8b rows, i8b lead, i8b extra, i8b K) {
    for (i8b r = 0; r < rows; ++r) {
      starts.push_back(static_cast<i8b>(values.size()));
      for (i8b c = 1; c <= lead + 1; ++c) {
        values.push_back(1.0);
        columns.push_back(c);
      }
      values.insert(values.end(), {1.0, 0.5});
      columns.insert(columns.end(), {lead + 2, lead + 3});
    }
    for (i8b r = 0; r < extra; ++r) {
      starts.push_back(static_cast<i8b>(values.size()));
      for (i8b c = 1; c <= K; ++c) {
        values.push_back(0.0);
        columns.push_back(c);
      }
    }
    values.push_back(0.0);
    columns.push_back(0);
  }
  fspan1<wp> v() { return fspan1<wp>(values.data(), 1, static_cast<i8b>(values.size())); }
  fspan1<const i8b> c() const {
    return fspan1<const i8b>(columns.data(), 1, static_cast<i8b>(columns.size()));
  }
  fspan1<const i8b> s() const { return fspan1<const i8b>(starts.data(), 1, static_cast<i8b>(starts.size())); }
};

// Arguments: records, and 1 for the records' offsets and totals (0: neither).
void BM_aiglmm_binomial_logit(benchmark::State &state) {
  const i8b n = state.range(0);
  const bool offsets_and_totals = state.range(1) == 1;
  const records rec(n, 1000);
  design d(n, 0, 0, 3);
  std::vector<wp> wts(static_cast<std::size_t>(n), 1.0), x{0.0, -0.2, 0.3};
  aiglmm_inputs in;
  in.read_row = rec.reader();
  in.nfields = n_fields;
  in.response_field = 1;
  in.weights_field = offsets_and_totals ? 2 : 0;
  in.offset_field = offsets_and_totals ? 5 : 0;
  in.NDATA = n;
  in.NEQ = 3;
  in.pass = 2;
  in.dist = 2;
  aiglmm_state st;
  st.link = 2;
  hglm_info hglm;
  std::vector<wp> offsets(static_cast<std::size_t>(offsets_and_totals ? n : 0));
  for (auto _ : state) {
    error_handler eh;
    aiglmm_outputs out{.design_values = d.v(),
                       .WTS = fspan1<wp>(wts.data(), 1, n),
                       .offset_store = fspan1<wp>(offsets.data(), 1, static_cast<i8b>(offsets.size()))};
    aiglmm(eh, in, d.c(), d.s(), fspan1<const wp>(x.data(), 1, 3), st, hglm, out);
    benchmark::DoNotOptimize(out.deviance);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_aiglmm_binomial_logit)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);

// Arguments: q, points per dimension, and 1 for the records' offsets.
void BM_aiquad_binomial_logit(benchmark::State &state) {
  const i8b q = state.range(0), per = state.range(1), n = 100000, groups = 1000;
  const bool offsets = state.range(2) == 1;
  const i8b m = q * (q + 1) / 2, npts = q == 1 ? per : per * per, K = m + 3;
  const std::size_t o = per == 10 ? 0 : 10;
  std::vector<wp> Z, v, D;
  for (i8b k = 0; k < npts; ++k) {
    const std::size_t j = static_cast<std::size_t>(k % per), i = static_cast<std::size_t>(k / per);
    Z.push_back(quadaw::qua[o + j]);
    if (q == 2)
      Z.push_back(quadaw::qua[o + i]);
    v.push_back(q == 1 ? quadaw::quw[o + j] : quadaw::quw[o + i] * quadaw::quw[o + j]);
  }
  const records rec(n, groups);
  for (i8b r = 0; r < n; ++r) {
    D.push_back(1.0);
    if (q == 2)
      D.push_back(rec.fields[static_cast<std::size_t>(r * n_fields + 3)]);
  }
  design d(n, m, groups * (npts + 1), K);
  std::vector<wp> wts(d.starts.size(), 0.0), b(static_cast<std::size_t>(K), 0.0);
  aiquad_inputs in;
  in.read_row = rec.reader();
  in.nfields = n_fields;
  in.nrecords = n;
  in.response_field = 1;
  in.totals_field = 2;
  in.offset_field = offsets ? 5 : 0;
  in.group_field = 3;
  in.levels = groups;
  in.q = q;
  in.npts = npts;
  in.points_per_dimension = per;
  in.N = n;
  in.K = K;
  in.pass = 2;
  in.dist = 2;
  in.D = fspan1<const wp>(D.data(), 1, static_cast<i8b>(D.size()));
  in.Z = fspan1<const wp>(Z.data(), 1, static_cast<i8b>(Z.size()));
  in.v = fspan1<const wp>(v.data(), 1, static_cast<i8b>(v.size()));
  aiquad_state st;
  farray1<wp> block;
  std::vector<wp> offset_store(static_cast<std::size_t>(offsets ? n : 0));
  for (auto _ : state) {
    for (i8b i = 1; i <= m; ++i)
      b[static_cast<std::size_t>(i)] = 0.4;
    b[static_cast<std::size_t>(m + 1)] = -0.2;
    error_handler eh;
    aiquad_outputs out{.design_values = d.v(),
                       .WTS = fspan1<wp>(wts.data(), 1, static_cast<i8b>(wts.size())),
                       .b = fspan1<wp>(b.data(), 1, K),
                       .block = block,
                       .offset_store =
                           fspan1<wp>(offset_store.data(), 1, static_cast<i8b>(offset_store.size()))};
    aiquad(eh, in, d.c(), d.s(), st, out);
    benchmark::DoNotOptimize(block(1));
  }
  state.SetItemsProcessed(state.iterations() * n * npts);
}
BENCHMARK(BM_aiquad_binomial_logit)
    ->Args({1, 20, 0})
    ->Args({1, 20, 1})
    ->Args({2, 10, 0})
    ->Unit(benchmark::kMillisecond);

// The set-up of a quadrature model of q = 1 over `rows` data rows in 1000 groups of 20 points: the check
// that each row holds the term's column after its working variate, the groups' rows appended and the
// rule and design copy formed. Each run starts from the data rows alone.
void BM_setup_quadrature_points(benchmark::State &state) {
  const i8b rows = state.range(0), groups = 1000, npts = 20;
  model_tables mt;
  mt.FLEVEL.allocate(1, 2);
  mt.NEWORD.allocate(1, 2);
  mt.FACTOR.allocate(1, 2);
  mt.FLEVEL(1) = 1, mt.FLEVEL(2) = groups;
  mt.FACTOR(1) = "mu", mt.FACTOR(2) = "group";
  mt.NEWORD(1) = 1, mt.NEWORD(2) = 2;
  design_tables data;
  data.NEQ = 3;
  data.nrows = rows;
  data.row_weights.allocate(1, rows, 1.0);
  error_handler setup;
  data.design.dmt_setup(setup, rows, 3 * rows + 3 * groups * (npts + 1) + 1);
  for (i8b r = 1; r <= rows; ++r) {
    data.design.row_starts(r) = data.design.nentries;
    data.design.dmt_set_columns_real_wp_scalar(setup, 1.0, 1, 3, 0);
  }
  for (auto _ : state) {
    state.PauseTiming();
    design_tables dt = data;
    state.ResumeTiming();
    error_handler eh;
    setup_quadrature_points(eh, 2, 1, npts, 1, npts, mt, dt);
    benchmark::DoNotOptimize(dt.nrows);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_setup_quadrature_points)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
