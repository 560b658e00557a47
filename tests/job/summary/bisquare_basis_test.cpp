#include "job/summary/bisquare_basis.hpp"

#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace bisquare_basis_test {
namespace {

struct laid {
  error_handler eh;
  bisquare_grid grid;
  i8b levels = -1;
  std::vector<std::string> lines;
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (i8b k = 1; k <= eh.message_count; ++k)
      t.push_back(eh.messages[k - 1].message);
    return t;
  }
};

// Grids over X in [0, xmax] and Y in [0, ymax], both with mean 0 (so the origins are two steps below 0).
laid lay(i8b k, wp xmax, wp ymax, i8b y_field = 2, bool report = false) {
  laid l;
  bisquare(l.eh, report, "bis(x,y)", l.levels, k, y_field, {0.0, 0.0, xmax}, {0.0, 0.0, ymax}, l.grid,
           l.lines);
  return l;
}

// The requested steps over the summed ranges (15): fewer than 5 give 15, above 100 they are divided by
// 10 until no longer above 100.
TEST(bisquare, StepsOverTheSummedRanges) {
  const std::vector<std::pair<i8b, wp>> cases = {{0, 15.0},    {4, 15.0},     {5, 5.0},     {150, 15.0},
                                                 {100, 100.0}, {1000, 100.0}, {1001, 10.01}};
  for (const auto &[k, d] : cases) {
    SCOPED_TRACE(k);
    const laid l = lay(k, 10.0, 5.0);
    EXPECT_NEAR(l.grid.step, 15.0 / d, 1e-12);
    EXPECT_EQ(l.levels, l.grid.nfun_total);
  }
}

// Unit steps: X over [0, 2] gives 5 fine points with the single step-9 point in the centre (phase 6);
// Y over [0, 7] gives 10 with step-9 points 1 and 10 (phase 8).
TEST(bisquare, GridsAndCountsOnUnitSteps) {
  const laid l = lay(9, 2.0, 7.0);
  const bisquare_grid &g = l.grid;
  EXPECT_EQ(g.step, 1.0);
  EXPECT_EQ(g.x0, -2.0);
  EXPECT_EQ(g.y0, -2.0);
  EXPECT_EQ(g.nx, 5);
  EXPECT_EQ(g.ny, 10);
  EXPECT_EQ(g.offx, 6);
  EXPECT_EQ(g.offy, 8);
  EXPECT_EQ(g.nfun1, 50);
  EXPECT_EQ(g.nfun12, 58);
  EXPECT_EQ(g.nfun_total, 60);
  EXPECT_EQ(l.levels, 60);
  EXPECT_EQ(g.r1sq, 2.25);
  EXPECT_EQ(g.r2sq, 20.25);
  EXPECT_EQ(g.r3sq, 182.25);
}

// Every column at random points against the dense scan of the grid written from the column rules: the
// same non-zero pattern (each within its radius) and values (1 - d²/r²)².
TEST(bisquare, BasisAtRandomPointsMatchesTheDenseScan) {
  const laid l = lay(40, 23.0, 17.0);
  const bisquare_grid &g = l.grid;
  std::mt19937_64 rng(95);
  std::uniform_real_distribution<wp> ux(-3.0, 26.0), uy(-3.0, 20.0);
  std::vector<std::pair<i8b, wp>> entries;
  for (int p = 0; p < 200; ++p) {
    const wp x = ux(rng), y = uy(rng);
    std::map<i8b, wp> dense;
    for (i8b i = 1; i <= g.nx; ++i)
      for (i8b j = 1; j <= g.ny; ++j) {
        const wp dx = x - (g.x0 + i * g.step), dy = y - (g.y0 + j * g.step), d2 = dx * dx + dy * dy;
        const auto put = [&](i8b column, wp radius) {
          const wp r2 = radius * radius * g.step * g.step;
          if (d2 < r2)
            dense[column] = (1.0 - d2 / r2) * (1.0 - d2 / r2);
        };
        put((i - 1) * g.ny + j, 1.5);
        if ((g.offx + i) % 3 == 0 && (g.offy + j) % 3 == 0)
          put(g.nfun1 + ((i - 1) / 3) * ((g.ny + 2) / 3) + (j - 1) / 3 + 1, 4.5);
        if ((g.offx + i) % 9 == 0 && (g.offy + j) % 9 == 0)
          put(g.nfun12 + ((i - 1) / 9) * ((g.ny + 8) / 9) + (j - 1) / 9 + 1, 13.5);
      }
    bisqubasisfun(x, y, g, entries);
    ASSERT_EQ(entries.size(), dense.size()) << "point " << p;
    auto d = dense.begin();
    for (const auto &[column, v] : entries) {
      EXPECT_EQ(column, d->first);
      EXPECT_NEAR(v, d->second, 1e-14);
      EXPECT_GE(column, 1);
      EXPECT_LE(column, g.nfun_total);
      ++d;
    }
  }
}

// On a fine point that is also a coarse point of both levels the three columns are 1; at exactly 1.5
// steps from a fine point its column is not set.
TEST(bisquare, GridPointsAndTheStrictRadius) {
  const laid l = lay(9, 2.0, 7.0);
  const bisquare_grid &g = l.grid;
  std::vector<std::pair<i8b, wp>> entries;
  // Fine point (3, 10): offx + 3 = 9 and offy + 10 = 18.
  bisqubasisfun(g.x0 + 3.0, g.y0 + 10.0, g, entries);
  std::map<i8b, wp> at(entries.begin(), entries.end());
  EXPECT_EQ(at[(3 - 1) * g.ny + 10], 1.0);
  EXPECT_EQ(at[g.nfun1 + ((3 - 1) / 3) * 4 + (10 - 1) / 3 + 1], 1.0);
  EXPECT_EQ(at[g.nfun12 + ((3 - 1) / 9) * 2 + (10 - 1) / 9 + 1], 1.0);
  bisqubasisfun(g.x0 + 1.0 + 1.5, g.y0 + 1.0, g, entries);
  for (const auto &[column, v] : entries)
    EXPECT_NE(column, 1) << v;
}

// Without a Y field, or with neither coordinate varying, there is no grid: an error that does not stop
// at once, and 0 levels.
TEST(bisquare, NoGridWithoutTwoVaryingCoordinates) {
  struct case_t {
    i8b y_field;
    wp range;
    const char *message;
  };
  for (const case_t &c : {case_t{0, 5.0, "Need X and Y coords for BISQUARE function"},
                          case_t{2, 0.0, "no range in the X and Y coordinates of bis(x,y)"}}) {
    SCOPED_TRACE(c.message);
    const laid l = lay(9, c.range, c.range, c.y_field);
    EXPECT_EQ(l.levels, 0);
    EXPECT_EQ(l.grid.nfun_total, 0);
    EXPECT_FALSE(l.eh.terminate);
    ASSERT_EQ(l.texts(), std::vector<std::string>{c.message});
    EXPECT_EQ(l.eh.messages[0].etype, ehs_error);
    std::vector<std::pair<i8b, wp>> entries{{1, 1.0}};
    bisqubasisfun(0.0, 0.0, l.grid, entries);
    EXPECT_TRUE(entries.empty());
  }
}

// The set-up lines of the report, in order.
TEST(bisquare, ReportLines) {
  const laid l = lay(9, 2.0, 7.0, 2, true);
  ASSERT_EQ(l.lines.size(), 16u);
  EXPECT_EQ(l.lines[0], "");
  EXPECT_EQ(l.lines[1], "  Setup for model term  bis(x,y)"); // list-directed: a blank before each item
  EXPECT_EQ(l.lines[2].rfind(" Bisquare design grid Min Mean Max of X", 0), 0u);
  EXPECT_EQ(l.lines[3].substr(0, 13), "   5 points: ");
  EXPECT_EQ(l.lines[4], " Step 3 and Step 9 grids coincide at base grid point   3");
  EXPECT_EQ(l.lines[5].rfind(" Bisquare design grid Min Mean Max of Y", 0), 0u);
  EXPECT_EQ(l.lines[6].substr(0, 13), "  10 points: ");
  EXPECT_EQ(l.lines[7], " Step 3 and Step 9 grids coincide at base grid point   1");
  EXPECT_EQ(l.lines[8], " There are therefore  50 Level 1 basis functions (5x10)");
  EXPECT_EQ(l.lines[9], std::string(25, ' ') + "8 Level 2 basis functions (2x4)");
  EXPECT_EQ(l.lines[10], std::string(25, ' ') + "2 Level 3 basis functions (1x2); Total   60");
  EXPECT_EQ(l.lines[11], " although some may be null if there are no actual data points");
  EXPECT_EQ(l.lines[12], " near the grid points.  The bisquare basis function is");
  EXPECT_EQ(l.lines[13], " (1-MAX(D2/R2,1))^2 where D2 is the squared euclidean distance");
  EXPECT_EQ(l.lines[14], "from the data point to the grid point, and R2 is (  1.0000    *r)^2");
  EXPECT_EQ(l.lines[15], "and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively.");
}

} // namespace
} // namespace bisquare_basis_test
} // namespace ondrel
