// Damping percentage and inflation factor at entry, the step scale, repeated passes and the
// relaxation of the step scale at the end.
#include "update_fixture.hpp"

#include <cmath>

namespace ondrel::test {
namespace damping_test {
namespace {

struct damping_case {
  i8b k;
  double dlogl, stepf, dampused;
  i8b new_k;
  double f;
  i8b aiopt37; // the step measure of the pass: the scaled step scale
};

TEST(Damping, PercentageStepScaleAndFactorAtEntry) {
  const damping_case cases[] = {
      {10, -7.0, 1.0, 1.0, 15, 1.15, 400},
      {4, -1.0, 1.0, 1.0, 7, 1.07, 500},
      {8, -1.0, 1.0, 1.0, 10, 1.1, 500},
      {3, -0.2, 1.0, 1.0, 10, 1.1, 1000},
      {3, 0.0, 1.0, 1.0, 10, 1.1, 1000},
      {1, 2.0, 1.0, 1.2, 1, 1.1005, 1000},
      {1, 2.0, 1.0, 1.002, 1, 1.00105, 1000},
      {9, 3.0, 1.0, 1.0, 5, 1.05, 1000},
      {9, 8.0, 1.0, 1.0, 7, 1.07, 1000},
      {1, 8.0, 1.0, 1.0, 1, 1.00005, 1000}, // (3 + 1)/4 = 1 from 1: halfway towards 1.0001
      {0, 3.0, 1.0, 1.0, 0, 1.0, 1000},
      {-1, -7.0, 1.0, 1.3, -1, 1.0, 1000},
  };
  for (const damping_case &t : cases) {
    SCOPED_TRACE(testing::Message() << "k " << t.k << " d " << t.dlogl);
    update_call u(1);
    u.aiopt[3] = t.k;
    u.DLOGL = t.dlogl;
    u.STEPF = t.stepf;
    u.DAMPUSED = t.dampused;
    u.ai({1.0});
    u.run();
    EXPECT_EQ(u.aiopt[3], t.new_k);
    EXPECT_NEAR(u.DAMPUSED, t.f, 1e-15);
    EXPECT_EQ(u.aiopt[1], t.aiopt37);
  }
}

struct relaxation_case {
  double stepf;
  i8b aiopt12;
  double scale;   // of the scores in the pass
  double relaxed; // STEPF at the end
};

TEST(Damping, StepScaleScalesTheScoresAndRelaxesAtTheEnd) {
  const relaxation_case cases[] = {
      {0.5, 0, 0.5, std::sqrt(0.5)},
      {2.0, 0, 0.5, 1.0 / std::sqrt(0.5)},
      {0.5, 4, 0.5, 0.5 + double(0.1f / 4.0f)},
      {0.6, 0, 0.6, 1.0},
      {0.8, 0, 0.8, 1.0},
  };
  for (const relaxation_case &t : cases) {
    SCOPED_TRACE(t.stepf);
    update_call u(1);
    u.ITER = 1;
    u.AIOPT12 = t.aiopt12;
    u.STEPF = t.stepf;
    u.ai({4.0});
    u.scores({0.8});
    u.run();
    EXPECT_NEAR(u.GAMMAS(1), 1.0 + t.scale * 0.2, 1e-15);
    EXPECT_EQ(u.aiopt[1], static_cast<i8b>(1000 * t.scale));
    EXPECT_NEAR(u.STEPF, t.relaxed, 1e-15);
    EXPECT_EQ(u.STEPPREV, t.stepf);
  }
}

// Iteration 1, a loading whose step is six times its value and a variance that must be restrained:
// the step scale drops to 0.3f, the damping to 40 and the factor to 1.4 for the next pass.
TEST(Damping, LargeLoadingChangeInTheFirstPassRaisesTheDamping) {
  update_call u(2);
  u.ITER = 1;
  u.aiopt[3] = 0;
  u.PTYPE(1) = 6;
  u.ai({100.0, 0.0, 0.0, 1.0});
  u.scores({600.0, 100.0});
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  EXPECT_EQ(u.aiopt[3], 40);
  EXPECT_EQ(u.DAMPUSED, static_cast<double>(140.0f * 0.01f));
  EXPECT_EQ(u.aiopt[1], static_cast<i8b>(1000 * static_cast<double>(0.3f)));
  // The second pass takes the loading step at 0.3f with its diagonal inflated by 1.4f.
  EXPECT_NEAR(u.GAMMAS(1),
              1.0 + static_cast<double>(0.3f) * 600.0 / (100.0 * static_cast<double>(140.0f * 0.01f)), 1e-12);
  EXPECT_NEAR(u.GAMMAS(2), static_cast<double>(15.811388f), 1e-12);
  EXPECT_EQ(u.PCON(2), 51);
}

// Three variances that went down in the last update and now overshoot upwards past their earlier
// value: at an even iteration the update is redone with half the scores; at an odd one it is not.
TEST(Damping, OvershootAtAnEvenIterationHalvesTheStep) {
  for (const i8b iter : {4, 5}) {
    SCOPED_TRACE(iter);
    update_call u(3);
    u.ITER = iter;
    for (iwb p = 1; p <= 3; ++p)
      u.GAMMA0(p) = 1.2;
    u.ai({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0});
    u.scores({0.5, 0.6, 0.7});
    u.run();
    const double scale = iter == 4 ? 0.5 : 1.0;
    EXPECT_NEAR(u.GAMMAS(1), 1.0 + scale * 0.5, 1e-15);
    EXPECT_NEAR(u.GAMMAS(3), 1.0 + scale * 0.7, 1e-15);
    EXPECT_EQ(u.aiopt[1], static_cast<i8b>(1000 * scale));
    EXPECT_NEAR(u.STEPF, iter == 4 ? std::sqrt(0.5) : 1.0, 1e-15);
  }
}

} // namespace
} // namespace damping_test
} // namespace ondrel::test

namespace ondrel::test {
namespace damping_test {
namespace {

// An XFA structure of order 3 with one factor: two specific variances, then two loadings whose steps
// (0.6 each) outweigh their values (0.5 each). With f = 1.1 the damping rises to 20, the update is
// redone with the loadings' diagonal inflated by 120 x 0.01f, and that pass raises it once more.
TEST(Damping, XfaLoadingsMovingFurtherThanTheirSizeRaiseTheDamping) {
  update_call u(4);
  u.ITER = 1;
  u.aiopt[3] = 10;
  u.structures(1);
  u.STRUC(1, 1) = 3;
  u.STRUC(2, 1) = 4;
  u.STRUC(3, 1) = 15;
  u.STRUC(4, 1) = 1;
  for (iwb p = 3; p <= 4; ++p) {
    u.PTYPE(p) = 6;
    u.GAMMAS(p) = 0.5;
  }
  u.ai({1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
  u.scores({0.0, 0.0, 0.66, 0.66});
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  const double f = static_cast<double>(120.0f * 0.01f); // in single precision, not 1.2f
  EXPECT_EQ(u.DAMPUSED, f);
  EXPECT_EQ(u.aiopt[3], 30);
  EXPECT_NEAR(u.GAMMAS(3), 0.5 + 0.66 / f, 1e-15);
  EXPECT_NEAR(u.GAMMAS(4), 0.5 + 0.66 / f, 1e-15);
  EXPECT_EQ(u.STRVAL(1), 0.0);
}

} // namespace
} // namespace damping_test
} // namespace ondrel::test
