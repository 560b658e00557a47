#include "job/summary/spline_basis.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace ondrel {
namespace spline_basis_test {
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

formed form(const std::vector<wp> &values, const spline_settings &settings,
            const std::vector<wp> &second = {}) {
  formed f;
  f.ok = spline(f.eh, "t", values, settings, f.point, f.s, second);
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

// fac of one covariate: one point per distinct value (close values merged), no filler points and no
// columns, a lone value still a point of its records. fac of two covariates: the distinct pairs ordered
// by y, then x, pairs within the tolerance of the first of a point merged at their mean, a record with
// either value missing on no point.
TEST(spline_points, FactorPointsOfOneAndTwoCovariates) {
  {
    const formed f = form({5.0, 1.0, 1.00001, 9.0, miss}, {.kind = basis_fac, .regular_points = 21});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(points(f.s), (std::vector<wp>{1.000005, 5.0, 9.0}));
    EXPECT_EQ(f.s.ncol, 0);
    EXPECT_EQ(f.point, (std::vector<i8b>{2, 1, 1, 3, 0}));
  }
  {
    const formed f = form({4.0, miss, 4.0}, {.kind = basis_fac});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.s.npts, 1);
    EXPECT_EQ(f.point, (std::vector<i8b>{1, 0, 1}));
  }
  {
    // y spans 10, so the tolerance is 0.005: (2, 1) and (2.004, 1) are one point.
    const std::vector<wp> x{3.0, 2.0, 1.0, 2.004, 7.0, 3.0, 2.0};
    const std::vector<wp> y{1.0, 1.0, 11.0, 1.0, 5.0, miss, 11.0};
    const formed f = form(x, {.kind = basis_fac}, y);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.s.npts, 5);
    EXPECT_EQ(f.s.ncol, 0);
    ASSERT_EQ(f.s.z.size(), 10u);
    const std::vector<wp> expected{2.002, 1.0, 3.0, 1.0, 7.0, 5.0, 1.0, 11.0, 2.0, 11.0};
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(f.s.z[k], expected[k], 1e-12) << k;
    EXPECT_EQ(f.point, (std::vector<i8b>{2, 1, 4, 1, 3, 0, 5}));
  }
  {
    const formed f = form({2.0, 2.0}, {.kind = basis_fac}, {3.0, 3.0});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.s.npts, 1);
    EXPECT_EQ(f.point, (std::vector<i8b>{1, 1}));
  }
  {
    formed f = form({1.0, miss}, {.kind = basis_fac}, {miss, 2.0});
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

// Knots at 40 random points (k = 0, no default): the rows are D = Q (Q'Q)^-1 L at the knots, so D D' is
// Q (Q'Q)^-1 R (Q'Q)^-1 Q', computed here densely with LAPACK (Q'Q inverted by dpotrf/dpotri).
TEST(spline_rows, KnotRowsAgainstTheDenseSplineCovariance) {
  std::mt19937_64 rng(95);
  std::uniform_real_distribution<wp> gap(0.2, 3.0);
  std::vector<wp> x{5.0};
  for (int i = 1; i < 40; ++i)
    x.push_back(x.back() + gap(rng));
  std::vector<wp> values = x;
  std::shuffle(values.begin(), values.end(), rng);
  const formed f = form(values, {.kind = basis_spl, .k = 0, .regular_points = 0});
  ASSERT_TRUE(f.ok);
  const int nk = 40, nc = nk - 2;
  ASSERT_EQ(f.s.npts, nk);
  ASSERT_EQ(f.s.ncol, nc);
  const wp S = 9.0 / (x.back() - x.front());
  std::vector<wp> Q(static_cast<std::size_t>(nk * nc)), R(static_cast<std::size_t>(nc * nc));
  const auto q = [&](int i, int j) -> wp & { return Q[static_cast<std::size_t>(j * nk + i)]; };
  const auto r = [&](int i, int j) -> wp & { return R[static_cast<std::size_t>(j * nc + i)]; };
  for (int j = 0; j < nc; ++j) {
    const wp a = (x[static_cast<std::size_t>(j + 1)] - x[static_cast<std::size_t>(j)]) * S;
    const wp b = (x[static_cast<std::size_t>(j + 2)] - x[static_cast<std::size_t>(j + 1)]) * S;
    q(j, j) = 1 / a;
    q(j + 1, j) = -1 / a - 1 / b;
    q(j + 2, j) = 1 / b;
    r(j, j) = (a + b) / 3;
    if (j + 1 < nc)
      r(j, j + 1) = r(j + 1, j) = b / 6;
  }
  std::vector<wp> inv(static_cast<std::size_t>(nc * nc), 0.0);
  for (int i = 0; i < nc; ++i)
    for (int j = 0; j < nc; ++j)
      for (int k = 0; k < nk; ++k)
        inv[static_cast<std::size_t>(j * nc + i)] += q(k, i) * q(k, j);
  blas_int n = nc, info = 0;
  dpotrf_("L", &n, inv.data(), &n, &info, blas_char_len);
  ASSERT_EQ(info, 0);
  dpotri_("L", &n, inv.data(), &n, &info, blas_char_len);
  ASSERT_EQ(info, 0);
  for (int j = 0; j < nc; ++j)
    for (int i = 0; i < j; ++i)
      inv[static_cast<std::size_t>(j * nc + i)] = inv[static_cast<std::size_t>(i * nc + j)];
  // P = Q inv: nk x nc; the covariance P R P'.
  std::vector<wp> P(static_cast<std::size_t>(nk * nc), 0.0), PR = P;
  for (int i = 0; i < nk; ++i)
    for (int j = 0; j < nc; ++j)
      for (int k = 0; k < nc; ++k)
        P[static_cast<std::size_t>(j * nk + i)] += q(i, k) * inv[static_cast<std::size_t>(j * nc + k)];
  for (int i = 0; i < nk; ++i)
    for (int j = 0; j < nc; ++j)
      for (int k = 0; k < nc; ++k)
        PR[static_cast<std::size_t>(j * nk + i)] += P[static_cast<std::size_t>(k * nk + i)] * r(k, j);
  const auto row = [&](int p) { return f.s.z.data() + nk + p * nc; };
  for (int a = 0; a < nk; ++a)
    for (int b = 0; b < nk; ++b) {
      wp dense = 0.0, formed_rows = 0.0;
      for (int k = 0; k < nc; ++k) {
        dense += PR[static_cast<std::size_t>(k * nk + a)] * P[static_cast<std::size_t>(k * nk + b)];
        formed_rows += row(a)[k] * row(b)[k];
      }
      EXPECT_NEAR(formed_rows, dense, 1e-10) << a << ", " << b;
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
} // namespace spline_basis_test
} // namespace ondrel

namespace ondrel {
namespace spline_basis_test {
namespace {

// The report of a job that writes files: the merge notice when there are fewer points than records, the
// placement and "Z matrix" lines of the knots, each knot's label (in the covariate's units) and row,
// seven values a line; rejected user knots announce the term on the main report.
TEST(spline_report, NoticesKnotLinesAndRows) {
  spline_report report;
  // Eleven distinct values 0..10, each twice; nine equally spaced knots (seven columns).
  std::vector<wp> values;
  for (int k = 0; k <= 10; ++k)
    values.insert(values.end(), {wp(k), wp(k)});
  const formed f = form(values, {.kind = basis_spl, .k = 9, .regular_points = 0, .report = &report});
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(f.s.ncol, 7);
  ASSERT_GE(report.res.size(), 4u + 9u);
  EXPECT_EQ(report.res[0], " Notice: Spline design points closer than    0.010000 have been merged");
  EXPECT_EQ(report.res[1], "         Use !SPLINE 100000 on the data file line to increase the resolution.");
  EXPECT_EQ(report.res[2], " Using 9 equal spaced Knot points for t");
  EXPECT_EQ(report.res[3], " t Z matrix for equispaced KNOT points: Scale factor      0.8000");
  ASSERT_EQ(report.res.size(), 4u + 9u);
  EXPECT_EQ(report.res[4].substr(0, 10), "      0.00");
  EXPECT_EQ(report.res[12].substr(0, 10), "     10.00");
  EXPECT_EQ(report.res[8].substr(0, 10), "      5.00");
  EXPECT_EQ(report.res[4].size(), 80u);
  EXPECT_TRUE(report.odr.empty());

  // Twenty-one knots at the data points and a filler point in the gap before the last: the label line
  // holds seven of the nineteen values, the next two seven and five.
  spline_report at_points;
  std::vector<wp> spread;
  for (int k = 0; k < 20; ++k)
    spread.push_back(k * k * 0.1);
  spread.push_back(100.0);
  const formed g = form(spread, {.kind = basis_spl, .k = 0, .regular_points = 3, .report = &at_points});
  ASSERT_TRUE(g.ok);
  ASSERT_EQ(g.s.npts, 22);
  ASSERT_EQ(g.s.ncol, 19);
  EXPECT_EQ(at_points.res[0], " t Z matrix for data points: Scale factor      0.0900");
  ASSERT_EQ(at_points.res.size(), 1u + 21u * 3u);
  EXPECT_EQ(at_points.res[1].substr(0, 10), "      0.00");
  EXPECT_EQ(at_points.res[1].size(), 80u);
  EXPECT_EQ(at_points.res[2].size(), 70u);
  EXPECT_EQ(at_points.res[3].size(), 50u);
  EXPECT_EQ(at_points.res[61].substr(0, 10), "    100.00");

  spline_report rejected;
  const std::vector<wp> knots{0, 1, 1, 2};
  const formed h = form(values, {.kind = basis_spl, .k = 4, .knots = knots, .report = &rejected});
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(rejected.odr, std::vector<std::string>{" Creating spline term t"});
}

} // namespace
} // namespace spline_basis_test
} // namespace ondrel
