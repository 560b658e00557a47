// The record-file readers on damaged files: an input's first byte chooses the form (even: unformatted
// records, odd: text lines), the rest is the file. It is read as an A-inverse cache entry, then again
// from its start as a run of stored arrays and texts. Readers must report a damaged file through the
// status and the handler, never overrun, crash or allocate what the file cannot hold.
//
// With ONDREL_FUZZ_WRITE_SEEDS=<dir> in the environment the target first writes its seeds there, with
// the library's own writers, and exits.
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/read_write_to_file_utils.hpp"
#include "foundation/unit_io.hpp"
#include "fuzz_setup.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

using namespace ondrel;

namespace {

std::string scratch_path() {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ondrel_fuzz_records_" +
         std::to_string(getpid());
}

i4b open_unit(const std::string &path, bool binary, io_file_status status) {
  io_settings s;
  s.form = binary ? io_form::unformatted : io_form::formatted;
  s.status = status;
  s.action = status == io_file_status::old ? io_action::read : io_action::write;
  i4b unit = -1;
  return io_open_new_unit(unit, path, s) == io_ok ? unit : -1;
}

// One seed: the form byte, then what the writers put in the file.
void write_seed(const std::string &dir, const std::string &name, bool binary,
                void (*fill)(i4b unit, bool binary)) {
  const std::string path = scratch_path();
  const i4b unit = open_unit(path, binary, io_file_status::replace);
  if (unit < 0)
    std::exit(1);
  fill(unit, binary);
  io_close(unit);
  std::ifstream in(path, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out << (binary ? '\0' : '\1') << body;
}

void sparse_entry(i4b unit, bool binary) {
  error_handler eh;
  ainv_mtx e;
  e.amtx_create(eh, storage_sparse, {.nrow = 2, .nnz = 3, .reserve = true, .name = "A inverse"});
  for (i8b k = 1; k <= 3; ++k)
    e.AINV(k) = 1.0 / static_cast<double>(k + 2);
  for (i8b k = 1; k <= 5; ++k)
    e.LAINV(k) = k - 1;
  i8b status = 0;
  e.amtx_write_to_file(eh, status, unit, binary);
}

void stored_arrays(i4b unit, bool binary) {
  i8b status = 0;
  farray2<i8b> a(1, 2, 1, 3);
  for (i8b j = 1; j <= 3; ++j)
    for (i8b i = 1; i <= 2; ++i)
      a(i, j) = 10 * i + j;
  farray1<i8b> v(1, 4);
  farray1<wp> r(0, 2);
  r(0) = -1.5;
  r(2) = 1e-300;
  write_integer_vector(status, unit, binary, v);
  write_real_wp_vector(status, unit, binary, r);
  write_integer_2d_array(status, unit, binary, a);
  write_character_scalar(status, unit, binary, "a text  ");
  write_character_scalar(status, unit, binary, std::nullopt);
}

void write_seeds(const std::string &dir) {
  write_seed(dir, "entry_records", true, sparse_entry);
  write_seed(dir, "entry_lines", false, sparse_entry);
  write_seed(dir, "arrays_records", true, stored_arrays);
  write_seed(dir, "arrays_lines", false, stored_arrays);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *dir = std::getenv("ONDREL_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  fuzz_setup::initialise();
  // The scratch file outlives the last input; libFuzzer ends a timed run through exit().
  std::atexit([] { std::remove(scratch_path().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const bool binary = data[0] % 2 == 0;
  static const std::string path = scratch_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const i4b unit = open_unit(path, binary, io_file_status::old);
  if (unit < 0)
    return 0;

  error_handler eh;
  i8b status = 0;
  ainv_mtx entry;
  entry.amtx_read_from_file(eh, status, unit, binary);

  io_rewind(unit);
  status = 0;
  farray1<i8b> v;
  farray1<wp> r;
  farray2<i8b> a;
  std::string fixed(12, ' ');
  std::optional<std::string> text;
  iwb last = 0, last_2 = 0;
  read_integer_vector(eh, status, unit, binary, v, &last);
  read_real_wp_vector(eh, status, unit, binary, r, &last);
  read_integer_2d_array(eh, status, unit, binary, a, &last, &last_2);
  read_character_scalar(eh, status, unit, binary, &fixed);
  read_character_scalar(eh, status, unit, binary, nullptr, &text);
  io_close(unit);
  return 0;
}
