// The presence patterns of the records of a multivariate analysis. A record holds NT consecutive
// design records, one per trait, records in section order; a trait is present when its value (the
// header of its design record) is not the missing value. k7vemv numbers the distinct patterns of every
// residual section once; k7vemc sums one value per record by pattern.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// k7vemv ("K7VEMV"):
//   in/out eh              -999 (value 5g), and the terminating error "residual section <s> holds <n>
//                          values, not a multiple of the <NT> traits" before anything is written
//   in     design_values   design store values; the value of design record k at record_starts(k) + 1
//   in     record_starts   one per design record
//   in     NT              traits per record; below 2 no patterns
//   out    MVPAT           (5, NMVPAT): row 1 presence bits (trait 1 the highest bit), row 2
//                          100000000 × (the section's first structure) + 100000000 + records with
//                          it; rows 3-5 zero. Patterns in order of first appearance, per section.
//   out    NMVPAT
//   out    MVREC           (records) each record's pattern, 0 for a record with nothing present
//   in     NSECT, NRSECT   (3, NSECT) residual sections: row 1 values, row 3 first structure
// MVPAT and MVREC always leave allocated (possibly with no elements). No threads.
void k7vemv(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> record_starts, i8b NT,
            farray2<i8b> &MVPAT, i8b &NMVPAT, farray1<i8b> &MVREC, i8b NSECT, fspan2<const i8b> NRSECT);

// k7vemc: S(L) = Σ over records k of pattern L of Q(1 + (k - 1) stride), L = 1..NMVPAT; records of
// pattern 0 are left out.
void k7vemc(fspan1<const i8b> MVREC, i8b n, fspan1<const wp> Q, i8b stride, fspan1<wp> S, i8b NMVPAT);

} // namespace ondrel
