// One row of every record's residual block inverse, for a section of several traits. A record holds t
// consecutive values (trait fastest); the traits present in a record pick its pattern, and the pattern
// table names the inverse of the residual block restricted to those traits (zero rows and columns for
// the absent ones). Pattern 0 marks a record with nothing present: its coefficients are zero.
#pragma once

#include "engine/structures/k7vvar.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// k7vxxm ("K7VXXM"):
//   in/out eh             internal errors for tables shorter than asked, what k7vvrw reports, -999
//   out    coef           (records x t) entry t(r - 1) + j = element (i, j) of record r's block inverse
//   in     i              trait position 1..t
//   in     records, t     records of the section and traits per record
//   in     patterns       (records) pattern number of each record, 0: none
//   in     struc          the structure-table column of the section's first term
//   in     work           the working store holding the pattern inverses
//   in     scale_pos      known-matrix position of a per-value scale vector (0: none); coefficient (i, j)
//                         of record r is multiplied by s(o + t(r-1) + i) s(o + t(r-1) + j)
//   in     scale_offset   o: values of the data before the section
//   in     amtxs          known-matrix store
//   in/out cursors        passed to k7vvrw
//   in     pattern_table  (5, patterns): rows 3-5 of column L reference pattern L's inverse
// A row is asked of the server only where the pattern changes from the record before. A first term of
// class -1 over a tridiagonal first known matrix with blocks of t (the thresholds' weight blocks) gives
// the rows from its values directly, unscaled. No threads.
void k7vxxm(error_handler &eh, fspan1<wp> coef, i8b i, i8b records, i8b t, fspan1<const i8b> patterns,
            fspan2<const i8b> struc, ainv_mtxs &work, i8b scale_pos, i8b scale_offset, const ainv_mtxs &amtxs,
            k7vvar_cursors &cursors, fspan2<const i8b> pattern_table);

} // namespace ondrel
