#include "job/summary/spline_basis.hpp"

#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ondrel {
namespace {

constexpr wp miss = -1e-37;

// Degrees 0..2 over 1, 2, 3: the values of the orthonormal polynomials, a tie at degree 0, and a degree
// beyond the points.
TEST(gorpol, DegreeByDegreeOverThreePoints) {
  const std::vector<wp> x{1, 2, 3};
  std::vector<wp> p(3), pm1(3);
  wp a = 0.0;
  i8b ifail = -1;
  gorpol(0, x, p, pm1, 3, a, ifail);
  EXPECT_EQ(ifail, 0);
  for (wp v : p)
    EXPECT_NEAR(v, 1.0 / std::sqrt(3.0), 1e-15);
  gorpol(1, x, p, pm1, 3, a, ifail);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(a, 2.0);
  EXPECT_NEAR(p[0], -std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(p[1], 0.0, 1e-15);
  EXPECT_NEAR(p[2], std::sqrt(0.5), 1e-15);
  gorpol(2, x, p, pm1, 3, a, ifail);
  EXPECT_EQ(ifail, 0);
  EXPECT_NEAR(p[0], 1.0 / std::sqrt(6.0), 1e-15);
  EXPECT_NEAR(p[1], -2.0 / std::sqrt(6.0), 1e-15);
  EXPECT_NEAR(p[2], 1.0 / std::sqrt(6.0), 1e-15);
  EXPECT_NEAR(p[0] * pm1[0] + p[1] * pm1[1] + p[2] * pm1[2], 0.0, 1e-15);
  gorpol(3, x, p, pm1, 3, a, ifail);
  EXPECT_EQ(ifail, 3);

  const std::vector<wp> tied{1, 2, 1};
  gorpol(0, tied, p, pm1, 3, a, ifail);
  EXPECT_EQ(ifail, 2);
}

struct formed {
  bool ok = false;
  std::vector<i8b> point;
  spline_support s;
  error_handler eh;
};

formed form(const std::vector<wp> &values, const spline_settings &settings) {
  formed f;
  f.ok = spline(f.eh, "t", values, settings, f.point, f.s);
  return f;
}

std::vector<wp> points(const spline_support &s) {
  return {s.z.begin(), s.z.begin() + s.npts};
}

// Values closer than 1.95 tol share a point at their mean; a missing value has no point; filler points
// divide the range into P - 1 steps, the last replaced by a data value within a quarter step.
TEST(spline_points, MergingMissingValuesAndFillers) {
  {
    const formed f = form({1.0, 1.00001, 2.0, miss}, {.kind = basis_pol, .k = 1, .regular_points = 0});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(points(f.s), (std::vector<wp>{1.000005, 2.0}));
    EXPECT_EQ(f.point, (std::vector<i8b>{1, 1, 2, 0}));
  }
  {
    const formed f = form({10.0, 0.0}, {.kind = basis_pol, .k = 1, .regular_points = 11});
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.s.npts, 11);
    for (int k = 1; k <= 9; ++k)
      EXPECT_NEAR(f.s.z[static_cast<std::size_t>(k)], k * (1.0 + 1e-10), 1e-12) << k;
    EXPECT_EQ(f.s.z[10], 10.0);
    EXPECT_EQ(f.point, (std::vector<i8b>{11, 1}));
  }
  {
    const formed f = form({3.0, 3.0}, {.kind = basis_spl});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.s.npts, 1);
    EXPECT_EQ(f.s.ncol, 0);
  }
  {
    formed f = form({miss, miss}, {.kind = basis_spl});
    EXPECT_FALSE(f.ok);
    ASSERT_EQ(f.eh.message_count, 1);
    EXPECT_EQ(f.eh.msg(1).message, "unable to form the spline for t");
  }
}

// Prediction points and user knots are points without records, in ascending order among the data points:
// one below the data opens the points, values the points have passed (a repeat, a knot at a data value)
// add nothing, and those beyond the data close them.
TEST(spline_points, PredictionPointsAndKnotsAmongTheDataPoints) {
  struct case_t {
    const char *what;
    std::vector<wp> prediction, knots, points;
    std::vector<i8b> point; // of the records 5, 1, 3
  };
  const case_t cases[] = {
      {"prediction points", {0, 2, 2, 6, 7.0005}, {}, {0, 1, 2, 3, 5, 6, 7.0005}, {5, 2, 4}},
      {"knots", {}, {0.5, 3, 4, 9}, {0.5, 1, 3, 4, 5, 9}, {5, 2, 3}},
      {"both", {2, 8}, {0.5, 2, 4}, {0.5, 1, 2, 3, 4, 5, 8}, {6, 2, 4}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    const formed f = form({5.0, 1.0, 3.0}, {.kind = basis_pol,
                                            .k = 1,
                                            .regular_points = 0,
                                            .knots = c.knots,
                                            .prediction_points = c.prediction});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(points(f.s), c.points);
    EXPECT_EQ(f.point, c.point);
    EXPECT_EQ(f.s.data_points, (std::vector<wp>{1, 3, 5}));
  }
}

// pol(x, 2) over three points: the constant and two columns of magnitude 1 at the first point, orthogonal
// over the points; leg(x, -2): degrees 1 and 2 only.
TEST(spline_points, PolynomialAndLegendreColumns) {
  const formed pol = form({0.0, 1.0, 3.0}, {.kind = basis_pol, .k = 2, .regular_points = 0});
  ASSERT_TRUE(pol.ok);
  ASSERT_EQ(pol.s.ncol, 3);
  const auto col = [&](const formed &f, int c, int p) {
    return f.s.z[static_cast<std::size_t>(c * f.s.npts + p)];
  };
  for (int p = 0; p < 3; ++p)
    EXPECT_EQ(col(pol, 1, p), 1.0);
  EXPECT_NEAR(std::abs(col(pol, 2, 0)), 1.0, 1e-15);
  EXPECT_NEAR(std::abs(col(pol, 3, 0)), 1.0, 1e-15);
  double dot = 0.0;
  for (int p = 0; p < 3; ++p)
    dot += col(pol, 2, p) * col(pol, 3, p);
  EXPECT_NEAR(dot, 0.0, 1e-14);

  const formed leg = form({-1.0, 0.5, 1.0}, {.kind = basis_leg, .k = -2, .regular_points = 0});
  ASSERT_TRUE(leg.ok);
  ASSERT_EQ(leg.s.ncol, 2);
  const double t[3] = {-1.0, 0.5, 1.0};
  for (int p = 0; p < 3; ++p) {
    EXPECT_NEAR(col(leg, 1, p), std::sqrt(1.5) * t[p], 1e-14);
    EXPECT_NEAR(col(leg, 2, p), std::sqrt(2.5) * (3 * t[p] * t[p] - 1) / 2, 1e-14);
  }
}

} // namespace
} // namespace ondrel
