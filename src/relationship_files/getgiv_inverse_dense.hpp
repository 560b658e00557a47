// A dense matrix given as an inverse already (a dense GIV file or host variable, or a sparse GIV file
// that lists the whole lower triangle): examined, given the log-determinant of the relationship matrix
// it stands for, and registered unchanged as a packed known matrix.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;
struct ainv_mtx;

// l_getgiv_create_inverse_dense
//   in      group         fixed genetic groups, registered as given
//   in      name          shown in the messages
//   in      add_value     handed to the diagnostics
//   in      definiteness  0 none, 1 "nd", 2 "psd", 3 "nsd": with 0 the counts of bad elements are shown
//   in      job_ldet      the job's "ldet": the missing value asks for the calculation whatever the order
//   out     entry         reset; on success a dense entry (code 9) of order n holding the values
//   in/out  severity      running severity
//   in      n             order
//   in/out  ldet          the log-determinant that came with the matrix (0 or the missing value: none);
//                         on success log|G| as stored: kept when supplied, else minus log|values| from a
//                         Cholesky factorisation of a copy (not for n >= 2000 unless asked: kept, noted)
//   in/out  values        packed lower triangle, n(n+1)/2 values; moved into the entry on success
// Failure (entry left reset): "the GRM matrix is not positive definite" (error, terminating) when the
// factorisation fails; allocation (-999).
void l_getgiv_create_inverse_dense(error_handler &eh, i8b group, std::string_view name, wp add_value,
                                   i8b definiteness, wp job_ldet, ainv_mtx &entry, i8b &severity, i8b n,
                                   wp &ldet, farray1<wp> &values);

} // namespace ondrel
