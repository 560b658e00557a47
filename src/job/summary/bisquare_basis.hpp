// The bisquare smoothing basis of a term over two coordinate fields: compactly supported functions
// (1 - d²/r²)² centred on the points of three nested grids laid over the data's range (a fine grid of
// step h, every third and every ninth fine point), of radii 1.5 h, 4.5 h and 13.5 h.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

struct error_handler;

// The grids of one term. Fine point (i, j), i = 1..nx, j = 1..ny, lies at (x0 + i h, y0 + j h).
// Columns: level 1 at (i - 1) ny + j; level 2 (fine points with offx + i and offy + j divisible by 3)
// at nfun1 + ((i - 1) div 3) ((ny + 2) div 3) + (j - 1) div 3 + 1; level 3 (divisible by 9) at
// nfun12 + ((i - 1) div 9) ((ny + 8) div 9) + (j - 1) div 9 + 1.
struct bisquare_grid {
  wp r1sq = 0.0, r2sq = 0.0, r3sq = 0.0; // squared radii (1.5 h)², (4.5 h)², (13.5 h)²
  wp step = 0.0;
  wp x0 = 0.0, y0 = 0.0;
  i8b nfun1 = 0, nfun12 = 0, nfun_total = 0;
  i8b nx = 0, ny = 0;
  i8b offx = 0, offy = 0;
};

// Smallest non-zero value, mean and largest non-zero value of a coordinate field.
struct coordinate_range {
  wp min = 0.0, mean = 0.0, max = 0.0;
};

// Lays the grids of term `name` with k requested steps (INTER(2)) over the X and Y ranges; y_field is
// the Y field number (INTER(4)). `levels` becomes nfun_total, or 0 when there is no Y field ("Need X and
// Y coords for BISQUARE function") or neither coordinate has a range ("no range in the X and Y
// coordinates of " name); both are errors that do not stop at once. With `report` the set-up and grid
// lines are appended to `report_lines` (one line each, without line ends).
void bisquare(error_handler &eh, bool report, std::string_view name, i8b &levels, i8b k, i8b y_field,
              const coordinate_range &x, const coordinate_range &y, bisquare_grid &grid,
              std::vector<std::string> &report_lines);

// The basis functions of the grid that are not zero at the point (x, y), as (column, value) pairs in
// ascending column order, into `entries` (cleared first; its storage is reused). Only fine points within
// 13.5 h are visited, so the cost of a point does not grow with the grid; the radius tests are strict.
void bisqubasisfun(wp x, wp y, const bisquare_grid &grid, std::vector<std::pair<i8b, wp>> &entries);

} // namespace ondrel
