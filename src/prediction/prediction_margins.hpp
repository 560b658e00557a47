// Two services of the prediction report on the absorbed predicted values: the one-way margins of a
// two-way table (k7vprz) and the stepping of a table from one cell to the next (k7vprm0).
//
// Cells of a two-way table: cell (i1, i2) is predicted value k = off + i1 + (i2 - 1) n1, the first
// factor (n1 levels) fastest. PV, VPV and the cell records are those of the absorb step: element
// (k, j) of VPV at records(1, k) + j, records(2, k) > 0 estimable, < 0 aliased, 0 empty; every
// cell's stored row must start no later than the table's first cell.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// k7vprz: the margins of the table's two factors, p = n1 + n2.
//   in/out eh       -999 with the larger requested length when W or L cannot be had
//   in/out PV, VPV  a non-estimable cell gets the additive fit's value and its variance (at
//                   o(k) + k for an aliased cell, o(k) for an empty one); nothing else changes
//   in     n1, n2, off, records
//   out    L        (re)allocated: L(1..p) the status of each margin (>= 1: every cell of the level
//                   estimable, else <= 0); the rest working space
//   out    W        (re)allocated: W(1..n1) the first factor's margins, W(n1+1..p) the second's,
//                   W(p+1..2p) their variances; the rest working space
//   out    status   0, or the number of pivots at or below 1e-8 of the additive fit: then no margin is
//                   formed and PV and VPV are unchanged
// When every cell is estimable the margins are the plain means; otherwise the additive model
// (intercept and both main effects in sum-to-zero coding) is fitted to the estimable cells by least
// squares and its coefficients' covariance M B M taken from the cells' VPV block B.
void k7vprz(error_handler &eh, fspan1<wp> PV, fspan1<wp> VPV, i8b n1, i8b n2, i8b off,
            fspan2<const i8b> records, farray1<i8b> &L, farray1<wp> &W, i8b &status);

// k7vprm0: one step of a prediction table.
//   in     statement    B = statement x n: records B+1..B+n hold the statement's stepping state
//   out    all_wrapped  true when every stepped counter wrapped
//   out    cell         the cell number (see the stepping rules)
//   in     source       the level values of the statement's factors (1-based positions)
//   in/out records      design records (>= 8 words each): base records 1..n (word 2 the 0-based
//                       position in the design vector, words 4 and 5 the width of a level), statement
//                       records B+1..B+n (word 1 counts in the cell number, 2 position in `source`, 3
//                       values of all levels, 6 the level counter, advanced here, 7 role code, 8 of
//                       record B+i the factor at stepping position i)
//   in     named        the named factor, or -1
//   in     last         the design vector's positions 0..last are cleared first (when last >= 0)
//   in/out dvec         the design vector, positions from 0
//   in     n            the number of table factors
//   out    empty        1 when a counted factor has no levels (named stepping), else 0
void k7vprm0(i8b statement, bool &all_wrapped, i8b &cell, fspan1<const wp> source, fspan2<i8b> records,
             i8b named, i8b last, fspan1<wp> dvec, i8b n, i8b &empty);

} // namespace ondrel
