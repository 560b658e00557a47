// Score kernels of the G structures. For now the one companion that the variance-parameter update
// needs: half the quadratic form of a vector with a diagonal block of a packed symmetric matrix.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// k7vsct: result = sum over i = lo..hi of v(i) (v(i) A(i,i) / 2 + sum over j = lo..i-1 of A(i,j) v(j)),
// half of v'Av over rows and columns lo..hi, each off-diagonal element taken once.
//   out    result  the value; 0 when hi < lo
//   in     v       vector, indices lo..hi used
//   in     A       packed lower triangle by rows, element (i,j), j <= i, at i(i-1)/2 + j
//   in     lo, hi  the block of rows
// No error handler, no allocation, no threads; subscripts are checked in the checked build only.
void k7vsct(wp &result, const farray1<wp> &v, const farray1<wp> &A, iwb lo, iwb hi);

} // namespace ondrel
