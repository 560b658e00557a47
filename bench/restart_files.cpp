// The restart files kept between runs: the equation order (.veo) and the variance parameters (.rsv).
//   BM_equation_order_round_trip/n   a .veo file of n equations written by aidcon_save and read back by
//                                    aidcon_retrieve (with the small restart file the reader needs
//                                    beside it), expected O(n)
//   BM_restart_values_read/t         a .rsv file of t US terms of order 4 (10 parameters each, 10 t + 1
//                                    in all) read and matched into the same model; written once
//                                    outside the timing
// The files live in a folder of their own under the temporary directory, which is also the working
// folder while the writer runs (it removes a stale EQNORD.BIN there), and are removed afterwards.
// One core: the OpenMP thread count is set to 1.
#include "job/restart/restart_reader.hpp"

#include "restart_bench.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {
namespace {

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

using bench::bench_folder;
using bench::clean_pass;
using bench::many_terms;

void BM_equation_order_round_trip(benchmark::State &state) {
  const i8b n = state.range(0);
  bench_folder dir(state);
  if (!dir.ok())
    return;
  restart_test::model_tables_fixture f = restart_test::small_model();
  f.NEQ = n;
  f.sizes = {1, 2, n - 3}; // the order key: equations per term
  farray2<i8b> order, IORD;
  order.allocate(1, 2, 1, n);
  for (i8b e = 1; e <= n; ++e) {
    order(1, e) = 0;
    order(2, e) = n + 1 - e;
  }
  const std::string rsv = dir.file("job.rsv"), veo = dir.file("job.veo");
  const restart_model m = f.view();
  error_handler eh;
  restart_settings settings;
  for (auto _ : state) {
    if (io_open(restart_file_unit, rsv) != io_ok ||
        io_open(equation_order_unit, veo, {.form = io_form::unformatted}) != io_ok) {
      state.SkipWithError("cannot open the files");
      break;
    }
    i8b saved = 0;
    aidcon_save(eh, true, m, f.params(), order, saved);
    if (saved != n) {
      state.SkipWithError("the order was not written");
      break;
    }
    // The next run of the same model: the restart file is read from its start.
    io_close(restart_file_unit);
    if (io_open(restart_file_unit, rsv) != io_ok ||
        io_open(equation_order_unit, veo, {.form = io_form::unformatted}) != io_ok) {
      state.SkipWithError("cannot reopen the files");
      break;
    }
    i8b order_saved = 0;
    aidcon_retrieve(eh, {.use_files = true, .E = n, .term_equations = f.sizes, .file_name = rsv}, m,
                    f.params(), IORD, order_saved, settings);
    io_close(restart_file_unit);
    io_close(equation_order_unit);
    if (order_saved != n || IORD(2, 1) != n || IORD(2, n) != 1) {
      state.SkipWithError("the order did not come back");
      break;
    }
    if (!clean_pass(state, eh, "the round trip failed"))
      break;
    benchmark::DoNotOptimize(IORD.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_equation_order_round_trip)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

void BM_restart_values_read(benchmark::State &state) {
  const i8b t = state.range(0);
  bench_folder dir(state);
  if (!dir.ok())
    return;
  restart_test::model_tables_fixture f = many_terms(t);
  const std::vector<wp> stored = f.gammas;
  const std::string rsv = dir.file("job.rsv");
  const restart_model m = f.view();
  error_handler eh;
  if (io_open(restart_file_unit, rsv) != io_ok) {
    state.SkipWithError("cannot open the restart file");
    return;
  }
  i8b saved = 1; // no .veo file
  aidcon_save(eh, true, m, f.params(), {}, saved);
  io_close(restart_file_unit);
  if (eh.message_count != 0) {
    state.SkipWithError("the restart file was not written");
    return;
  }
  farray2<i8b> IORD;
  restart_settings settings;
  for (auto _ : state) {
    std::fill(f.gammas.begin(), f.gammas.end(), 0.0); // a few microseconds, cheaper than pausing
    if (io_open(restart_file_unit, rsv) != io_ok) {
      state.SkipWithError("cannot open the restart file");
      break;
    }
    i8b order_saved = 0;
    aidcon_retrieve(eh, {.use_files = true, .E = f.NEQ, .term_equations = f.sizes, .file_name = rsv}, m,
                    f.params(), IORD, order_saved, settings);
    io_close(restart_file_unit);
    if (f.gammas != stored) {
      state.SkipWithError("the values did not come back");
      break;
    }
    if (!clean_pass(state, eh, "the read failed"))
      break;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<i8b>(stored.size()));
}
BENCHMARK(BM_restart_values_read)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
