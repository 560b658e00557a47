// The text and binary coefficient dumps of a million stored coefficients (100001 equations of ten
// coefficients each beside the data row), written into a scratch folder; bytes per second of the files.
#include "engine/solver/coefficient_dumps.hpp"
#include "foundation/unit_io.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace ondrel;

namespace {

// Times cwrite in its text and binary modes on one set of equations, built once and shared. The
// constructor fills a linked-list store and makes a scratch folder, which the destructor removes;
// each benchmark dumps there repeatedly and reads the file sizes after its loop.
constexpr i8b rows = 100000, per_row = 10, NDENSE = 1, N = NDENSE + rows;

struct equations {
  farray1<wp> C;
  sparse_mtx_llist store;
  std::string job;
  equations() {
    C.allocate(1, 1, 1.0e4);
    error_handler eh;
    store.spmt_resize_to(eh, rows * (per_row + 1),
                         {.exact = true, .form = sm_linked_list, .with_values = true});
    // Cells 1 to rows are the list heads, one for each sparse equation, holding its data-row
    // coefficient; the other cells are appended from rows + 1 on.
    store.LX = rows;
    for (i8b e = NDENSE + 1; e <= N; ++e) {
      const i8b h = e - NDENSE;
      store.IX(1, h) = 1;
      store.X(h) = 0.25 * static_cast<wp>(e);
      i8b prev = h;
      for (i8b k = 0; k < per_row; ++k) {
        const i8b c = ++store.LX;
        // Keys rise to the diagonal: equation 20 gets 11 to 20. They are held at 2 or above, so
        // equation 5 gets 2 seven times, then 3, 4 and 5.
        store.IX(1, c) = std::max<i8b>(2, e - per_row + 1 + k);
        store.IX(2, c) = 0;
        store.X(c) = 1.0 / static_cast<wp>(c) - 0.3;
        store.IX(2, prev) = c;
        prev = c;
      }
    }
    char tmpl[] = "/tmp/ondrel_bench_dumps_XXXXXX";
    job = std::string(mkdtemp(tmpl)) + "/job";
  }
  // The 4 is the length of "/job"; if that suffix changes, so must the count, or rm is given
  // another path.
  ~equations() { std::system(("rm -rf '" + job.substr(0, job.size() - 4) + "'").c_str()); }
};

equations &shared() {
  static equations e;
  return e;
}

i8b file_size(const std::string &name) {
  io_inquiry q;
  // A file that is missing or cannot be queried counts as 0 bytes and lowers the reported rate
  // without an error.
  return io_inquire_file(name, q) == io_ok && q.exists ? q.size : 0;
}

void BM_text_dump(benchmark::State &state) {
  equations &e = shared();
  const std::string folder = dump_folder(e.job);
  for (auto _ : state) {
    error_handler eh;
    cwrite(eh, e.job, e.C, e.store, NDENSE, N, -1);
    if (eh.terminate)
      state.SkipWithError("dump failed");
  }
  // Sizes are read once, so the rate rests on every pass writing files of the same length.
  const i8b bytes = file_size(folder + "CMAT.RCV") + file_size(folder + "RHS.TXT");
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["elements"] = static_cast<double>(rows * per_row);
}
BENCHMARK(BM_text_dump)->Unit(benchmark::kMillisecond);

void BM_binary_dump(benchmark::State &state) {
  equations &e = shared();
  const std::string folder = dump_folder(e.job);
  for (auto _ : state) {
    error_handler eh;
    cwrite(eh, e.job, e.C, e.store, NDENSE, N, 1);
    if (eh.terminate)
      state.SkipWithError("dump failed");
  }
  const i8b bytes = file_size(folder + "CMAT_0.bin") + file_size(folder + "CXY_0.bin");
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_binary_dump)->Unit(benchmark::kMillisecond);

} // namespace
