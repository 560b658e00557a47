/*
 * Fills a grm_matrix_read from a file or from a host data set. The file routes run in a fixed
 * order: open, header, one body reader, close. The dense code, passed in and revised by the open
 * and header steps, selects the body reader. The GIV routes read only the layout asked for, and
 * otherwise leave the code and the substitution flag to tell the caller which reader to try next.
 * The host routes copy observation by observation and derive the order from the data.
 */
#include "relationship_files/getgiv_readers.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "relationship_files/getgiv_body.hpp"
#include "relationship_files/getgiv_open.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

namespace {

// The stream is -1 after a failed open and for a .rgrm file, so the readers can call this on every
// path.
void close_stream(i4b stream) {
  if (stream >= 0)
    io_close(stream);
}

} // namespace

void l_getgiv_read_grm(error_handler &eh, wp job_ldet, i8b &dense, i8b &group, i8b &save_code, i8b skip,
                       std::string_view file_name, wp &ldet, grm_matrix_read &m) {
  eht_scope scope(eh, "L_GETGIV_READ_GRM");
  // Emptied before the open, so that a failed read does not leave an earlier matrix in place.
  m.values.deallocate();
  m.rows.deallocate();
  m.cols.deallocate();
  m.diagonal = false;
  m.order = 0;
  m.nnz = 0;
  std::string line;
  i4b stream = -1;
  bool direct = false;
  // No substitution flag is requested, since a substitute is read here just like the named file.
  // Passing the direct flag is what permits a .rgrm name.
  l_open_grm_file(eh, stream, file_name, dense, nullptr, &save_code, &direct);
  if (!eh.terminate) {
    if (direct) {
      read_matrix_from_rgrm_unitno(eh, file_name, m.order, m.values, ldet, group);
    } else {
      // Must come before the header step, which may replace it with the file's own value.
      ldet = job_ldet;
      grm_header_handover h;
      l_getgiv_process_file_header(eh, stream, skip, dense, group, ldet, h, "GRM", file_name, line);
      if (!eh.terminate) {
        // Tested after the header step, which may have changed the code. A first line "1 1 0.98"
        // leaves 0: sparse. "1.02" gives -1 with a count of 1: a diagonal. "0.5 0.2" gives -1 with
        // a count of 2: a packed triangle. Binary files are not counted, so they are read as
        // packed triangles too.
        if (dense == 0) {
          read_sparse_matrix_from_unitno(eh, stream, m.nnz, m.rows, m.cols, m.values, m.order, h.first_flag,
                                         h.first_value, file_name);
        } else if (h.value_count == 1) {
          m.diagonal = true;
          read_diagonal_matrix_from_unitno(eh, stream, dense, m.order, m.values, h.first_flag, h.first_value,
                                           file_name);
        } else {
          read_dense_matrix_from_unitno(eh, stream, dense, m.order, m.values, h.first_flag, h.first_value,
                                        file_name);
        }
      }
    }
  }
  close_stream(stream);
}

namespace {

// The GIV readers: open (a substitute is left to the GRM reader), header, then the body when the file
// has the layout asked for: sparse text (dense code 0) or anything else read as a packed triangle.
void read_giv(error_handler &eh, bool sparse, wp job_ldet, i8b &dense, i8b &group, bool &substituted,
              i8b skip, std::string_view file_name, wp &ldet, grm_matrix_read &m) {
  std::string line;
  i4b stream = -1;
  substituted = false;
  l_open_grm_file(eh, stream, file_name, dense, &substituted);
  // First layout test, after the open: an extension such as "bgiv" has turned code 0 into 3, so a
  // sparse request stops before the header is touched.
  if (!substituted && !eh.terminate && (dense == 0) == sparse) {
    ldet = job_ldet;
    grm_header_handover h;
    l_getgiv_process_file_header(eh, stream, skip, dense, group, ldet, h, ".GIV", file_name, line);
    // Second test, after the header: a first line "0.5 0.2" has turned 0 into -1. A sparse request
    // then ends without a body, and the dense reader can open the file afresh with that code.
    if (!eh.terminate && (dense == 0) == sparse) {
      if (sparse)
        read_sparse_matrix_from_unitno(eh, stream, m.nnz, m.rows, m.cols, m.values, m.order, h.first_flag,
                                       h.first_value, file_name);
      else
        read_dense_matrix_from_unitno(eh, stream, dense, m.order, m.values, h.first_flag, h.first_value,
                                      file_name);
    }
  }
  // This also closes a substitute, which was opened but not read; the GRM reader opens it again
  // itself.
  close_stream(stream);
}

} // namespace

void l_getgiv_read_dense_giv(error_handler &eh, wp job_ldet, i8b &dense, i8b &group, bool &substituted,
                             i8b skip, std::string_view file_name, wp &ldet, grm_matrix_read &m) {
  eht_scope scope(eh, "L_GETGIV_READ_DENSE_GIV");
  m.values.deallocate();
  m.order = 0;
  // Needed here as well, because read_giv skips its own assignment after a substitution or a
  // layout mismatch.
  ldet = job_ldet;
  read_giv(eh, false, job_ldet, dense, group, substituted, skip, file_name, ldet, m);
}

void l_getgiv_read_sparse_giv(error_handler &eh, wp job_ldet, i8b &dense, i8b &group, bool &substituted,
                              i8b skip, std::string_view file_name, wp &ldet, grm_matrix_read &m) {
  eht_scope scope(eh, "L_GETGIV_READ_SPARSE_GIV");
  m.rows.deallocate();
  m.cols.deallocate();
  m.nnz = 0;
  m.order = 0;
  ldet = job_ldet;
  // Starting from 0 lets the header step detect the layout of a text file; the code passed in is
  // dropped.
  dense = 0;
  read_giv(eh, true, job_ldet, dense, group, substituted, skip, file_name, ldet, m);
}

namespace {

// The data set at `dataset`, or null after an internal error when there is no usable one.
const user_dataset *dataset_at(error_handler &eh, const user_dataset_store &store, i8b dataset, i8b var) {
  // The order of the tests matters: the store is indexed only once the number is known to be in
  // range.
  if (dataset < 1 || dataset > store.udst_size() || !store.udst_dataset(dataset).udt_usable() ||
      var > store.udst_dataset(dataset).info.number_of_variables) {
    eh.eht_add({.message = "no host data set " + to_string_integer_i8b(dataset) + " with a variable " +
                           to_string_integer_i8b(var),
                .etype = ehs_internal});
    return nullptr;
  }
  return &store.udst_dataset(dataset);
}

bool allocate_values(error_handler &eh, farray1<wp> &a, i8b n) {
  reallocate_real_wp_1d(eh, a, {.upper = n});
  return !eh.terminate;
}
bool allocate_values(error_handler &eh, farray1<i8b> &a, i8b n) {
  reallocate_integer_i8b_1d(eh, a, {.upper = n});
  return !eh.terminate;
}

// A host index: rounded, halves away from zero, and within 1..2^31-1, else an error naming the
// observation.
bool host_index(error_handler &eh, const user_dataset &ds, wp x, i8b obs, const char *what, i8b &index) {
  const std::optional<i4b> k = to_nint_i4b(x);
  // 0.5 rounds to 1 and is accepted, 0.4 rounds to 0 and is refused. The index is left unset on
  // refusal.
  if (k && *k >= 1) {
    index = *k;
    return true;
  }
  eh.eht_add({.message = std::string("the ") + what + " index of observation " + to_string_integer_i8b(obs) +
                         " of " + ds.info.name.value_or("the data set") + " is " + to_string_real_wp(x) +
                         ", not an integer from 1 to 2147483647",
              .etype = ehs_error,
              .terminate = true});
  return false;
}

} // namespace

void l_copy_sparse_from_udstore(error_handler &eh, const user_dataset_store &store, i8b dataset,
                                i8b first_var, grm_matrix_read &m) {
  eht_scope scope(eh, "L_COPY_SPARSE_FROM_UDSTORE");
  m.values.deallocate();
  m.cols.deallocate();
  m.rows.deallocate();
  m.nnz = 0;
  m.order = 0;
  const i8b c = std::max<i8b>(first_var, 1);
  const user_dataset *ds = dataset_at(eh, store, dataset, c);
  if (!ds)
    return;
  const i8b nvar = ds->info.number_of_variables;
  // With 5 variables c = 3 passes, as 5 - 3 = 2 leaves columns 3, 4 and 5; c = 2 would leave four
  // columns and is refused.
  if (nvar - c != 2) {
    eh.eht_add(
        {.message = "was expecting 3 columns holding the row indices, the column indices and the values "
                    "(in that order), number of columns supplied in " +
                    ds->info.name.value_or("") + " was " + to_string_integer_i8b(nvar - c + 1),
         .etype = ehs_error,
         .terminate = true});
    return;
  }
  const i8b L = ds->info.number_of_observations;
  if (!allocate_values(eh, m.rows, L) || !allocate_values(eh, m.cols, L) || !allocate_values(eh, m.values, L))
    return;
  for (i8b i = 1; i <= L; ++i) {
    if (!host_index(eh, *ds, ds->udt_value(c, i), i, "row", m.rows(i)) ||
        !host_index(eh, *ds, ds->udt_value(c + 1, i), i, "column", m.cols(i)))
      return;
    m.values(i) = ds->udt_value(c + 2, i);
    // Row indices alone give the order, because in a lower triangle no column index exceeds its
    // row index.
    m.order = std::max(m.order, m.rows(i));
  }
  // Set last, so that a refused index leaves nnz at 0 even though the arrays are partly filled.
  m.nnz = L;
}

void l_copy_dense_from_udstore(error_handler &eh, const user_dataset_store &store, i8b dataset, i8b var,
                               grm_matrix_read &m) {
  eht_scope scope(eh, "L_COPY_DENSE_FROM_UDSTORE");
  m.values.deallocate();
  m.order = 0;
  const i8b c = std::max<i8b>(var, 1);
  const user_dataset *ds = dataset_at(eh, store, dataset, c);
  if (!ds)
    return;
  const i8b L = ds->info.number_of_observations;
  if (!allocate_values(eh, m.values, L))
    return;
  for (i8b i = 1; i <= L; ++i)
    m.values(i) = ds->udt_value(c, i);
  const i8b n = packed_mtx_order(L);
  // Multiplying back decides the layout: 6 values give n = 3 and 3 * 4 / 2 = 6, a triangle of
  // order 3, while 5 values fit no n and become a diagonal of order 5. Length is the only
  // evidence, so 6 values are never taken as a diagonal.
  if (n * (n + 1) / 2 == L) {
    m.order = n;
  } else {
    m.diagonal = true;
    m.order = L;
  }
}

} // namespace ondrel
