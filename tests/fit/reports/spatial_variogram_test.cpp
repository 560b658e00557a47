// The sample variogram against a loop over the pairs written here with the class and sector rules,
// its printed rows and plot, and the listing and trend plot of a sequence.
#include "fit/reports/spatial_variogram.hpp"

#include "foundation/fortran_format.hpp"

#include "../../foundation/captured_unit.hpp"
#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace spatial_variogram_test {
namespace {

// Checks three results of the variogram report: the tables returned by variogram_pairs, the text
// spatvg prints from the same data, and the text strend prints for a sequence. Expected tables
// come from pairs, which visits each pair of points once, files it by sector and distance class,
// and turns the squared differences into semivariances. Printed output is captured on one Fortran
// unit, split into lines and compared with text formatted here. The tables are indexed from 0,
// while sectors, classes and the spans handed over count from 1, so many indices carry a shift of
// one.
constexpr i4b unit = 11;

// Expected tables for 8 sectors by 13 distance classes, all zero at the start. A table with fewer
// sectors leaves the remaining rows at zero, and expect_tables relies on that for the counts.
struct oracle_tables {
  std::vector<std::vector<i8b>> count = std::vector<std::vector<i8b>>(8, std::vector<i8b>(13));
  std::vector<std::vector<wp>> gamma = std::vector<std::vector<wp>>(8, std::vector<wp>(13));
};

// Sector of a pair in the slope bands of c sectors.
int sector(wp dx, wp dy, int c) {
  // A vertical pair has no finite slope, so 1000 stands in for it; that exceeds every steep limit
  // below. Swapping the two points flips both signs and leaves the slope, so the order within a
  // pair does not matter.
  const wp s = dx == 0.0 ? 1000.0 : dy / dx;
  const wp a = std::abs(s);
  if (c == 4)
    return a > wp(2.42f) ? 2 : s > wp(0.42f) ? 3 : s >= -wp(0.42f) ? 4 : 1;
  // Which side a limit belongs to matters, because slopes of exactly 1 and -1 are common on a unit
  // grid: slope 1 fails s > 1 and lands in sector 5, slope -1 passes s >= -1 and lands in sector
  // 1.
  if (c == 6)
    return a > wp(3.732f) ? 3 : s > 1 ? 4 : s > wp(0.268f) ? 5 : s > -wp(0.268f) ? 6 : s >= -1 ? 1 : 2;
  return a > 5            ? 4
         : s > 1.5        ? 5
         : s > wp(0.67f)  ? 6
         : s > wp(0.2f)   ? 7
         : s > -wp(0.2f)  ? 8
         : s > -wp(0.67f) ? 1
         : s > -1.5       ? 2
                          : 3;
}

// Needs a positive coordinate range, since the class is a distance divided by that range. The test
// of coincident points therefore does without this function.
oracle_tables pairs(const std::vector<wp> &xy, int ndims, const std::vector<wp> &v, int c) {
  oracle_tables t;
  std::vector<std::vector<wp>> sum(8, std::vector<wp>(13));
  const std::size_t n = v.size();
  wp xr = 0, yr = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      xr = std::max(xr, std::abs(xy[i * ndims] - xy[j * ndims]));
      if (ndims == 2)
        yr = std::max(yr, std::abs(xy[i * 2 + 1] - xy[j * 2 + 1]));
    }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      int k = 0, d = 0;
      if (ndims == 1) {
        // The factor just below 12 keeps the widest pair at index 11, so the thirteenth class
        // stays empty with one coordinate.
        d = static_cast<int>(std::abs(xy[i] - xy[j]) * wp(11.988f) / xr);
      } else {
        const wp dx = xy[2 * i] - xy[2 * j], dy = xy[2 * i + 1] - xy[2 * j + 1];
        // The scale is the longer side, so a diagonal can pass 12 and is capped. On a 7 by 9 grid
        // the longer side is 8: neighbours give 12 / 8 = 1.5, index 1, and opposite corners at
        // distance 10 give 15, held at 12.
        d = std::min(12, static_cast<int>(std::hypot(dx, dy) * 12 / std::max(xr, yr)));
        k = sector(dx, dy, c) - 1;
      }
      ++t.count[k][d];
      sum[k][d] += (v[i] - v[j]) * (v[i] - v[j]);
    }
  // An empty class is marked -1, except the first, which gets 0.
  for (int k = 0; k < 8; ++k)
    for (int d = 0; d < 13; ++d)
      t.gamma[k][d] = t.count[k][d] > 0 ? sum[k][d] / (2.0 * t.count[k][d]) : d == 0 ? 0.0 : -1.0;
  return t;
}

void expect_tables(const variogram_tables &got, const oracle_tables &want, int c) {
  EXPECT_EQ(got.sectors, c);
  for (int k = 0; k < 8; ++k)
    for (int d = 0; d < 13; ++d) {
      // Counts are compared in all eight rows, so sectors beyond c must hold zeros; semivariances
      // are compared only in the sectors in use.
      EXPECT_EQ(got.counts[k][d], want.count[k][d]) << "sector " << k + 1 << " class " << d + 1;
      if (k < c) {
        EXPECT_NEAR(got.gamma[k][d], want.gamma[k][d], 1e-12 * (1 + std::abs(want.gamma[k][d])))
            << "sector " << k + 1 << " class " << d + 1;
      }
    }
}

// With an empty name the heading shows the section number; otherwise it shows the name, whatever
// the section.
std::string print(i8b section, const std::vector<wp> &xy, int ndims, const std::vector<wp> &v, i8b option,
                  std::string_view name = "") {
  test_support::captured_unit u(unit);
  spatvg(section, fspan1<const wp>(xy.data(), 1, static_cast<i8b>(xy.size())), static_cast<i8b>(v.size()),
         ndims, fspan1<const wp>(v.data(), 1, static_cast<i8b>(v.size())), unit, false, name, option);
  return u.text();
}

TEST(SpatialVariogram, OneCoordinateAgainstThePairs) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<wp> pos(0.0, 50.0);
  std::normal_distribution<wp> val(0.0, 1.0);
  std::vector<wp> x, v;
  for (int i = 0; i < 40; ++i)
    x.push_back(pos(gen)), v.push_back(val(gen) + 0.05 * x.back());
  const oracle_tables want = pairs(x, 1, v, 1);
  // Option 8 asks for eight sectors, yet one coordinate has no direction and yields a single
  // sector.
  const variogram_tables got =
      variogram_pairs(fspan1<const wp>(x.data(), 1, 40), 40, 1, fspan1<const wp>(v.data(), 1, 40), 8);
  expect_tables(got, want, 1);
  EXPECT_EQ(got.counts[0][12], 0);

  // The printed row and counts: one sector labelled 0, percentages of the mean square.
  wp M = 0;
  // M is the mean square about zero, not a variance about the mean.
  for (wp y : v)
    M += y * y;
  M /= 40;
  std::vector<fmt_item> row{i8b{0}};
  // The -1 of an empty class must print as 0.0, hence the lower limit of zero.
  for (int d = 0; d < 13; ++d)
    row.emplace_back(100.0 * std::max(want.gamma[0][d], 0.0) / M);
  const std::vector<std::string> lines = scratch_lines(print(1, x, 1, v, 8));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " Spatial variogram for section   1");
  EXPECT_EQ(lines[2], format_text("(I4,13F7.1)", row));
  EXPECT_EQ(lines[3], format_text("(2X,13I7)", want.count[0]));
  EXPECT_EQ(lines.back(), " Angles: 157  135  112  90  68  45  22  0");
}

TEST(SpatialVariogram, GridSectorsAgainstThePairs) {
  std::mt19937 gen(9);
  std::normal_distribution<wp> val(0.0, 1.0);
  std::vector<wp> xy, v;
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= 9; ++j)
      xy.insert(xy.end(), {static_cast<wp>(i), static_cast<wp>(j)}), v.push_back(val(gen) + 0.3 * i);
  // Options other than 4, 6 and 8 are tried as well: 0 gives four sectors, 7 gives six and 20
  // gives eight.
  const struct {
    i8b option;
    int c;
    const char *angles;
    int step;
  } cases[] = {{4, 4, " Angles: 135  90  45  0", 45},
               {0, 4, " Angles: 135  90  45  0", 45},
               {6, 6, " Angles:  150  120   90   60   30   0", 30},
               {7, 6, " Angles:  150  120   90   60   30   0", 30},
               {8, 8, " Angles: 157  135  112  90  68  45  22  0", 22},
               {20, 8, " Angles: 157  135  112  90  68  45  22  0", 22}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.option);
    const oracle_tables want = pairs(xy, 2, v, k.c);
    const variogram_tables got = variogram_pairs(fspan1<const wp>(xy.data(), 1, 126), 63, 2,
                                                 fspan1<const wp>(v.data(), 1, 63), k.option);
    expect_tables(got, want, k.c);
    // A unit grid with at most 13 points along its longer side: no pair in the first class.
    for (int s = 0; s < k.c; ++s)
      EXPECT_EQ(got.counts[s][0], 0);
    const std::vector<std::string> lines = scratch_lines(print(-3, xy, 2, v, k.option, "field.row"));
    EXPECT_EQ(lines[1], " Spatial variogram for field.row");
    // Each sector takes two lines, percentages then counts, so sector s starts at index 2s. Its
    // label is a whole multiple of the step: with eight sectors the first row reads 7 * 22 = 154,
    // while the closing line of angles says 157.
    for (int s = 1; s <= k.c; ++s)
      EXPECT_EQ(lines[static_cast<std::size_t>(2 * s)].substr(0, 4),
                format_text("(I4)", {(k.c - s) * k.step}));
    EXPECT_EQ(lines.back(), k.angles);
  }
}

TEST(SpatialVariogram, EqualFirstCoordinatesAreNinetyDegrees) {
  const std::vector<wp> xy = {2, 1, 2, 5, 2, 9, 2, 3}, v = {1, 4, 2, 8};
  // The second number is the sector around 90 degrees, counted from 1.
  for (const auto &[option, vertical] : {std::pair{4, 2}, std::pair{6, 3}, std::pair{8, 4}}) {
    const variogram_tables t =
        variogram_pairs(fspan1<const wp>(xy.data(), 1, 8), 4, 2, fspan1<const wp>(v.data(), 1, 4), option);
    i8b total = 0;
    for (int d = 0; d < 13; ++d)
      total += t.counts[static_cast<std::size_t>(vertical - 1)][static_cast<std::size_t>(d)];
    // Four points make 4 * 3 / 2 = 6 pairs, and all must fall in that sector.
    EXPECT_EQ(total, 6) << option;
  }
}

// The plot: the largest semivariance on line 34 (label 101), the sector marks in column 1; one point
// or all values equal put every symbol on line 35, so all 35 lines print.
TEST(SpatialVariogram, PlotLines) {
  {
    // The largest semivariance comes from neighbours: squared differences 1, 1, 9, 9, 1 over 2 * 5
    // give 2.1. Their class index is int(11.988 / 5) = 2, so the symbol is expected at position 6
    // + 1 + 12 = 19.
    const std::vector<wp> x = {0, 1, 2, 3, 4, 5}, v = {0, 1, 0, 3, 0, 1};
    const oracle_tables want = pairs(x, 1, v, 1);
    wp G = 0;
    int at = 0;
    for (int d = 0; d < 13; ++d)
      if (want.gamma[0][d] > G)
        G = want.gamma[0][d], at = d;
    const std::vector<std::string> lines = scratch_lines(print(2, x, 1, v, 0));
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(0, 6), "  101 "); // nothing above line 34
    EXPECT_EQ(lines[4][static_cast<std::size_t>(6 + 1 + 6 * at)], '1') << lines[4];
    EXPECT_EQ(lines[4].size(), 6u + 78u);
    // The mark of the one sector: class 1 is empty (gamma 0), so line 1.
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 8), "    2 61");
  }
  {
    const std::vector<wp> x = {3}, v = {2};
    const std::vector<std::string> lines = scratch_lines(print(1, x, 1, v, 0));
    ASSERT_EQ(lines.size(), 2u + 2u + 35u + 1u);
    EXPECT_EQ(lines[2], format_text("(I4,13F7.1)", {i8b{0}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                                    0.0, 0.0, 0.0}));
    EXPECT_EQ(lines[4].substr(0, 8), "  104  1");
    EXPECT_EQ(lines[4].substr(6), " 1" + std::string(76, ' ')); // class 1 only: the others are empty
    EXPECT_EQ(lines[38], "    2 6" + std::string(77, ' '));
  }
  {
    // Every value 0: the mean square is 0 and every percentage prints as 0.0.
    const std::vector<wp> x = {0, 1, 2, 3}, v = {0, 0, 0, 0};
    const std::vector<std::string> lines = scratch_lines(print(1, x, 1, v, 0));
    EXPECT_EQ(lines[2], format_text("(I4,13F7.1)", {i8b{0}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                                    0.0, 0.0, 0.0}));
  }
  {
    // Zero coordinate range: every pair in the first class.
    const std::vector<wp> xy = {1, 1, 1, 1, 1, 1}, v = {1, 2, 4};
    const variogram_tables t =
        variogram_pairs(fspan1<const wp>(xy.data(), 1, 6), 3, 2, fspan1<const wp>(v.data(), 1, 3), 4);
    i8b first = 0;
    // Coincident points have no direction, so the three pairs are summed over the sectors instead
    // of being expected in one.
    for (int k = 0; k < 4; ++k)
      first += t.counts[static_cast<std::size_t>(k)][0];
    EXPECT_EQ(first, 3);
  }
}

// Section 0 gives the listing of the values, and the positive sections used here give the plot.
std::vector<std::string> trend(const std::vector<wp> &v, i8b section) {
  test_support::captured_unit u(unit);
  strend(fspan1<const wp>(v.data(), 1, static_cast<i8b>(v.size())), static_cast<i8b>(v.size()), unit,
         section);
  return scratch_lines(u.text());
}

TEST(SpatialVariogram, TrendPlotColumns) {
  // Up to 70 values are shown one per column; beyond that every f-th value is. For n = 71, f = 2
  // shows values 1, 3, ..., 71 in 36 columns.
  for (const auto &[n, columns] : {std::pair{70, 70}, std::pair{71, 36}, std::pair{141, 71}}) {
    SCOPED_TRACE(n);
    std::vector<wp> v;
    for (int i = 1; i <= n; ++i)
      v.push_back(std::sin(i / 7.0) * 10);
    const std::vector<std::string> lines = trend(v, 2);
    ASSERT_EQ(lines.size(), 8u);
    const wp hi = *std::max_element(v.begin(), v.end()), lo = *std::min_element(v.begin(), v.end());
    // Eight lines of two bands each cover 16 delta, starting half a delta above the maximum. The
    // range is less than 15 delta, so the lowest band ends below the minimum, and the small
    // constant keeps delta positive.
    const wp delta = (hi - lo) / 15 + wp(0.001f);
    const int f = n / 71 + 1;
    std::vector<int> marks(static_cast<std::size_t>(columns));
    for (int l = 1; l <= 8; ++l) {
      const std::string &line = lines[static_cast<std::size_t>(l - 1)];
      ASSERT_EQ(line.size(), 1u + columns + 8u);
      const wp g = hi - delta / 2 - 2 * (l - 1) * delta;
      EXPECT_EQ(line.substr(1 + columns), format_text("(F8.2)", {g}));
      for (int j = 1; j <= columns; ++j) {
        const wp t = v[static_cast<std::size_t>(std::min(1 + (j - 1) * f, n) - 1)];
        // The bands are open below and closed above, so a value on a border gets one mark only: an
        // apostrophe in the upper band of a line, a comma in the lower.
        const char want = g < t && t <= g + delta ? '\'' : g - delta < t && t <= g ? ',' : ' ';
        EXPECT_EQ(line[static_cast<std::size_t>(j)], want) << "line " << l << " column " << j;
        marks[static_cast<std::size_t>(j - 1)] += want != ' ';
      }
    }
    for (int m : marks)
      EXPECT_EQ(m, 1); // every shown value on exactly one line
  }
  // Levels beyond F8.2.
  const std::vector<std::string> big = trend({1e6, -2e6, 3e6}, 1);
  // The top level is about 2833333.33, ten characters in a field of eight, which Fortran fills
  // with asterisks.
  EXPECT_EQ(big[0].substr(4), "********");
}

TEST(SpatialVariogram, ListingLayoutsByMagnitude) {
  // The cases lie on or near the limits where the number of decimals changes, such as 100 against
  // 99 and 10 against 9.99.
  const struct {
    wp largest;
    const char *layout;
  } cases[] = {{123456.0, "(8F10.0)"}, {99999.0, "(8F10.1)"}, {50000.0, "(8F10.1)"}, {5000.0, "(8F10.2)"},
               {500.0, "(8F10.3)"},    {100.0, "(8F10.3)"},   {99.0, "(8F10.4)"},    {10.0, "(8F10.4)"},
               {9.99, "(8F10.5)"},     {1.0, "(8F10.5)"},     {0.5, "(8F10.6)"},     {1e-4, "(8F10.6)"},
               {5e-5, "(8G10.2)"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.layout);
    // The largest magnitude is entered as a negative value, so the layout must follow absolute
    // values. Ten values fill one line of eight and leave two for the second.
    std::vector<wp> v = {c.largest / 3,  -c.largest,    c.largest / 7, 0,
                         c.largest / 2,  c.largest / 5, c.largest / 9, c.largest / 11,
                         c.largest / 13, c.largest / 17};
    const std::vector<std::string> lines = trend(v, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], format_text(c.layout, std::vector<wp>(v.begin(), v.begin() + 8)));
    EXPECT_EQ(lines[1], format_text(c.layout, std::vector<wp>(v.begin() + 8, v.end())));
  }
}

} // namespace
} // namespace spatial_variogram_test
} // namespace ondrel
