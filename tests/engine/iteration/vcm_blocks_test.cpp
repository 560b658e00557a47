// VCM blocks: the update works in the VCM parameters sigma_n of a block sigma_m = M sigma_n and maps
// values, scores and the variance matrix back; modelled parameters that leave their space are
// restrained and projected onto the model.
#include "update_fixture.hpp"

#include <cmath>

namespace ondrel::test {
namespace vcm_blocks_test {
namespace {

// Parameters 1..b form the block (first one -1, the others -1 too); parameter b + 1, when present,
// is free.
update_call vcm_call(iwb n, iwb a, iwb b, const std::vector<double> &Mt, const std::vector<double> &M2) {
  update_call u(n);
  for (iwb p = 1; p <= b; ++p)
    u.GAMLINK(p) = -1;
  u.vcm_record(a, b, Mt, M2);
  return u;
}

// Three equal modelled variances driven by one VCM parameter, and a free parameter coupled to them.
TEST(VcmBlocks, ThreeModelledVariancesFromOneVcmParameter) {
  update_call u = vcm_call(4, 1, 3, {1.0, 1.0, 1.0}, {1.0 / 3, 1.0 / 3, 1.0 / 3});
  u.ITER = 1;
  u.GAMMAS(1) = 0.9;
  u.GAMMAS(2) = 1.0;
  u.GAMMAS(3) = 1.1;
  const dense a = {4.0, 1.0, 0.5, 0.3, 1.0, 3.0, 0.2, 0.1, 0.5, 0.2, 2.0, 0.2, 0.3, 0.1, 0.2, 1.0};
  const std::vector<double> s = {0.05, 0.1, -0.03, 0.02};
  u.ai(a);
  u.scores(s);
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  // The folded system: J = [1 0; 1 0; 1 0; 0 1].
  const dense af = {a[0] + a[5] + a[10] + 2 * (a[1] + a[2] + a[6]), a[3] + a[7] + a[11], a[3] + a[7] + a[11],
                    a[15]};
  const std::vector<double> sf = {s[0] + s[1] + s[2], s[3]};
  EXPECT_NEAR(u.AIOUT(1), af[0], 1e-14);
  EXPECT_NEAR(u.AIOUT(packed(4, 1)), af[1], 1e-14);
  EXPECT_EQ(u.AIOUT(packed(2, 2)), 0.0);
  EXPECT_EQ(u.AIOUT(packed(4, 3)), 0.0);
  EXPECT_NEAR(u.SCOREOUT(1, 1), sf[0], 1e-15);
  EXPECT_EQ(u.SCOREOUT(2, 1), 0.0);
  EXPECT_NEAR(u.SCOREOUT(1, 2), 1.0, 1e-15); // the mean, before the solve
  EXPECT_EQ(u.SCOREOUT(3, 2), 0.0);
  const dense step = dense_solve(af, sf);
  const dense c = dense_inverse(af);
  for (iwb p = 1; p <= 3; ++p) {
    EXPECT_NEAR(u.GAMMAS(p), 1.0 + step[0], 1e-12) << p;
    for (iwb k = 1; k <= 3; ++k)
      EXPECT_NEAR(u.inv(p, k), c[0], 1e-12);
    EXPECT_NEAR(u.inv(4, p), c[1], 1e-12);
  }
  EXPECT_NEAR(u.GAMMAS(4), 1.0 + step[1], 1e-12);
  EXPECT_NEAR(u.inv(4, 4), c[3], 1e-12);
  EXPECT_EQ(u.PCON(1), 1);
  EXPECT_EQ(u.PCON(2), 5);
  EXPECT_EQ(u.PCON(3), 5);
  EXPECT_EQ(u.GAMMA0(2), 1.0);
  EXPECT_EQ(u.eh.message_count, 0);
}

struct vcm_restraint_case {
  const char *name;
  i8b type;
  double old_value, new_value, restrained;
};

// One modelled parameter that is its own VCM parameter (M = 1).
TEST(VcmBlocks, ModelledParameterRestrainedToItsSpace) {
  const vcm_restraint_case cases[] = {
      {"correlation up", 3, 0.6, 0.95, 0.85},
      {"correlation changing sign", 3, 0.6, -0.2, -0.3},
      {"variance below zero", 1, 0.2, -0.1, 0.1},
      {"large relative move", 4, 1.0, 6.0, 5.0},
      {"free move", 1, 1.0, 1.5, 1.5},
  };
  for (const vcm_restraint_case &t : cases) {
    SCOPED_TRACE(t.name);
    update_call u = vcm_call(1, 1, 1, {1.0}, {1.0});
    u.PTYPE(1) = t.type;
    u.GAMMAS(1) = t.old_value;
    u.ai({1.0});
    u.scores({t.new_value - t.old_value});
    u.run();
    ASSERT_FALSE(u.eh.terminate);
    EXPECT_NEAR(u.GAMMAS(1), t.restrained, 1e-12);
    const bool restrained = t.new_value != t.restrained;
    EXPECT_EQ(u.NADJUST, restrained ? 1 : 0);
    ASSERT_EQ(u.eh.message_count, restrained ? 1 : 0);
    if (restrained) {
      EXPECT_EQ(u.eh.msg(1).message, "Some VCM constrained parameters restrained to parameter space");
      EXPECT_EQ(u.eh.msg(1).etype, ehs_warning);
    }
  }
}

// A member moving more than ten times its value holds the whole block to half steps.
TEST(VcmBlocks, BigChangeHalvesTheOtherMembersSteps) {
  update_call u = vcm_call(2, 2, 2, {1.0, 0.0, 0.0, 1.0}, {1.0, 0.0, 0.0, 1.0});
  u.PTYPE(1) = 4;
  u.PTYPE(2) = 4;
  u.ai({1.0, 0.0, 0.0, 1.0});
  u.scores({11.0, 0.5});
  u.run();
  EXPECT_NEAR(u.GAMMAS(1), 5.0, 1e-15);
  EXPECT_NEAR(u.GAMMAS(2), 1.25, 1e-15);
  EXPECT_EQ(u.NADJUST, 1);
}

// Two modelled correlations driven by one VCM parameter, both restrained by little: the block is
// fixed and the seven lines follow the two restraint warnings.
TEST(VcmBlocks, BlockFixedWhenTheModelCannotMove) {
  update_call u = vcm_call(2, 1, 2, {1.0, 1.0}, {0.5, 0.5});
  u.PTYPE(1) = 3;
  u.PTYPE(2) = 3;
  u.GAMMAS(1) = 0.998;
  u.GAMMAS(2) = 0.998;
  u.ai({10.0, 0.0, 0.0, 10.0});
  u.scores({0.015, 0.015}); // folded: AI 20, score 0.03, step 0.0015
  u.run();
  ASSERT_FALSE(u.eh.terminate);
  const double r0 = (0.998 + 2) / 3;
  EXPECT_NEAR(u.GAMMAS(1), r0, 1e-15);
  EXPECT_NEAR(u.GAMMAS(2), r0, 1e-15);
  EXPECT_EQ(u.PCON(1), 7);
  EXPECT_EQ(u.PCON(2), 7);
  EXPECT_EQ(u.NADJUST, 2);
  const std::vector<std::string> expected = {
      "Some VCM constrained parameters restrained to parameter space",
      "Some VCM constrained parameters restrained to parameter space",
      "Modelled parameters, sigma_m, derived from the VCM parameters",
      "using sigma_m = M sigma_n, are restrained to their parameter space",
      "and the VCM parameters, sigma_n, are therefore now fixed;",
      "but they and related parameters are probably not at optimum values.",
      "The VCM model should be reparametrized using the restrained",
      "parameters and fixing these.",
      "Please ask the developers for further details on how to overcome this challenge."};
  EXPECT_EQ(u.texts(), expected);
  EXPECT_EQ(u.eh.msg(3).etype, ehs_warning);
  for (i8b i = 4; i <= 9; ++i)
    EXPECT_EQ(u.eh.msg(i).etype, ehs_continuation);
}

TEST(VcmBlocks, MixedTypesInOneRowAreWarnedAtTheFirstIteration) {
  update_call u = vcm_call(2, 1, 2, {1.0, 1.0}, {0.5, 0.5});
  u.ITER = 1;
  u.PTYPE(2) = 4;
  u.ai({1.0, 0.0, 0.0, 1.0});
  u.run();
  ASSERT_GE(u.eh.message_count, 1);
  EXPECT_EQ(u.eh.msg(1).message, "VCM constraints link parameters of different types!");
  EXPECT_EQ(u.PTYPE(1), 1);
}

TEST(VcmBlocks, MissingRecordIsReported) {
  update_call u(2);
  u.GAMLINK(1) = -1;
  u.GAMLINK(2) = -1;
  u.ai({1.0, 0.0, 0.0, 1.0});
  u.run();
  ASSERT_TRUE(u.eh.terminate);
  EXPECT_EQ(u.eh.terminate_code, ehc_invalid_input);
}

} // namespace
} // namespace vcm_blocks_test
} // namespace ondrel::test
