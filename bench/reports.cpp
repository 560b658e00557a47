// The data reports on large synthetic inputs, one core:
//   BM_aiddis           the ".oxs" distribution report: 10^5 records, one factor of 100 levels and 50
//                       variates (pair sums, K^2 per record)
//   BM_tabulate_sparse  ox_aitabl: 10^6 weighted records by three factors of 200 levels (8 x 10^6 cells,
//                       more than records, so the sparse cell form), with !ST
//   BM_writedesignmat   the ".des" file of 10^5 rows x 200 columns (20 entries a row)
// The files go to a temporary folder that the benchmark removes.
#include "fit/reports/tabulate.hpp"
#include "job/design/writedesignmat.hpp"
#include "job/summary/aiddis.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary one, removed with the object.
struct temp_folder {
  // Set once by the constructor; the benchmarks build their output base names from it, so the
  // object must outlive each use of those files.
  fs::path path;
  temp_folder() {
    std::random_device rd;
    // The random number in the name keeps runs apart, because create_directories also accepts a
    // folder that already exists.
    path = fs::temp_directory_path() / ("ondrel_bench_reports_" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~temp_folder() {
    // The error_code overload reports failure without throwing, so a file that cannot be removed
    // does not end the program from a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A copy would hold the same path, and the first of the two destroyed would delete the folder
  // under the other.
  temp_folder(const temp_folder &) = delete;
  temp_folder &operator=(const temp_folder &) = delete;
};

// One term a data field: name, levels (1 for a variate).
struct record_set {
  model_tables mt;
  data_store records;
  farray2<i8b> level_order, FLLKEY;
  // nfields is the width of a row and nrec the number of the last record written; both start at
  // zero and grow through the constructor and add.
  i8b nfields = 0, nrec = 0;
  error_handler eh;

  // Term t takes data field t, so callers must fill their rows in the order of this list.
  explicit record_set(const std::vector<std::pair<std::string, i8b>> &terms) {
    mt.NFACT = static_cast<i8b>(terms.size());
    mt.FACTOR.allocate(1, mt.NFACT);
    mt.FLEVEL.allocate(1, mt.NFACT);
    mt.NLEV.allocate(1, mt.NFACT);
    mt.INTER.allocate(1, 4, 1, mt.NFACT);
    mt.FACONST.allocate(1, mt.NFACT, 0.0);
    for (i8b t = 1; t <= mt.NFACT; ++t) {
      const auto &d = terms[static_cast<std::size_t>(t - 1)];
      mt.FACTOR(t) = d.first;
      mt.FLEVEL(t) = d.second;
      mt.NLEV(t) = 1;
      mt.INTER(1, t) = d.second;
      mt.INTER(2, t) = mt.INTER(4, t) = 0;
      // The post-increment stores a zero-based field offset and leaves nfields as the count: 51
      // terms give offsets 0 to 50 and nfields 51.
      mt.INTER(3, t) = nfields++;
    }
    // An upper bound of 0 gives both tables no columns, yet they exist and can be passed by
    // pointer.
    level_order.allocate(1, 2, 1, 0);
    FLLKEY.allocate(1, 5, 1, 0);
    records.dst_initialise(eh);
  }
  // Records are numbered from 1, as nrec is raised before the write. The row must hold nfields
  // values.
  void add(const std::vector<wp> &row) { records.dst_write_row(eh, row, ++nrec, nfields); }
};

// Generates the records and gathers each field's minimum, mean and maximum in the same pass, so
// the timed loop holds the report alone.
void BM_aiddis(benchmark::State &state) {
  omp_set_num_threads(1);
  const i8b nrec = state.range(0), nvar = state.range(1);
  std::vector<std::pair<std::string, i8b>> terms = {{"Site", 100}};
  for (i8b v = 1; v <= nvar; ++v)
    terms.emplace_back("v" + std::to_string(v), 1);
  record_set s(terms);
  std::mt19937 rng(7);
  std::normal_distribution<wp> z(0.0, 1.0);
  std::uniform_int_distribution<int> site(1, 100);
  std::vector<wp> row(static_cast<std::size_t>(s.nfields));
  farray2<wp> FSTAT;
  FSTAT.allocate(1, 4, 1, s.nfields);
  farray1<i8b> zeros;
  zeros.allocate(1, s.nfields, 0);
  // The starting limits lie far outside the data, so the first record replaces both of them.
  std::vector<wp> lo(row.size(), 1e37), hi(row.size(), -1e37), sum(row.size(), 0.0);
  for (i8b r = 1; r <= nrec; ++r) {
    row[0] = site(rng);
    // One draw shared by the record's variates correlates them: the shared and the separate part
    // each have variance 1, so any two variates have correlation 0.5.
    const wp common = z(rng);
    for (std::size_t f = 1; f < row.size(); ++f)
      row[f] = 10.0 * static_cast<wp>(f) + common + z(rng);
    for (std::size_t f = 0; f < row.size(); ++f) {
      sum[f] += row[f];
      lo[f] = std::min(lo[f], row[f]);
      hi[f] = std::max(hi[f], row[f]);
    }
    s.add(row);
  }
  // FSTAT counts fields from 1 and the vectors from 0; rows 1 to 3 take minimum, mean and maximum.
  for (i8b f = 1; f <= s.nfields; ++f) {
    const auto k = static_cast<std::size_t>(f - 1);
    FSTAT(1, f) = lo[k];
    FSTAT(2, f) = sum[k] / static_cast<wp>(nrec);
    FSTAT(3, f) = hi[k];
  }
  temp_folder dir;
  const std::string base = (dir.path / "bench").string();
  const aiddis_inputs in{.records = &s.records,
                         .level_order = &s.level_order,
                         .FLLKEY = &s.FLLKEY,
                         .zero_counts = &zeros,
                         .FSTAT = &FSTAT,
                         .model = &s.mt,
                         .nfields = s.nfields,
                         .nrec = s.nrec,
                         .title = "Distribution benchmark",
                         .base_name = base};
  for (auto _ : state) {
    // A new handler for each pass keeps messages and the terminate flag from carrying over.
    error_handler eh;
    aiddis(eh, in);
    if (eh.terminate)
      state.SkipWithError("aiddis failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(base + ".oxs"));
}
BENCHMARK(BM_aiddis)->Args({100000, 50})->Unit(benchmark::kMillisecond);

void BM_tabulate_sparse(benchmark::State &state) {
  omp_set_num_threads(1);
  const i8b nrec = state.range(0), levels = state.range(1);
  // The order of the terms fixes the row layout used below: three factor levels, then y, then the
  // weight w.
  record_set s({{"f1", levels}, {"f2", levels}, {"f3", levels}, {"y", 1}, {"w", 1}});
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> lev(1, static_cast<int>(levels));
  std::normal_distribution<wp> z(5.0, 2.0);
  std::uniform_int_distribution<int> wt(1, 3);
  std::vector<wp> row(5);
  for (i8b r = 1; r <= nrec; ++r) {
    // A braced list is evaluated left to right, so the draws come from the generator in a fixed
    // order.
    row = {static_cast<wp>(lev(rng)), static_cast<wp>(lev(rng)), static_cast<wp>(lev(rng)), z(rng),
           static_cast<wp>(wt(rng))};
    s.add(row);
  }
  communication ct;
  const tabulate_inputs in{.ct = &ct,
                           .mt = &s.mt,
                           .records = &s.records,
                           .level_order = &s.level_order,
                           .FLLKEY = &s.FLLKEY,
                           .nfields = s.nfields,
                           .nrec = s.nrec,
                           .output_to_file = true,
                           .title = "Tabulation benchmark",
                           .base_name = "bench",
                           .position = "ASIS"};
  // Kept outside the loop so that the count from the last pass reaches the counter.
  std::size_t lines = 0;
  for (auto _ : state) {
    error_handler eh;
    // Starts empty in each pass, so the test for an empty result concerns this pass alone.
    std::string out;
    ox_aitabl(eh, in, "TABULATE y ~ f1 f2 f3 !WT w !ST", true, "    ", out);
    if (eh.terminate || out.empty())
      state.SkipWithError("tabulation failed");
    lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_tabulate_sparse)->Args({1000000, 200})->Unit(benchmark::kMillisecond);

void BM_writedesignmat(benchmark::State &state) {
  omp_set_num_threads(1);
  // ncols must be at least per_row: a row takes column 1 and 19 distinct others, and with fewer
  // columns the drawing loop below would not end.
  const i8b nrows = state.range(0), ncols = state.range(1), per_row = 20;
  farray1<wp> values;
  farray1<i8b> columns, row_starts;
  values.allocate(1, nrows * per_row);
  columns.allocate(1, nrows * per_row);
  row_starts.allocate(1, nrows);
  std::mt19937 rng(5);
  std::uniform_real_distribution<wp> u(-20.0, 20.0);
  std::uniform_int_distribution<i8b> col(2, ncols);
  i8b n = 0;
  std::vector<i8b> cols;
  for (i8b r = 1; r <= nrows; ++r) {
    // Holds the number of entries before the row, so row 1 has 0, row 2 has 20, and the entries of
    // row r begin at row_starts(r) + 1.
    row_starts(r) = n;
    cols = {1};
    while (static_cast<i8b>(cols.size()) < per_row) {
      const i8b c = col(rng);
      // Repeated columns are drawn again, so each row has exactly per_row distinct ones; the
      // search is short at 20 entries.
      if (std::find(cols.begin(), cols.end(), c) == cols.end())
        cols.push_back(c);
    }
    // Columns were drawn in random order; sorting stores each row in ascending order, with column
    // 1 first.
    std::sort(cols.begin(), cols.end());
    for (i8b c : cols) {
      ++n;
      columns(n) = c;
      // Mixes ones, ordinary and very small values. The test for 3 comes before that for 7: entry
      // 7 is scaled to at most 0.002 in size, while entry 42 is 1.0.
      values(n) = c == 1 ? u(rng) : (n % 3 == 0 ? 1.0 : u(rng) * (n % 7 == 0 ? 1e-4 : 1.0));
    }
  }
  temp_folder dir;
  const std::string base = (dir.path / "bench").string();
  for (auto _ : state) {
    error_handler eh;
    writedesignmat(eh, nrows, ncols, n, values, columns, row_starts, base);
    if (eh.terminate)
      state.SkipWithError("writedesignmat failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(base + ".des"));
}
BENCHMARK(BM_writedesignmat)->Args({100000, 200})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
