/*
 * Chooses one grid step for both coordinates from their combined range, lays nested grids of
 * points over the data, and evaluates the bisquare functions centred on them at a single point.
 * bisquare fills the grid description and bisqubasisfun reads it back, so the offsets, counts and
 * integer divisions that number the columns must stay the same in both. A set-up that fails leaves
 * a zeroed grid, for which the evaluation gives no entries.
 */
#include "job/summary/bisquare_basis.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

// Origin and number of fine points along one coordinate.
void lay_axis(const coordinate_range &c, wp h, wp &origin, i8b &n) {
  // The origin stays a whole number of steps from the mean, and the correction below puts point 1
  // within one step under the minimum. With min 0, mean 5, max 10 and h 2, r is round(-4.5) = -5,
  // the origin moves from -5 to -3 and point 1 lies at -1.
  const wp r = std::round((c.min - c.mean) / h - 2.0);
  origin = c.mean + r * h;
  if (origin + h < c.min - h)
    origin += h;
  // The cast truncates, and the last point is dropped when the one before it is already past the
  // maximum. In the same example 13 / 2 + 2 = 8.5 gives 8; point 7 lies at 11, beyond 10, so n
  // becomes 7.
  n = static_cast<i8b>((c.max - origin) / h + 2.0);
  if (c.max < origin + static_cast<wp>(n - 1) * h)
    --n;
}

std::string line_of(std::string_view fmt, fmt_items items) {
  std::string out;
  write_formatted(fmt, items, out, false);
  return out;
}

void axis_lines(std::vector<std::string> &lines, const char *letter, const coordinate_range &c, wp origin,
                wp h, i8b n, i8b off) {
  lines.push_back(
      line_of("(2A,3G12.5)", {" Bisquare design grid Min Mean Max of ", letter, c.min, c.mean, c.max}));
  lines.push_back(line_of("(I4,A,2G12.5,A,G12.5)", {n, " points: ", origin + h, origin + 2.0 * h, " ... ",
                                                    origin + static_cast<wp>(n) * h}));
  // The offsets run from 4 to 8, so the first fine index with off + i divisible by 9 is 9 - off,
  // between 1 and 5.
  lines.push_back(line_of("(A,I4)", {" Step 3 and Step 9 grids coincide at base grid point", 9 - off}));
}

// The first and last fine index within 13.5 steps (and one more) of coordinate v, clamped to 1..n.
std::pair<i8b, i8b> window(wp v, wp origin, wp h, i8b n) {
  // c is the fractional fine index of v. The negated tests send a NaN to the empty window 1..0
  // too, and they bound c before it is cast to an integer.
  const wp c = (v - origin) / h;
  if (!(c > -15.0))
    return {1, 0};
  if (!(c < static_cast<wp>(n) + 15.0))
    return {1, 0};
  return {std::max<i8b>(1, static_cast<i8b>(std::floor(c - 14.5))),
          std::min<i8b>(n, static_cast<i8b>(std::ceil(c + 14.5)))};
}

} // namespace

void bisquare(error_handler &eh, bool report, std::string_view name, i8b &levels, i8b k, i8b y_field,
              const coordinate_range &x, const coordinate_range &y, bisquare_grid &grid,
              std::vector<std::string> &report_lines) {
  eht_scope scope(eh, "BISQUARE");
  const std::string term(rtrim_view(name));
  if (report) {
    report_lines.emplace_back();
    std::string line;
    write_list({" Setup for model term ", term}, line, false);
    report_lines.push_back(line);
  }
  // Cleared ahead of the checks, so that an early return leaves no levels and an empty grid.
  levels = 0;
  grid = bisquare_grid{};
  if (y_field < 1) {
    eh.eht_add({.message = "Need X and Y coords for BISQUARE function", .etype = ehs_error});
    return;
  }
  // Requests above 100 are divided by 10 until they fit (250 becomes 25); those below 5 become 15.
  wp d = static_cast<wp>(k);
  if (k >= 101)
    while (d > 100.0)
      d /= 10.0;
  if (d < 5.0)
    d = 15.0;
  // Both axes share this step: ranges of 10 and 20 with d = 15 give h = 2.
  const wp h = ((x.max - x.min) + (y.max - y.min)) / d;
  // Coordinates without a range would give a step of 0 and grids of no extent.
  if (!(h > 0.0) || !std::isfinite(h)) {
    eh.eht_add({.message = "no range in the X and Y coordinates of " + term, .etype = ehs_error});
    return;
  }
  bisquare_grid g;
  g.step = h;
  lay_axis(x, h, g.x0, g.nx);
  lay_axis(y, h, g.y0, g.ny);
  // Centres the coarse points on the fine grid. For nx = 7 the offset is 8 - 6 / 2 = 5, so the
  // step 9 point is i = 4 and the step 3 points are 1, 4 and 7.
  g.offx = 8 - ((g.nx - 1) % 9) / 2;
  g.offy = 8 - ((g.ny - 1) % 9) / 2;
  g.nfun1 = g.nx * g.ny;
  // The divisions round up, counting a partial group as a whole one: a 7 by 7 grid has 49 fine, 3
  // x 3 = 9 and 1 x 1 = 1 coarse functions, making nfun12 58 and the total 59.
  g.nfun12 = g.nfun1 + ((g.nx + 2) / 3) * ((g.ny + 2) / 3);
  g.nfun_total = g.nfun12 + ((g.nx + 8) / 9) * ((g.ny + 8) / 9);
  g.r1sq = (1.5 * h) * (1.5 * h);
  g.r2sq = (4.5 * h) * (4.5 * h);
  g.r3sq = (13.5 * h) * (13.5 * h);
  grid = g;
  levels = g.nfun_total;
  if (!report)
    return;
  axis_lines(report_lines, "X", x, g.x0, h, g.nx, g.offx);
  axis_lines(report_lines, "Y", y, g.y0, h, g.ny, g.offy);
  report_lines.push_back(line_of("(A,I4,A,I0,A,I0,A)", {" There are therefore", g.nfun1,
                                                        " Level 1 basis functions (", g.nx, "x", g.ny, ")"}));
  report_lines.push_back(line_of("(I26,A,I0,A,I0,A)", {g.nfun12 - g.nfun1, " Level 2 basis functions (",
                                                       (g.nx + 2) / 3, "x", (g.ny + 2) / 3, ")"}));
  report_lines.push_back(
      line_of("(I26,A,I0,A,I0,A,I5)", {g.nfun_total - g.nfun12, " Level 3 basis functions (", (g.nx + 8) / 9,
                                       "x", (g.ny + 8) / 9, "); Total", g.nfun_total}));
  report_lines.emplace_back(" although some may be null if there are no actual data points");
  report_lines.emplace_back(" near the grid points.  The bisquare basis function is");
  report_lines.emplace_back(" (1-MAX(D2/R2,1))^2 where D2 is the squared euclidean distance");
  report_lines.push_back(
      line_of("(A,G12.5,A)", {"from the data point to the grid point, and R2 is (", h, "*r)^2"}));
  report_lines.emplace_back("and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively.");
}

void bisqubasisfun(wp x, wp y, const bisquare_grid &g, std::vector<std::pair<i8b, wp>> &entries) {
  entries.clear();
  if (g.nfun_total < 1 || !(g.step > 0.0))
    return;
  const wp h = g.step;
  const auto [i1, i2] = window(x, g.x0, h, g.nx);
  const auto [j1, j2] = window(y, g.y0, h, g.ny);
  // Levels 2 and 3 come after every level 1 column; they are gathered apart and appended in order.
  thread_local std::vector<std::pair<i8b, wp>> level2, level3;
  level2.clear();
  level3.clear();
  const i8b ny2 = (g.ny + 2) / 3, ny3 = (g.ny + 8) / 9;
  // With i outside and j inside, the columns within each level come out ascending.
  for (i8b i = i1; i <= i2; ++i) {
    const wp dx = x - (g.x0 + static_cast<wp>(i) * h);
    const wp dx2 = dx * dx;
    if (!(dx2 < g.r3sq))
      continue;
    const bool coarse3_i = (g.offx + i) % 9 == 0, coarse2_i = (g.offx + i) % 3 == 0;
    for (i8b j = j1; j <= j2; ++j) {
      const wp dy = y - (g.y0 + static_cast<wp>(j) * h);
      const wp d2 = dx2 + dy * dy;
      if (!(d2 < g.r3sq))
        continue;
      // Level 3 has the largest radius, so it must be handled before the narrower tests skip the
      // point. On a 7 by 7 grid, point (4, 4) is column 59 here, 54 in level 2 and 25 in level 1.
      if (coarse3_i && (g.offy + j) % 9 == 0) {
        const wp u = 1.0 - d2 / g.r3sq;
        level3.emplace_back(g.nfun12 + ((i - 1) / 9) * ny3 + (j - 1) / 9 + 1, u * u);
      }
      if (!(d2 < g.r2sq))
        continue;
      if (coarse2_i && (g.offy + j) % 3 == 0) {
        const wp u = 1.0 - d2 / g.r2sq;
        level2.emplace_back(g.nfun1 + ((i - 1) / 3) * ny2 + (j - 1) / 3 + 1, u * u);
      }
      if (d2 < g.r1sq) {
        // At a distance of 0.75 h, u is 1 - 0.5625 / 2.25 = 0.75 and the value 0.5625.
        const wp u = 1.0 - d2 / g.r1sq;
        entries.emplace_back((i - 1) * g.ny + j, u * u);
      }
    }
  }
  entries.insert(entries.end(), level2.begin(), level2.end());
  entries.insert(entries.end(), level3.begin(), level3.end());
}

} // namespace ondrel
