// The relationship-matrix file readers on damaged files: an input's first byte chooses the extension
// (text, single or double precision binary, direct access, or a GIV-family text read by the sparse
// and then the dense reader, triples then checked and registered as an inverse), the dense code and
// the header lines skipped; the rest is the file.
// Readers must report a damaged file through the handler, never overrun, crash or allocate what the
// file cannot hold, and what they return must be consistent with the order they report.
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "fuzz_setup.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv_already_inverse.hpp"
#include "relationship_files/getgiv_readers.hpp"
#include "relationship_files/grm_file_options.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace ondrel;

namespace {

std::string scratch_stem() {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ondrel_fuzz_grm_" +
         std::to_string(getpid());
}

void check(bool ok) {
  if (!ok)
    std::abort();
}

// The arrays hold what the order and entry count promise.
void check_result(const error_handler &eh, const grm_matrix_read &m, bool sparse) {
  if (eh.terminate)
    return;
  if (sparse) {
    check(m.nnz == 0 || (m.rows.size() >= m.nnz && m.cols.size() >= m.nnz && m.values.size() >= m.nnz));
    for (i8b k = 1; k <= m.nnz; ++k)
      check(m.rows(k) <= m.order);
  } else if (m.diagonal) {
    check(m.order == 0 || m.values.size() >= m.order);
  } else {
    check(m.order == 0 || m.values.size() >= m.order * (m.order + 1) / 2);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  static const char *const extensions[] = {"grm", "sgrm", "dgrm", "rgrm", "giv"};
  static const i8b dense_codes[] = {0, -1, 2, 7};
  const int e = data[0] % 5;
  const i8b dense_in = dense_codes[(data[0] / 5) % 4];
  const i8b skip = (data[0] / 20) % 3;
  const std::string path = scratch_stem() + "." + extensions[e];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  error_handler eh;
  grm_matrix_read m;
  i8b dense = dense_in, group = 0, save = 0;
  wp ldet = 0.0;
  if (e < 4) {
    l_getgiv_read_grm(eh, 0.0, dense, group, save, skip, path, ldet, m);
    check_result(eh, m, dense == 0);
  } else {
    bool substituted = false;
    l_getgiv_read_sparse_giv(eh, 0.0, dense, group, substituted, skip, path, ldet, m);
    check_result(eh, m, true);
    if (!eh.terminate && dense != 0 && !substituted) {
      l_getgiv_read_dense_giv(eh, 0.0, dense, group, substituted, skip, path, ldet, m);
      check_result(eh, m, false);
    } else if (!eh.terminate && !substituted) {
      // Triples as read go through the row checks and, when they pass, are registered: an entry
      // exists exactly when the handler did not terminate.
      grm_file_options o;
      o.name = path;
      o.tolerance = 1e-10;
      ainv_mtx entry;
      i8b severity = ehs_note;
      l_getgiv_register_sparse(eh, o, 0.0, m, entry, severity);
      check(eh.terminate == (entry.storage_type == storage_unknown));
      check(entry.storage_type == storage_unknown || entry.nrow == m.order);
    }
  }
  std::remove(path.c_str());
  return 0;
}
