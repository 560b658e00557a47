// The simple A-inverse of a sorted pedigree (k7vain): coefficients one quarter and one half, the
// within-family variances from the diagonal of A accumulated column by column of its triangular
// factor. And the copy of a finished A-inverse linked list into a sparse known-matrix entry (k7vaip).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// Precedence errors (a parent code not below its progeny's) are counted in `errors` and reported with
// severity 4; the routine stops after the tenth and forms no rows when it met any.
void k7vain(error_handler &eh,
            i8b nrows,               // in: pedigree rows
            sparse_mtx_llist &ainv,  // out: linked list, rows 1..lped (emptied on entry)
            const farray2<i8b> &ped, // in: 3 x nrows codes, ped(2, k) sire, ped(3, k) dam
            i8b lped,                // in: rows to form, not above nrows
            wp &logdet,              // out: ln det A
            farray2<wp> &work,       // work: 2 x nrows; on return work(1, k) = 1 + F_k
            i8b &errors);            // in/out: error count

// entry := the container's rows 1..n as a sparse entry (storage code 7, row starts then columns);
// out(k) = in(k) - e, set to 0 below 1e-9.
void k7vaip(error_handler &eh,
            ainv_mtx &entry,              // out: reset on entry
            const sparse_mtx_llist &ainv, // in: linked list
            i8b n,                        // in: rows
            const farray1<wp> &in,        // in: 1..n
            farray1<wp> &out,             // out: 1..n
            wp e);                        // in: offset

} // namespace ondrel
