// Diagnostics of a symmetric matrix held as a packed lower triangle, run on a relationship matrix
// before it is inverted ("matrix" mode) and on an inverse ("inverse" mode): non-positive diagonals,
// runs of zero rows, covariances larger than their diagonals allow, and the summary figures the
// callers print.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

inline constexpr std::string_view matdis_matrix = " matrix ";
inline constexpr std::string_view matdis_inverse = " inverse";

struct matdis_summary {
  wp diag_min = 1e10;                    // smallest diagonal in the summary
  wp diag_mean = static_cast<wp>(1e-9f); // their mean (undivided with fewer than two)
  wp diag_max = 0.0;                     // largest
  i8b zero_share = 0;                    // zero covariances in thousandths of n(n-1)/2
  wp average_covariance = 0.0;           // mean of the below-diagonal elements
  i8b problems = 0;                      // non-positive diagonals plus overlarge covariances
  i8b position = 0;                      // packed position reached
  i8b zero_diagonals = 0;                // zero rows (matrix mode) or zero diagonals (inverse)
};

// l_matdis
//   in/out  a           packed triangle of order n (n(n+1)/2 elements from its lower bound); in matrix
//                       mode the diagonal of a row whose row and column are all zero becomes the
//                       missing value, the mark of an empty row
//   in      label       matdis_matrix or matdis_inverse
//   out     s           the summary figures; diagonals 0 and missing stay out of the min/mean/max
//   in      n           order
//   in      scan_order  last row searched below a zero diagonal in matrix mode (callers pass n)
//   in      add_value   the amount the entry adds to the diagonal (inverse-mode hint only when 0)
//   in/out  severity    running severity: a message at it makes it continuation
// One pass over the triangle; messages only, never terminates.
void l_matdis(error_handler &eh, fspan1<wp> a, std::string_view label, matdis_summary &s, i8b n,
              i8b scan_order, wp add_value, i8b &severity);

// l_zeropivot: gathers zero diagonals of consecutive rows into one message; row 0 closes the
// pending range (first, last; both 0 when none is pending).
void l_zeropivot(error_handler &eh, i8b &first, i8b &last, i8b row, i8b &severity);

} // namespace ondrel
