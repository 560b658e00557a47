// The general small inverse of the engine: a symmetric matrix held as a packed lower triangle
// (packed_triangle.hpp), not assumed positive definite, factorised in place as L D L' with symmetric
// row and column interchanges, rows without a usable pivot set aside as singular, and inverted.
//
// The pivot tolerance is 1e-7 min(1, smallest |a_ii| above 1e-7). A row whose reduced pivot fails is
// replaced by the first later row whose unreduced diagonal passes (the search for one position goes on
// after the last row tried); when none is left, every remaining row is set aside.
//
// Modes (the value of `mode` on entry):
//   -98   the factors, d on the diagonal and L below, in pivot order; n returns the rank
//   -99   1/d on the diagonal and L^-1 below, in pivot order; n returns the rank
//   -100  generalised inverse of order n in input order, zero rows and columns for singular rows
//   other the inverse of the non-singular rows in the leading rank(rank+1)/2 elements, in ascending
//         input order, the rest of the array zero; n returns the rank
//
// Arguments:
//   in/out  a      the matrix (n(n+1)/2 elements from its lower bound), replaced by the result
//   out     ldet   sum of log|d| over the accepted pivots
//   out     ipvt   n entries: entry k is the input row standing in position k of the result
//   out     index  n entries: the singular input rows first, then the others in pivot order; not
//                  written in mode -98, its singular part not in mode -99
//   in/out  mode   the mode on entry; the number of singular rows on return
//   in/out  n      the order on entry; on return the rank, or n again in mode -100
//   out     nneg   the number of negative pivots k, or -(k+1) when any interchange took place
// Workspace: min(n, 16) rows of n reals, allocated here. A failed allocation is reported with code -999 and
// the order as its value, writing no output. Arrays too short are an internal error. No threads.
// n <= 0 gives ldet 0 and zero counts and writes nothing else.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

void k7vsmi(error_handler &eh, fspan1<wp> a, wp &ldet, fspan1<i8b> ipvt, fspan1<i8b> index, i8b &mode, i8b &n,
            i8b &nneg);

// Exchanges rows i and j and columns i and j of the packed symmetric matrix a of order n (P A P' for the
// transposition P of i and j). Nothing happens when i = j or n <= 0; the order of i and j is free.
void k7vsmp(fspan1<wp> a, iwb i, iwb j, iwb n);

} // namespace ondrel
