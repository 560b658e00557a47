// Whole readers of relationship-matrix files (open, header, body) and the copies of a matrix held by
// a host data set. The GRM reader serves matrices still to be inverted, the two GIV readers matrices
// given as inverses. Arrays are the caller's: each routine empties those it fills.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;
struct user_dataset_store;

// A matrix as read: sparse (rows, cols, values, nnz entries), a diagonal (values 1..order), or the
// lower triangle packed row by row (values 1..order(order+1)/2). Arrays may be longer than in use.
struct grm_matrix_read {
  farray1<wp> values;
  farray1<i8b> rows;
  farray1<i8b> cols;
  i8b nnz = 0;
  i8b order = 0;
  bool diagonal = false;
};

// A GRM-family file: dense code 0 on return means sparse, a set diagonal flag a diagonal, otherwise
// packed (a .rgrm file included). `ldet` is the job's value unless the file gives one.
void l_getgiv_read_grm(error_handler &eh,          // in/out
                       wp job_ldet,                // in
                       i8b &dense,                 // in/out: the dense code
                       i8b &group,                 // in/out: the group count
                       i8b &save_code,             // in/out: changed when the named file fails to open
                       i8b skip,                   // in: header lines
                       std::string_view file_name, // in
                       wp &ldet,                   // out
                       grm_matrix_read &m);        // out

// A GIV-family file read as a packed triangle. Nothing is read with dense code 0 or after a
// substitution (the caller then turns to the GRM reader, which finds the same substitute).
void l_getgiv_read_dense_giv(error_handler &eh, wp job_ldet, i8b &dense, i8b &group, bool &substituted,
                             i8b skip, std::string_view file_name, wp &ldet, grm_matrix_read &m);

// A GIV-family file read as sparse triples. Nothing is read after a substitution, or when the file is
// binary or looks dense (the dense code then is not 0: the caller turns to the dense reader).
void l_getgiv_read_sparse_giv(error_handler &eh, wp job_ldet, i8b &dense, i8b &group, bool &substituted,
                              i8b skip, std::string_view file_name, wp &ldet, grm_matrix_read &m);

// Host data set `dataset` (1-based in the store): variables c, c+1, c+2 (c below 1 taken as 1), which
// must be the data set's last three, hold row index, column index and value of one entry per
// observation. Indices are rounded (halves away from zero) and must lie in 1..2^31-1.
void l_copy_sparse_from_udstore(error_handler &eh, const user_dataset_store &store, i8b dataset,
                                i8b first_var, grm_matrix_read &m);

// Variable c of host data set `dataset`: L values, the packed triangle when L = n(n+1)/2, else a
// diagonal of length L (diagonal flag set; it is never cleared here).
void l_copy_dense_from_udstore(error_handler &eh, const user_dataset_store &store, i8b dataset, i8b var,
                               grm_matrix_read &m);

} // namespace ondrel
