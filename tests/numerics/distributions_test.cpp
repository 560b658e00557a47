// F, beta and chi-square tails, the all-pairs critical value, gamma, incomplete gamma, erfc and
// digamma. Expected values are scipy's (stats.f, stats.chi2, stats.t, special) unless said otherwise.
#include "numerics/distributions.hpp"
#include "reference_checks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <ostream>

namespace distributions_test {

using namespace ondrel;
using ondrel::reference_checks::expect_quoted;
using ondrel::reference_checks::expect_rel;

namespace {

// The arguments of one fish call and the expected lower tail. The branch text is only a label for
// the failure output and is not checked.
struct f_case {
  wp f, df1, df2, want;
  const char *branch;
};
// Lets the test framework print a readable case instead of raw bytes; the complement test streams
// its cases through it too.
std::ostream &operator<<(std::ostream &os, const f_case &c) {
  return os << "fish(" << c.f << ", " << c.df1 << ", " << c.df2 << ") " << c.branch;
}

class FishCases : public ::testing::TestWithParam<f_case> {};

TEST_P(FishCases, LowerTailMatchesReference) {
  const f_case &c = GetParam();
  // The beta series stops at a relative tolerance of 5e-6.
  expect_rel(fish(c.f, c.df1, c.df2), c.want, 1e-5);
}

// The large degrees of freedom select the limiting forms. With f = 2, df1 = 4 and df2 = 2e5 the
// statistic becomes 2 * 4 = 8 on 4 df, whose lower tail is 1 - 5 exp(-4) = 0.908421806. With f =
// 1.2, df1 = 2e5 and df2 = 10 it is the upper tail of 10 / 1.2 = 8.333 on 10 df, 0.596312682.
INSTANTIATE_TEST_SUITE_P(
    Branches, FishCases,
    ::testing::Values(f_case{3.5, 2, 10, 0.929570372, "beta series"},
                      f_case{1, 3, 20, 0.586748086, "beta series"},
                      f_case{0.5, 5, 7, 0.231415670, "beta series"},
                      f_case{2, 4, 2e5, 0.908421806, "chi-square limit, lower tail of 8 on 4 df"},
                      f_case{1.2, 2e5, 10, 0.596312682, "chi-square limit through the other tail"},
                      f_case{1.005, 2e5, 3e5, 0.889177705, "Paulson"}));

TEST(Fish, ZeroStatisticHasNoMassBelowIt) {
  EXPECT_EQ(fish(0, 3, 10), 0.0);
  EXPECT_EQ(fish(-1.5, 3, 10), 0.0);
  // So the p-value of a zero statistic is 1, no evidence at all.
  EXPECT_EQ(1 - fish(0, 3, 10), 1.0);
}

TEST(Fish, InvalidArgumentsGiveNaN) {
  constexpr wp nan = std::numeric_limits<wp>::quiet_NaN();
  // The last row has both a zero statistic and zero degrees of freedom. It must give NaN, so the
  // degrees of freedom are judged before the shortcut for f <= 0.
  const std::array<std::array<wp, 3>, 6> bad = {
      {{2, 0, 10}, {2, 3, -1}, {nan, 3, 10}, {2, nan, 10}, {2, 3, nan}, {0, 0, 10}}};
  for (const auto &b : bad)
    EXPECT_TRUE(std::isnan(fish(b[0], b[1], b[2]))) << b[0] << " " << b[1] << " " << b[2];
}

TEST(Fish, UpperTailIsTheComplementOnEveryBranch) {
  // The expected value is left at 0 because the two tails are compared with each other. The sum is
  // held to 1e-12, much tighter than the series tolerance, so an error in one tail must be
  // cancelled by the other. The mixed 'L' and 'u' also show that the tail letter works in either
  // case.
  for (const auto &c : {f_case{3.5, 2, 10, 0, ""}, f_case{2, 4, 2e5, 0, ""}, f_case{1.2, 2e5, 10, 0, ""},
                        f_case{1.005, 2e5, 3e5, 0, ""}})
    EXPECT_NEAR(g01edf('L', c.f, c.df1, c.df2) + g01edf('u', c.f, c.df1, c.df2), 1.0, 1e-12) << c;
}

TEST(BetaDistribution, EndPointsAreExactAndBadArgumentsAreNaN) {
  // Filled with -1, which is no possible probability or density, so an output that was not written
  // shows.
  wp p = -1, q = -1, pdf = -1;
  g01eef(0, 2, 3, 5e-6, p, q, pdf);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  g01eef(1, 2, 3, 5e-6, p, q, pdf);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  // First an x outside 0 to 1, then below a shape parameter of zero.
  g01eef(1.5, 2, 3, 5e-6, p, q, pdf);
  EXPECT_TRUE(std::isnan(p) && std::isnan(q) && std::isnan(pdf));
  g01eef(0.5, 0, 3, 5e-6, p, q, pdf);
  EXPECT_TRUE(std::isnan(p));
}

TEST(BetaDistribution, DensityOfUniformAndLargeParameterForm) {
  wp p, q, pdf;
  // Beta(1, 1) is the uniform distribution, so the lower tail equals x and the density is 1.
  g01eef(0.3, 1, 1, 5e-6, p, q, pdf);
  EXPECT_NEAR(p, 0.3, 1e-12);
  EXPECT_NEAR(pdf, 1.0, 1e-12);
  // Both parameters above 10 take the saddle-point form of the density: Beta(12, 12) at 1/2 is
  // 2^-22 / B(12, 12) = 23! / (11!)^2 / 2^22.
  g01eef(0.5, 12, 12, 5e-6, p, q, pdf);
  // Equal parameters make the distribution symmetric about 1/2. The density checked next is about
  // 3.868.
  EXPECT_NEAR(p, 0.5, 1e-12);
  expect_rel(pdf, 25852016738884976640000.0 / (39916800.0 * 39916800.0) / 4194304.0, 1e-13);
}

struct bfcv_case {
  i4b code, n;
  wp df, want;
};
std::ostream &operator<<(std::ostream &os, const bfcv_case &c) {
  return os << "bfcv(" << c.code << ", " << c.n << ", " << c.df << ")";
}

class BfcvCases : public ::testing::TestWithParam<bfcv_case> {};

// The two-sided Bonferroni t quantile, stats.t.ppf(1 - alpha/(2m), df).
TEST_P(BfcvCases, IsTheBonferroniTQuantile) {
  const bfcv_case &c = GetParam();
  // Here m is the number of pairs, n(n - 1)/2. For code 1 and n = 5 there are 10 pairs, so the 5 %
  // level leaves 0.05 / 20 = 0.0025 in each tail, and the quantile on 20 df is 3.153401.
  EXPECT_NEAR(bfcv(c.code, c.n, c.df), c.want, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Levels, BfcvCases,
                         ::testing::Values(bfcv_case{1, 2, 10, 2.228139}, bfcv_case{1, 2, 50, 2.008559},
                                           bfcv_case{1, 3, 5, 3.534111}, bfcv_case{1, 5, 20, 3.153401},
                                           bfcv_case{2, 4, 30, 3.454355}, bfcv_case{3, 3, 12, 4.955413}));

TEST(Bfcv, NoPairOrNoDegreesOfFreedomGiveTheMissingValue) {
  // One mean or none forms no pair, so there is no level to divide. These cases return
  // missing_value, not the NaN that fish gives for bad arguments.
  EXPECT_EQ(bfcv(1, 1, 10), missing_value);
  EXPECT_EQ(bfcv(1, 0, 10), missing_value);
  EXPECT_EQ(bfcv(1, 2, 0), missing_value);
  EXPECT_EQ(bfcv(1, 2, std::numeric_limits<wp>::quiet_NaN()), missing_value);
}

TEST(Bfcv, LargeDegreesOfFreedomReachTheNormalQuantile) {
  // One pair at 5 %: the 0.975 normal quantile, through the chi-square branch.
  EXPECT_NEAR(bfcv(0, 2, 1e7), 1.959964, 1e-4);
}

TEST(IncompleteGamma, ReferenceValues) {
  wp p, q;
  s14baf(30, 30, 1e-17, p, q); // uniform expansion near the transition
  expect_quoted(p, 0.524283014, 9);
  s14baf(0.5, 0.2, 1e-17, p, q); // small-x series
  expect_quoted(p, 0.472910743, 9);
  // The upper tail is compared directly because it is the small one: forming it as 1 - p would
  // lose leading digits.
  s14baf(50, 70, 1e-17, p, q); // uniform expansion at its edge
  expect_quoted(q, 0.00514050246, 11);
  EXPECT_NEAR(p + q, 1.0, 1e-15);
}

TEST(IncompleteGamma, ChiSquareTailsAgreeWithTheFLimit) {
  // Q(a, x) for integer a is a finite Poisson sum: chi-square upper tail of 8 on 4 df is
  // e^-4 (1 + 4) = 0.0915781944...
  EXPECT_NEAR(g01ecf('U', 8, 4), 5 * std::exp(-4.0), 1e-15);
  EXPECT_NEAR(g01ecf('L', 8, 4), 1 - 5 * std::exp(-4.0), 1e-15);
}

TEST(IncompleteGamma, EdgeArguments) {
  wp p = -1, q = -1;
  s14baf(2.5, 0, 1e-17, p, q);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  // A negative first argument sets both tails to 0, so p + q = 1 does not hold there. Only NaN
  // input comes back as NaN.
  s14baf(-1, 2, 1e-17, p, q);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 0.0);
  s14baf(std::numeric_limits<wp>::quiet_NaN(), 2, 1e-17, p, q);
  EXPECT_TRUE(std::isnan(p) && std::isnan(q));
}

TEST(GammaFunctions, LogGammaReferenceValues) {
  expect_quoted(s14abf(0.5), 0.572364943, 9);
  expect_quoted(s14abf(20), 39.3398842, 7);
  // Close to zero the log gamma function behaves like -ln(x), here 20 ln(10) = 46.0517.
  expect_quoted(s14abf(1e-20), 46.0517019, 7);
  // The exact value at 1 and 2 is zero, so the tolerance has to be absolute; a relative one would
  // be meaningless.
  EXPECT_NEAR(s14abf(1), 0.0, 4e-16);
  EXPECT_NEAR(s14abf(2), 0.0, 4e-16);
  EXPECT_EQ(s14abf(0), 0.0);
}

TEST(GammaFunctions, GammaAtHalfIntegersAndPoles) {
  const wp sqrt_pi = std::sqrt(x01aaf());
  expect_rel(s14aaf(0.5), sqrt_pi, 1e-15);
  // Two steps of the recurrence from 1/2: sqrt(pi) / ((-1.5)(-0.5)) = 4 sqrt(pi) / 3.
  expect_rel(s14aaf(-1.5), 4 * sqrt_pi / 3, 1e-15);
  expect_rel(s14aaf(10), 362880, 1e-15);
  // A pole and an argument too large both return the same large constant. At -40, also a negative
  // integer, the result is 0, so the range limit is applied before the pole.
  EXPECT_EQ(s14aaf(-3), 8.7e36);
  EXPECT_EQ(s14aaf(40), 8.7e36);
  EXPECT_EQ(s14aaf(-40), 0.0);
}

TEST(NormalDistribution, ReferenceValuesAndExactCutOffs) {
  // The true value here is tiny but not zero. Beyond the cut-offs the function returns exactly 0
  // or 2.
  EXPECT_EQ(s15adf(9.5), 0.0);
  EXPECT_EQ(s15adf(-6.25), 2.0);
  expect_quoted(s15adf(1), 0.157299207, 9);
  EXPECT_EQ(s15abf(0), 0.5);
  expect_quoted(s15abf(2), 0.977249868, 9);
}

TEST(Digamma, ReferenceValues) {
  EXPECT_NEAR(psi(1), -0.5772156649015329, 2e-16);
  EXPECT_NEAR(psi(0.5), -1.9635100260214235, 4e-16);
  EXPECT_NEAR(psi(10), 2.2517525890667209, 1e-15);
  // Reflection below -2: psi(-2.5) = psi(3.5) (pi cot(2.5 pi) = 0).
  EXPECT_NEAR(psi(-2.5), psi(3.5), 1e-14);
}

TEST(Digamma, TaylorFormNearTheZero) {
  constexpr wp x0 = 1.4616321449683622;
  // This agrees with psi(0.5) + 1/0.5 = -1.96351002602 + 2.
  expect_quoted(k7cps0(1.5), 0.0364899740, 10);
  EXPECT_NEAR(k7cps0(x0), 0.0, 1e-16);
  // The slope at the zero is c_1 = zeta(2, x0).
  const wp d = 1e-4;
  // The symmetric difference cancels the quadratic term, which leaves an error of order d^2 =
  // 1e-8, the size of the tolerance.
  EXPECT_NEAR((k7cps0(x0 + d) - k7cps0(x0 - d)) / (2 * d), 0.96767224544762, 1e-8);
}

TEST(SpecialFunctionHelpers, CarlsonRcKnownValues) {
  EXPECT_NEAR(s21baf(0, 0.25), x01aaf(), 1e-15);
  EXPECT_NEAR(s21baf(2.25, 2), std::log(2.0), 1e-15);
  EXPECT_TRUE(std::isnan(s21baf(-1, 2)));
  EXPECT_TRUE(std::isnan(s21baf(1, 0)));
  // Taking log(1 + x) directly would round 1 + 1e-10 first and lose about half the digits. The
  // tolerance of 1e-26 is near full relative precision for a result of 1e-10.
  EXPECT_NEAR(g01bju(1e-10), std::log1p(1e-10), 1e-26);
  EXPECT_NEAR(g01bju(-0.75), std::log(0.25), 1e-15);
}

TEST(SpecialFunctionHelpers, ExtendedAccumulationKeepsWhatOrdinarySumsLose) {
  // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16 and an ordinary sum gives 0
  // instead of 1.
  const std::array<wp, 3> a = {1e16, 1, -1e16}, b = {1, 1, 1};
  wp d1, d2;
  x03aaf(a, b, 3, 1, 1, 0, 0, true, d1, d2);
  EXPECT_EQ(d1 + d2, 1.0);
  x03aaf(a, b, 3, 1, 1, 0, 0, false, d1, d2);
  EXPECT_NE(d1 + d2, 1.0);
  // The product 3 * (1/3 rounded) differs from 1 by an amount only the exact split sees.
  const std::array<wp, 1> third = {1.0 / 3}, three = {3};
  // The sum starts from -1. The double nearest 1/3 is (1 - 2^-54) / 3, so the exact product is 1 -
  // 2^-54 and -2^-54 remains; an ordinary product would round to 1 and leave 0.
  x03aaf(third, three, 1, 1, 1, -1, 0, true, d1, d2);
  EXPECT_EQ(d1, -std::ldexp(1.0, -54));
  // Three elements of a at a step of 2 would need a length of 5, but the array holds 3, so both
  // result parts are NaN.
  x03aaf(a, b, 3, 2, 1, 0, 0, true, d1, d2);
  EXPECT_TRUE(std::isnan(d1) && std::isnan(d2));
}

TEST(MachineConstants, PrecisionAndTable) {
  // volatile keeps the additions below from being worked out at compile time.
  volatile wp one = 1;
  EXPECT_NE(one + x02ajf(), 1.0);
  // 1 + 2^-53 lies exactly halfway between two doubles and rounds to the even one, 1. x02ajf must
  // therefore be slightly larger than 2^-53 to change the sum.
  EXPECT_EQ(one + std::ldexp(1.0, -53), 1.0);
  EXPECT_EQ(x02akf(), std::numeric_limits<wp>::min());
  EXPECT_EQ(x02alf(), std::numeric_limits<wp>::max());
  EXPECT_EQ(r1mach(3), std::ldexp(1.0, -53));
  EXPECT_EQ(r1mach(4), std::numeric_limits<wp>::epsilon());
  EXPECT_TRUE(std::isnan(r1mach(6)));
  EXPECT_EQ(p01abf(0, 3, "G01EEF", ""), 1);
}

} // namespace

} // namespace distributions_test
