/*
 * Examines the residuals of one section for outliers and for a spread that depends on the fitted
 * values. reschk drives the work: for each column it finds the ranges, draws a character plot and
 * computes a scale and two log-log slopes. It then prints the slopes, lets prdist write a
 * histogram per column, and finally lists the records whose residuals are large against the scales
 * from the first pass, so that pass has to be complete before the listing. Details go to the
 * residual file, while the report file gets a copy of the first slopes if one is large and a count
 * of the outliers.
 */
#include "fit/reports/residual_checks.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/summary/prhist.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

namespace ondrel {

namespace {

// The single-precision constants of the checks, compared in double.
constexpr wp widen = static_cast<wp>(1e-5f);
// For normal residuals the mean absolute value is about 0.798 standard deviations, so dividing it
// by 0.8 estimates the standard deviation.
constexpr wp scale_factor = static_cast<wp>(0.8f);
constexpr wp notice_slope = static_cast<wp>(0.4f);
constexpr wp small_slope = static_cast<wp>(0.2f);
constexpr wp outlier_limit = static_cast<wp>(3.7f);

// The literals 24.99 and 59.99 in plot_column and the clamp to 8 in column_slopes are tied to
// these sizes and must change with them.
constexpr i8b plot_rows = 25, plot_cells = 60, regions = 8;
constexpr i8b slope_lines = 20, slopes_per_line = 10;
// Together they cap an outlier listing at 8 + 10 * 12 = 128 values.
constexpr i8b first_line_values = 8, more_line_values = 12, more_lines = 10;

// A view of one column of the matrix: value(i) is element (i - 1) ncol + j.
struct column_view {
  fspan1<const wp> a;
  i8b ncol, j;
  wp operator()(i8b i) const { return a(a.lbound() + (i - 1) * ncol + j - 1); }
};

// Half-up rounding away from zero of a value known to be small.
i8b nearest(wp x) {
  return static_cast<i8b>(std::lround(x));
}

// A range of one point becomes [x - 1e-5, x + 1e-5].
void widen_range(wp &lo, wp &hi) {
  // Also true for a reversed range, which is what a column without a usable value leaves behind;
  // both ends then take the value of lo.
  if (lo > hi - widen) {
    const wp x = lo;
    lo = x - widen;
    hi = x + widen;
  }
}

void plot_column(const column_view &R, const column_view &F, i8b N, wp rmin, wp rmax, wp fmin, wp fmax,
                 std::string_view tag) {
  // Counts per cell, with row 0 for the smallest residuals and cells numbered from 1.
  std::array<i8b, plot_rows * plot_cells> grid{};
  for (i8b i = 1; i <= N; ++i) {
    if (is_missing_value(R(i)))
      continue;
    // The factors stay just below 25 and 60 so that the maximum falls in the last row or cell and
    // not past it. For residuals from -2 to 2, a residual of 0 gives 12.495, row 12, and a
    // residual of 2 gives 24.99, row 24.
    const auto row = static_cast<i8b>(std::trunc(24.99 * (R(i) - rmin) / (rmax - rmin)));
    const auto cell = static_cast<i8b>(std::trunc(59.99 * (F(i) - fmin) / (fmax - fmin) + 1.0));
    if (row >= 0 && row < plot_rows && cell >= 1 && cell <= plot_cells)
      ++grid[static_cast<std::size_t>(row * plot_cells + cell - 1)];
  }
  io_write_line(residual_file_unit, "");
  io_write_line(residual_file_unit, format_text("(A,2F10.4,A,2F10.4,A,A)",
                                                {" Plot of Residuals [", rmin, rmax, "] vs Fitted values [",
                                                 fmin, fmax, "] ", tag.substr(0, 6)}));
  // z is the dashed row near zero residual, counted from 1 at the bottom. A symmetric range would
  // give 12.5 in the formula, where a rounding error could tip the result to 12, so it is set to
  // 13 directly.
  const i8b z = std::abs(rmin + rmax) < 1e-10 ? 13 : nearest(-25.0 * rmin / (rmax - rmin));
  for (i8b i = 0; i < plot_rows; ++i) {
    std::string line(plot_cells, ' ');
    if (i == 0 || i == plot_rows - 1 || plot_rows - i == z) {
      line.assign(plot_cells, '-');
    } else {
      line.front() = '.';
      line.back() = '.';
    }
    // Lines are written from the top, so the largest residuals come first.
    const i8b row = plot_rows - 1 - i;
    for (i8b c = 1; c <= plot_cells; ++c) {
      const i8b n = grid[static_cast<std::size_t>(row * plot_cells + c - 1)];
      if (n >= 10)
        line[static_cast<std::size_t>(c - 1)] = '*';
      else if (n >= 1)
        line[static_cast<std::size_t>(c - 1)] = static_cast<char>('0' + n);
    }
    io_write_line(residual_file_unit, "     " + line);
  }
}

// Steps 7-13 for one column: SCALE, SLOPE1, SLOPE2; `notice` set for a large SLOPE1.
void column_slopes(const column_view &R, const column_view &F, i8b N, wp fmin, wp fmax, wp &scale, wp &slope1,
                   wp &slope2, bool &notice) {
  // Sums of x and y about the first pair, so that equal fitted values give a zero Sxx exactly.
  wp n = 0, sy = 0, sx = 0, sabs = 0, sxx = 0, sxy = 0, x0 = 0, y0 = 0;
  std::array<wp, regions> count{}, sum_f{}, sum_r2{};
  i8b m = 0;
  for (i8b i = 1; i <= N; ++i) {
    const wp r = R(i);
    // The negated comparison skips a NaN as well as a residual of practically zero, whose
    // logarithm would be useless.
    if (!(std::abs(r) > 1e-11))
      continue;
    ++m;
    sabs += std::abs(r);
    // Logarithms need positive fitted values. If the smallest is not above zero, n stays 0 and
    // both slopes come out as 0, but the scale is still computed.
    if (fmin > 0.0) {
      const wp f = F(i);
      if (n == 0) {
        x0 = std::log(f);
        y0 = std::log(std::abs(r));
      }
      const wp x = std::log(f) - x0, y = std::log(std::abs(r)) - y0;
      n += 1;
      sy += y;
      sx += x;
      sxx += x * x;
      sxy += x * y;
      // Tenths of the fitted range are folded into 8 regions: the lowest two tenths form the first
      // and the highest two the last. A value at 0.05 or 0.15 of the range goes to region 1, at
      // 0.35 to region 3 and at 0.95 to region 8.
      const wp t = std::trunc(10.0 * (f - fmin) / (fmax - fmin));
      const auto k = static_cast<std::size_t>(std::clamp<wp>(t, 1.0, 8.0) - 1.0);
      count[k] += 1;
      sum_f[k] += f;
      sum_r2[k] += r * r;
    }
  }
  slope1 = 0.0;
  slope2 = 0.0;
  // A mean absolute residual of 1.6 gives a scale of 2. A column of zero residuals gets 1, so that
  // later divisions by the scale stay valid.
  scale = sabs != 0.0 ? sabs / static_cast<wp>(std::max<i8b>(m, 1)) / scale_factor : 1.0;
  // The slopes are only computed if each counted residual also contributed a pair of logarithms
  // and there are at least 10 of them.
  if (!(n >= static_cast<wp>(m) - 0.05 && n >= 10))
    return;
  const wp Sxx = sxx - sx * sx / n;
  // Without spread in the fitted values there is no slope to estimate, and the division below
  // would fail.
  if (Sxx <= 1e-37)
    return;
  // Least-squares slope; moving the origin to the first pair does not change it.
  slope1 = (sxy - sx * sy / n) / Sxx;
  wp M = 0, su = 0, sv = 0, suu = 0, suv = 0;
  for (std::size_t k = 0; k < regions; ++k) {
    // A region needs at least two residuals to count. Its point is the log of the mean fitted
    // value against the log of the root mean square residual, hence the factor 0.5.
    if (count[k] > 1) {
      const wp u = std::log(sum_f[k] / count[k]), v = 0.5 * std::log(sum_r2[k] / count[k]);
      M += 1;
      su += u;
      sv += v;
      suu += u * u;
      suv += u * v;
    }
  }
  // Set but not cleared here, so one steep column is enough for the whole section.
  if (slope1 > notice_slope)
    notice = true;
  // A line through the regions needs at least three of them. With fewer, slope2 stays 0 and a
  // slope1 below 0.2 is dropped to 0 too, which can keep the slope tables from being printed.
  if (M > 2) {
    slope2 = (suv - su * sv / M) / (suu - su * su / M);
  } else if (slope1 < small_slope) {
    slope1 = 0.0;
  }
}

void slope_block(i4b unit, std::string_view heading, i8b section, const std::vector<wp> &slopes) {
  io_write_line(unit, format_text("(A,I4)", {heading, section}));
  // At most 20 lines of 10 are printed; slopes beyond the 200th are left out.
  const std::size_t shown = std::min(slopes.size(), static_cast<std::size_t>(slope_lines * slopes_per_line));
  for (std::size_t k = 0; k < shown; k += slopes_per_line) {
    const std::size_t e = std::min(shown, k + slopes_per_line);
    io_write_line(unit, format_text("(10F7.2)", std::span<const wp>(slopes.data() + k, e - k)));
  }
}

// One outlier line: the row, the data value and ncol values, 8 on the first line and 12 on each of at
// most 10 continuation lines.
void outlier_line(i8b E, wp data_value, const std::vector<wp> &values) {
  std::string line = format_text("(A,I7,G13.5)", {" STND RES", E, data_value});
  const std::size_t first = std::min(values.size(), static_cast<std::size_t>(first_line_values));
  line += format_text("(8F10.2)", std::span<const wp>(values.data(), first));
  io_write_line(residual_file_unit, line);
  const std::size_t limit =
      std::min(values.size(), static_cast<std::size_t>(first_line_values + more_lines * more_line_values));
  // Continuation lines have narrower fields than the first, 6 characters against 10, to fit 12
  // values.
  for (std::size_t k = first; k < limit; k += more_line_values) {
    const std::size_t e = std::min(limit, k + more_line_values);
    io_write_line(residual_file_unit,
                  "   " + format_text("(12F6.2)", std::span<const wp>(values.data() + k, e - k)));
  }
}

constexpr std::string_view notice_lines[] = {
    " Notice: The second [set of] slope[s] are derived after splitting",
    "         the X (PV) space into 8 regions and regressing the",
    "         log(StandardDeviation within region) against log(Mean PV in region)",
    "         One-slope is a suggested power transformation to remove any dependence",
    "         of variance on mean: i.e. 0==> OK, 0.5 ==> SQRT, 1.0 ==> log.",
    "         Transformation will not reduce the slope if the heterogeneity",
    "         is not mean dependent."};

} // namespace

// The tag is 8 characters wide, with the number right-aligned up to the sixth. Section 5 gives
// "_RvE_5", 42 gives "_RvE42" and 123 gives "RvE123", each followed by two blanks.
std::string reschk_section_tag(i8b s) {
  std::string tag = format_text("(I6,2X)", {s});
  tag.resize(8, ' ');
  if (s == 0)
    return "_RvE    ";
  if (s < 10) {
    tag[4] = '_';
    tag.replace(0, 4, "_RvE");
  } else if (s < 100) {
    tag.replace(0, 4, "_RvE");
  } else {
    tag.replace(0, 3, "RvE");
    if (tag[3] == ' ')
      tag[3] = '_';
  }
  return tag;
}

// Counts values by the nearest of K bin centres, with lo at the centre of the first bin and hi at
// that of the last. With K = 11, lo = 0 and hi = 10, the value 3.4 gives 4.9 and so bin 4, centred
// on 3. Near-zero values are counted apart in zeros. lo and hi must differ.
std::vector<i8b> prdist_counts(fspan1<const wp> column, i8b K, wp lo, wp hi, i8b &zeros) {
  std::vector<i8b> counts(static_cast<std::size_t>(std::max<i8b>(K, 0)), 0);
  zeros = 0;
  for (i8b i = column.lbound(); i <= column.ubound(); ++i) {
    const wp x = column(i);
    if (std::abs(x) < 1e-9) {
      ++zeros;
      continue;
    }
    const auto k = static_cast<i8b>(std::trunc((x - lo) * static_cast<wp>(K - 1) / (hi - lo) + 1.5));
    if (k >= 1 && k <= K)
      ++counts[static_cast<std::size_t>(k - 1)];
  }
  return counts;
}

void prdist(fspan1<const wp> X, i8b N, i8b ncol, i4b unit, bool print_summary, std::string_view name) {
  if (N < 10 || unit < 6 || ncol < 1 || X.size() < N * ncol)
    return;
  // Half as many bins as values, up to 50, plus 5: 40 values give 25 bins, and 100 or more give
  // 55.
  const i8b K = std::min<i8b>(N / 2, 50) + 5;
  std::vector<wp> column(static_cast<std::size_t>(N));
  for (i8b j = 1; j <= ncol; ++j) {
    const column_view x{X, ncol, j};
    i8b count = 0;
    // The limits start reversed so that the first usable value replaces both.
    wp sum = 0, lo = 1e10, hi = -1e10;
    for (i8b i = 1; i <= N; ++i) {
      column[static_cast<std::size_t>(i - 1)] = x(i);
      if (is_missing_value(x(i)))
        continue;
      ++count;
      sum += x(i);
      lo = std::min(lo, x(i));
      hi = std::max(hi, x(i));
    }
    if (count < 10 || lo == hi)
      return;
    i8b zeros = 0;
    const std::vector<i8b> counts = prdist_counts(fspan1<const wp>(column), K, lo, hi, zeros);
    // Columns are lettered from A. The cap at 62 ends at character 126, the last printable one in
    // ASCII.
    const std::string title =
        std::string(rtrim_view(name)) + "_" + static_cast<char>(64 + std::min<i8b>(j, 62)) + "  ";
    std::string out;
    prhist(title, counts, lo, hi, out);
    if (!out.empty())
      io_write(unit, out);
    wp mean = N == zeros ? 0.0 : sum / static_cast<wp>(N - zeros);
    // A mean this small against the range is rounding noise and is shown as a plain 0.
    if (std::abs(mean / (hi - lo)) < 1e-7)
      mean = 0.0;
    if (print_summary) {
      io_write_line(unit, format_text("(A,3G12.5,A,I6,A)",
                                      {" Min Mean Max ", lo, mean, hi, " omitting", zeros, " zeros"}));
      io_write_line(unit, "");
    }
  }
}

void reschk(error_handler &eh, i8b section, const reschk_values &v, bool list_outliers, bool extended,
            i8b nstat, reschk_result *result) {
  const i8b N = std::max<i8b>(v.N, 0), ncol = std::max<i8b>(v.ncol, 0);
  std::string tag = reschk_section_tag(section);
  const i8b cells = N * ncol;
  // column_view does no size check of its own, so both spans must hold the whole section before a
  // column is read.
  if (v.R.size() < cells || v.F.size() < cells) {
    eh.eht_add({.message = "residual checks: the residuals or fitted values hold fewer than the " +
                           std::to_string(cells) + " values of the section",
                .etype = ehs_internal});
    return;
  }
  // The two extra statistics are an optional addition: if either is too short, they are left out
  // without a message.
  const bool extra = extended && nstat >= 3 && v.S2.size() >= cells && v.S3.size() >= cells;
  std::vector<wp> SCALE, SLOPE1, SLOPE2, scaled;
  try {
    SCALE.assign(static_cast<std::size_t>(ncol), 0.0);
    SLOPE1.assign(static_cast<std::size_t>(ncol), 0.0);
    SLOPE2.assign(static_cast<std::size_t>(ncol), 0.0);
    scaled.assign(static_cast<std::size_t>(ncol), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = ncol + 1700});
    return;
  }
  bool notice = false;
  for (i8b j = 1; j <= ncol; ++j) {
    const column_view R{v.R, ncol, j}, F{v.F, ncol, j};
    // Residual limits start at 0 so that the plot range includes zero; fitted limits start
    // reversed and take their values from the data.
    wp rmin = 0, rmax = 0, fmin = 1e25, fmax = -1e25;
    for (i8b i = 1; i <= N; ++i) {
      if (is_missing_value(R(i)))
        continue;
      rmin = std::min(rmin, R(i));
      rmax = std::max(rmax, R(i));
      fmin = std::min(fmin, F(i));
      fmax = std::max(fmax, F(i));
    }
    // Has to come before the test on fmax. With no usable value fmax is still -1e25, and only the
    // widening lifts it to 1e25, where the test skips the column.
    widen_range(fmin, fmax);
    widen_range(rmin, rmax);
    const auto k = static_cast<std::size_t>(j - 1);
    // A skipped column scales by 1, as a column of zero residuals does, so that its outlier values stay
    // finite.
    SCALE[k] = 1.0;
    if (fmax > 1e10)
      continue;
    plot_column(R, F, N, rmin, rmax, fmin, fmax, tag);
    column_slopes(R, F, N, fmin, fmax, SCALE[k], SLOPE1[k], SLOPE2[k], notice);
  }

  wp total = 0;
  for (wp s : SLOPE1)
    total += std::abs(s);
  // If no column has a first slope, both slope tables and the notice are left out.
  if (total > 0) {
    slope_block(residual_file_unit, " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section", section, SLOPE1);
    if (notice)
      slope_block(report_file_unit, " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section", section, SLOPE1);
    slope_block(residual_file_unit, " SLOPES FOR LOG(SDi) on LOG(PVBari) for Section", section, SLOPE2);
    if (notice)
      for (std::string_view line : notice_lines)
        io_write_line(residual_file_unit, line);
  }

  // Moves the leading underscore out for the histogram titles: "_RvE_5" becomes "RvE_5", and
  // prdist turns that into "RvE_5_A" for the first column.
  if (tag.front() == '_')
    tag = tag.substr(1, 6) + tag.substr(6, 2);
  prdist(v.R, N, ncol, residual_file_unit, true, tag.substr(0, 8));

  i8b listed = 0;
  for (i8b E = 1; E <= N && list_outliers; ++E) {
    bool outlying = false;
    for (i8b i = 1; i <= ncol; ++i) {
      const column_view R{v.R, ncol, i}, F{v.F, ncol, i};
      const wp r = std::abs(R(E));
      // One column over its limit is enough to list the record. With a scale of 2 the limit is
      // 7.4, and a column whose fitted value is not positive does not count.
      if (r > 1e-37 && F(E) > 0.0 && r > outlier_limit * SCALE[static_cast<std::size_t>(i - 1)])
        outlying = true;
    }
    if (!outlying)
      continue;
    // Residual plus fitted value gives back the observation of the first column.
    const wp data_value = column_view{v.R, ncol, 1}(E) + column_view{v.F, ncol, 1}(E);
    for (i8b i = 1; i <= ncol; ++i)
      scaled[static_cast<std::size_t>(i - 1)] =
          column_view{v.R, ncol, i}(E) / SCALE[static_cast<std::size_t>(i - 1)];
    outlier_line(E, data_value, scaled);
    ++listed;
    if (extra) {
      // These values share the layout of the residuals but are printed as they are, without
      // division by the scale, and do not add to the count of outliers.
      for (const fspan1<const wp> &stat : {v.S2, v.S3}) {
        for (i8b i = 1; i <= ncol; ++i)
          scaled[static_cast<std::size_t>(i - 1)] = column_view{stat, ncol, i}(E);
        outlier_line(E, data_value, scaled);
      }
    }
  }
  if (listed > 0) {
    io_write_line(residual_file_unit, " The preceding lines report the data record number,");
    io_write_line(residual_file_unit, "     a data value to help identify the record, and,");
    io_write_line(residual_file_unit, "     the scaled (by an approximate standard deviation) residual.");
    io_write_line(report_file_unit, format_text("(I8,A,I0,A)", {listed, " possible outliers in Section ",
                                                                section, ": see .res file"}));
  }
  // Comes last because the vectors are moved out and cannot be used afterwards. The early returns
  // above leave the caller's result untouched.
  if (result != nullptr) {
    result->SCALE = std::move(SCALE);
    result->SLOPE1 = std::move(SLOPE1);
    result->SLOPE2 = std::move(SLOPE2);
    result->listed = listed;
  }
}

} // namespace ondrel
