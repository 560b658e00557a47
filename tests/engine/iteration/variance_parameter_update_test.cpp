// The update as a Newton step: solve, inverse, ties, diagnostics of the AI matrix and the change
// statistics.
#include "update_fixture.hpp"

#include <cmath>

namespace ondrel::test {
namespace variance_parameter_update_test {
namespace {

const dense ai3 = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};

TEST(VarianceUpdateNewton, FullStepIsTheDenseSolveAndAimatTheDenseInverse) {
  update_call u(3);
  u.ITER = 1;
  u.GAMMAS(1) = 1.0;
  u.GAMMAS(2) = 2.0;
  u.GAMMAS(3) = 0.5;
  for (iwb p = 1; p <= 3; ++p)
    u.PCON(p) = 0;
  u.ai(ai3);
  const std::vector<double> scores = {0.9, -0.6, 0.3};
  u.scores(scores);
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  const dense step = dense_solve(ai3, scores);
  const dense c = dense_inverse(ai3);
  const double start[] = {1.0, 2.0, 0.5};
  for (iwb p = 1; p <= 3; ++p) {
    EXPECT_NEAR(u.GAMMAS(p) - start[p - 1], step[static_cast<std::size_t>(p - 1)], 1e-12) << p;
    EXPECT_EQ(u.GAMMA0(p), start[p - 1]);
    EXPECT_EQ(u.PCON(p), 0);
    for (iwb k = 1; k <= 3; ++k)
      EXPECT_NEAR(u.inv(p, k), c[static_cast<std::size_t>((p - 1) * 3 + k - 1)], 1e-12) << p << "," << k;
  }
  EXPECT_EQ(u.NESTIM, 3.0);
  EXPECT_EQ(u.NADJUST, 0);
  EXPECT_EQ(u.aiopt[1], 1000);
  EXPECT_EQ(u.STEPF, 1.0);
  EXPECT_EQ(u.DAMPUSED, 1.0);
  // The largest change in per cent of its standard error.
  i8b largest = 0;
  for (iwb p = 1; p <= 3; ++p) {
    const double se = std::sqrt(c[static_cast<std::size_t>((p - 1) * 4)]);
    const double change = step[static_cast<std::size_t>(p - 1)];
    if ((start[p - 1] + change) / se > static_cast<double>(0.9f))
      largest = std::max<i8b>(largest, std::lround(std::abs(change) * 100 / se));
  }
  EXPECT_EQ(u.MAXCHG, largest);
  // The exports hold the AI matrix and scores as given, since nothing was folded.
  EXPECT_EQ(u.AIOUT(packed(3, 1)), 0.5);
  EXPECT_EQ(u.SCOREOUT(2, 1), -0.6);
  EXPECT_EQ(u.SCOREOUT(2, 2), 2.0);
}

// A correlation in row 1 whose step is clamped passes the clamped step on to row 2; it is held at its
// restrained value, whatever its code (0 or 1) before the restraint.
TEST(VarianceUpdateNewton, ClampedStepOfAnEarlyRowCarriesIntoLaterRows) {
  for (const i8b code : {1, 0}) {
    SCOPED_TRACE(code);
    update_call u(2);
    u.PTYPE(1) = 3;
    u.PCON(1) = code;
    u.GAMMAS(1) = 0.5;
    u.GAMMA0(1) = 0.4;
    u.GAMMA0(2) = 0.9;
    const dense a = {2.0, 0.5, 0.5, 1.0};
    u.ai(a);
    const std::vector<double> scores = {1.3, 0.55};
    u.scores(scores);
    u.run();
    ASSERT_FALSE(u.eh.terminate);
    const dense step = dense_solve(a, scores);
    ASSERT_GT(step[0], 0.2); // clamped to 0.2f
    const double clamped = static_cast<double>(0.2f);
    EXPECT_NEAR(u.GAMMAS(1), 0.5 + clamped, 1e-15);
    EXPECT_NEAR(u.GAMMAS(2), 1.0 + (scores[1] - a[2] * clamped) / a[3], 1e-12);
    EXPECT_EQ(u.PCON(1), 50 + code);
    EXPECT_EQ(u.PCON(2), 1);
    EXPECT_EQ(u.NADJUST, 1);
  }
}

// Rows 1 and 2 are nearly dependent (VIF 2000): the first restraint restarts the update with the
// diagonal inflated by 1 + 1/VIF and the step scale by 0.6f; the restraints of the pass after the
// restart are only marked.
TEST(VarianceUpdateNewton, IllConditionedRestraintRestartsOnceWithInflatedDiagonal) {
  update_call u(3);
  const double r = std::sqrt(1.0 - 1.0 / 2000);
  const dense a = {1.0, r, 0.0, r, 1.0, 0.0, 0.0, 0.0, 2.0};
  u.ai(a);
  u.scores({1000.0, 20.0, 0.3});
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  const double vif = dense_inverse(a)[0] * a[0];
  ASSERT_GT(vif, 1000.0);
  const double s = static_cast<double>(0.6f);
  const double sqrt250f = static_cast<double>(15.811388f);
  EXPECT_NEAR(u.GAMMAS(1), sqrt250f, 1e-12);
  EXPECT_NEAR(u.GAMMAS(2), 1.5 / sqrt250f, 1e-12);
  EXPECT_NEAR(u.GAMMAS(3), 1.0 + s * 0.3 / (2.0 * (1.0 + 1.0 / vif)), 1e-12);
  EXPECT_EQ(u.PCON(1), 51);
  EXPECT_EQ(u.PCON(2), 51);
  EXPECT_EQ(u.PCON(3), 1);
  EXPECT_EQ(u.NADJUST, 2);
  // One restart only: s went to 0.6f once; relaxed at the end to its square root (two adjustments).
  EXPECT_NEAR(u.STEPF, std::sqrt(s), 1e-15);
  // The inverse was formed before the restart, from the AI matrix as given.
  EXPECT_NEAR(u.inv(3, 3), 0.5, 1e-15);
}

// Parameter 2 is tied to parameter 1 with factor 2; parameter 3 is free. Folding gives the system of
// J'AJ and J'u with J = [1 0; 2 0; 0 1]. The tied row may come before its master's.
TEST(VarianceUpdateTies, TiedParameterFollowsItsMasterInAnyRowOrder) {
  const dense a = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0}; // in parameter order
  const std::vector<double> u0 = {0.2, -0.1, 0.3};
  const dense af = {a[0] + 4 * a[1] + 4 * a[4], a[2] + 2 * a[5], a[2] + 2 * a[5], a[8]};
  const std::vector<double> uf = {u0[0] + 2 * u0[1], u0[2]};
  const dense step = dense_solve(af, uf);
  const dense c = dense_inverse(af);
  const iwb orders[2][3] = {{1, 2, 3}, {2, 1, 3}}; // parameter of each AI row
  for (const auto &order : orders) {
    SCOPED_TRACE(order[0]);
    update_call u(3);
    u.ITER = 1;
    u.GAMLINK(2) = 1;
    u.GAMCOEF(2) = 2.0;
    u.GAMMAS(2) = 2.0;
    u.PTYPE(2) = 2;
    dense ar(9);
    std::vector<double> ur(3);
    for (iwb j = 1; j <= 3; ++j) {
      u.AIMAP(2, j) = order[j - 1];
      u.AIMAP(1, order[j - 1]) = j;
      ur[static_cast<std::size_t>(j - 1)] = u0[static_cast<std::size_t>(order[j - 1] - 1)];
      for (iwb k = 1; k <= 3; ++k)
        ar[static_cast<std::size_t>((j - 1) * 3 + k - 1)] =
            a[static_cast<std::size_t>((order[j - 1] - 1) * 3 + order[k - 1] - 1)];
    }
    u.ai(ar);
    u.scores(ur);
    u.run();
    ASSERT_FALSE(u.eh.terminate);
    const iwb r1 = u.AIMAP(1, 1), r2 = u.AIMAP(1, 2), r3 = u.AIMAP(1, 3);
    EXPECT_NEAR(u.SCOREOUT(r1, 1), uf[0], 1e-15);
    EXPECT_NEAR(u.GAMMAS(1), 1.0 + step[0], 1e-12);
    EXPECT_NEAR(u.GAMMAS(2), 2.0 * u.GAMMAS(1), 1e-15);
    EXPECT_NEAR(u.GAMMAS(3), 1.0 + step[1], 1e-12);
    EXPECT_EQ(u.PCON(2), 5);
    EXPECT_NEAR(u.inv(r1, r1), c[0], 1e-12);
    EXPECT_NEAR(u.inv(r3, r1), c[1], 1e-12);
    EXPECT_NEAR(u.inv(r2, r1), 2 * c[0], 1e-12);
    EXPECT_NEAR(u.inv(r2, r2), 4 * c[0], 1e-12);
    EXPECT_NEAR(u.inv(r2, r3), 2 * c[1], 1e-12);
    EXPECT_EQ(u.NESTIM, 2.0);
    ASSERT_EQ(u.texts().size(), 1u);
    EXPECT_EQ(u.texts()[0], "Parameter constraints link parameters of different types!");
    EXPECT_EQ(u.eh.msg(1).etype, ehs_warning);
  }
}

// Two parameters tied to one master: the entry between them is the product of their factors times
// the master's variance, whatever the order of their rows.
TEST(VarianceUpdateTies, TwoParametersTiedToOneMaster) {
  update_call u(3);
  u.GAMLINK(2) = 3;
  u.GAMLINK(1) = 3;
  u.GAMCOEF(1) = 2.0;
  u.GAMCOEF(2) = -0.5;
  u.AIMAP(2, 1) = 3;
  u.AIMAP(2, 3) = 1;
  u.AIMAP(1, 3) = 1;
  u.AIMAP(1, 1) = 3;
  u.ai({5.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0});
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  // Folded AI of the master: 5 + 4 + 0.25.
  const double v = 1.0 / 9.25;
  EXPECT_NEAR(u.inv(1, 1), v, 1e-15);
  EXPECT_NEAR(u.inv(3, 1), 2 * v, 1e-15);
  EXPECT_NEAR(u.inv(2, 1), -0.5 * v, 1e-15);
  EXPECT_NEAR(u.inv(3, 2), -1.0 * v, 1e-15);
  EXPECT_NEAR(u.inv(3, 3), 4 * v, 1e-15);
}

TEST(VarianceUpdateDiagnostics, SmallVarianceIsFixedFromTheSecondIteration) {
  for (const i8b iter : {1, 2}) {
    update_call u(1);
    u.ITER = iter;
    u.GAMMAS(1) = 5e-10;
    u.ai({1.0});
    u.run();
    EXPECT_EQ(u.PCON(1), iter == 1 ? 1 : 7) << iter;
    EXPECT_EQ(u.GAMMAS(1), 5e-10);
  }
}

struct dependence_case {
  double ratio;
  i8b iter;
  i8b code2;
  i8b naising;
  const char *message; // nullptr: none
};

// Rows 1 and 2 with W(1,2)^2 / W(1,1) / W(2,2) = ratio; damping 10 at DLOGL 1 gives f = 1.05.
TEST(VarianceUpdateDiagnostics, DependentAndNegativeDefiniteRows) {
  const dependence_case cases[] = {
      {1.0000000005, 3, 6, 1, nullptr},
      {1.01, 3, 1, 0, "AI matrix negative definite, diagonal has been increased at iteration 3"},
      {1.01, 2003, 1, 0,
       "AI matrix negative definite, diagonal has been increased whilst calculating the Kenward statistics"},
  };
  for (const dependence_case &t : cases) {
    SCOPED_TRACE(t.ratio);
    update_call u(2);
    u.ITER = t.iter;
    u.aiopt[3] = 10;
    u.DLOGL = 1.0;
    const double c = std::sqrt(t.ratio);
    u.ai({1.0, c, c, 1.0});
    u.run();
    EXPECT_FALSE(u.eh.terminate);
    EXPECT_EQ(u.PCON(1), 1);
    EXPECT_EQ(u.PCON(2), t.code2);
    EXPECT_EQ(u.NAISING, t.naising);
    EXPECT_EQ(u.aiopt[3], 5);
    EXPECT_EQ(u.DAMPUSED, 1.05);
    if (t.message == nullptr) {
      EXPECT_EQ(u.eh.message_count, 0);
      EXPECT_EQ(u.aiopt[0], 1); // one row singular
      EXPECT_NEAR(u.inv(1, 1), 1.0, 1e-15);
      EXPECT_EQ(u.inv(2, 2), 0.0);
      continue;
    }
    ASSERT_EQ(u.eh.message_count, 1);
    EXPECT_EQ(u.eh.msg(1).message, t.message);
    EXPECT_EQ(u.eh.msg(1).etype, ehs_error);
    const dense ci = dense_inverse({1.05, c, c, 1.05});
    EXPECT_NEAR(u.inv(1, 1), ci[0], 1e-12);
    EXPECT_NEAR(u.inv(2, 1), ci[2], 1e-12);
    EXPECT_NEAR(u.inv(2, 2), ci[3], 1e-12);
  }
}

TEST(VarianceUpdateDiagnostics, CorrelationWithLittleInformationIsFixed) {
  update_call u(2);
  u.PTYPE(2) = 3;
  u.GAMMAS(2) = 0.3;
  u.ai({1.0, 0.0, 0.0, 0.001});
  u.scores({0.0, 1.0});
  u.run();
  EXPECT_EQ(u.PCON(2), 7);
  EXPECT_EQ(u.GAMMAS(2), 0.3);
  ASSERT_EQ(u.eh.message_count, 1);
  EXPECT_EQ(u.eh.msg(1).message, "Correlation parameter fixed; little information");
  EXPECT_EQ(u.eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(u.NESTIM, 2.0);
}

TEST(VarianceUpdateDiagnostics, ExportsLeftEmptyWithoutTheOption) {
  update_call u(2);
  u.AIOPT62 = 0;
  u.ai({2.0, 0.1, 0.1, 1.0});
  u.scores({0.1, 0.1});
  u.run();
  ASSERT_TRUE(u.AIOUT.allocated());
  ASSERT_TRUE(u.SCOREOUT.allocated());
  EXPECT_EQ(u.AIOUT.size(), 3);
  EXPECT_EQ(u.SCOREOUT.extent(1), 2);
  EXPECT_EQ(u.SCOREOUT.extent(2), 2);
  for (iwb i = 1; i <= 3; ++i)
    EXPECT_EQ(u.AIOUT(i), 0.0);
  EXPECT_EQ(u.SCOREOUT(1, 1), 0.0);
}

TEST(VarianceUpdateDiagnostics, XfaLoadingsReleasedAtTheirIteration) {
  update_call u(2);
  u.PCON(2) = 11;
  u.ITER = 6;
  u.aiopt[2] = 6;
  u.DLOGL = 3.0;
  u.ai({1.0, 0.0, 0.0, 1.0});
  u.run();
  EXPECT_EQ(u.aiopt[2], 7);
  EXPECT_EQ(u.PCON(2), 11);
  EXPECT_EQ(u.eh.message_count, 0);
  u.ITER = 7;
  u.DLOGL = 0.5;
  u.ai({1.0, 0.0, 0.0, 1.0});
  u.run();
  EXPECT_EQ(u.aiopt[2], 7);
  EXPECT_EQ(u.PCON(2), 1);
  ASSERT_EQ(u.eh.message_count, 1);
  EXPECT_EQ(u.eh.msg(1).message, "XFA model; all loadings now updated each iteration.");
  EXPECT_EQ(u.eh.msg(1).etype, ehs_note);
}

struct change_case {
  double ai, score, x;
  i8b maxchg;
};

// One free variance at x: SE = 1/sqrt(ai), step = score/ai.
TEST(VarianceUpdateStatistics, LargestChangeInPerCentOfItsStandardError) {
  const change_case cases[] = {
      {100.0, 5.0, 1.0, 50},  // 0.05 / 0.1
      {1e6, 5e5, 1.0, 10000}, // 50000 % capped
      {0.01, 0.005, 1.0, 0},  // new value / SE = 0.15: not counted
      {1.0, 0.0, 1.0, 0},     // no change
  };
  for (const change_case &t : cases) {
    update_call u(1);
    u.GAMMAS(1) = t.x;
    u.ai({t.ai});
    u.scores({t.score});
    u.run();
    EXPECT_EQ(u.MAXCHG, t.maxchg) << t.ai;
  }
}

TEST(VarianceUpdateInputs, BadRowMapIsReportedNotDereferenced) {
  update_call u(2);
  u.AIMAP(2, 2) = 7;
  u.ai({1.0, 0.0, 0.0, 1.0});
  u.run();
  ASSERT_TRUE(u.eh.terminate);
  EXPECT_EQ(u.eh.terminate_code, ehc_invalid_input);
  EXPECT_EQ(u.GAMMAS(1), 1.0);
}

TEST(VarianceUpdateInputs, TieToAParameterWithoutAnAiRow) {
  update_call u(2);
  u.NAI = 1;
  u.GAMLINK(1) = 2;
  u.AIMAP(1, 2) = 0;
  u.ai({1.0});
  u.run();
  ASSERT_TRUE(u.eh.terminate);
  EXPECT_EQ(u.eh.terminate_code, ehc_invalid_input);
}

// STRVAL of a US structure at iteration 1: half the quadratic form of its scores with its block of
// the inverse, whether or not the structure's first code (ending in 1) sends it to the EM checks.
TEST(VarianceUpdateStructures, UsStructureValue) {
  const dense a = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};
  const std::vector<double> s = {0.01, -0.02, 0.015};
  for (const i8b code : {0, 1}) {
    update_call u(3);
    u.ITER = 1;
    for (iwb p = 1; p <= 3; ++p)
      u.PCON(p) = code;
    u.structures(1);
    u.STRUC(1, 1) = 2;
    u.STRUC(2, 1) = 3;
    u.STRUC(3, 1) = 9;
    u.STRUC(4, 1) = 1;
    u.STRUC(15, 1) = 1;
    u.ai(a);
    u.scores(s);
    u.run();
    ASSERT_FALSE(u.eh.terminate) << code;
    const dense c = dense_inverse(a);
    double q = 0.0;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t k = 0; k < 3; ++k)
        q += s[i] * c[i * 3 + k] * s[k];
    EXPECT_NEAR(u.STRVAL(1), q / 2, 1e-14);
  }
}

// A restrained parameter of a US structure is offered to the EM checks, which leave a positive
// definite proposal alone when no EM option is set: the restraint stands as for any variance.
TEST(VarianceUpdateStructures, RestrainedUsParameterKeepsAPositiveDefiniteProposal) {
  for (const i8b cls : {9, 0}) {
    update_call u(1);
    u.structures(1);
    u.STRUC(1, 1) = 1;
    u.STRUC(2, 1) = 1;
    u.STRUC(3, 1) = cls;
    u.STRUC(4, 1) = 1;
    u.STRUC(15, 1) = 1;
    u.ai({1.0});
    u.scores({100.0});
    u.run();
    ASSERT_FALSE(u.eh.terminate) << cls;
    EXPECT_NEAR(u.GAMMAS(1), static_cast<double>(15.811388f), 1e-12) << cls;
  }
}

// An AI proposal that leaves a US(2) matrix (crossed with 10 levels of an identity) indefinite is
// replaced by the single EM step from the entry values, G + (1/q) G W G with W the block's scores and
// W's diagonal doubled, formed densely here; the block is marked EM-updated and counted once, whether
// the update is redone (AIOPT(33) = 5) or goes on (15). The other variance takes its own AI step.
TEST(VarianceUpdateStructures, IndefiniteUsProposalTakesTheEmStep) {
  for (const i8b option : {5, 15}) {
    SCOPED_TRACE(option);
    update_call u(4);
    u.AIOPT33 = option;
    u.STEPF = 0.5;
    const double g[3] = {1.0, 0.9, 1.0};
    for (iwb p = 1; p <= 3; ++p)
      u.GAMMAS(p) = g[p - 1];
    u.PTYPE(2) = 2;
    u.structures(2);
    u.STRUC(1, 1) = 2;
    u.STRUC(2, 1) = 3;
    u.STRUC(3, 1) = 9;
    u.STRUC(4, 1) = 1;
    u.STRUC(15, 1) = 1;
    u.STRUC(1, 2) = 10;
    u.STRUC(15, 2) = 1;
    farray1<i8b> tyfact, rlevel;
    tyfact.allocate(1, 1, 20001);
    rlevel.allocate(1, 1, 20);
    u.em.eq.NT = 1;
    u.em.eq.term_links = tyfact;
    u.em.eq.term_sizes = rlevel;
    u.ai({2.0, 0.1, 0.0, 0.0, 0.1, 2.0, 0.1, 0.0, 0.0, 0.1, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0});
    const std::vector<double> s = {0.1, 1.2, -0.1, 0.2};
    u.scores(s);
    u.run();
    ASSERT_FALSE(u.eh.terminate);
    const dense G = {1.0, 0.9, 0.9, 1.0}, W = {2 * s[0], s[1], s[1], 2 * s[2]};
    dense GWG(4, 0.0);
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < 2; ++k)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            GWG[static_cast<std::size_t>(i * 2 + k)] += G[static_cast<std::size_t>(i * 2 + a)] *
                                                        W[static_cast<std::size_t>(a * 2 + b)] *
                                                        G[static_cast<std::size_t>(b * 2 + k)];
    EXPECT_NEAR(u.GAMMAS(1), 1.0 + GWG[0] / 10, 1e-12);
    EXPECT_NEAR(u.GAMMAS(2), 0.9 + GWG[2] / 10, 1e-12);
    EXPECT_NEAR(u.GAMMAS(3), 1.0 + GWG[3] / 10, 1e-12);
    for (iwb p = 1; p <= 3; ++p)
      EXPECT_EQ(u.PCON(p), 61) << p;
    EXPECT_EQ(u.PCON(4), 1);
    EXPECT_EQ(u.AIOPT10, 1);
    EXPECT_NE(u.GAMMAS(4), 1.0);
  }
}

} // namespace
} // namespace variance_parameter_update_test
} // namespace ondrel::test
