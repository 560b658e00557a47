/*
 * Turns the residuals of a rows-by-columns field into plain-text diagnostics on the residual file.
 * auto2d drives the work: it checks the field, settles one standard deviation sd and passes it to
 * the variogram, symbol map, percentages and outlier screen, so that these share a scale. The
 * autocorrelations come midway, and a failure there ends the block before the map, the profile
 * pictures and the outlier screen. rowplt needs no sd, as it scales by the largest absolute cell.
 */
#include "fit/reports/spatial_diagnostics_2d.hpp"

#include "fit/reports/sample_variogram_2d.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr std::string_view scale_symbols = "<LOo- +xXH>";

// The single-precision factor of the outlier screen, as the screen has always used it.
const wp outlier_factor = static_cast<wp>(3.3f);

// trunc(x) limited to lo..hi; a value that is not a number takes `nan`.
i8b limited_trunc(wp x, i8b lo, i8b hi, i8b nan) {
  // A NaN would pass through clamp, and casting it to an integer is undefined, so it is caught
  // first.
  if (std::isnan(x))
    return nan;
  return static_cast<i8b>(std::trunc(std::clamp(x, static_cast<wp>(lo), static_cast<wp>(hi))));
}

// nint that answers 0 for a value that is not a number and stays within the integer range.
i8b safe_nint(wp x) {
  if (std::isnan(x))
    return 0;
  return std::llround(std::clamp(x, -9.0e18, 9.0e18));
}

// Access is 1-based, column before row. With ncol = 5, cell (2, 3) is element 2 * 5 + 1 = 11
// counted from 0. Nothing is bounds-checked, so R must hold nrow * ncol values.
struct field {
  fspan1<const wp> R;
  i8b nrow, ncol;
  wp operator()(i8b j, i8b i) const { return R.data()[(i - 1) * ncol + (j - 1)]; }
};

// Each symbol spans half an sd, with the blank in the middle. r = 0 gives 6, the blank; r = sd
// gives 8, an x; 2.25 sd or more gives 11, the >.
char symbol(wp r, wp sd) {
  if (is_missing_value(r))
    return ' ';
  return scale_symbols[static_cast<std::size_t>(limited_trunc(2.0 * r / sd + 6.5, 1, 11, 6) - 1)];
}

std::string residual_line(i8b section, i8b j, i8b ncol, i8b i, i8b nrow, wp value) {
  static const fortran_format f(
      "(' Residual [section',I3,', column ',I0,' (of ',I0,'), row ',I0,' (of ',I0,')] is',F6.2,' SD')");
  return format_text(f, {section, j, ncol, i, nrow, value});
}

// The symbol map, with the autocorrelations beside it when they fit; returns whether they did.
bool symbol_map(const field &R, wp sd, const farray2<wp> &acf, acf_lags lags) {
  const i8b nrow = R.nrow, ncol = R.ncol;
  const bool by_column = nrow <= 75 && ncol < nrow;
  const i8b N = by_column ? ncol : nrow, L = by_column ? nrow : ncol;
  const i8b P = std::min<i8b>(L, 75);
  // An autocorrelation takes 7 characters and a line has 2 Lr - 1 of them. With P = 20, Lr = 4
  // needs 20 + 49 = 69 and fits; Lr = 5 needs 83 and does not.
  const bool beside = P + 7 * (2 * lags.Lr - 1) <= 76;
  const i4b u = residual_file_unit;
  if (P >= N) {
    static const fortran_format acf_part("(I4,99F7.3)");
    for (i8b p = 1; p <= N; ++p) {
      std::string line = "  |";
      for (i8b q = 1; q <= P; ++q)
        line += by_column ? symbol(R(p, q), sd) : symbol(R(q, p), sd);
      line += '|';
      if (p <= lags.Lc && beside) {
        std::vector<fmt_item> items{fmt_item(p)};
        for (i8b r = 1 - lags.Lr; r <= lags.Lr - 1; ++r)
          items.emplace_back(acf(r, p - 1));
        line += format_text(acf_part, items);
      }
      io_write_line(u, line);
    }
  } else if (L == 1) {
    const i8b cells = nrow * ncol, t = (cells - 1) / 75;
    const i8b g = cells <= 75 ? 75 : (cells + t) / (t + 1);
    for (i8b first = 0; first < cells; first += g) {
      std::string line = "  |";
      for (i8b k = first; k < std::min(cells, first + g); ++k)
        line += symbol(R.R.data()[k], sd);
      io_write_line(u, line + "|");
    }
  } else {
    const bool per_row = nrow > ncol;
    const i8b S = std::min(ncol, nrow), M = std::max(ncol, nrow);
    const i8b B = (std::max<i8b>(S, 75) + 1) / (S + 1), E = (M - 1) / B + 1;
    for (i8b e = 1; e <= E; ++e) {
      std::string line = "  |";
      for (i8b b = e, n = 0; b <= M && n < B; b += E, ++n) {
        for (i8b q = 1; q <= S; ++q)
          line += per_row ? symbol(R(q, b), sd) : symbol(R(b, q), sd);
        line += '|';
      }
      io_write_line(u, line);
    }
  }
  return beside;
}

// The autocorrelations as a table of their own.
void acf_table(const farray2<wp> &acf, acf_lags lags) {
  static const fortran_format f("(I4,99F6.2)");
  std::vector<fmt_item> items;
  if (lags.Lr == 1) {
    items.emplace_back(i8b{1});
    for (i8b c = 0; c < lags.Lc; ++c)
      items.emplace_back(acf(0, c));
    io_write_line(residual_file_unit, format_text(f, items));
    return;
  }
  for (i8b c = 0; c < lags.Lc; ++c) {
    items.clear();
    items.emplace_back(c + 1);
    for (i8b r = 1 - lags.Lr; r <= lags.Lr - 1; ++r)
      items.emplace_back(acf(r, c));
    io_write_line(residual_file_unit, format_text(f, items));
  }
}

// The residuals in percent of sd, row by row or column by column.
void percentages(const field &R, wp sd) {
  static const fortran_format head("(/,'   Residuals [Percentage of sigma = ',G11.4,']')");
  static const fortran_format f("(1X,25I5)");
  io_write_line(residual_file_unit, format_text(head, {sd}));
  const i8b nrow = R.nrow, ncol = R.ncol;
  // Rows are used only when they have at most 25 values, one line of the format. A field of 30
  // rows and 10 columns goes by row, one of 20 rows and 10 columns by column.
  const bool by_row = (ncol < 25 && nrow >= 26) || (ncol >= nrow && ncol < 26);
  std::vector<i8b> v;
  const auto pct = [&](wp r) { return is_missing_value(r) ? i8b{0} : safe_nint(100.0 * r / sd); };
  for (i8b a = 1; a <= (by_row ? nrow : ncol); ++a) {
    v.clear();
    for (i8b b = 1; b <= (by_row ? ncol : nrow); ++b)
      v.push_back(pct(by_row ? R(b, a) : R(a, b)));
    io_write_line(residual_file_unit, format_text(f, v));
  }
}

// The outlier screen and its summary.
void outlier_screen(i8b section, const field &R, wp sd) {
  const i8b nrow = R.nrow, ncol = R.ncol;
  wp T = outlier_factor * sd;
  if (sd == 1.0) {
    wp sum = 0.0;
    i8b nonzero = 0;
    for (i8b k = 0; k < nrow * ncol; ++k)
      if (R.R.data()[k] != 0.0) {
        sum += std::abs(R.R.data()[k]);
        ++nonzero;
      }
    T = outlier_factor * (nonzero >= 2 ? sum / static_cast<wp>(nonzero) : sum);
  }
  const bool per_column = ncol < 20 && nrow > ncol + 20;
  i8b count = 0;
  wp Tj = T;
  std::string last;
  for (i8b j = 1; j <= ncol; ++j) {
    // In a long, narrow field each column is judged by its own mean absolute residual: a mean of 2
    // sets the limit at 8.25.
    if (per_column) {
      wp sum = 0.0;
      for (i8b i = 1; i <= nrow; ++i)
        sum += std::abs(R(j, i));
      Tj = 4.125 * sum / static_cast<wp>(nrow);
    }
    for (i8b i = 1; i <= nrow; ++i)
      if (std::abs(R(j, i)) > Tj) {
        // Rescaled so that the limit in force reads 3.30: a cell at twice Tj prints 6.60, or -6.60
        // when it is negative.
        last = residual_line(section, j, ncol, i, nrow, outlier_factor * R(j, i) / Tj);
        io_write_line(residual_file_unit, last);
        ++count;
      }
  }
  if (count == 1) {
    io_write_line(report_file_unit, last);
  } else if (count >= 2) {
    static const fortran_format odr("(I10,' possible outliers: in section',I4,' (see .res file)')");
    io_write_line(report_file_unit, format_text(odr, {count, section}));
    // Tj is what the loop left behind, so with per-column limits this is the last column's.
    const std::string test = trimmed_text(format_text("G20.12", {Tj}));
    io_write_line(residual_file_unit,
                  format_text("(I0,' possible outliers in section ',I0,': test value ',A)",
                              {count, section, std::string_view(test)}));
  }
}

} // namespace

// The caps by nrow and ncol keep the offsets inside the field. 24 rows, 12 columns and a limit of
// 10 give Lr = min(8, 5, 24) = 5 and Lc = min(4, 12, 10) = 4.
acf_lags auto2d_lags(i8b nrow, i8b ncol, i8b lag_limit) {
  const i8b q = std::max<i8b>(nrow / 3, 3), q2 = std::max<i8b>(ncol / 3, 3);
  // At least the lag-0 row and column, whatever the limit asked.
  return {.Lr = std::max<i8b>(std::min({q, lag_limit / 2, nrow}), 1),
          .Lc = std::max<i8b>(std::min({q2, ncol, i8b{10}}), 1)};
}

bool auto2d_autocorrelations(error_handler &eh, fspan1<const wp> R, i8b nrow, i8b ncol, acf_lags lags,
                             farray2<wp> &acf) {
  const field X{R, nrow, ncol};
  const i8b size = (2 * lags.Lr - 1) * lags.Lc;
  // Built in a local and moved out at the end, so a failed call leaves acf untouched.
  farray2<wp> a;
  if (!alloc_guarded(eh, size, size, sizeof(wp),
                     [&] { a = farray2<wp>(1 - lags.Lr, lags.Lr - 1, 0, lags.Lc - 1); }))
    return false;
  wp m = 0.0;
  i8b n = 0;
  for (i8b k = 0; k < nrow * ncol; ++k)
    if (!is_missing_value(R.data()[k])) {
      m += R.data()[k];
      ++n;
    }
  if (n == 0)
    return false;
  m /= static_cast<wp>(n);
  for (i8b c = 0; c < lags.Lc; ++c)
    for (i8b r = 0; r < lags.Lr; ++r) {
      wp plus = 0.0, minus = 0.0;
      for (i8b i = 1; i <= nrow - r; ++i)
        for (i8b j = 1; j <= ncol - c; ++j) {
          // a1 and b1 are r rows and c columns apart along one diagonal, a2 and b2 along the
          // other, so one pass fills offsets r and -r. At r = 0 both sums cover the same pairs.
          const wp a1 = X(j, i), b1 = X(j + c, i + r), a2 = X(j + c, i), b2 = X(j, i + r);
          if (!is_missing_value(a1) && !is_missing_value(b1))
            plus += (a1 - m) * (b1 - m);
          if (!is_missing_value(a2) && !is_missing_value(b2))
            minus += (a2 - m) * (b2 - m);
        }
      a(r, c) = plus;
      a(-r, c) = minus;
    }
  // Dividing by the lag-0 sum makes that entry 1. The sums are not adjusted for their number of
  // pairs, so long lags, with fewer pairs, tend towards 0.
  const wp D = a(0, 0);
  if (D == 0.0)
    return false;
  for (i8b c = 0; c < lags.Lc; ++c)
    for (i8b r = 1 - lags.Lr; r <= lags.Lr - 1; ++r)
      a(r, c) /= D;
  acf = std::move(a);
  return true;
}

void auto2d(error_handler &eh, i8b section, fspan1<const wp> R, wp variance, i8b nrow, i8b ncol,
            i8b lag_limit, i8b df, i8b print_level, const spatial_report_switches &sw,
            std::string_view name) {
  eht_scope scope(eh, "AUTO2D");
  const i4b u = residual_file_unit;
  static const fortran_format heading("(/,' Spatial diagnostic statistics of ',A,2I5)");
  io_write_line(u, format_text(heading, {name, nrow, ncol}));
  const i8b cells = sat_mul(nrow, ncol);
  if (nrow < 1 || ncol < 1 || cells < 4)
    return;
  if (R.size() < cells) {
    eh.eht_add({.message = "the residual field of section " + std::to_string(section) +
                           " holds fewer values than its rows and columns",
                .etype = ehs_internal});
    return;
  }
  const field X{R, nrow, ncol};

  wp sd = std::sqrt(variance);
  if (variance == 1.0) {
    wp ss = 0.0;
    for (i8b k = 0; k < cells; ++k)
      ss += R.data()[k] * R.data()[k];
    sd = std::sqrt(ss / static_cast<wp>(cells));
  }

  if (std::max(ncol, nrow) <= 9999) {
    s2dsvg(eh, name, R, nrow, ncol, sd, u, sw.variogram_print, sw.directional, missing_value);
    if (eh.terminate)
      return;
  }

  if (ncol >= 2 && nrow >= 2 && ncol + nrow <= 10000 && df >= ncol + nrow)
    for (i8b j = 1; j <= ncol; ++j)
      for (i8b i = 1; i <= nrow; ++i)
        if (!is_missing_value(X(j, i)) && std::abs(X(j, i)) / sd > 4.5)
          io_write_line(u, residual_line(section, j, ncol, i, nrow, std::abs(X(j, i)) / sd));

  const acf_lags lags = auto2d_lags(nrow, ncol, lag_limit);
  farray2<wp> acf;
  // When all present cells are equal the block ends here. A field of zeros, whose root mean square
  // sd is 0, therefore does not reach the divisions of the map.
  if (!auto2d_autocorrelations(eh, R, nrow, ncol, lags, acf))
    return;

  if (print_level >= 0) {
    io_write_line(u, "  Residual Plot   and    Autocorrelations");
    io_write_line(u, format_text("('   <LOo- +xXH>  [se',F8.3,']')",
                                 {1.0 / std::sqrt(static_cast<wp>(std::max<i8b>(df, 1)))}));
    if (!symbol_map(X, sd, acf, lags))
      acf_table(acf, lags);
    percentages(X, sd);
  }
  if (cells <= 9999)
    rowplt(R, ncol, nrow, u);
  outlier_screen(section, X, sd);
}

void rowplt(fspan1<const wp> R, i8b ncol, i8b nrow, i4b unit) {
  if (ncol < 1 || nrow < 1 || R.size() < nrow * ncol)
    return;
  const field X{R, nrow, ncol};
  wp M = 0.0;
  for (i8b k = 0; k < nrow * ncol; ++k)
    M = std::max(M, std::abs(R.data()[k]));
  const bool by_row = nrow < ncol;
  const i8b profiles = by_row ? nrow : ncol, L = by_row ? ncol : nrow;
  // Profiles per picture; a profile longer than a picture wraps onto the next.
  i8b f = std::max<i8b>(76 / L, 1);
  // The closing bar makes a profile L + 1 wide. With L = 25 three profiles would take 78 columns,
  // so f drops to 2; with L = 20 they take 63 and f stays 3.
  if ((L + 1) * f > 76 && 76 / L > 1)
    --f;

  constexpr std::size_t width = 77;
  std::vector<std::string> pic(8, std::string(width, ' '));
  for (i8b r = 1; r <= 7; ++r)
    pic[static_cast<std::size_t>(r)][0] = '|';
  std::size_t pos = 2; // 1-based position of the next mark
  bool pending = false;
  // Prints the rows from 7 down, so that larger values stand higher, then clears them. fresh
  // restores the left bar, which a profile continued from a full picture goes without.
  const auto flush = [&](bool fresh) {
    io_write_line(unit, "  ");
    for (i8b r = 7; r >= 1; --r)
      io_write_line(unit, " " + pic[static_cast<std::size_t>(r)]);
    for (i8b r = 1; r <= 7; ++r) {
      pic[static_cast<std::size_t>(r)].assign(width, ' ');
      if (fresh)
        pic[static_cast<std::size_t>(r)][0] = '|';
    }
    pending = false;
  };
  const auto advance = [&] {
    pending = true;
    if (pos == width) {
      flush(false);
      pos = 1;
    } else {
      ++pos;
    }
  };
  for (i8b p = 1; p <= profiles; ++p) {
    for (i8b q = 1; q <= L; ++q) {
      const wp v = by_row ? X(q, p) : X(p, q);
      pic[4][pos - 1] = '-';
      // v = 0 gives 10 and row 4, the zero line; M / 2 gives 14 and row 6; M gives 18 and -M gives
      // 2, the stars at top and bottom. Two values of k share a row: the even one is its lower
      // half, a comma, the odd one its upper half, an apostrophe.
      const i8b k = limited_trunc(M > 0.0 ? 8.0 * v / M + 10.5 : 10.5, 0, 20, 10);
      if (k < 4)
        pic[1][pos - 1] = '*';
      else if (!is_missing_value(v)) {
        if (k < 18)
          pic[static_cast<std::size_t>(k / 2 - 1)][pos - 1] = k % 2 == 0 ? ',' : '\'';
        else
          pic[7][pos - 1] = '*';
      }
      advance();
    }
    for (i8b r = 1; r <= 7; ++r)
      pic[static_cast<std::size_t>(r)][pos - 1] = '|';
    advance();
    if (p % f == 0 && p < profiles && pending) {
      flush(true);
      pos = 2;
    }
  }
  // Nothing is pending when the last mark filled a picture, as advance has printed it already, so
  // no blank picture follows.
  if (pending)
    flush(false);
}

} // namespace ondrel
