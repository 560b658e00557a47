// The prediction report of one statement on one core.
//   BM_new_k7vprr  a two-way statement of 250 x 200 = 5 x 10^4 cells (two factors labelled by number,
//                  every twentieth cell aliased and left out), its summary cell and overall SED, the
//                  table and the statement's block on the report file. The table stepping is a plain
//                  odometer over the two factors.
#include "prediction/prediction_report.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b n2 = 250, n1 = 200, ncells = n1 * n2;

struct statement {
  std::vector<std::string> names = {"Site", "Variety", "yield"};
  std::vector<i8b> levels = {n2, n1, 1};
  std::vector<i8b> classes = {1, 1, 0};
  std::vector<i8b> traits = {3};
  farray2<i8b> INTER{1, 4, 1, 3};
  farray1<i2b> FCLASS{0, 1};
  prediction_label_context labels;
  farray2<wp> means{1, 2, 1, 2};
  farray2<i8b> NPTABL{1, 18, 1, 1};
  farray2<i8b> FREC{1, 8, 1, 4};
  std::vector<wp> PVALS, PV, VPV;
  std::vector<i8b> cells, IVALS = {0};
  communication comm;

  statement() {
    INTER.fill(0);
    INTER(3, 1) = 0, INTER(3, 2) = 1;
    FCLASS.fill(0);
    labels.INTER = INTER;
    labels.FCLASS = FCLASS;
    labels.FACTOR = fspan1<const std::string>(names.data(), 1, 3);
    labels.FLEVEL = fspan1<const i8b>(levels.data(), 1, 3);
    means.fill(0.0);
    NPTABL.fill(0);
    NPTABL(1, 1) = -1, NPTABL(4, 1) = -1, NPTABL(13, 1) = 1, NPTABL(15, 1) = ncells;
    FREC.fill(0);
    for (i8b j = 1; j <= 2; ++j) {
      FREC(1, j) = j;
      FREC(2, j) = j;
      FREC(8, 2 + j) = j;
      FREC(1, 2 + j) = 1;
    }
    FREC(2, 3) = 1, FREC(3, 3) = n2;
    FREC(2, 4) = n2 + 1, FREC(3, 4) = n1;
    for (i8b l = 1; l <= n2; ++l)
      PVALS.push_back(static_cast<wp>(l));
    for (i8b l = 1; l <= n1; ++l)
      PVALS.push_back(static_cast<wp>(l));
    // Only the diagonal of each row is stored (first column k); the summary cell follows the table.
    for (i8b x = 1; x <= ncells + 1; ++x) {
      cells.push_back(static_cast<i8b>(VPV.size()) - x + 1);
      cells.push_back(x <= ncells && x % 20 == 0 ? -x : x);
      VPV.push_back(x <= ncells ? 1.0 + 1e-6 * static_cast<wp>(x % 97) : 0.5 * static_cast<wp>(ncells));
      PV.push_back(10.0 + 1e-4 * static_cast<wp>(x % 1000));
    }
  }
};

// The two stepped factors as an odometer, the second fastest.
void odometer(i8b s, bool &all_wrapped, i8b &cell, fspan1<const wp> PVALS, fspan2<i8b> FREC, i8b, i8b m,
              fspan1<wp> design, i8b n, i8b &empty) {
  for (i8b p = 0; p <= m; ++p)
    design(p) = 0.0;
  all_wrapped = true;
  cell = 1;
  empty = 0;
  bool carry = true;
  for (i8b i = n; i >= 1; --i) {
    const i8b r = s * n + i, c = FREC(6, r);
    if (c < 0)
      continue;
    design(FREC(2, i)) = PVALS(FREC(2, r) + c);
    if (!carry)
      continue;
    if (c + 1 == FREC(3, r)) {
      FREC(6, r) = 0;
    } else {
      FREC(6, r) = c + 1;
      carry = false;
      all_wrapped = false;
    }
  }
}

void BM_new_k7vprr(benchmark::State &state) {
  statement st;
  st.comm.output_to_file = true;
  char dir[] = "/tmp/ondrel_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = std::string(dir) + "/report.pvs";
  prediction_report_inputs in;
  in.comm = &st.comm;
  in.C = ncells + 1;
  in.cells = fspan2<const i8b>(st.cells.data(), 1, 2, 1, in.C);
  in.PV = fspan1<wp>(st.PV.data(), 1, in.C);
  in.VPV = fspan1<wp>(st.VPV.data(), 1, static_cast<i8b>(st.VPV.size()));
  in.S = 1;
  in.F = 2;
  in.N = 2;
  in.NPTABL = st.NPTABL;
  in.FREC = st.FREC;
  in.PVALS = fspan1<const wp>(st.PVALS.data(), 1, static_cast<i8b>(st.PVALS.size()));
  in.IVALS = fspan1<const i8b>(st.IVALS.data(), 1, 1);
  in.class_codes = fspan1<const i8b>(st.classes.data(), 1, 3);
  in.covariate_means = st.means;
  in.traits = fspan1<const i8b>(st.traits.data(), 1, 1);
  in.labels = &st.labels;
  in.step = odometer;
  in.unit = 27;
  for (auto _ : state) {
    io_settings how;
    io_settings_from_texts(how, "FORMATTED", "SEQUENTIAL", "WRITE", "REPLACE", "ASIS");
    io_open(in.unit, path, how);
    error_handler eh;
    output_table_store store;
    new_k7vprr(eh, in, store);
    io_close(in.unit);
    if (eh.terminate || store.table(1).nrows != ncells - ncells / 20)
      state.SkipWithError("the report failed");
  }
  io_delete_file(path);
  rmdir(dir);
}
BENCHMARK(BM_new_k7vprr)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
