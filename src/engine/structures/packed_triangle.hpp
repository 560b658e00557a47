// The packed lower triangle: every symmetric matrix of the structure library, and every unit lower
// factor with its diagonal, is held as its lower triangle row by row in n(n+1)/2 consecutive reals.
// Element (i, j), i >= j, 1-based, lies at position i(i-1)/2 + j; (i, j) with i < j is read at
// j(j-1)/2 + i. Read by columns the same array is the upper triangle packed by columns.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <cmath>

namespace ondrel {

// Position of element (i, j), i >= j.
constexpr iwb packed_index(iwb i, iwb j) {
  return i * (i - 1) / 2 + j;
}
// Position of element (i, j) of a symmetric matrix, in either order.
constexpr iwb packed_index_sym(iwb i, iwb j) {
  return i >= j ? packed_index(i, j) : packed_index(j, i);
}
// Number of elements of a packed triangle of order n.
constexpr iwb packed_length(iwb n) {
  return n > 0 ? n * (n + 1) / 2 : 0;
}
// The order of a packed triangle of `length` elements (the nearest integer to the root).
inline iwb packed_order(iwb length) {
  return static_cast<iwb>(std::lround((std::sqrt(8.0 * static_cast<double>(length) + 1.0) - 1.0) / 2.0));
}

// Element (i, j), i >= j, of a packed triangle whose first element has the view's lower bound.
inline wp l_aij(fspan1<const wp> p, iwb i, iwb j) {
  return p(p.lbound() - 1 + packed_index(i, j));
}

} // namespace ondrel
