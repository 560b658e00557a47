/*
 * Groups the pairs of cells of a field by row and column distance, averages half their squared
 * differences and prints the result as two tables. s2dsvg_classes maps distances to classes,
 * s2dsvg_pairs adds sums and counts per class pair, and s2dsvg then turns the sums into variogram
 * values in place. Only cells with more than 5 pairs set the range that scales the symbols. The
 * first table can shorten the second, since both share the last row class.
 */
#include "fit/reports/sample_variogram_2d.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Pairs further apart than this many columns are not visited: they would all fall in the last class.
constexpr i8b max_column_distance = 164;
constexpr std::string_view symbols = "<LOo-.+xXH>";

// The shown classes of a dimension of n cells: its largest distance's class less one, 20 at most.
i8b shown_classes(const farray1<i8b> &cls, i8b n) {
  // Five cells reach class 5 and show 4 classes; a single cell still shows 1.
  const i8b c = n >= 1 ? cls(n) : 1;
  return c == variogram_last_class ? variogram_last_class - 1 : std::max<i8b>(c, 2) - 1;
}

} // namespace

farray1<i8b> s2dsvg_classes(i8b count) {
  farray1<i8b> cls(1, std::max<i8b>(count, 0));
  i8b c = 9;
  for (i8b k = 1; k <= count; ++k) {
    if (k <= 9) {
      cls(k) = k;
      continue;
    }
    // k is the distance plus one and grows by 1, so one step of c is enough. Class 9 ends at k =
    // 10, class 10 at 14 and class 11 at 20; the min holds c at 21 from k = 165 on.
    if (k > (c - 8) * (c - 8) + c)
      c = std::min<i8b>(c, variogram_last_class - 1) + 1;
    cls(k) = c;
  }
  return cls;
}

// Classes 1 to 8 hold one distance each. Class 9 holds distances 8 and 9 and is labelled 9.
i8b s2dsvg_class_label(i8b c) {
  if (c <= 8)
    return c - 1;
  // Class c >= 9 ends where the rule moves on to c + 1: at distance (c - 8)^2 + c - 1.
  return (c - 8) * (c - 8) + c - 1;
}

bool s2dsvg_pairs(error_handler &eh, fspan1<const wp> X, i8b nrow, i8b ncol, bool directional, wp missing,
                  s2dsvg_sums &sums) {
  const i8b cells = sat_mul(nrow, ncol);
  const i8b last = variogram_last_class;
  farray1<i8b> cls;
  const bool ok = alloc_guarded(eh, cells, std::max(nrow, ncol) + 2 * (2 * last + 1) * last, sizeof(wp), [&] {
    // The column table below looks up distances up to 164 even for a small field, so the classes
    // must reach index 165.
    cls = s2dsvg_classes(std::max<i8b>(std::max(nrow, ncol), max_column_distance + 1));
    sums.sum = farray2<wp>(-last, last, 1, last);
    sums.count = farray2<wp>(-last, last, 1, last);
  });
  if (!ok)
    return false;
  sums.sum.fill(0.0);
  sums.count.fill(0.0);
  if (nrow < 1 || ncol < 1)
    return true;
  if (X.size() < cells) {
    eh.eht_add({.message = "the variogram's field holds " + std::to_string(X.size()) +
                           " values, fewer than its " + std::to_string(nrow) + " rows by " +
                           std::to_string(ncol) + " columns",
                .etype = ehs_internal});
    return false;
  }
  const wp *x = X.data();
  // Signed column class of a column difference j - j2, at index j - j2 + 164.
  std::vector<i8b> colclass(2 * max_column_distance + 1);
  for (i8b d = -max_column_distance; d <= max_column_distance; ++d) {
    const i8b c = cls(std::abs(d) + 1);
    // Directional classes are shifted by one so that distance 0 falls on 0 and the sign can tell
    // the sides apart: a difference of -9 gives -8, or plain class 9 when not directional.
    colclass[static_cast<std::size_t>(d + max_column_distance)] =
        directional ? (d > 0 ? c - 1 : (d < 0 ? 1 - c : 0)) : c;
  }
  std::vector<wp> s(2 * last + 1), n(2 * last + 1);
  for (i8b i = 1; i <= nrow; ++i) {
    const wp *row = x + (i - 1) * ncol;
    // i2 stops at i, so two different rows meet once. Within one row (i2 = i) each pair of cells
    // is met from both ends, and each cell also meets itself.
    for (i8b i2 = std::max<i8b>(1, i - (max_column_distance - 1)); i2 <= i; ++i2) {
      const i8b rc = cls(i - i2 + 1);
      if (rc == last)
        continue;
      const wp *row2 = x + (i2 - 1) * ncol;
      std::fill(s.begin(), s.end(), 0.0);
      std::fill(n.begin(), n.end(), 0.0);
      for (i8b j = 1; j <= ncol; ++j) {
        const wp a = row[j - 1];
        // The comparison is exact, so a missing cell must hold the very value passed as missing.
        if (a == missing)
          continue;
        const i8b lo = std::max<i8b>(1, j - max_column_distance);
        const i8b hi = std::min(ncol, j + max_column_distance);
        for (i8b j2 = lo; j2 <= hi; ++j2) {
          const wp b = row2[j2 - 1];
          if (b == missing)
            continue;
          // Adding last moves the classes -21..21 to the vector indices 0..42.
          const auto k = static_cast<std::size_t>(
              colclass[static_cast<std::size_t>(j - j2 + max_column_distance)] + last);
          s[k] += (a - b) * (a - b);
          n[k] += 1.0;
        }
      }
      for (i8b k = -last; k <= last; ++k) {
        sums.sum(k, rc) += s[static_cast<std::size_t>(k + last)];
        sums.count(k, rc) += n[static_cast<std::size_t>(k + last)];
      }
    }
  }
  return true;
}

void s2dsvg(error_handler &eh, std::string_view name, fspan1<const wp> X, i8b nrow, i8b ncol, wp scale,
            i4b unit, bool print, bool directional, wp missing) {
  eht_scope scope(eh, "S2DSVG");
  s2dsvg_sums t;
  if (!s2dsvg_pairs(eh, X, nrow, ncol, directional, missing, t))
    return;
  const farray1<i8b> cls = s2dsvg_classes(std::max<i8b>(std::max(nrow, ncol), 1));
  i8b rmax = shown_classes(cls, nrow);
  const i8b kmax = shown_classes(cls, ncol);
  const i8b k1 = directional ? 1 - kmax : 1, k2 = directional ? kmax - 1 : kmax;
  // The cell at distance 0 holds the self pairs, whose differences are zero. Clearing its count
  // keeps it out of the range and prints it as *.
  t.count(directional ? 0 : 1, 1) = 0.0;

  wp vmin = 1e12, vmax = -1e12;
  for (i8b r = 1; r <= rmax; ++r)
    for (i8b k = k1; k <= k2; ++k) {
      const wp n = t.count(k, r);
      // A sum of 24 over 6 pairs with scale 2 becomes 0.5 * 24 / (4 * 6) = 0.5. Without pairs or
      // with a scale not above zero the sum stays as it is.
      if (n > 0.0 && n * scale > 0.0)
        t.sum(k, r) = 0.5 * t.sum(k, r) / (scale * scale * n);
      if (n > 5.0) {
        vmin = std::min(vmin, t.sum(k, r));
        vmax = std::max(vmax, t.sum(k, r));
      }
    }
  // With no cell above 5 pairs the starting values 1e12 and -1e12 remain, so this test catches
  // that case as well as equal cells.
  if (vmin >= vmax || !print)
    return;

  const std::string_view trimmed = rtrim_view(name);
  const auto dot = name.find('.');
  if (dot != std::string_view::npos)
    io_write_line(unit, " Abbreviated Variogram of " + std::string(trimmed) + "; rows relate to " +
                            std::string(name.substr(0, dot + 1)));
  else
    io_write_line(unit, " Abbreviated Variogram of " + std::string(trimmed) + ";");
  static const fortran_format range_line("(' range',F12.3,' <LOo-.+xXH>',F12.3,' as Percent of max')");
  io_write_line(unit, format_text(range_line, {vmin * scale * scale, vmax * scale * scale}));

  // A range of nearly zero is replaced by 1 to keep the division below stable.
  const wp vtop = vmax > vmin + 1e-8 ? vmax : vmin + 1.0;
  const wp range = vtop - vmin;
  const wp steps = static_cast<wp>(10.99f);
  static const fortran_format abbreviated("(' Lag',I3,1X,A,1X,25I4,:,/,(25I4))");
  std::vector<fmt_item> items;
  std::vector<i8b> pct;
  for (i8b r = 1; r <= rmax; ++r) {
    std::string sym;
    pct.clear();
    bool any = false;
    for (i8b k = k1; k <= k2; ++k) {
      const wp v = t.sum(k, r);
      if (t.count(k, r) > 5.0) {
        any = true;
        // Steps just under 11 put the largest value in class 11 rather than 12. The smallest gets
        // class 1, and one halfway gets trunc(5.495 + 1) = 6, the symbol '.'.
        const auto c = std::clamp<i8b>(static_cast<i8b>(std::trunc((v - vmin) * steps / range + 1.0)), 1, 11);
        sym += symbols[static_cast<std::size_t>(c - 1)];
      } else {
        sym += '*';
      }
      // Percentages relate to the top value, not to the range, and are also given for cells marked
      // *.
      pct.push_back(std::llround(100.0 * v / vtop));
    }
    // The first row class without a cell above 5 pairs ends this table and, through rmax, the full
    // one too.
    if (!any) {
      rmax = r - 1;
      break;
    }
    items.clear();
    items.emplace_back(s2dsvg_class_label(r));
    items.emplace_back(std::string_view(sym));
    for (const i8b p : pct)
      items.emplace_back(p);
    io_write_line(unit, format_text(abbreviated, items));
  }
  io_write_line(unit, " Legend: The characters <, L, O, o, -, ., +, x, X, H and > each represent");
  io_write_line(unit, std::string(24, ' ') + "9% of the range; * represents NA.");

  // Outside 1 to 10 the factor brings the middle of the range to 1 to suit the F5.2 fields: 20 to
  // 60 is multiplied by 0.025 and prints as 0.50 to 1.50.
  const wp factor = vtop > 1.0 && vtop < 10.0 ? 1.0 : 2.0 / (vmin + vtop);
  static const fortran_format factor_line("(' Variogram values (times ',G11.4,')')");
  io_write_line(unit, format_text(factor_line, {factor}));
  static const fortran_format full("(' Lag',I3,41F5.2)");
  for (i8b r = 1; r <= rmax; ++r) {
    items.clear();
    items.emplace_back(s2dsvg_class_label(r));
    for (i8b k = k1; k <= k2; ++k)
      items.emplace_back(t.sum(k, r) * factor);
    io_write_line(unit, format_text(full, items));
  }
}

} // namespace ondrel
