// The restraint rules by parameter type, through one-row updates: AI = 1/SE^2 and the score chosen so
// that the Newton step is D after the step scaling.
#include "update_fixture.hpp"

#include <cmath>

namespace ondrel::test {
namespace step_restraints_test {
namespace {

// Kept as a float literal widened to double because expected values are compared to 1e-12. The
// double square root of 250 differs from it by about 3e-7, which would fail the variance rows.
const double sqrt250f = static_cast<double>(15.811388f);

// One row of the table: x is the current value, D the step wanted before restraint, s and sp go in
// as STEPF and STEPPREV, and previous goes in as GAMMA0, where 0 means no earlier value.
struct restraint_case {
  const char *name;
  i8b type, code;
  double x, D, SE, s, sp, previous;
  double value;
  i8b new_code;
  double stepf; // after the relaxation at the end
  i8b nadjust;
};

TEST(StepRestraints, RulesByTypeAndBoundaryDecision) {
  const restraint_case cases[] = {
      {"correlation step clamped up", 3, 1, 0.5, 0.6, 1.0, 1.0, 1.0, 0.4, 0.5 + double(0.2f), 51, 1.0, 1},
      {"correlation step clamped down", 3, 1, 0.5, -0.3, 1.0, 1.0, 1.0, 0.4, 0.5 + double(-0.12f), 51, 1.0,
       1},
      {"correlation kept inside", 3, 1, 0.9, 0.2, 1.0, 1.0, 1.0, 0.8, 2.9 / 3, 51, 1.0, 1},
      {"correlation at its bound", 3, 1, 0.996, 0.2, 1.0, 1.0, 1.0, 0.995, 0.996, 7, 1.0, 1},
      // No previous value: 0.975f x the value stands in for it, too far from the bound to fix there.
      {"correlation near its bound at the first update", 3, 1, 0.996, 0.2, 1.0, 1.0, 1.0, 0.0, 2.996 / 3, 51,
       1.0, 1},
      {"correlation changing sign", 3, 1, 0.05, -0.3, 1.0, 1.0, 0.4, 0.04, -0.05, 51, std::sqrt(0.4), 1},
      {"variance step up", 1, 1, 2.0, 100.0, 1.0, 1.0, 1.0, 1.9, 2.0 * sqrt250f, 51, 1.0, 1},
      {"variance step down", 1, 1, 2.0, -1.9, 1.0, 1.0, 1.0, 1.9, 3.0 / sqrt250f, 51, 1.0, 1},
      {"variance fixed at the boundary", 1, 1, 1e-7, -1.0, 1.0, 1.0, 1.0, 2e-7, 1.5e-7 / sqrt250f, 7, 1.0, 1},
      {"variance heading for zero", 1, 1, 0.01, -1.0, 1.0, 1.0, 1.0, 0.01, 0.015 / sqrt250f, 2, 1.0, 1},
      {"variance at a reduced step", 1, 1, 0.005, -0.006, 0.1, 0.5, 0.5, 0.006, 0.0075 / sqrt250f, 51,
       std::sqrt(0.5), 1},
      {"sign change allowed", 7, 1, 0.01, -1.0, 1.0, 1.0, 1.0, 0.01, -0.01, 51, 1.0, 1},
      {"covariance crossing zero", 4, 1, 0.3, -0.5, 1.0, 1.0, 1.0, 0.3, double(-0.3f) * 0.3, 51, 1.0, 1},
      {"negative variance", 1, 1, -1.0, -1.0, 1.0, 1.0, 1.0, -1.0, -1.0 - double(0.7f), 51, 1.0, 1},
      // Marker 50 (a restrained code 0) keeps its restrained value in the next pass like 51 to 53.
      {"restrained from code 0", 1, 0, -1.0, -1.0, 1.0, 1.0, 1.0, -1.0, -1.0 - double(0.7f), 50, 1.0, 1},
      {"proportion above one", 5, 1, 0.5, 0.6, 1.0, 1.0, 1.0, 0.5, double(0.1f) * 0.5 + 0.8999099761605263,
       51, 1.0, 1},
      {"bounded below", 8, 1, 0.5, -0.6, 1.0, 1.0, 1.0, 0.5, 0.3, 51, 1.0, 1},
      {"free step", 1, 1, 1.0, 0.1, 1.0, 1.0, 1.0, 0.9, 1.1, 1, 1.0, 0},
  };
  for (const restraint_case &t : cases) {
    SCOPED_TRACE(t.name);
    update_call u(1);
    u.PTYPE(1) = t.type;
    u.PCON(1) = t.code;
    u.GAMMAS(1) = t.x;
    u.GAMMA0(1) = t.previous;
    // Set for every row, but the type 1 rows still expect results under 0.2. In the type 8 row,
    // 0.5 - 0.6 falls below the bound, and the expected 0.3 lies two thirds of the way from 0.5 to
    // 0.2.
    u.GAMLOWER(1) = 0.2;
    u.STEPF = t.s;
    u.STEPPREV = t.sp;
    const double ai = 1.0 / (t.SE * t.SE);
    u.ai({ai});
    // Inverts the solve and the scaling. With D = -0.006, SE = 0.1 and s = 0.5, AI is 100 and the
    // score -1.2; -1.2 / 100 x 0.5 gives back -0.006.
    u.scores({t.D * ai / std::min(t.s, 1.0 / t.s)});
    u.run();
    ASSERT_FALSE(u.eh.terminate);
    EXPECT_NEAR(u.GAMMAS(1), t.value, 1e-12 * std::max(1.0, std::abs(t.value)));
    EXPECT_EQ(u.PCON(1), t.new_code);
    // The expected factor is sqrt(sp) in each row, so the rows with sp = 1 stay at 1.
    EXPECT_NEAR(u.STEPF, t.stepf, 1e-15);
    EXPECT_EQ(u.NADJUST, t.nadjust);
    // GAMMA0 must end as the value before this update, since the next pass reads it as the
    // previous one.
    EXPECT_EQ(u.GAMMA0(1), t.x);
  }
}

TEST(StepRestraints, BoundaryMarkerCountsAsAFullChange) {
  update_call u(1);
  u.GAMMAS(1) = 0.01;
  u.GAMMA0(1) = 0.01;
  u.ai({1.0});
  u.scores({-1.0});
  u.run();
  EXPECT_EQ(u.PCON(1), 2);
  // The move from 0.01 to 0.015 / sqrt250f in the table's matching row is only about a 90.5% drop,
  // so 100 comes from the marker, not from the values.
  EXPECT_EQ(u.MAXCHG, 100);
}

TEST(StepRestraints, HeldParameterIsSolvedButNotMoved) {
  update_call u(2);
  u.HELDPAR = 1;
  // The off-diagonal 0.5 makes the test discriminate: the joint solve gives parameter 2 a step of
  // 0.4 / 1.75 = 0.2286, whereas leaving parameter 1 out would give 0.3.
  const dense a = {2.0, 0.5, 0.5, 1.0};
  const std::vector<double> s = {0.4, 0.3};
  u.ai(a);
  u.scores(s);
  u.run();
  const dense step = dense_solve(a, s);
  EXPECT_EQ(u.GAMMAS(1), 1.0);
  EXPECT_NEAR(u.GAMMAS(2), 1.0 + step[1], 1e-12);
}

} // namespace
} // namespace step_restraints_test
} // namespace ondrel::test
