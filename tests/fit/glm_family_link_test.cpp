// The family and link kernel against textbook formulas (inverse link, its derivative, the variance
// function and the half unit deviance), its clamps and refusals; the normal tail area; and the start
// values with the family report.
#include "fit/aiwork.hpp"
#include "fit/glm_family_link.hpp"
#include "foundation/error_handler_type.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "numerics/distributions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace ondrel {
namespace glm_family_link_test {
namespace {

// The weight starts at -1, which no valid weight equals, so a call that leaves the weight alone
// can be recognised.
struct one_value {
  wp eta = 0.0, mu = 0.0, dmu = 0.0, weight = -1.0, halfdev = 0.0, y = 0.0;
  glm_clamps clamps;
};

// Calls the kernel for a single observation. The kernel may change eta and y in place, so both are
// copied into the result first and the tests read the changed values there. The weight block has
// two rows because cumulative thresholds use the second; here the first entry alone is returned.
one_value run(error_handler &eh, const aiglms_family &f, wp eta, wp y, wp w = 1.0, wp censor = 0.0) {
  one_value v;
  v.eta = eta;
  v.y = y;
  wp storage[2] = {-1.0, -1.0};
  wp prev = 0.0;
  aiglms(eh, f, v.eta, fspan2<wp>(storage, 1, 2, 1, 1), 1, v.halfdev, censor, v.dmu, v.mu, w, v.clamps, prev,
         v.y);
  v.weight = storage[0];
  return v;
}

// The lower tail through erfc, which keeps its relative accuracy far below zero, where 1 minus an
// upper tail would cancel.
wp phi_normal(wp x) {
  return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

// A family and link as textbooks give them: mean, derivative, variance function (shape s) and half
// unit deviance d(y, mu)/2 per unit prior weight.
struct textbook_case {
  // Families 1 to 5 are normal, binomial, Poisson, gamma and negative binomial, as the refusal
  // messages tested further down name them.
  i8b dist, link;
  std::function<wp(wp)> mean, derivative;
  std::function<wp(wp, wp)> variance; // (mu, shape)
  std::function<wp(wp, wp, wp)> half; // (y, mu, shape), per unit weight: every family's scales with w
  std::vector<wp> etas;
  wp y;
  wp tol;
};

wp logistic(wp e) {
  return 1.0 / (1.0 + std::exp(-e));
}

// The linear predictors stay where the formulas hold: between 0 and 1 for a binomial identity
// link, below 0 for link 15, whose mean divides by 1 - exp(eta). Each y is likewise inside its
// family's range, so that no logarithm here meets 0; a new row must keep to both.
std::vector<textbook_case> textbook_cases() {
  auto normal_half = [](wp y, wp mu, wp) { return 0.5 * (y - mu) * (y - mu); };
  auto binomial_half = [](wp y, wp mu, wp) {
    return y * std::log(y / mu) + (1 - y) * std::log((1 - y) / (1 - mu));
  };
  auto binomial_v = [](wp mu, wp) { return mu * (1 - mu); };
  auto poisson_half = [](wp y, wp mu, wp) { return y * std::log(y / mu) - (y - mu); };
  auto poisson_v = [](wp mu, wp) { return mu; };
  // The shape multiplies the whole gamma deviance and divides its variance, so it must not be
  // applied again by the caller. At y = mu both terms vanish.
  auto gamma_half = [](wp y, wp mu, wp nu) { return nu * (-std::log(y / mu) + (y - mu) / mu); };
  auto gamma_v = [](wp mu, wp nu) { return mu * mu / nu; };
  // Here the shape enters inside the logarithm and cannot be factored out. The value is 0 at y =
  // mu.
  auto negbin_half = [](wp y, wp mu, wp k) {
    return y * std::log(y / mu) - (y + k) * std::log((y + k) / (mu + k));
  };
  // With mu = 2 and k = 1.9 this gives 2 + 4 / 1.9, about 4.105; a large k approaches the Poisson
  // variance.
  auto negbin_v = [](wp mu, wp k) { return mu + mu * mu / k; };
  auto one = [](wp) { return 1.0; };
  auto id = [](wp e) { return e; };
  auto ex = [](wp e) { return std::exp(e); };
  auto inv = [](wp e) { return 1.0 / e; };
  auto dinv = [](wp e) { return -1.0 / (e * e); };
  auto normal_v = [](wp, wp) { return 1.0; };
  return {
      {1, 1, id, one, normal_v, normal_half, {-2.0, 0.3, 4.0}, 1.7, 1e-13},
      {1, 5, ex, ex, normal_v, normal_half, {-1.0, 0.2, 2.0}, 1.7, 1e-13},
      {1, 7, inv, dinv, normal_v, normal_half, {0.3, 1.0, 2.5}, 1.7, 1e-13},
      {2, 1, id, one, binomial_v, binomial_half, {0.2, 0.5, 0.8}, 0.3, 1e-13},
      {2,
       2,
       logistic,
       [](wp e) { return logistic(e) * (1 - logistic(e)); },
       binomial_v,
       binomial_half,
       {-3.0, 0.4, 2.5},
       0.3,
       1e-13},
      {2,
       3,
       phi_normal,
       [](wp e) { return std::exp(-e * e / 2) / std::sqrt(2 * std::numbers::pi); },
       binomial_v,
       binomial_half,
       {-2.0, 0.1, 1.5},
       0.3,
       1e-6},
      {2,
       4,
       [](wp e) { return 1 - std::exp(-std::exp(e)); },
       [](wp e) { return std::exp(e) * std::exp(-std::exp(e)); },
       binomial_v,
       binomial_half,
       {-3.0, -0.5, 1.0},
       0.3,
       1e-13},
      {3, 1, id, one, poisson_v, poisson_half, {0.5, 2.0, 7.0}, 3.0, 1e-13},
      {3, 5, ex, ex, poisson_v, poisson_half, {-2.0, 0.5, 3.0}, 3.0, 1e-13},
      {3,
       6,
       [](wp e) { return e * e; },
       [](wp e) { return 2 * e; },
       poisson_v,
       poisson_half,
       {0.7, 1.5, 3.0},
       3.0,
       1e-13},
      {4, 1, id, one, gamma_v, gamma_half, {0.5, 2.0, 7.0}, 3.0, 1e-13},
      {4, 5, ex, ex, gamma_v, gamma_half, {-1.0, 0.5, 2.0}, 3.0, 1e-13},
      {4, 7, inv, dinv, gamma_v, gamma_half, {0.2, 1.0, 3.0}, 3.0, 1e-13},
      {5, 1, id, one, negbin_v, negbin_half, {0.5, 2.0, 7.0}, 3.0, 1e-13},
      {5, 5, ex, ex, negbin_v, negbin_half, {-1.0, 0.5, 2.0}, 3.0, 1e-13},
      {5, 7, inv, dinv, negbin_v, negbin_half, {0.2, 1.0, 3.0}, 3.0, 1e-13},
      {5,
       15,
       [](wp e) { return std::exp(e) / (1 - std::exp(e)); },
       [](wp e) { return std::exp(e) / ((1 - std::exp(e)) * (1 - std::exp(e))); },
       negbin_v,
       negbin_half,
       {-3.0, -1.0, -0.2},
       3.0,
       1e-12},
      {5, 17, [](wp e) { return 1 / e - 1; }, dinv, negbin_v, negbin_half, {0.1, 0.4, 0.9}, 3.0, 1e-13},
  };
}

::testing::AssertionResult close(wp got, wp want, wp tol) {
  // The tolerance is relative for targets above 1 in size and absolute below: with tol 1e-13, a
  // target of 7 allows 7e-13 and one of 0.05 allows 1e-13. A NaN fails, since its comparison is
  // false.
  if (std::abs(got - want) <= tol * std::max(1.0, std::abs(want)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " where the formula gives " << want;
}

TEST(aiglms, every_family_and_link_follows_its_textbook_formulas) {
  for (const textbook_case &c : textbook_cases()) {
    for (const wp eta : c.etas) {
      SCOPED_TRACE("family " + std::to_string(c.dist) + " link " + std::to_string(c.link) + " eta " +
                   std::to_string(eta));
      error_handler eh;
      // Three different values, none of them 1, so that a factor left out or swapped changes the
      // result.
      const wp w = 2.5, phi = 1.7, shape = 1.9;
      aiglms_family f{.dist = c.dist, .link = c.link, .phi = phi, .shape = shape};
      const one_value v = run(eh, f, eta, c.y, w);
      ASSERT_FALSE(eh.terminate);
      const wp mu = c.mean(eta), d = c.derivative(eta);
      EXPECT_TRUE(close(v.mu, mu, c.tol));
      EXPECT_TRUE(close(v.dmu, d, c.tol));
      // For Poisson with identity link at eta = 2, d = 1 and V = 2, so the weight is 2.5 / 2 /
      // 1.7, about 0.735.
      EXPECT_TRUE(close(v.weight, w * d * d / c.variance(mu, shape) / phi, c.tol));
      // The half deviance carries the prior weight but is not divided by phi. For the same Poisson
      // case with y = 3 it is 2.5 * (3 log 1.5 - 1), about 0.541.
      EXPECT_TRUE(close(v.halfdev, w * c.half(c.y, mu, shape), c.tol));
      // The working variate the pass forms from them is the linearised response.
      EXPECT_TRUE(close(v.eta + (c.y - v.mu) / v.dmu, eta + (c.y - mu) / d, c.tol * 10));
    }
  }
}

// All the calls share one handler, so the check at the end covers every one of them: clamping is
// not an error. run builds a new set of clamp counters each time, so no count carries over from
// one case to the next.
TEST(aiglms, clamps_counts_and_missing_responses) {
  error_handler eh;
  // Logit beyond 10: eta stored as 10, mu the clamp 0.99995, nothing counted.
  one_value v = run(eh, {.dist = 2, .link = 2}, 12.0, 0.5);
  EXPECT_EQ(v.eta, 10.0);
  EXPECT_EQ(v.mu, 0.99995);
  // The derivative is taken from the clamped mean, not from eta = 12, and stays above zero at
  // about 5e-5, so it can still be divided by.
  EXPECT_EQ(v.dmu, 0.99995 * (1 - 0.99995));
  EXPECT_EQ(v.clamps.lower + v.clamps.upper, 0);
  // Probit below -5: one lower clamp, eta -5, mu = y = 1e-4, dmu the density at -5.
  v = run(eh, {.dist = 2, .link = 3}, -6.0, 0.5);
  EXPECT_EQ(v.clamps.lower, 1);
  // The sum collects eta as it came in, before it is replaced by -5.
  EXPECT_EQ(v.clamps.lower_sum, -6.0);
  EXPECT_EQ(v.eta, -5.0);
  EXPECT_EQ(v.mu, 1e-4);
  // With y set equal to mu the residual is 0, so the working variate is just the clamped eta.
  EXPECT_EQ(v.y, 1e-4);
  // The constant differs from 1/sqrt(2 pi) in double precision in the eighth decimal, so this
  // exact comparison would fail with a freshly computed one.
  EXPECT_EQ(v.dmu, std::exp(-12.5) * 0.3989422917366028);
  // Poisson log above 15: one upper clamp, mu = dmu = exp(15), eta unchanged.
  v = run(eh, {.dist = 3, .link = 5}, 20.0, 2.0);
  EXPECT_EQ(v.clamps.upper, 1);
  EXPECT_EQ(v.clamps.upper_sum, 20.0);
  EXPECT_EQ(v.mu, std::exp(15.0));
  // Unlike the logit and probit cases above, this clamp limits the mean but leaves eta alone.
  EXPECT_EQ(v.eta, 20.0);
  // Poisson log below -15 takes the lower bound.
  v = run(eh, {.dist = 3, .link = 5, .lower_bound = 0.01}, -16.0, 2.0);
  EXPECT_EQ(v.clamps.lower, 1);
  EXPECT_EQ(v.mu, 0.01);
  // A missing response adds no half-deviance but gets its weight.
  v = run(eh, {.dist = 3, .link = 5}, 0.5, missing_value, 2.0);
  EXPECT_EQ(v.halfdev, 0.0);
  // For Poisson with log link d * d / V reduces to mu, so the weight is 2 * exp(0.5), about 3.297.
  EXPECT_DOUBLE_EQ(v.weight, 2.0 * std::exp(0.5));
  // Censored normal: uncensored weight 1, scale 1 weight 0.5, else the truncated-normal formulas.
  v = run(eh, {.dist = 1, .link = 8, .shape = 2.0}, 0.5, 1.0, 1.0, 0.0);
  EXPECT_EQ(v.weight, 1.0);
  v = run(eh, {.dist = 1, .link = 8, .shape = 1.0}, 0.5, 1.0, 1.0, 1.0);
  EXPECT_EQ(v.weight, 0.5);
  v = run(eh, {.dist = 1, .link = 8, .shape = 2.0}, 0.5, 1.0, 1.0, 1.0);
  // lambda is the normal density at z over the tail area above z, about 0.9636 here. The weight is
  // then about 0.6875 and mu about -0.4271. The looser 1e-6 applies to both.
  const wp z = 0.25, lambda = std::exp(-z * z / 2) / std::sqrt(2 * std::numbers::pi) / phi_normal(-z);
  EXPECT_TRUE(close(v.weight, lambda * (lambda - z), 1e-6));
  EXPECT_TRUE(close(v.mu, 1.0 + 2.0 * (z - lambda), 1e-6));
  EXPECT_FALSE(eh.terminate);
}

TEST(aiglms, cumulative_thresholds_are_lifted_and_blocked) {
  error_handler eh;
  // J = 1: the single entry D^2 (1/P + 1/(1-P))/phi, row 2 zero.
  {
    wp wts[2] = {0, 0}, prev = 0, half = 0, dmu = 0, mu = 0, eta = 0.4, y = 1.0;
    glm_clamps c;
    aiglms(eh, {.dist = 9, .link = 2, .J = 1, .phi = 2.0}, eta, fspan2<wp>(wts, 1, 2, 1, 1), 1, half, 0, dmu,
           mu, 3.0, c, prev, y);
    const wp P = logistic(0.4), d = P * (1 - P);
    // 1/P + 1/(1-P) equals 1/d, so the entry reduces to 3 * d / 2, about 0.360.
    EXPECT_TRUE(close(wts[0], 3.0 * d * d * (1 / P + 1 / (1 - P)) / 2.0, 1e-14));
    EXPECT_EQ(wts[1], 0.0);
    // The response 1 falls in the category of probability P, which gives 3 * log(1/P), about
    // 1.539.
    EXPECT_TRUE(close(half, 3.0 * std::log(1.0 / P), 1e-14));
    EXPECT_EQ(y, 1.0);
  }
  // J = 2 with decreasing eta: the second threshold is lifted to the first plus 0.01.
  {
    // Both calls below work on the same block, prev, half and counters. The second learns the
    // first threshold through this shared state, so the calls must be made in threshold order.
    wp wts[4] = {0, 0, 0, 0}, prev = 0, half = 0, dmu = 0, mu = 0;
    glm_clamps c;
    const aiglms_family f{.dist = 9, .link = 2, .J = 2};
    wp eta1 = 0.5, y1 = 0.0, eta2 = 0.2, y2 = 1.0;
    // Each column belongs to one threshold: row 1 is its diagonal entry and row 2 its coupling to
    // the next threshold. In wts the order is diagonal 1, coupling, diagonal 2, and a last slot
    // that stays 0 because no third threshold follows.
    const fspan2<wp> block(wts, 1, 2, 1, 2);
    aiglms(eh, f, eta1, block, 1, half, 0, dmu, mu, 1.0, c, prev, y1);
    aiglms(eh, f, eta2, block, 2, half, 0, dmu, mu, 1.0, c, prev, y2);
    // Without the lift P2 - P1 would be negative, and the weights divide by it while the deviance
    // takes its logarithm.
    EXPECT_EQ(eta2, 0.51);
    const wp P1 = logistic(0.5), P2 = logistic(0.51), d1 = P1 * (1 - P1), d2 = P2 * (1 - P2);
    EXPECT_TRUE(close(wts[0], d1 * d1 * (1 / P1 + 1 / (P2 - P1)), 1e-12));
    EXPECT_TRUE(close(wts[1], -d1 * d2 / (P2 - P1), 1e-12));
    EXPECT_TRUE(close(wts[2], d2 * d2 * (1 / (P2 - P1) + 1 / (1 - P2)), 1e-12));
    EXPECT_EQ(wts[3], 0.0);
    // The cumulative responses 0 and 1 place the record in the middle category, whose probability
    // is P2 - P1. That is about 0.00235, which gives a half deviance near 6.05.
    EXPECT_TRUE(close(half, std::log(1.0 / (P2 - P1)), 1e-12));
    EXPECT_EQ(y1, 0.0); // cumulative proportions
    EXPECT_EQ(y2, 1.0);
  }
  EXPECT_FALSE(eh.terminate);
}

// The kernel does not substitute links. Binomial with link 5, for example, is refused here, while
// initql, tested below, turns that request into link 2 beforehand.
TEST(aiglms, invalid_family_or_link_is_an_internal_error_that_changes_nothing) {
  struct bad {
    i8b dist, link;
    std::string text;
    i4b id;
  };
  std::vector<bad> cases;
  const std::vector<i8b> links = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 17};
  const std::vector<std::pair<i8b, std::vector<i8b>>> valid = {
      {1, {1, 5, 7, 8}}, {2, {1, 2, 3, 4}}, {3, {1, 5, 6}}, {4, {1, 5, 7}}, {5, {1, 5, 7, 15, 17}}};
  // Matched to valid by position, so the two lists must keep the same order and length.
  const std::vector<std::pair<std::string, i4b>> named = {
      {"normal", 5}, {"binomial", 1}, {"poisson", 3}, {"gamma", 3}, {"negative_binomial", 4}};
  // Takes every listed link that the family does not accept, which gives 8 + 8 + 9 + 9 + 7 = 41
  // cases.
  for (std::size_t d = 0; d < valid.size(); ++d)
    for (const i8b l : links)
      if (std::find(valid[d].second.begin(), valid[d].second.end(), l) == valid[d].second.end())
        cases.push_back(
            {valid[d].first, l,
             "unexpected link for " + named[d].first + " distribution, link = " + std::to_string(l),
             named[d].second});
  // Family 9 is left out because it is the cumulative multinomial, which the kernel accepts.
  for (const i8b d : {0, 6, 7, 8, 10})
    cases.push_back({d, 2, "unexpected distribution, distbn = " + std::to_string(d), 0});
  for (const bad &c : cases) {
    SCOPED_TRACE(c.text);
    error_handler eh;
    const one_value v = run(eh, {.dist = c.dist, .link = c.link}, 0.7, 1.0);
    EXPECT_TRUE(eh.terminate);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, c.text);
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    EXPECT_EQ(eh.msg(1).id, c.id);
    // mu and dmu start at 0 in one_value, so these values do come from the call: a refusal leaves
    // the mean equal to eta with slope 1. The weight keeps its starting -1.
    EXPECT_EQ(v.mu, 0.7);
    EXPECT_EQ(v.dmu, 1.0);
    EXPECT_EQ(v.weight, -1.0);
  }
}

// The second argument chooses the tail: true is the area above x, false the area below. The step
// of 1/16 is exact in binary, so x gathers no rounding error and the loop does reach 7.
TEST(alnorm, agrees_with_erfc_and_keeps_its_cut_offs) {
  for (wp x = -7.0; x <= 7.0; x += 0.0625) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(alnorm(x, false), phi_normal(x), 1e-7);
    EXPECT_NEAR(alnorm(x, true), phi_normal(-x), 1e-7);
  }
  // The true area falls short of 1 by about 6e-16, which a double could still show, so the exact
  // 1.0 is a cut-off and not rounding.
  EXPECT_EQ(alnorm(-8.0, true), 1.0);
  EXPECT_EQ(alnorm(8.0, false), 1.0);
  EXPECT_GT(alnorm(8.0, true), 0.0);
  // Compared as a ratio because the area is about 6e-16, and the absolute 1e-7 used above would
  // accept 0.
  EXPECT_NEAR(alnorm(8.0, true) / phi_normal(-8.0), 1.0, 1e-5);
  EXPECT_EQ(alnorm(15.0, true), 0.0);
}

// A link outside the family's own list is replaced by its default, through the reference argument:
// 5 for normal and Poisson, 2 for binomial and cumulative multinomial, 7 for gamma, 17 for
// negative binomial. Family 7 is reported as normal with identity link, yet its link number is
// left as given.
TEST(initql, start_values_links_and_descriptions) {
  struct start_case {
    i8b dist, link_given, link_used;
    std::string description, variance;
  };
  const std::string bv = "V=Mu(1-Mu)/N", gv = "V=Mu^2/PHI/N=PHI/N/Gamma^2",
                    nv = "V=Mu(1+Mu/PHI)=PHI(1-P)/P^2";
  const std::vector<start_case> cases = {
      {1, 1, 1, "Normal; Identity  Mu=XB, V=S2", ""},
      {1, 7, 7, "Normal; Inverse   Mu=1/XB, V=S2", ""},
      {1, 8, 8, "Normal; Censored", ""},
      {1, 2, 5, "Normal; Log   Mu=exp(XB), V=S2", ""},
      {2, 1, 1, "Binomial; Identity Mu=P=XB", bv},
      {2, 3, 3, "Binomial; Probit Mu=P=Normal Integral(XB)", bv},
      {2, 4, 4, "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))", bv},
      {2, 5, 2, "Binomial; Logit  Mu=P=1/(1+exp(-XB))", bv},
      {3, 1, 1, "Poisson; Identity  Mu=XB  V=Mu", ""},
      {3, 6, 6, "Poisson; Square root   Mu=(XB)^2   V=Mu", ""},
      {3, 2, 5, "Poisson; Log   Mu=exp(XB) V=Mu", ""},
      {4, 1, 1, "Gamma; Identity  Mu=XB=PHI/GAMMA", gv},
      {4, 5, 5, "Gamma; Log  Mu=exp(XB)=PHI/GAMMA", gv},
      {4, 2, 7, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA", gv},
      {5, 1, 1, "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P", nv},
      {5, 5, 5, "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P", nv},
      {5, 7, 7, "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P", nv},
      {5, 15, 15, "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P", nv},
      {5, 2, 17, "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P", nv},
      {9, 1, 1, "Cum. Multinomial; Identity P=XB", ""},
      {9, 3, 3, "Cum. Multinomial; Probit P=Normal Integral(XB)", ""},
      {9, 4, 4, "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))", ""},
      {9, 5, 2, "Cum. Multinomial; Logit  P=1/(1+exp(-XB))", ""},
      {7, 3, 3, "Normal; Identity", ""},
  };
  for (const start_case &c : cases) {
    SCOPED_TRACE(c.description);
    error_handler eh;
    i8b link = c.link_given;
    wp eta0 = 0, phi = 1, shape = 0;
    bool counts = false;
    initql(eh, {.dist = c.dist, .mean = 0.4}, link, eta0, phi, shape, counts);
    EXPECT_EQ(link, c.link_used);
    // The count must be asserted before the messages are read by index. An empty variance text in
    // the table means that no continuation message follows.
    ASSERT_EQ(eh.message_count, c.variance.empty() ? 1 : 2);
    EXPECT_EQ(eh.msg(1).message, "distribution and link: " + c.description);
    EXPECT_EQ(eh.msg(1).etype, ehs_note);
    if (!c.variance.empty()) {
      EXPECT_EQ(eh.msg(2).message, c.variance);
      EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
    }
  }
}

TEST(initql, raised_means_counts_and_the_report_lines) {
  {
    // Poisson mean 0: eta0 = log(0.1 in single precision), reported as log although link 2 was asked.
    error_handler eh;
    i8b link = 2;
    wp eta0 = 0, phi = 1, shape = 1;
    bool counts = false;
    initql(eh, {.dist = 3, .mean = 0.0}, link, eta0, phi, shape, counts);
    EXPECT_EQ(eta0, std::log(0.10000000149011612));
    EXPECT_EQ(link, 5);
  }
  {
    // Binomial counts: mean 3.2 of totals 4 gives p = 0.6 x 0.8 + 0.2 in single-precision constants.
    error_handler eh;
    i8b link = 2;
    wp eta0 = 0, phi = 1, shape = 1;
    bool counts = false;
    initql(eh, {.dist = 2, .mean = 3.2, .trials_mean = 4.0}, link, eta0, phi, shape, counts);
    EXPECT_TRUE(counts);
    // The proportion 0.8 is pulled towards the middle, to about 0.68, so eta0 is near log(0.68 /
    // 0.32) = 0.754. The long constants are 0.6 and 0.2 rounded to single precision, which the
    // exact comparison needs.
    const wp p = 0.6000000238418579 * (3.2 / 4.0) + 0.20000000298023224;
    EXPECT_EQ(eta0, std::log(p / (1 - p)));
  }
  struct phi_case {
    wp phi;
    std::string line; // empty: none
    wp after;
  };
  // A factor within 0.0004 of 1 goes unreported and one off by 0.0006 is reported. A factor of
  // 0.05 is raised to 0.1 in single precision, and the caller's phi changes with it.
  for (const phi_case &c :
       std::vector<phi_case>{{1.0004, "", 1.0004},
                             {1.0006, "using Overdispersion factor of 1.0006", 1.0006},
                             {0.05, "using Overdispersion factor of 0.1000", 0.10000000149011612}}) {
    SCOPED_TRACE(c.phi);
    error_handler eh;
    i8b link = 5;
    wp eta0 = 0, phi = c.phi, shape = 1;
    bool counts = false;
    initql(eh, {.dist = 3, .weights_variable = 4, .mean = 2.0, .quadrature_points = 20}, link, eta0, phi,
           shape, counts);
    EXPECT_EQ(phi, c.after);
    // The order is description, weights, quadrature, then the factor if it is reported. Poisson
    // has no variance line, so the weights line is message 2.
    ASSERT_EQ(eh.message_count, c.line.empty() ? 3 : 4);
    EXPECT_EQ(eh.msg(2).message, "using weights from variable: 4");
    EXPECT_EQ(eh.msg(3).message, "using 20 point Quadrature");
    if (!c.line.empty()) {
      EXPECT_EQ(eh.msg(4).message, c.line);
    }
  }
  {
    // A cumulative multinomial reports at its first threshold only; a hierarchical GLM is refused.
    error_handler eh;
    i8b link = 2;
    wp eta0 = 0, phi = 1, shape = 1;
    bool counts = false;
    initql(eh, {.dist = 9, .mean = 0.5, .position = 2}, link, eta0, phi, shape, counts);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(eta0, 0.0);
    hglm_info h;
    h.NHSECT = 1;
    // The handler is still empty after the previous call, so the refusal is its first and only
    // message. No family description precedes it.
    initql(eh, {.dist = 3, .mean = 2.0}, link, eta0, phi, shape, counts, &h);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, "HGLM models not supported");
    EXPECT_TRUE(eh.terminate);
  }
}

} // namespace
} // namespace glm_family_link_test
} // namespace ondrel

namespace ondrel {
namespace glm_family_link_test {
namespace {

// psi(x) in long double: the recurrence up to x >= 30, then the asymptotic series with Bernoulli
// numbers; the reflection formula below 0.
long double reference_psi(long double x) {
  if (x < 0.0L)
    return reference_psi(1.0L - x) -
           std::numbers::pi_v<long double> / std::tan(std::numbers::pi_v<long double> * x);
  long double shift = 0.0L;
  // Each step uses psi(x) = psi(x + 1) - 1/x. From x = 1 it subtracts 1/1 to 1/29 and stops at 30,
  // where the first term left out of the series is about 1e-24, below what a long double resolves
  // here.
  while (x < 30.0L) {
    shift -= 1.0L / x;
    x += 1.0L;
  }
  static constexpr long double b[] = {1.0L / 6,  -1.0L / 30,     1.0L / 42, -1.0L / 30,
                                      5.0L / 66, -691.0L / 2730, 7.0L / 6};
  long double sum = 0.0L, x2 = x * x, p = x2;
  // p is x to the power 2k at term k: it starts at x squared and grows by that factor after each
  // term.
  for (int k = 1; k <= 7; ++k, p *= x2)
    sum += b[k - 1] / (2.0L * k * p);
  return std::log(x) - 0.5L / x - sum + shift;
}

TEST(Digamma, AgreesWithALongDoubleSeries) {
  std::vector<double> xs{1.0,   1.4616321449683622,
                         1.45,  1.47,
                         1.5,   0.25,
                         0.001, 2.5,
                         3.7,   9.99,
                         10.0,  10.5,
                         37.2,  1e6,
                         -0.5,  -2.25,
                         -9.7,  -10.5,
                         -15.3, -123.4};
  // The step of 13/16 is exact in binary, so the grid does land on poles: after 6 steps it is at
  // -25 and after 22 at -12. The test below drops these, while a positive whole number such as 1
  // is kept.
  for (double x = -29.875; x < 40.0; x += 0.8125)
    if (x > 0.0 || x != std::floor(x)) // not the poles
      xs.push_back(x);
  for (const double x : xs) {
    const long double want = reference_psi(x);
    // The allowance grows with the value: at x = 1e6 psi is about 13.8, which allows about
    // 5.6e-14.
    EXPECT_NEAR(k7cpsi(x), static_cast<double>(want), 4e-15 * std::max(1.0L, std::abs(want)) + 1e-15) << x;
  }
  EXPECT_NEAR(k7cpsi(1.0), -0.5772156649015329, 2e-15); // minus Euler's constant
  // The poles give 0.
  for (const double x : {0.0, -3.0, -12.0, -1e17})
    EXPECT_EQ(k7cpsi(x), 0.0) << x;
  // psi's zero: the near-root form keeps relative accuracy in the value itself.
  EXPECT_LT(std::abs(k7cpsi(1.4616321449683622)), 1e-15);
}

// The third argument is the number of coefficients to use, and the first coefficient counts half.
// With 3 the trailing 5.0 must have no effect.
TEST(Digamma, ChebyshevSeries) {
  // c_1/2 + c_2 T_1 + c_3 T_2 with c = (2, 0, 1): 1 + 2x^2 - 1 = 2x^2.
  const std::vector<double> c{2.0, 0.0, 1.0, 5.0};
  for (const double x : {-1.0, -0.3, 0.0, 0.6, 1.0})
    EXPECT_NEAR(k7csev(x, c, 3), 2.0 * x * x, 1e-15) << x;
  // All four coefficients: at 0.5 the cubic polynomial is 4 * 0.125 - 1.5 = -1, so the sum is 0.5
  // - 5 = -4.5.
  EXPECT_NEAR(k7csev(0.5, c, 4), 2.0 * 0.25 + 5.0 * (4 * 0.125 - 3 * 0.5), 1e-15);
  // A count of 0, or one beyond the four coefficients given, yields NaN.
  EXPECT_TRUE(std::isnan(k7csev(0.5, c, 0)));
  EXPECT_TRUE(std::isnan(k7csev(0.5, c, 5)));
}

} // namespace
} // namespace glm_family_link_test
} // namespace ondrel
