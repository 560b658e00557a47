// Reading and saving relationship-matrix files at the sizes a large genomic job meets: a dense text
// GRM of order 10^4 (rows of the lower triangle, about 600 MB) and a sparse text GIV of 10^7 entries,
// each beside a plain std::from_chars loop over the same file read with one read(); binary "dgrm" and
// "sgrm" rows and a direct-access ".rgrm" file of order 2*10^4 (bytes per second of the file, from the
// page cache) beside the floors of any reader: making the packed array of doubles they fill (fresh
// memory costs more than the reading on some machines) and that with the file read into it in one
// pread; saving the inverse of order 10^4 as text and as binary beside a plain write of the same bytes.
// A matrix given as an inverse: the row checks, sums and sparse registration of the A-inverse of a
// synthetic pedigree held as triples (the argument: animals), its log-determinant supplied so that
// the factorisation (BM_giv_sparse of the dense_inverse benchmark) is left out.
// Times: CPU time is the figure on a loaded machine; bytes_per_second counts the file's bytes,
// kept_bytes_per_second those of what the read keeps (the packed array of doubles, twice the file of
// a single-precision one; the three arrays of the entries for a sparse file); peak_over_packed is the
// memory a read adds at its peak over what it keeps.
// The order is the argument; files are written once per order in $TMPDIR and removed at the end.
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "foundation/large_pages.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "packed_lower.hpp"
#include "relationship_files/getgiv_already_inverse.hpp"
#include "relationship_files/getgiv_readers.hpp"
#include "relationship_files/getgiv_savemat.hpp"
#include "relationship_files/grm_file_options.hpp"
#include "synthetic_pedigree.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace ondrel;

namespace {

// Issue sizes: the dense text order, the order whose packed triangle holds about 10^7 entries
// (4472 * 4473 / 2 = 10,001,628) for the sparse file, the binary order and the saved inverse's.
constexpr i8b text_order = 10000;
constexpr i8b sparse_order = 4472;
constexpr i8b binary_order = 20000;
constexpr i8b save_order = 10000;

std::string scratch(const std::string &name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ondrel_bench_grm_" +
         std::to_string(getpid()) + "_" + name;
}

// The files written, removed when the program ends.
struct cleanup {
  std::vector<std::string> files;
  ~cleanup() {
    for (const std::string &p : files)
      std::remove(p.c_str());
  }
} at_exit;
std::vector<std::string> &written() {
  return at_exit.files;
}

// A well-conditioned relationship-like matrix: element (i, j) of the packed lower triangle, none of
// them zero (a sparse file holds every entry).
wp element(i8b i, i8b j) {
  return i == j ? 1.0 + 0.001 * static_cast<wp>(i % 97)
                : 0.01 * static_cast<wp>(1 + (i * 31 + j * 17) % 101) / 102.0;
}

std::vector<wp> packed(i8b n) {
  return packed_lower(n, element);
}

// Writes the file through the saver once per order and code (1 sparse text, 2 text rows, 3 single,
// 4 double binary).
std::string saved(i8b n, i8b code) {
  const std::string base = scratch("G" + std::to_string(n) + "_" + std::to_string(code));
  const std::string path = base + (code <= 2 ? ".giv" : code == 3 ? ".sgiv" : ".dgiv");
  if (std::ifstream(path).good())
    return path;
  error_handler eh;
  i8b severity = ehs_note;
  const std::vector<wp> v = packed(n);
  l_savemat(eh, base + ".grm", n, -1.0, 0, v, code, 0.0, severity);
  written().push_back(path);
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
    written().push_back(path);
  }
  return path;
}

std::int64_t file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<std::int64_t>(in.tellg());
}

// The whole file in one read() loop into a fresh buffer (advised for large pages as the readers'
// arrays are); false when it could not be read.
bool slurp(const std::string &path, std::unique_ptr<char[]> &text, std::size_t &size) {
  size = static_cast<std::size_t>(file_bytes(path));
  text.reset(new char[size]);
  advise_large_pages(text.get(), size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, text.get() + done, size - done);
    if (got <= 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == size;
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

// One read of `path` per iteration through `read`, which returns the bytes of what it keeps as the
// matrix (0 when it failed); the peak is over those bytes.
template <class Read> void timed_reads(benchmark::State &state, const std::string &path, Read read) {
  double peak = 0.0, kept = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    peak_memory pm;
    pm.start();
    state.ResumeTiming();
    {
      grm_matrix_read m;
      kept = static_cast<double>(read(m));
      benchmark::DoNotOptimize(m.values.data());
      state.PauseTiming();
      peak = std::max(peak, static_cast<double>(pm.added()));
    }
    state.ResumeTiming();
    if (kept <= 0.0) {
      state.SkipWithError("the matrix was not read");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(path));
  state.counters["kept_bytes_per_second"] =
      benchmark::Counter(kept * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_over_packed"] = kept > 0.0 ? peak / kept : 0.0;
}

void read_grm(benchmark::State &state, const std::string &path, i8b dense) {
  const i8b n = state.range(0);
  timed_reads(state, path, [&](grm_matrix_read &m) {
    error_handler eh;
    i8b d = dense, group = 0, save = 0;
    wp ldet = 0.0;
    l_getgiv_read_grm(eh, 0.0, d, group, save, 0, path, ldet, m);
    return eh.terminate || m.order != n ? 0.0 : 8.0 * static_cast<double>(n * (n + 1) / 2);
  });
}

// Text rows through the reader (the saved .giv read as a GRM with dense code -1).
void text_rows_reader(benchmark::State &state) {
  read_grm(state, saved(state.range(0), 2), -1);
}
BENCHMARK(text_rows_reader)->Arg(text_order)->Unit(benchmark::kMillisecond)->Iterations(2);

// The values of a text file after its first line, blank-separated, parsed by std::from_chars.
template <class Store> bool parse_values(const char *p, const char *end, Store store) {
  while (p < end && *p != '\n')
    ++p;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\n'))
      ++p;
    if (p == end)
      return true;
    // The token's own end, as a reader of blank-separated values finds it.
    const char *q = p;
    while (q < end && *q != ' ' && *q != '\n')
      ++q;
    if (!store(p, q))
      return false;
    p = q;
  }
}

// The same file parsed by a plain loop: the whole file in one read, std::from_chars over the values
// into a packed array of the triangle's size.
void text_from_chars_peer(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string path = saved(n, 2);
  for (auto _ : state) {
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    if (!slurp(path, text, size))
      state.SkipWithError("the file was not read");
    std::vector<wp> v;
    reserve_large(v, static_cast<std::size_t>(n * (n + 1) / 2));
    parse_values(text.get(), text.get() + size, [&](const char *p, const char *q) {
      wp x = 0.0;
      std::from_chars(p, q, x);
      v.push_back(x);
      return true;
    });
    if (static_cast<i8b>(v.size()) != n * (n + 1) / 2)
      state.SkipWithError("the values were not all read");
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(path));
}
BENCHMARK(text_from_chars_peer)->Arg(text_order)->Unit(benchmark::kMillisecond)->Iterations(2);

// A sparse text GIV (row, column, value a line) of about 10^7 entries through the GIV reader.
void sparse_giv_reader(benchmark::State &state) {
  const i8b n = state.range(0), entries = n * (n + 1) / 2;
  const std::string path = saved(n, 1);
  timed_reads(state, path, [&](grm_matrix_read &m) {
    error_handler eh;
    i8b dense = 0, group = 0;
    bool substituted = false;
    wp ldet = 0.0;
    l_getgiv_read_sparse_giv(eh, 0.0, dense, group, substituted, 0, path, ldet, m);
    return eh.terminate || m.nnz != entries ? 0.0 : 24.0 * static_cast<double>(entries);
  });
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(sparse_giv_reader)->Arg(sparse_order)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same file by a plain loop: one read, std::from_chars of each row, column and value into three
// arrays grown as values come.
void sparse_from_chars_peer(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::string path = saved(n, 1);
  for (auto _ : state) {
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    if (!slurp(path, text, size))
      state.SkipWithError("the file was not read");
    std::vector<i8b> rows, cols;
    std::vector<wp> values;
    int field = 0;
    parse_values(text.get(), text.get() + size, [&](const char *p, const char *q) {
      if (field < 2) {
        i8b k = 0;
        std::from_chars(p, q, k);
        (field == 0 ? rows : cols).push_back(k);
      } else {
        wp x = 0.0;
        std::from_chars(p, q, x);
        values.push_back(x);
      }
      field = (field + 1) % 3;
      return true;
    });
    if (static_cast<i8b>(values.size()) != n * (n + 1) / 2)
      state.SkipWithError("the entries were not all read");
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(path));
}
BENCHMARK(sparse_from_chars_peer)->Arg(sparse_order)->Unit(benchmark::kMillisecond)->Iterations(2);

void double_binary_rows(benchmark::State &state) {
  read_grm(state, saved(state.range(0), 4), 0);
}
BENCHMARK(double_binary_rows)->Arg(binary_order)->Unit(benchmark::kMillisecond)->Iterations(3);

void single_binary_rows(benchmark::State &state) {
  read_grm(state, saved(state.range(0), 3), 0);
}
BENCHMARK(single_binary_rows)->Arg(binary_order)->Unit(benchmark::kMillisecond)->Iterations(3);

void direct_access(benchmark::State &state) {
  read_grm(state, rgrm(state.range(0)), 0);
}
BENCHMARK(direct_access)->Arg(binary_order)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floors of any binary reader on this machine, at the bytes of the "dgiv" file for comparison
// with the readers: making the packed array of doubles it returns (fresh memory, made as the readers
// make it) and, with `with_read`, then reading the whole file into it by pread.
void binary_floor(benchmark::State &state, bool with_read) {
  const i8b n = state.range(0);
  const std::string path = saved(n, 4);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::int64_t bytes = file_bytes(path);
  for (auto _ : state) {
    error_handler eh;
    farray1<wp> a;
    reallocate_real_wp_1d(eh, a, {.upper = n * (n + 1) / 2});
    if (with_read) {
      // Record counts aside, the file holds the triangle's bytes: read them over the array.
      auto *to = reinterpret_cast<char *>(a.data());
      std::int64_t done = 0;
      const std::int64_t want = std::min<std::int64_t>(bytes, 8 * a.size());
      while (done < want) {
        const ssize_t got = ::pread(fd, to + done, static_cast<std::size_t>(want - done), done);
        if (got <= 0)
          break;
        done += got;
      }
      if (done != want)
        state.SkipWithError("the file was not read");
    } else {
      std::fill(a.begin(), a.end(), 1.0); // every value written once, as a reader does
    }
    benchmark::DoNotOptimize(a.data());
  }
  if (fd >= 0)
    ::close(fd);
  state.SetBytesProcessed(state.iterations() * bytes);
}
void fresh_array_floor(benchmark::State &state) {
  binary_floor(state, false);
}
BENCHMARK(fresh_array_floor)->Arg(binary_order)->Unit(benchmark::kMillisecond)->Iterations(3);
void fresh_array_pread_floor(benchmark::State &state) {
  binary_floor(state, true);
}
BENCHMARK(fresh_array_pread_floor)->Arg(binary_order)->Unit(benchmark::kMillisecond)->Iterations(3);

// Saving the inverse (codes 2 text rows, 3 single and 4 double binary). Real time is the figure for
// writing: the binary files against the plain write below.
void save_inverse(benchmark::State &state) {
  const i8b n = state.range(0), code = state.range(1);
  const std::vector<wp> v = packed(n);
  const std::string base = scratch("S" + std::to_string(n) + "_" + std::to_string(code));
  const std::string file = base + (code <= 2 ? ".giv" : code == 3 ? ".sgiv" : ".dgiv");
  for (auto _ : state) {
    error_handler eh;
    i8b severity = ehs_note;
    l_savemat(eh, base + ".grm", n, -1.0, 0, v, code, 0.0, severity);
    if (eh.terminate)
      state.SkipWithError("the inverse was not saved");
  }
  state.SetBytesProcessed(state.iterations() * file_bytes(file));
  std::remove(file.c_str());
  state.SetItemsProcessed(state.iterations() * n * (n + 1) / 2);
}
BENCHMARK(save_inverse)
    ->Args({save_order, 2})
    ->Args({save_order, 3})
    ->Args({save_order, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The disk's speed for the binary inverse: the packed doubles written to a new file in the same folder
// by plain write() calls of 8 MB, then closed.
void plain_write_peer(benchmark::State &state) {
  const i8b n = state.range(0);
  const std::vector<wp> v = packed(n);
  const std::string file = scratch("W" + std::to_string(n) + ".bin");
  const auto *p = reinterpret_cast<const char *>(v.data());
  const std::size_t bytes = v.size() * sizeof(wp);
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes) {
      const ssize_t put = ::write(fd, p + done, std::min<std::size_t>(bytes - done, std::size_t{8} << 20));
      if (put <= 0)
        break;
      done += static_cast<std::size_t>(put);
    }
    if (fd < 0 || ::close(fd) != 0 || done != bytes)
      state.SkipWithError("the file was not written");
  }
  std::remove(file.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(plain_write_peer)->Arg(save_order)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
