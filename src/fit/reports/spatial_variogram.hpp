// Text pictures of values along space: the sample variogram of values at points of one or two
// coordinates (by distance class and direction sector), and the listing or trend plot of a sequence.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <string_view>

namespace ondrel {

inline constexpr i8b variogram_sectors = 8;
inline constexpr i8b variogram_classes = 13;

// The pair counts and semivariances of one variogram, sector k and distance class d at [k - 1][d - 1].
struct variogram_tables {
  i8b sectors = 1; // sectors in use
  wp mean_square = 0.0;
  std::array<std::array<i8b, variogram_classes>, variogram_sectors> counts{};
  // Half the mean squared difference of the class's pairs; an empty class: 0 for class 1, -1 after it.
  std::array<std::array<wp, variogram_classes>, variogram_sectors> gamma{};
};

// The sectors for two coordinates from the direction option: 4 below 6, 6 for 6 or 7, 8 from 8.
i8b variogram_sector_count(i8b ndims, i8b direction);

// The tables of the variogram of `values` at the n points of `coordinates` (point by point, ndims
// values each). Every pair falls into distance class 1 when the points do not spread along the
// coordinates; ndims other than 1 or 2 gives no pairs.
variogram_tables variogram_pairs(fspan1<const wp> coordinates, i8b n, i8b ndims, fspan1<const wp> values,
                                 i8b direction);

// spatvg: prints the variogram on `unit`: the heading (section >= 1: its number; below 1: `name`), per
// sector its percentages of the mean square and its counts, the plot and the angle line. Every
// percentage is 0.0 when the mean square is 0. `spatial_switch` changes nothing.
void spatvg(i8b section, fspan1<const wp> coordinates, i8b n, i8b ndims, fspan1<const wp> values, i4b unit,
            bool spatial_switch, std::string_view name, i8b direction);

// strend: section 0, the values eight to a line in a layout chosen by their magnitude; otherwise the
// eight-line trend plot of the values against their position, each line ended by its level.
void strend(fspan1<const wp> values, i8b n, i4b unit, i8b section);

} // namespace ondrel
