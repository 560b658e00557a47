// The two-dimensional sample variogram: its distance classes, its pair sums against a direct loop over
// all pairs, and its printed tables.
#include "fit/reports/sample_variogram_2d.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/test_hooks.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace ondrel {
namespace sample_variogram_2d_test {
namespace {

constexpr i4b unit = 11;

// The class of a distance, read off the printed table of classes.
i8b table_class(i8b d) {
  if (d <= 8)
    return d + 1;
  struct band {
    i8b lo, hi, c;
  };
  static const band bands[] = {{9, 9, 9},    {10, 13, 10},  {14, 19, 11},   {20, 27, 12},
                               {28, 37, 13}, {38, 49, 14},  {50, 63, 15},   {64, 79, 16},
                               {80, 97, 17}, {98, 117, 18}, {118, 139, 19}, {140, 163, 20}};
  for (const band &b : bands)
    if (d >= b.lo && d <= b.hi)
      return b.c;
  return 21;
}

TEST(SampleVariogram2d, ClassesFollowTheTableForEveryDistance) {
  const farray1<i8b> cls = s2dsvg_classes(201);
  for (i8b d = 0; d <= 200; ++d)
    EXPECT_EQ(cls(d + 1), table_class(d)) << "distance " << d;
  // The label of a class is its largest distance.
  for (i8b c = 1; c <= 20; ++c) {
    i8b largest = 0;
    for (i8b d = 0; d <= 200; ++d)
      if (table_class(d) == c)
        largest = d;
    EXPECT_EQ(s2dsvg_class_label(c), largest) << "class " << c;
  }
  EXPECT_EQ(s2dsvg_classes(0).size(), 0);
}

// A field ncol x nrow, column index fastest.
struct field {
  i8b nrow, ncol;
  std::vector<wp> v;
  wp &at(i8b j, i8b i) { return v[static_cast<std::size_t>((i - 1) * ncol + j - 1)]; }
  wp at(i8b j, i8b i) const { return v[static_cast<std::size_t>((i - 1) * ncol + j - 1)]; }
  fspan1<const wp> span() const { return fspan1<const wp>(v); }
};

field smooth_field(i8b nrow, i8b ncol) {
  field f{nrow, ncol, std::vector<wp>(static_cast<std::size_t>(nrow * ncol))};
  for (i8b i = 1; i <= nrow; ++i)
    for (i8b j = 1; j <= ncol; ++j)
      f.at(j, i) =
          std::sin(0.7 * static_cast<wp>(j)) + 0.3 * static_cast<wp>(i * i) - 0.11 * static_cast<wp>(j * i);
  return f;
}

// Every ordered pair of cells whose first cell is not in an earlier row than the second, keyed by
// (column class, row class).
struct oracle_cell {
  wp sum = 0.0, count = 0.0;
};
std::map<std::pair<i8b, i8b>, oracle_cell> oracle_sums(const field &f, bool directional, wp missing) {
  std::map<std::pair<i8b, i8b>, oracle_cell> out;
  for (i8b i = 1; i <= f.nrow; ++i)
    for (i8b j = 1; j <= f.ncol; ++j)
      for (i8b i2 = 1; i2 <= f.nrow; ++i2)
        for (i8b j2 = 1; j2 <= f.ncol; ++j2) {
          if (i2 > i || f.at(j, i) == missing || f.at(j2, i2) == missing)
            continue;
          const i8b dc = j - j2, rc = table_class(i - i2);
          if (std::abs(dc) > 164 || rc == 21)
            continue;
          const i8b c = table_class(std::abs(dc));
          const i8b k = !directional ? c : (dc > 0 ? c - 1 : (dc < 0 ? 1 - c : 0));
          oracle_cell &o = out[{k, rc}];
          o.sum += (f.at(j, i) - f.at(j2, i2)) * (f.at(j, i) - f.at(j2, i2));
          o.count += 1.0;
        }
  return out;
}

TEST(SampleVariogram2d, PairSumsMatchADirectLoopOverAllPairs) {
  field f = smooth_field(7, 6);
  f.at(2, 3) = -1e-37;
  f.at(6, 7) = -1e-37;
  f.at(1, 1) = -1e-37;
  for (const bool directional : {false, true}) {
    SCOPED_TRACE(directional ? "directional" : "not directional");
    error_handler eh;
    s2dsvg_sums s;
    ASSERT_TRUE(s2dsvg_pairs(eh, f.span(), f.nrow, f.ncol, directional, -1e-37, s));
    const auto o = oracle_sums(f, directional, -1e-37);
    for (i8b k = -21; k <= 21; ++k)
      for (i8b r = 1; r <= 21; ++r) {
        const auto it = o.find({k, r});
        const oracle_cell want = it == o.end() ? oracle_cell{} : it->second;
        EXPECT_EQ(s.count(k, r), want.count) << k << "," << r;
        EXPECT_NEAR(s.sum(k, r), want.sum, 1e-12 * (1.0 + want.sum)) << k << "," << r;
      }
  }
}

TEST(SampleVariogram2d, LongFieldsLeaveOutTheLastRowClassAndFarColumns) {
  // 170 rows by 170 columns: rows 164 apart and columns more than 164 apart are never paired.
  field f = smooth_field(170, 170);
  error_handler eh;
  s2dsvg_sums s;
  ASSERT_TRUE(s2dsvg_pairs(eh, f.span(), f.nrow, f.ncol, false, 1e300, s));
  for (i8b k = -21; k <= 21; ++k)
    EXPECT_EQ(s.count(k, 21), 0.0);
  // Column class 21 holds distances 164 only (165..169 are too far): 6 column pairs per row pair, both
  // orders; row class 20 (distances 140..163): sum over those distances of the row pairs (170 - d).
  wp row_pairs = 0.0;
  for (i8b d = 140; d <= 163; ++d)
    row_pairs += static_cast<wp>(170 - d);
  EXPECT_EQ(s.count(21, 20), row_pairs * 12.0);
}

// The printed variogram of the field X(j, i) = m j, 4 x 4: V is m^2 d^2 / 2 for column distance d.
struct linear_case {
  wp m, scale;
  const char *range_line, *factor_line, *full_row;
};

TEST(SampleVariogram2d, LinearFieldPrintsItsTablesAndFactor) {
  const linear_case cases[] = {
      {1.0, 1.0, " range       0.000 <LOo-.+xXH>       2.000 as Percent of max", "(times   1.000    )",
       " 0.00 0.50 2.00"},
      {std::sqrt(2.0), 1.0, " range       0.000 <LOo-.+xXH>       4.000 as Percent of max",
       "(times   1.000    )", " 0.00 1.00 4.00"},
      {std::sqrt(10.0), 1.0, " range       0.000 <LOo-.+xXH>      20.000 as Percent of max",
       "(times  0.1000    )", " 0.00 0.50 2.00"},
      // The values are divided by the scale squared: vtop 0.5, factor 4; the range is shown unscaled.
      {1.0, 2.0, " range       0.000 <LOo-.+xXH>       2.000 as Percent of max", "(times   4.000    )",
       " 0.00 0.50 2.00"},
  };
  for (const linear_case &c : cases) {
    SCOPED_TRACE(c.range_line);
    field f{4, 4, std::vector<wp>(16)};
    for (i8b i = 1; i <= 4; ++i)
      for (i8b j = 1; j <= 4; ++j)
        f.at(j, i) = c.m * static_cast<wp>(j);
    test_support::captured_unit out(unit);
    error_handler eh;
    s2dsvg(eh, "field", f.span(), 4, 4, c.scale, unit, true, false, -1e-37);
    EXPECT_EQ(eh.message_count, 0);
    const std::string want = std::string(" Abbreviated Variogram of field;\n") + c.range_line +
                             "\n"
                             " Lag  0 *O>    0  25 100\n"
                             " Lag  1 <O>    0  25 100\n"
                             " Lag  2 <O>    0  25 100\n"
                             " Legend: The characters <, L, O, o, -, ., +, x, X, H and > each represent\n"
                             "                        9% of the range; * represents NA.\n"
                             " Variogram values " +
                             c.factor_line + "\n Lag  0" + c.full_row + "\n Lag  1" + c.full_row +
                             "\n Lag  2" + c.full_row + "\n";
    EXPECT_EQ(out.text(), want);
  }
}

// The value of every shown cell from the direct loop, for the expected tables.
struct shown {
  std::vector<std::vector<wp>> V, n;
};
shown shown_cells(const field &f, bool directional, i8b rmax, i8b k1, i8b k2) {
  const auto o = oracle_sums(f, directional, -1e-37);
  shown s;
  for (i8b r = 1; r <= rmax; ++r) {
    s.V.emplace_back();
    s.n.emplace_back();
    for (i8b k = k1; k <= k2; ++k) {
      const auto it = o.find({k, r});
      oracle_cell c = it == o.end() ? oracle_cell{} : it->second;
      if (r == 1 && k == (directional ? 0 : 1))
        c.count = 0.0;
      s.V.back().push_back(c.count > 0.0 ? 0.5 * c.sum / c.count : c.sum);
      s.n.back().push_back(c.count);
    }
  }
  return s;
}

TEST(SampleVariogram2d, FiveRowsTwelveColumnsShowFourRowClassesAndNineColumnClasses) {
  // Row 5 columns 9-12 and row 4 column 12 missing: the directional cell (+8, row class 4) keeps 5
  // pairs and shows "*".
  field f = smooth_field(5, 12);
  for (i8b j = 9; j <= 12; ++j)
    f.at(j, 5) = -1e-37;
  f.at(12, 4) = -1e-37;
  for (const bool directional : {false, true}) {
    SCOPED_TRACE(directional ? "directional" : "not directional");
    const i8b k1 = directional ? -8 : 1, k2 = directional ? 8 : 9;
    const shown s = shown_cells(f, directional, 4, k1, k2);
    if (directional) {
      EXPECT_EQ(s.n[3][16], 5.0);
    }
    wp vmin = 1e12, vmax = -1e12;
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t k = 0; k < s.V[r].size(); ++k)
        if (s.n[r][k] > 5.0) {
          vmin = std::min(vmin, s.V[r][k]);
          vmax = std::max(vmax, s.V[r][k]);
        }
    ASSERT_LT(vmin, vmax);
    std::string want =
        " Abbreviated Variogram of plots.yield; rows relate to plots.\n" +
        format_text("(' range',F12.3,' <LOo-.+xXH>',F12.3,' as Percent of max')", {vmin, vmax}) + "\n";
    const std::string sym = "<LOo-.+xXH>";
    for (std::size_t r = 0; r < 4; ++r) {
      std::string line = " Lag" + format_text("I3", {static_cast<i8b>(r)}) + " ";
      std::string pct;
      for (std::size_t k = 0; k < s.V[r].size(); ++k) {
        if (s.n[r][k] > 5.0) {
          const auto c =
              static_cast<std::size_t>(std::trunc((s.V[r][k] - vmin) * 10.99f / (vmax - vmin) + 1.0));
          line += sym[std::min<std::size_t>(c, 11) - 1];
        } else {
          line += '*';
        }
        pct += format_text("I4", {std::llround(100.0 * s.V[r][k] / vmax)});
      }
      want += line + " " + pct + "\n";
    }
    want += " Legend: The characters <, L, O, o, -, ., +, x, X, H and > each represent\n"
            "                        9% of the range; * represents NA.\n";
    const wp F = vmax > 1.0 && vmax < 10.0 ? 1.0 : 2.0 / (vmin + vmax);
    want += format_text("(' Variogram values (times ',G11.4,')')", {F}) + "\n";
    for (std::size_t r = 0; r < 4; ++r) {
      want += " Lag" + format_text("I3", {static_cast<i8b>(r)});
      for (const wp v : s.V[r])
        want += format_text("F5.2", {v * F});
      want += "\n";
    }
    test_support::captured_unit out(unit);
    error_handler eh;
    s2dsvg(eh, "plots.yield    ", f.span(), 5, 12, 1.0, unit, true, directional, -1e-37);
    EXPECT_EQ(eh.message_count, 0);
    const std::string got = out.text();
    EXPECT_EQ(got, want);
    if (directional) {
      EXPECT_NE(got.find(" Lag  3 "), std::string::npos);
    }
  }
}

TEST(SampleVariogram2d, RowsWithoutWellFilledCellsAreDroppedFromTheFirst) {
  // Rows 4-6 of a 6-row field are missing except one cell each: row classes 4 and 5 hold no cell of
  // more than 5 pairs (the field shows classes 1 to 5), so the tables stop after row class 3.
  field f = smooth_field(6, 8);
  for (i8b i = 4; i <= 6; ++i)
    for (i8b j = 2; j <= 8; ++j)
      f.at(j, i) = -1e-37;
  test_support::captured_unit out(unit);
  error_handler eh;
  s2dsvg(eh, "f", f.span(), 6, 8, 1.0, unit, true, false, -1e-37);
  const std::string got = out.text();
  EXPECT_NE(got.find(" Lag  2 "), std::string::npos);
  EXPECT_EQ(got.find(" Lag  3"), std::string::npos);
  EXPECT_EQ(got.find(" Lag  4"), std::string::npos);
}

TEST(SampleVariogram2d, WideDirectionalRowsContinueTheirPercentagesInLinesOfTwentyFive) {
  // 40 columns: Kmax 13, so the 25 signed column classes -12..12 fit one line; 100 columns: Kmax 17,
  // 33 classes, and the last 8 percentages go on a line of their own.
  for (const i8b ncol : {40, 100}) {
    field f = smooth_field(3, ncol);
    test_support::captured_unit out(unit);
    error_handler eh;
    s2dsvg(eh, "wide", f.span(), 3, ncol, 1.0, unit, true, true, -1e-37);
    const std::string got = out.text();
    const auto lag0 = got.find(" Lag  0 ");
    ASSERT_NE(lag0, std::string::npos);
    const auto eol = got.find('\n', lag0);
    const std::string first = got.substr(lag0, eol - lag0);
    const i8b classes = ncol == 40 ? 25 : 33;
    EXPECT_EQ(static_cast<i8b>(first.size()), 8 + classes + 1 + 4 * std::min<i8b>(classes, 25));
    const std::string next = got.substr(eol + 1, got.find('\n', eol + 1) - eol - 1);
    if (classes > 25) {
      EXPECT_EQ(static_cast<i8b>(next.size()), 4 * (classes - 25)) << next;
    } else {
      EXPECT_EQ(next.substr(0, 5), " Lag ");
    }
  }
}

TEST(SampleVariogram2d, NothingIsPrintedWithoutPrintOrWithoutSpread) {
  const field f = smooth_field(5, 5);
  field flat{5, 5, std::vector<wp>(25, 3.0)};
  struct c {
    const field *f;
    bool print;
  } cases[] = {{&f, false}, {&flat, true}};
  for (const c &k : cases) {
    test_support::captured_unit out(unit);
    error_handler eh;
    s2dsvg(eh, "x", k.f->span(), 5, 5, 1.0, unit, k.print, false, -1e-37);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(eh.message_count, 0);
  }
}

TEST(SampleVariogram2d, AFieldShorterThanItsShapeIsAnError) {
  const field f = smooth_field(5, 6);
  test_support::captured_unit out(unit);
  error_handler eh;
  s2dsvg(eh, "x", f.span(), 6, 6, 1.0, unit, true, false, -1e-37);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(out.text(), "");
}

TEST(SampleVariogram2d, AllocationFailureReportsTheCellCount) {
  const field f = smooth_field(5, 6);
  test_support::captured_unit out(unit);
  error_handler eh;
  test_hooks::fail_guarded_allocation(0);
  s2dsvg(eh, "x", f.span(), 5, 6, 1.0, unit, true, false, -1e-37);
  EXPECT_TRUE(eh.terminate);
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, -999);
  EXPECT_EQ(eh.msg(1).iv, 30);
  EXPECT_EQ(out.text(), "");
}

} // namespace
} // namespace sample_variogram_2d_test
} // namespace ondrel
