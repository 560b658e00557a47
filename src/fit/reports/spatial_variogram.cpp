/*
 * Computes sample variograms of values over one or two coordinates and prints them as a table and
 * a character plot; a separate routine lists or sketches a plain series. variogram_pairs visits
 * each pair of points once, files its squared difference under a direction sector and a distance
 * class, and turns the sums into semivariances. spatvg calls it and scales the result for
 * printing, while strend works from the values alone.
 */
#include "fit/reports/spatial_variogram.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Single-precision constants of the class and sector rules, compared in double.
constexpr wp f32(float x) {
  return static_cast<wp>(x);
}

constexpr i8b plot_lines = 35, plot_width = 78;

// The sector of a pair of slope s among c sectors.
i8b sector_of(wp s, i8b c) {
  // Sector k of c stands for the angle (c - k) * 180 / c. With c = 4 a slope of 1 is not above
  // 2.42 but exceeds 0.42, so it gives sector 3, 45 degrees. The steep test takes both signs and
  // must come first, as the later ones rely on it.
  if (c == 4) {
    if (std::abs(s) > f32(2.42f))
      return 2;
    if (s > f32(0.42f))
      return 3;
    return s >= -f32(0.42f) ? 4 : 1;
  }
  if (c == 6) {
    if (std::abs(s) > f32(3.732f))
      return 3;
    if (s > 1.0)
      return 4;
    if (s > f32(0.268f))
      return 5;
    if (s > -f32(0.268f))
      return 6;
    return s >= -1.0 ? 1 : 2;
  }
  if (std::abs(s) > 5.0)
    return 4;
  if (s > 1.5)
    return 5;
  if (s > f32(0.67f))
    return 6;
  if (s > f32(0.2f))
    return 7;
  if (s > -f32(0.2f))
    return 8;
  if (s > -f32(0.67f))
    return 1;
  return s > -1.5 ? 2 : 3;
}

// The plot line of a level, 1..35; a level beyond any line count goes to line 35.
i8b plot_line(wp level) {
  if (!(level < static_cast<wp>(plot_lines)))
    return plot_lines;
  return std::min<i8b>(static_cast<i8b>(std::trunc(level + 1.0)), plot_lines);
}

} // namespace

i8b variogram_sector_count(i8b ndims, i8b direction) {
  if (ndims != 2)
    return 1;
  // Leaves only 4, 6 or 8 sectors: a direction of 0 gives 4, 7 gives 3 * 2 = 6, and 8 or more
  // gives 8.
  return 2 * std::min<i8b>(std::max<i8b>(direction / 2, 2), 4);
}

variogram_tables variogram_pairs(fspan1<const wp> coordinates, i8b n, i8b ndims, fspan1<const wp> values,
                                 i8b direction) {
  variogram_tables t;
  t.sectors = variogram_sector_count(ndims, direction);
  n = std::max<i8b>(std::min({n, values.size()}), 0);
  if ((ndims == 1 || ndims == 2) && coordinates.size() < n * ndims)
    n = coordinates.size() / ndims;
  wp sum = 0;
  for (i8b i = 1; i <= n; ++i)
    sum += values(values.lbound() + i - 1) * values(values.lbound() + i - 1);
  t.mean_square = n > 0 ? sum / static_cast<wp>(n) : 0.0;
  std::array<std::array<wp, variogram_classes>, variogram_sectors> vg{};
  const auto v = [&](i8b i) { return values(values.lbound() + i - 1); };
  const auto x = [&](i8b i, i8b k) { return coordinates(coordinates.lbound() + (i - 1) * ndims + k - 1); };
  const auto add = [&](i8b k, i8b d, wp dv) {
    ++t.counts[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(d)];
    vg[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(d)] += dv * dv;
  };
  if (ndims == 1 && n > 1) {
    wp lo = x(1, 1), hi = x(1, 1);
    for (i8b i = 2; i <= n; ++i)
      lo = std::min(lo, x(i, 1)), hi = std::max(hi, x(i, 1));
    const wp range = hi - lo;
    for (i8b i = 1; i < n; ++i)
      for (i8b j = i + 1; j <= n; ++j) {
        // The farthest pair reaches 11.988 and so stays in class 11. With a range of 10, points 5
        // apart give 5.994, class 5. A range of 0 puts all pairs in class 0.
        const i8b d = range > 0.0
                          ? static_cast<i8b>(std::trunc(std::abs(x(i, 1) - x(j, 1)) * f32(11.988f) / range))
                          : 0;
        add(1, std::min<i8b>(d, variogram_classes - 1), v(i) - v(j));
      }
  } else if (ndims == 2 && n > 1) {
    wp xlo = x(1, 1), xhi = x(1, 1), ylo = x(1, 2), yhi = x(1, 2);
    for (i8b i = 2; i <= n; ++i) {
      xlo = std::min(xlo, x(i, 1)), xhi = std::max(xhi, x(i, 1));
      ylo = std::min(ylo, x(i, 2)), yhi = std::max(yhi, x(i, 2));
    }
    const wp R = std::max(xhi - xlo, yhi - ylo);
    const wp per_class = R > 0.0 ? 12.0 / R : 0.0;
    // The pairs run over plain copies: n(n-1)/2 of them, the whole cost of a large variogram.
    std::vector<wp> px(static_cast<std::size_t>(n)), py(px.size()), pv(px.size());
    for (i8b i = 1; i <= n; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      px[k] = x(i, 1), py[k] = x(i, 2), pv[k] = v(i);
    }
    const std::size_t m = px.size();
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const wp xi = px[i], yi = py[i], vi = pv[i];
      for (std::size_t j = i + 1; j < m; ++j) {
        const wp dx = xi - px[j], dy = yi - py[j];
        const wp scaled = std::sqrt(dx * dx + dy * dy) * per_class;
        // A diagonal can be longer than R, so class 12 gathers all distances from R upward. With R
        // = 24, a pair 3 by 4 apart has distance 5, which gives 2.5 and class 2.
        const i8b d = scaled >= 12.0 ? 12 : static_cast<i8b>(scaled);
        // 1000 lies beyond the steep limits of sector_of, so vertical pairs and coincident points
        // share that sector. Swapping the two points leaves the slope unchanged, so one visit per
        // pair is enough.
        const wp s = dx == 0.0 ? 1000.0 : dy / dx;
        add(sector_of(s, t.sectors), d, vi - pv[j]);
      }
    }
  }
  for (i8b k = 1; k <= t.sectors; ++k)
    for (i8b d = 0; d < variogram_classes; ++d) {
      const auto ks = static_cast<std::size_t>(k - 1), ds = static_cast<std::size_t>(d);
      const i8b c = t.counts[ks][ds];
      // Half the mean squared difference. -1 marks an empty class, which spatvg leaves out of the
      // plot. Class 0 gets 0 instead, because spatvg passes it to plot_line unchecked and a
      // negative level could index outside the plot.
      t.gamma[ks][ds] = c > 0 ? vg[ks][ds] / (2.0 * static_cast<wp>(c)) : d == 0 ? 0.0 : -1.0;
    }
  return t;
}

void spatvg(i8b section, fspan1<const wp> coordinates, i8b n, i8b ndims, fspan1<const wp> values, i4b unit,
            bool spatial_switch, std::string_view name, i8b direction) {
  (void)spatial_switch; // passed on by the callers; the picture does not depend on it
  io_write_line(unit, "");
  if (section >= 1)
    io_write_line(unit, format_text("(A,I3)", {" Spatial variogram for section ", section}));
  else
    io_write_line(unit, " Spatial variogram for " + std::string(name));
  const variogram_tables t = variogram_pairs(coordinates, n, ndims, values, direction);
  const i8b c = t.sectors;
  std::vector<std::string> plot(static_cast<std::size_t>(plot_lines), std::string(plot_width, ' '));
  const auto put = [&](i8b line, i8b column, char ch) {
    plot[static_cast<std::size_t>(line - 1)][static_cast<std::size_t>(column - 1)] = ch;
  };
  const wp M = t.mean_square;
  for (i8b k = 1; k <= c; ++k) {
    const auto &g = t.gamma[static_cast<std::size_t>(k - 1)];
    put(plot_line(g[0] / 3.0), 1, static_cast<char>('6' - (k - 1)));
    // Semivariances are shown as percentages of the mean square: 0.5 against 2 prints 25.0. Empty
    // classes print 0.0 and are told apart by the zero in the counts below.
    std::vector<fmt_item> row{(c - k) * (180 / c)};
    for (wp gamma : g)
      row.emplace_back(M > 0.0 ? 100.0 * std::max(gamma, 0.0) / M : 0.0);
    io_write_line(unit, format_text("(I4,13F7.1)", row));
    io_write_line(unit,
                  format_text("(2X,13I7)", std::span<const i8b>(t.counts[static_cast<std::size_t>(k - 1)])));
  }
  wp G = 0.0;
  for (const auto &g : t.gamma)
    for (wp gamma : g)
      G = std::max(G, gamma);
  const wp C = 3.0 * G / 100.0;
  for (i8b k = 1; k <= c; ++k)
    for (i8b d = 1; d <= variogram_classes; ++d) {
      const wp gamma = t.gamma[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(d - 1)];
      if (gamma < 0.0)
        continue;
      const i8b line = C > 0.0 ? plot_line(gamma / C) : plot_lines;
      // Classes are 6 columns apart and k / 2 shifts the sectors within one. Class 13 with sector
      // 8 lands on 2 + 72 + 4 = 78, exactly plot_width. Sectors 2 and 3 share a column, so on the
      // same line the later digit wins.
      put(line, 2 + 6 * (d - 1) + k / 2, static_cast<char>('0' + k));
    }
  i8b top = plot_lines;
  while (top > 1 && plot[static_cast<std::size_t>(top - 1)].find_first_not_of(' ') == std::string::npos)
    --top;
  for (i8b L = top; L >= 1; --L)
    io_write_line(unit, format_text("(I5,1X,A)", {3 * L - 1, plot[static_cast<std::size_t>(L - 1)]}));
  if (c == 4)
    io_write_line(unit, " Angles: 135  90  45  0");
  else if (c == 6)
    io_write_line(unit, " Angles:  150  120   90   60   30   0");
  else
    io_write_line(unit, " Angles: 157  135  112  90  68  45  22  0");
}

void strend(fspan1<const wp> values, i8b n, i4b unit, i8b section) {
  n = std::min(n, values.size());
  if (n < 1)
    return;
  const auto v = [&](i8b i) { return values(values.lbound() + i - 1); };
  wp hi = v(1), lo = v(1);
  for (i8b i = 2; i <= n; ++i)
    hi = std::max(hi, v(i)), lo = std::min(lo, v(i));
  if (section == 0) {
    const wp a = std::max(std::abs(hi), std::abs(lo));
    const char *layout = a > 99999   ? "(8F10.0)"
                         : a > 9999  ? "(8F10.1)"
                         : a > 999   ? "(8F10.2)"
                         : a > 99    ? "(8F10.3)"
                         : a >= 10   ? "(8F10.4)"
                         : a >= 1    ? "(8F10.5)"
                         : a >= 1e-4 ? "(8F10.6)"
                                     : "(8G10.2)";
    for (i8b i = 1; i <= n; i += 8)
      io_write_line(unit, format_text(layout, std::span<const wp>(
                                                  &values(values.lbound() + i - 1),
                                                  static_cast<std::size_t>(std::min<i8b>(8, n - i + 1)))));
    return;
  }
  // The added 0.001 keeps delta above zero when all values are equal. The eight lines cover 16
  // delta downward from hi + delta / 2, which reaches below lo.
  const wp delta = (hi - lo) / 15.0 + f32(0.001f);
  // Up to 70 values get a column each; beyond that only every f-th is drawn. n = 100 gives f = 2
  // and m = 102 / 2 = 51; column 51 would ask for value 101, so the min below takes value 100.
  const i8b f = n / 71 + 1, m = (n + 2 * (n / 71)) / f;
  for (i8b l = 1; l <= 8; ++l) {
    const wp g = hi - delta / 2.0 - 2.0 * static_cast<wp>(l - 1) * delta;
    std::string line(static_cast<std::size_t>(m), ' ');
    for (i8b j = 1; j <= m; ++j) {
      const wp t = v(std::min(1 + (j - 1) * f, n));
      if (g < t && t <= g + delta)
        line[static_cast<std::size_t>(j - 1)] = '\'';
      else if (g - delta < t && t <= g)
        line[static_cast<std::size_t>(j - 1)] = ',';
    }
    io_write_line(unit, format_text("(1X,A,F8.2)", {line, g}));
  }
}

} // namespace ondrel
