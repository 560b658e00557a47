// Formation of the design matrix of 10^6 records over five terms: factors of 10^3 and 10^5 levels,
// their interaction, a covariate and an and() term adding a second 10^3-level factor into the first
// factor's columns; and the table of the store for the host, filled by columns.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/design/aidsgn.hpp"
#include "job/design/design_mtx.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

namespace {

using namespace ondrel;

// Times aidsgn as it forms a design matrix from a synthetic store held in memory. One job object
// owns the model tables and the store, is filled on first use and then serves both benchmarks,
// which differ only in the flag that asks for the table as well. Each timed pass gives aidsgn that
// shared input with a new design, weights and output store, so no result is carried into the next
// pass.
constexpr i8b records = 1000000;

struct design_job {
  communication ct;
  model_tables mt;
  data_store store;
  farray2<i8b> level_order{1, 2, 1, 0}, FLLKEY{1, 5, 1, 0};
  farray1<i8b> response_factor{1, 1}, response_field{1, 1};
  std::vector<i8b> terms;

  // The tables must already be allocated to cover f, since this only writes into them.
  void factor(i8b f, i8b levels, i8b nlev, std::array<i8b, 4> inter) {
    mt.FACTOR(f) = "f" + std::to_string(f);
    mt.FLEVEL(f) = levels;
    mt.NLEV(f) = nlev;
    for (i8b k = 1; k <= 4; ++k)
      mt.INTER(k, f) = inter[static_cast<std::size_t>(k - 1)];
  }
  design_job() {
    mt.NFACT = 7;
    mt.FACTOR.allocate(1, 7);
    mt.FLEVEL.allocate(1, 7);
    mt.NLEV.allocate(1, 7);
    mt.INTER.allocate(1, 4, 1, 7);
    mt.FACONST.allocate(1, 7, 0.0);
    // Fields: 1 y, 2 A (10^3), 3 B (10^5), 4 C (10^3), 5 x.
    factor(1, 0, 1, {0, 0, 0, 0});
    // The third INTER entry is the field number less one: A lies in field 2 and carries 1, x lies
    // in field 5 and carries 4.
    factor(2, 1000, 1, {1000, 0, 1, 0});
    factor(3, 100000, 1, {100000, 0, 2, 0});
    factor(4, 1000, 1, {1000, 0, 3, 0});
    factor(5, 1, 1, {1, 0, 4, 0});
    // 1000 levels of A times 100000 of B give the 10^8 levels; the first two INTER entries are the
    // factor numbers of A and B.
    factor(6, 100000000, 0, {2, 3, 0, 0}); // A.B
    factor(7, 1000, 0, {-12, 4, 1, 0});    // and(C)
    // Factor 4 is not listed because C enters only through factor 7, placed straight after A,
    // whose columns it adds to.
    terms = {2, 7, 3, 6, 5};
    response_factor(1) = 1;
    response_field(1) = 1;
    error_handler eh;
    store.dst_initialise(eh, records, 5);
    // The fixed seed gives the same records on every run.
    std::mt19937_64 rng(11);
    std::array<wp, 5> row{};
    for (i8b r = 1; r <= records; ++r) {
      row = {static_cast<wp>(rng() % 100) * 0.1, static_cast<wp>(1 + rng() % 1000),
             static_cast<wp>(1 + rng() % 100000), static_cast<wp>(1 + rng() % 1000),
             static_cast<wp>(rng() % 1000) * 0.01 + 0.5};
      store.dst_write_row(eh, row, r, 5);
    }
  }
  aidsgn_inputs inputs(output_table_store &otst, bool table) {
    return {.ct = &ct,
            .otst = &otst,
            .records = &store,
            .level_order = &level_order,
            .FLLKEY = &FLLKEY,
            .nrec = records,
            .nfields = 5,
            .ntraits = 1,
            .response_factor = response_factor,
            .response_field = response_field,
            .terms = fspan1<const i8b>(terms),
            .write_design = table};
  }
};

// Built on the first call, which run makes before its timed loop, so filling the million rows is
// not measured.
design_job &job() {
  static design_job j;
  return j;
}

void run(benchmark::State &state, bool table) {
  design_job &j = job();
  for (auto _ : state) {
    error_handler eh;
    output_table_store otst;
    design_mtx design;
    farray1<wp> weights;
    i8b nrows = 0;
    aidsgn(eh, j.inputs(otst, table), j.mt, design, nrows, weights);
    if (eh.terminate)
      state.SkipWithError("formation failed");
    state.counters["entries"] = static_cast<double>(design.nentries);
    state.counters["capacity"] = static_cast<double>(design.capacity());
    benchmark::DoNotOptimize(design.values.data());
  }
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_aidsgn_1e6_records_5_terms(benchmark::State &state) {
  run(state, false);
}
void BM_aidsgn_1e6_records_5_terms_with_table(benchmark::State &state) {
  run(state, true);
}

BENCHMARK(BM_aidsgn_1e6_records_5_terms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aidsgn_1e6_records_5_terms_with_table)->Unit(benchmark::kMillisecond);

} // namespace
