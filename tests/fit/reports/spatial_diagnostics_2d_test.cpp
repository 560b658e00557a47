// The residual-field diagnostics: the symbol map in its layouts, the autocorrelations against sums
// over pairs of non-missing cells, the 4.5-SD lines, the percentages, the profile pictures and the
// outlier screen with its summary on the report file.
#include "fit/reports/spatial_diagnostics_2d.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/test_hooks.hpp"
#include "job/output_files.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace spatial_diagnostics_2d_test {
namespace {

struct field {
  i8b nrow, ncol;
  std::vector<wp> v;
  field(i8b r, i8b c) : nrow(r), ncol(c), v(static_cast<std::size_t>(r * c)) {}
  wp &at(i8b j, i8b i) { return v[static_cast<std::size_t>((i - 1) * ncol + j - 1)]; }
  wp at(i8b j, i8b i) const { return v[static_cast<std::size_t>((i - 1) * ncol + j - 1)]; }
  fspan1<const wp> span() const { return fspan1<const wp>(v); }
};

// Residuals within about 2 SD of 0 (variance 4), varying in both directions.
field wavy(i8b nrow, i8b ncol) {
  field f(nrow, ncol);
  for (i8b i = 1; i <= nrow; ++i)
    for (i8b j = 1; j <= ncol; ++j)
      f.at(j, i) = 3.0 * std::sin(0.9 * static_cast<wp>(j) + 0.37 * static_cast<wp>(i * i));
  return f;
}

// The symbol of R/sd, read off the scale's table.
char symbol_of(wp z) {
  const struct {
    wp below;
    char c;
  } scale[] = {{-2.25, '<'}, {-1.75, 'L'}, {-1.25, 'O'}, {-0.75, 'o'}, {-0.25, '-'},
               {0.25, ' '},  {0.75, '+'},  {1.25, 'x'},  {1.75, 'X'},  {2.25, 'H'}};
  for (const auto &s : scale)
    if (z < s.below)
      return s.c;
  return '>';
}

struct output {
  std::string res, odr;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::string::size_type p = 0;
    while (p < res.size()) {
      const auto e = res.find('\n', p);
      v.push_back(res.substr(p, e - p));
      p = e + 1;
    }
    return v;
  }
  // The lines of the symbol map, which follow its scale line.
  std::vector<std::string> map() const {
    std::vector<std::string> v;
    bool in = false;
    for (const std::string &l : lines()) {
      if (in && l.rfind("  |", 0) != 0)
        break;
      if (in)
        v.push_back(l);
      in = in || l.rfind("   <LOo- +xXH>  [se", 0) == 0;
    }
    return v;
  }
};

output run(const field &f, wp variance, i8b df = 1000, i8b print_level = 1) {
  test_support::captured_unit res(residual_file_unit), odr(report_file_unit);
  error_handler eh;
  auto2d(eh, 3, f.span(), variance, f.nrow, f.ncol, 12, df, print_level,
         {.spatial = true, .variogram_print = false, .directional = false}, "Residuals");
  EXPECT_EQ(eh.message_count, 0);
  return {res.text(), odr.text()};
}

// The autocorrelations as sums over the pairs of non-missing cells about their mean.
wp acf_oracle(const field &f, i8b r, i8b c) {
  wp m = 0.0, n = 0.0;
  for (const wp x : f.v)
    if (x != -1e-37) {
      m += x;
      n += 1.0;
    }
  m /= n;
  const auto S = [&](i8b rr, i8b cc, bool plus) {
    wp s = 0.0;
    for (i8b i = 1; i + rr <= f.nrow; ++i)
      for (i8b j = 1; j + cc <= f.ncol; ++j) {
        const wp a = plus ? f.at(j, i) : f.at(j + cc, i), b = plus ? f.at(j + cc, i + rr) : f.at(j, i + rr);
        if (a != -1e-37 && b != -1e-37)
          s += (a - m) * (b - m);
      }
    return s;
  };
  return S(std::abs(r), c, r >= 0) / S(0, 0, true);
}

TEST(Auto2d, AutocorrelationsAreSumsOverNonMissingPairs) {
  field f = wavy(9, 7);
  f.at(3, 2) = -1e-37;
  f.at(7, 9) = -1e-37;
  const acf_lags lags = auto2d_lags(9, 7, 12);
  EXPECT_EQ(lags.Lr, 3);
  EXPECT_EQ(lags.Lc, 3);
  error_handler eh;
  farray2<wp> acf;
  ASSERT_TRUE(auto2d_autocorrelations(eh, f.span(), 9, 7, lags, acf));
  for (i8b c = 0; c < lags.Lc; ++c)
    for (i8b r = 1 - lags.Lr; r <= lags.Lr - 1; ++r)
      EXPECT_NEAR(acf(r, c), acf_oracle(f, r, c), 1e-12) << r << "," << c;
  // All non-missing cells equal: no autocorrelations.
  field flat(5, 5);
  std::fill(flat.v.begin(), flat.v.end(), 2.0);
  flat.at(1, 1) = -1e-37;
  EXPECT_FALSE(auto2d_autocorrelations(eh, flat.span(), 5, 5, lags, acf));
  EXPECT_EQ(eh.message_count, 0);
}

struct layout_case {
  i8b nrow, ncol;
  std::size_t lines, width; // map lines and the symbols of the first line
  bool beside;              // the autocorrelations beside the map
};

TEST(Auto2d, SymbolMapLayouts) {
  const layout_case cases[] = {
      {12, 10, 10, 12, true},   // one line per column
      {15, 15, 15, 15, false},  // one line per row; 15 + 7 x 9 > 76
      {10, 100, 10, 75, false}, // rows cut at 75
      {100, 20, 34, 3 * 21 - 1, false}, {30, 10, 10, 30, false},
  };
  for (const layout_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.nrow) + " rows x " + std::to_string(c.ncol) + " columns");
    const field f = wavy(c.nrow, c.ncol);
    const output out = run(f, 4.0);
    const std::vector<std::string> map = out.map();
    ASSERT_EQ(map.size(), c.lines) << out.res;
    const auto close = map[0].rfind('|');
    EXPECT_EQ(close - 3, c.width) << map[0];
    const bool by_column = c.nrow <= 75 && c.ncol < c.nrow;
    if (c.nrow == 100) {
      // Blocks of one row each: line e holds rows e, e + 34, e + 68.
      for (const std::size_t e : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        std::string want = "  |";
        for (i8b b = static_cast<i8b>(e) + 1; b <= 100; b += 34) {
          for (i8b j = 1; j <= 20; ++j)
            want += symbol_of(f.at(j, b) / 2.0);
          want += '|';
        }
        EXPECT_EQ(map[e], want);
      }
    } else {
      for (std::size_t p = 0; p < map.size(); ++p)
        for (std::size_t q = 0; q < c.width; ++q) {
          const i8b a = static_cast<i8b>(p) + 1, b = static_cast<i8b>(q) + 1;
          ASSERT_EQ(map[p][3 + q], symbol_of((by_column ? f.at(a, b) : f.at(b, a)) / 2.0)) << p << "," << q;
        }
    }
    const acf_lags lags = auto2d_lags(c.nrow, c.ncol, 12);
    if (c.beside) {
      for (i8b p = 1; p <= lags.Lc; ++p) {
        std::vector<fmt_item> items{fmt_item(p)};
        std::vector<wp> want;
        for (i8b r = 1 - lags.Lr; r <= lags.Lr - 1; ++r)
          want.push_back(acf_oracle(f, r, p - 1));
        for (const wp w : want)
          items.emplace_back(w);
        EXPECT_EQ(map[static_cast<std::size_t>(p - 1)].substr(close + 1), format_text("(I4,99F7.3)", items));
      }
      EXPECT_EQ(map[static_cast<std::size_t>(lags.Lc)].size(), close + 1);
    } else {
      // The separate table: one line per column offset after the map.
      const std::vector<std::string> all = out.lines();
      const auto last_map = std::find(all.begin(), all.end(), map.back());
      for (i8b cc = 0; cc < lags.Lc; ++cc) {
        std::vector<fmt_item> items{fmt_item(cc + 1)};
        std::vector<wp> want;
        for (i8b r = 1 - lags.Lr; r <= lags.Lr - 1; ++r)
          want.push_back(acf_oracle(f, r, cc));
        for (const wp w : want)
          items.emplace_back(w);
        EXPECT_EQ(*(last_map + 1 + cc), format_text("(I4,99F6.2)", items));
      }
    }
  }
  // 30 rows by 10 columns: row offsets -5..5, column offsets 0..2.
  const acf_lags l = auto2d_lags(30, 10, 12);
  EXPECT_EQ(l.Lr, 6);
  EXPECT_EQ(l.Lc, 3);
}

TEST(Auto2d, OneColumnIsPackedInRecordOrder) {
  const field f = wavy(100, 1);
  const std::vector<std::string> map = run(f, 4.0).map();
  // t = 99 div 75 = 1, g = (100 + 1) div 2 = 50.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].size(), 3u + 50u + 1u);
  EXPECT_EQ(map[0][3 + 49], symbol_of(f.v[49] / 2.0));
  EXPECT_EQ(map[1][3], symbol_of(f.v[50] / 2.0));
}

TEST(Auto2d, SymbolsAtTheEdgesOfTheScaleAndPercentages) {
  // sd 2: 4.5 is 2.25 sd (">"), -4.5 is -2.25 sd ("L"), 0.5 is 0.25 sd ("+"), -0.5 blank.
  field f(4, 4);
  const wp row1[4] = {4.5, -4.5, 0.5, -0.5};
  for (i8b j = 1; j <= 4; ++j) {
    f.at(j, 1) = row1[j - 1];
    for (i8b i = 2; i <= 4; ++i)
      f.at(j, i) = 0.3 * static_cast<wp>(i - j);
  }
  f.at(4, 4) = -1e-37;
  const output out = run(f, 4.0);
  const std::vector<std::string> map = out.map();
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].substr(0, 8), "  |>L+ |"); // -0.25 sd is still blank
  EXPECT_EQ(map[3][6], ' ');                  // missing
  // Row order (ncol >= nrow, ncol < 26): nint(100 R / sd), missing 0.
  const auto head = out.res.find("   Residuals [Percentage of sigma =   2.000    ]\n");
  ASSERT_NE(head, std::string::npos) << out.res;
  const std::string body = out.res.substr(head);
  EXPECT_NE(body.find("\n   225 -225   25  -25\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n    15    0  -15  -30\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n    45   30   15    0\n"), std::string::npos) << body;
}

TEST(Auto2d, UnknownVarianceUsesTheRootMeanSquareOfAllCells) {
  field f = wavy(6, 6);
  f.at(2, 2) = -1e-37;
  wp ss = 0.0;
  for (const wp x : f.v)
    ss += x * x;
  const wp sd = std::sqrt(ss / 36.0);
  const output out = run(f, 1.0);
  EXPECT_NE(out.res.find(format_text("('   Residuals [Percentage of sigma = ',G11.4,']')", {sd})),
            std::string::npos);
  const std::vector<std::string> map = out.map();
  ASSERT_EQ(map.size(), 6u);
  for (i8b j = 1; j <= 6; ++j)
    EXPECT_EQ(map[1][static_cast<std::size_t>(2 + j)], j == 2 ? ' ' : symbol_of(f.at(j, 2) / sd));
}

i8b count_of(const std::string &text, const std::string &what) {
  i8b n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

TEST(Auto2d, LargeResidualsAndTheOutlierScreen) {
  // sd 1 (variance 1.0 exactly is "unknown": use 1.0000001), one residual of 6 sd in column 3, row 2.
  field f(6, 5);
  for (i8b i = 1; i <= 6; ++i)
    for (i8b j = 1; j <= 5; ++j)
      f.at(j, i) = 0.1 * static_cast<wp>((i * 7 + j * 3) % 5) - 0.2;
  f.at(3, 2) = 6.0;
  const wp var = 1.0000001, sd = std::sqrt(var);
  const std::string line =
      " Residual [section  3, column 3 (of 5), row 2 (of 6)] is" + format_text("F6.2", {6.0 / sd}) + " SD";
  const std::string screen =
      " Residual [section  3, column 3 (of 5), row 2 (of 6)] is" +
      format_text("F6.2", {static_cast<wp>(3.3f) * 6.0 / (static_cast<wp>(3.3f) * sd)}) + " SD";
  {
    // df 11 = ncol + nrow: the 4.5-SD line and the screen's line; the report file gets it again.
    const output out = run(f, var, 11);
    EXPECT_EQ(count_of(out.res, line), 2) << out.res;
    EXPECT_EQ(out.odr, screen + "\n");
  }
  {
    // df 10 < ncol + nrow: the screen only.
    const output out = run(f, var, 10);
    EXPECT_EQ(count_of(out.res, " Residual [section"), 1) << out.res;
    EXPECT_EQ(out.odr, screen + "\n");
  }
  {
    // Two outliers: counts on both files, the threshold of the last column left-adjusted.
    f.at(5, 6) = -5.0;
    const output out = run(f, var, 11);
    EXPECT_EQ(out.odr, "         2 possible outliers: in section   3 (see .res file)\n");
    std::string T = format_text("G20.12", {static_cast<wp>(3.3f) * sd});
    T.erase(T.find_last_not_of(' ') + 1);
    EXPECT_NE(out.res.find("2 possible outliers in section 3: test value " +
                           T.substr(T.find_first_not_of(' ')) + "\n"),
              std::string::npos)
        << out.res;
  }
}

TEST(Auto2d, NarrowLongFieldsScreenEachColumnByItsOwnMean) {
  // 5 columns by 30 rows: Tj = 4.125 x mean |R| of column j. Column 2 has a residual above its
  // threshold but below 3.3 sd; column 4 has its values scaled up but no outlier.
  field f(30, 5);
  for (i8b i = 1; i <= 30; ++i)
    for (i8b j = 1; j <= 5; ++j)
      f.at(j, i) = (i % 2 == 0 ? 0.1 : -0.1) * (j == 4 ? 10.0 : 1.0);
  f.at(2, 7) = 0.7;
  wp mean2 = 0.0;
  for (i8b i = 1; i <= 30; ++i)
    mean2 += std::abs(f.at(2, i));
  const wp T2 = 4.125 * mean2 / 30.0;
  const output out = run(f, 4.0, 0);
  const std::string want = " Residual [section  3, column 2 (of 5), row 7 (of 30)] is" +
                           format_text("F6.2", {static_cast<wp>(3.3f) * 0.7 / T2}) + " SD";
  EXPECT_EQ(out.odr, want + "\n");
}

TEST(Auto2d, TinyAndFlatFieldsEndEarly) {
  {
    const output out = run(wavy(1, 3), 4.0);
    EXPECT_EQ(out.res, "\n Spatial diagnostic statistics of Residuals    1    3\n");
  }
  {
    field flat(4, 4);
    std::fill(flat.v.begin(), flat.v.end(), 1.0);
    const output out = run(flat, 4.0);
    EXPECT_EQ(out.res.find("Residual Plot"), std::string::npos);
    EXPECT_EQ(out.odr, "");
  }
}

TEST(Auto2d, NegativePrintLevelLeavesOutTheMapAndPercentagesOnly) {
  const output out = run(wavy(6, 7), 4.0, 1000, -1);
  EXPECT_EQ(out.res.find("Residual Plot"), std::string::npos);
  EXPECT_EQ(out.res.find("Percentage"), std::string::npos);
  EXPECT_NE(out.res.find("\n  \n |"), std::string::npos) << out.res; // the profile pictures
}

TEST(Auto2d, AutocorrelationTableThatCannotBeHadEndsTheBlock) {
  // The variogram's table is the first guarded allocation, the autocorrelations' the second:
  // 9 rows by 7 columns give (2 x 3 - 1) x 3 = 15 values.
  const field f = wavy(9, 7);
  test_support::captured_unit res(residual_file_unit), odr(report_file_unit);
  error_handler eh;
  test_hooks::fail_guarded_allocation(1);
  auto2d(eh, 1, f.span(), 4.0, 9, 7, 12, 100, 1,
         {.spatial = true, .variogram_print = true, .directional = false}, "Residuals");
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(1).iv, 15);
  const std::string text = res.text();
  EXPECT_NE(text.find(" Abbreviated Variogram of Residuals;"), std::string::npos);
  EXPECT_EQ(text.find("Residual Plot"), std::string::npos);
  EXPECT_EQ(text.find("\n  \n"), std::string::npos);
  EXPECT_EQ(odr.text(), "");
}

TEST(Rowplt, PicturesMarkTheLargestZeroAndMissing) {
  // 4 rows by 3 columns: profiles are the columns, 4 values each; column 1 holds 2 (the largest |R|),
  // 0, missing, 0 and column 2 starts with -2.
  field f(4, 3);
  std::fill(f.v.begin(), f.v.end(), 0.0);
  f.at(1, 1) = 2.0;
  f.at(1, 3) = -1e-37;
  f.at(2, 1) = -2.0;
  test_support::captured_unit res(residual_file_unit);
  rowplt(f.span(), 3, 4, residual_file_unit);
  const std::vector<std::string> lines = output{res.text(), ""}.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "  ");
  for (std::size_t k = 1; k <= 7; ++k)
    EXPECT_EQ(lines[k].size(), 78u);
  // Rows 7 (lines[1]) down to 1 (lines[7]); row r is lines[8 - r]. Positions from 2 (index 2 after the
  // leading blank and "|").
  const auto at = [&](int row, int pos) {
    return lines[static_cast<std::size_t>(8 - row)][static_cast<std::size_t>(pos)];
  };
  // Column 1: 2 (k = 18: "*" on row 7), 0 (k = 10: "," on row 4), missing (only "-").
  EXPECT_EQ(at(7, 2), '*');
  EXPECT_EQ(at(4, 2), '-');
  EXPECT_EQ(at(4, 3), ',');
  EXPECT_EQ(at(4, 4), '-');
  for (int r = 1; r <= 7; ++r)
    if (r != 4) {
      EXPECT_EQ(at(r, 4), ' ') << r;
    }
  EXPECT_EQ(at(4, 5), ',');
  EXPECT_EQ(at(1, 6), '|');
  EXPECT_EQ(at(7, 6), '|');
  // Column 2: -2 (k = 2: "*" on row 1).
  EXPECT_EQ(at(1, 7), '*');
  EXPECT_EQ(at(4, 7), '-');
}

TEST(Rowplt, APictureHoldsAsManyProfilesAsFit) {
  // 8 rows of 10: 76 div 10 = 7 profiles would need 77 positions after the bar, so 6 go in a picture;
  // the second picture holds rows 7 and 8 and starts with its own bar.
  field f(8, 10);
  for (i8b i = 1; i <= 8; ++i)
    for (i8b j = 1; j <= 10; ++j)
      f.at(j, i) = static_cast<wp>((i + j) % 5) - 2.0;
  test_support::captured_unit res(residual_file_unit);
  rowplt(f.span(), 10, 8, residual_file_unit);
  const std::vector<std::string> lines = output{res.text(), ""}.lines();
  ASSERT_EQ(lines.size(), 16u);
  const std::string &row4 = lines[4], &next4 = lines[12];
  for (std::size_t bar = 1; bar <= 67; bar += 11)
    EXPECT_EQ(row4[bar], '|') << bar;
  EXPECT_EQ(row4.find_last_not_of(' '), 67u);
  EXPECT_EQ(next4[1], '|');
  EXPECT_EQ(next4[12], '|');
  EXPECT_EQ(next4.find_last_not_of(' '), 23u);
}

TEST(Rowplt, LongProfilesWrapIntoFurtherPictures) {
  // One profile of 100 values (1 row, 100 columns): positions 2..77, then 1..25 and the closing bar.
  field f(1, 100);
  for (i8b j = 1; j <= 100; ++j)
    f.at(j, 1) = static_cast<wp>(j % 7) - 3.0;
  test_support::captured_unit res(residual_file_unit);
  rowplt(f.span(), 100, 1, residual_file_unit);
  const std::vector<std::string> lines = output{res.text(), ""}.lines();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[8], "  ");
  // The second picture has no leading bar and the profile's closing bar at position 25.
  EXPECT_EQ(lines[12][1], '-');
  EXPECT_EQ(lines[12][25], '|');
  EXPECT_EQ(lines[12][24], '-');
}

} // namespace
} // namespace spatial_diagnostics_2d_test
} // namespace ondrel
