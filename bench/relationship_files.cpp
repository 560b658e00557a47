// Reading and saving relationship-matrix files: a dense text GRM (rows of the lower triangle) against
// a plain std::from_chars loop over the same file, binary "dgrm"/"sgrm" rows and a direct-access
// ".rgrm" file (bytes per second from the page cache) beside the making of the array they fill (fresh
// memory costs more than the reading on some machines), and saving an inverse as text and as binary.
// A matrix given as an inverse: the row checks, sums and sparse registration of the A-inverse of a
// synthetic pedigree held as triples (the argument: animals), its log-determinant supplied so that
// the factorisation (BM_giv_sparse of the dense_inverse benchmark) is left out.
// Times: CPU time is the figure on a loaded machine; peak_over_packed is the memory a read adds at its
// peak over the packed array of doubles.
// The order is the argument; files are written once per order in $TMPDIR.
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv_already_inverse.hpp"
#include "relationship_files/getgiv_readers.hpp"
#include "relationship_files/getgiv_savemat.hpp"
#include "relationship_files/grm_file_options.hpp"
#include "synthetic_pedigree.hpp"
#include "packed_lower.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

std::string scratch(const std::string &name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ondrel_bench_grm_" +
         std::to_string(getpid()) + "_" + name;
}

// A well-conditioned relationship-like matrix: element (i, j) of the packed lower triangle.
wp element(i8b i, i8b j) {
  return i == j ? 1.0 + 0.001 * static_cast<wp>(i % 97)
                : 0.01 * static_cast<wp>((i * 31 + j * 17) % 101) / 101.0;
}

std::vector<wp> packed(i8b n) { return packed_lower(n, element); }

// Writes the file through the saver (codes: 2 text rows, 3 single, 4 double binary) once per order.
std::string saved(i8b n, i8b code) {
  const std::string base = scratch("G" + std::to_string(n));
  const std::string path = base + (code == 2 ? ".giv" : code == 3 ? ".sgiv" : ".dgiv");
  if (std::ifstream(path).good())
    return path;
  error_handler eh;
  i8b severity = ehs_note;
  const std::vector<wp> v = packed(n);
  l_savemat(eh, base + ".grm", n, -1.0, 0, v, code, 0.0, severity);
  return path;
}

std::string rgrm(i8b n) {
  const std::string path = scratch("R" + std::to_string(n) + ".rgrm");
  if (!std::ifstream(path).good()) {
    std::ofstream out(path, std::ios::binary);
    std::vector<float> row;
    for (i8b i = 1; i <= n; ++i) {
      row.clear();
      for (i8b j = 1; j <= i; ++j)
        row.push_back(static_cast<float>(element(i, j)));
      out.write(reinterpret_cast<const char *>(row.data()), static_cast<std::streamsize>(row.size() * 4));
    }
  }
  return path;
}

std::int64_t file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<std::int64_t>(in.tellg());
}

// A line "<key> <n> kB" of /proc/self/status, in bytes (0 when missing).
std::int64_t status_bytes(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0)
      return std::atoll(line.c_str() + k.size()) * 1024;
  return 0;
}

// The memory a read adds at its peak: the resident high-water mark is reset before it (Linux
// clear_refs 5) and read after it, less what was resident before.
struct peak_memory {
  std::int64_t before = 0;
  void start() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = status_bytes("VmRSS");
  }
  std::int64_t added() const { return status_bytes("VmHWM") - before; }
};

void read_grm(benchmark::State &state, const std::string &path, i8b dense) {
  const i8b n = state.range(0);
  double peak = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    peak_memory pm;
    pm.start();
    state.ResumeTiming();
    {
      error_handler eh;
      grm_matrix_read m;
      i8b d = dense, group = 0, save = 0;
      wp ldet = 0.0;
      l_getgiv_read_grm(eh, 0.0, d, group, save, 0, path, ldet, m);
      if (eh.terminate || m.order != n)
        state.SkipWithError("the matrix was not read");
      benchmark::DoNotOptimize(m.values.data());
      state.PauseTiming();
      peak = std::max(peak, static_cast<double>(pm.added()));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(path));
  // Peak memory of a read over the packed array of doubles it returns.
  state.counters["peak_over_packed"] = peak / (8.0 * static_cast<double>(n * (n + 1) / 2));
}

// Text rows through the reader (the saved .giv read as a GRM with dense code -1).
void text_rows_reader(benchmark::State &state) {
  read_grm(state, saved(state.range(0), 2), -1);
}
BENCHMARK(text_rows_reader)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same file parsed by a plain loop: the whole file in one read, std::from_chars over the
// blank-separated values.
void text_from_chars_peer(benchmark::State &state) {
  const std::string path = saved(state.range(0), 2);
  for (auto _ : state) {
    std::string text(static_cast<std::size_t>(file_bytes(path)), '\0');
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(text.data(), 1, text.size(), f) != text.size())
      state.SkipWithError("the file was not read");
    if (f != nullptr)
      std::fclose(f);
    std::vector<wp> v;
    v.reserve(static_cast<std::size_t>(state.range(0) * (state.range(0) + 1) / 2));
    const char *p = text.data() + text.find('\n') + 1, *end = text.data() + text.size();
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\n'))
        ++p;
      if (p == end)
        break;
      // The token's own end, as a reader of blank-separated values finds it.
      const char *q = p;
      while (q < end && *q != ' ' && *q != '\n')
        ++q;
      wp x = 0.0;
      std::from_chars(p, q, x);
      v.push_back(x);
      p = q;
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(path));
}
BENCHMARK(text_from_chars_peer)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(2);

void double_binary_rows(benchmark::State &state) {
  read_grm(state, saved(state.range(0), 4), 0);
}
BENCHMARK(double_binary_rows)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(3);

void single_binary_rows(benchmark::State &state) {
  read_grm(state, saved(state.range(0), 3), 0);
}
BENCHMARK(single_binary_rows)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor of any reader on this machine: making the packed array of doubles it returns (fresh
// memory) and writing it once, at the bytes of the "dgiv" file for comparison with the readers.
void fresh_array_floor(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string path = saved(n, 4);
  for (auto _ : state) {
    error_handler eh;
    farray1<wp> a;
    reallocate_real_wp_1d(eh, a, {.upper = n * (n + 1) / 2});
    std::fill(a.begin(), a.end(), 1.0); // every value written once, as a reader does
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(path));
}
BENCHMARK(fresh_array_floor)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(3);

void direct_access(benchmark::State &state) {
  read_grm(state, rgrm(state.range(0)), 0);
}
BENCHMARK(direct_access)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(3);

void save_inverse(benchmark::State &state) {
  const i8b n = state.range(0), code = state.range(1);
  const std::vector<wp> v = packed(n);
  const std::string base = scratch("S" + std::to_string(n) + "_" + std::to_string(code));
  for (auto _ : state) {
    error_handler eh;
    i8b severity = ehs_note;
    l_savemat(eh, base + ".grm", n, -1.0, 0, v, code, 0.0, severity);
    if (eh.terminate)
      state.SkipWithError("the inverse was not saved");
  }
  for (const char *ext : {".giv", ".dgiv"})
    std::remove((base + ext).c_str());
  state.SetItemsProcessed(state.iterations() * n * (n + 1) / 2);
}
BENCHMARK(save_inverse)->Args({2000, 2})->Args({8000, 4})->Unit(benchmark::kMillisecond)->Iterations(2);

// Removes the files written above when the program ends.
struct cleanup {
  ~cleanup() {
    for (const std::string &p :
         {saved_name(4000, ".giv"), saved_name(8000, ".sgiv"), saved_name(8000, ".dgiv")})
      std::remove(p.c_str());
    std::remove(scratch("R8000.rgrm").c_str());
  }
  static std::string saved_name(i8b n, const char *ext) { return scratch("G" + std::to_string(n)) + ext; }
} at_exit;

} // namespace

namespace {

void giv_scan_and_register(benchmark::State &state) {
  const giv_input &g = synthetic_ainverse(state.range(0));
  const i8b n = g.n, nnz = static_cast<i8b>(g.values.size());
  for (auto _ : state) {
    state.PauseTiming();
    grm_matrix_read m;
    m.rows.allocate(1, nnz);
    m.cols.allocate(1, nnz);
    m.values.allocate(1, nnz);
    for (i8b i = 1; i <= n; ++i)
      for (i8b k = g.ends[static_cast<std::size_t>(i - 1)]; k < g.ends[static_cast<std::size_t>(i)]; ++k) {
        m.rows(k + 1) = i;
        m.cols(k + 1) = g.columns[static_cast<std::size_t>(k)];
        m.values(k + 1) = g.values[static_cast<std::size_t>(k)];
      }
    m.nnz = nnz;
    m.order = n;
    grm_file_options o;
    o.name = "ainv.giv";
    o.ldet = -g.logdet_a;
    o.tolerance = 1e-10;
    ainv_mtx entry;
    error_handler eh;
    i8b severity = ehs_note;
    state.ResumeTiming();
    l_getgiv_register_sparse(eh, o, o.ldet, m, entry, severity);
    benchmark::DoNotOptimize(entry.LAINV.data());
    if (eh.terminate || entry.nnz != nnz)
      state.SkipWithError("the A-inverse was not registered");
  }
  state.counters["entries"] = static_cast<double>(nnz);
}
BENCHMARK(giv_scan_and_register)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
