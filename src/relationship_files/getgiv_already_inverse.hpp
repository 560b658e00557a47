// The route of a relationship matrix given as an inverse already (a GIV-family file, or a host data
// set without "invert"): read as sparse triples or as a dense triangle, checked row by row, given the
// log-determinant of the relationship matrix it stands for, allowed the singular rows of fixed genetic
// groups, and registered unchanged as a diagonal (8), sparse (7) or dense (9) known matrix. Nothing
// is inverted.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct ainv_mtx;
struct grm_file_options;
struct grm_matrix_read;
struct user_dataset_store;

// l_getgiv_already_inverse: the sparse route when the dense code is 0, then the dense route when the
// sparse reader found a binary or dense-looking file; the dense route alone when the code is not 0.
//   in/out  o         the entry's options: `dense` (the layout code), `group` (raised to the singular
//                     pivots of a sparse inverse when none were declared), `invert` (set when the named
//                     file was missing and a GRM-family file stands in: the caller inverts it, nothing
//                     is registered here)
//   out     entry     reset; on success the registered matrix, ldet = log|G| (minus that of the inverse)
//   in/out  severity  running severity of the entry's message block
//   in      store     host data sets (needed when the matrix comes from one)
// Every failure terminates the handler and leaves the entry reset: a bad sparse layout (identifiers 1
// to 3), rows left open, a matrix that is not positive definite beyond its declared groups, a host
// diagonal where a dense inverse is expected, read errors, allocation (-999).
void l_getgiv_already_inverse(error_handler &eh, grm_file_options &o, ainv_mtx &entry, i8b &severity,
                              const user_dataset_store *store);

// The checks and registration of sparse triples in file order (the rows, columns and values of m,
// order m.order): one pass for the layout and the diagonal sums, then a diagonal, dense or sparse
// entry. `ldet` is the log-determinant carried with the matrix (the job's, or the file header's).
// Exposed for the benchmark of the scan.
void l_getgiv_register_sparse(error_handler &eh, grm_file_options &o, wp ldet, grm_matrix_read &m,
                              ainv_mtx &entry, i8b &severity);

} // namespace ondrel
