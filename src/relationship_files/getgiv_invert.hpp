// The route of a relationship matrix still to be inverted (a genomic relationship matrix, typically):
// read from a file or a host data set, summarised, changed on its diagonal by the "add" and "nonull"
// options, inverted by the inverter the options choose, and reported in one block of messages with
// numbered advice; a diagonal matrix is inverted element by element.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct ainv_mtx;
struct grm_file_options;
struct user_dataset_store;

// l_getgiv_invert
//   in/out  o             the entry's options; `dense` becomes the order, `group` the number of zero
//                         rows when a generalised inverse keeps them as null rows
//   in      entry_number  shown in the "GRM <n>: Inversion" note
//   out     entry         a dense (code 9, Cholesky or generalised inverse, or the augmented inverse of
//                         the Singular G routine) or diagonal (code 8) known matrix, ldet = log|G|
//   in/out  severity      running severity
//   in      store         host data sets (needed when the matrix comes from one)
// A singular or indefinite matrix that the chosen inverter cannot accept is an error (terminating),
// as are read and format failures; the entry then holds what was done so far.
void l_getgiv_invert(error_handler &eh, grm_file_options &o, i8b entry_number, ainv_mtx &entry, i8b &severity,
                     const user_dataset_store *store);

} // namespace ondrel
