// The sample variogram of a field of rows by columns: half the mean squared difference of the pairs of
// cells, grouped by row distance and column distance into classes that widen with the distance, printed
// as a table of symbols with percentages of the largest value and as a table of values.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// Distances of 164 and more share the last class; no class lies beyond it.
inline constexpr i8b variogram_last_class = 21;

// The distance class of every distance d = 0..count-1, at index d + 1 (classes 1..21).
//   out: classes (1..count)
// Errors: none; a count below 1 gives an empty array.
farray1<i8b> s2dsvg_classes(i8b count);

// The largest distance of class c (0 for class 1, 9 for class 9, 13 for class 10).
i8b s2dsvg_class_label(i8b c);

// The pair sums of a field: sum(k, r) and count(k, r) of column class k (-21..21; directional: the
// signed class less one, else the class) and row class r (1..21). The pair of a cell with itself is
// counted here; the print leaves it out.
struct s2dsvg_sums {
  farray2<wp> sum;
  farray2<wp> count;
};

// The first half of the variogram: the sums of squared differences and the pair counts.
//   in:  X (ncol x nrow, column index fastest), nrow, ncol, directional, missing (cells equal to it
//        are left out)
//   out: sums (allocated here)
// Errors: code -999 with nrow*ncol when the tables cannot be had, an internal error when X holds fewer
// than nrow*ncol values; false then.
bool s2dsvg_pairs(error_handler &eh, fspan1<const wp> X, i8b nrow, i8b ncol, bool directional, wp missing,
                  s2dsvg_sums &sums);

// s2dsvg: the variogram of field X printed on `unit` under `name`.
//   in: name, X (ncol x nrow), nrow, ncol, scale (values divided by scale squared), unit, print
//       (false: nothing written), directional (signed column classes), missing
// Errors: code -999 with nrow*ncol when the tables cannot be had, an internal error for a field shorter
// than its rows by columns (nothing written). No cell with more than 5 pairs, or all such cells equal:
// nothing written.
void s2dsvg(error_handler &eh, std::string_view name, fspan1<const wp> X, i8b nrow, i8b ncol, wp scale,
            i4b unit, bool print, bool directional, wp missing);

} // namespace ondrel
