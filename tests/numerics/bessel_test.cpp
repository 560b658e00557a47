// Modified Bessel functions of real order. Expected values are scipy's special.kv / special.iv;
// where no quoted value reaches, identities between independently formed values (the Wronskian, the
// recurrence, closed forms of half-integer orders) serve instead.
#include "numerics/distributions.hpp"
#include "reference_checks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace bessel_test {

using namespace ondrel;
using ondrel::reference_checks::expect_quoted;
using ondrel::reference_checks::expect_rel;

namespace {

// Work array of the size every order up to 1000 needs, filled with a marker so that an untouched
// element shows.
std::array<wp, 1001> marked_work() {
  std::array<wp, 1001> w;
  w.fill(-7.0);
  return w;
}

TEST(BesselK, ReferenceValuesWithCompanionAndScaling) {
  auto w = marked_work();
  wp km1 = 0;
  expect_quoted(k7vbek(1.5, 2.5, km1, w, 1), 0.989451893, 9);
  expect_quoted(km1, 0.380558420, 9);
  expect_quoted(k7vbek(1.5, -2.5, km1, w, 2), 4.43441573, 8);
  // The argument's sign does not matter either.
  expect_quoted(k7vbek(-1.5, 2.5, km1, w, 1), 0.989451893, 9);
}

TEST(BesselK, IntegerOrderFillsTheWorkArrayFromOneSweep) {
  auto w = marked_work();
  wp km1 = 0;
  expect_quoted(k7vbek(2, 3, km1, w, 1), 0.647385391, 9);
  expect_quoted(km1, 0.253759755, 9);
  // Orders t - n .. t, here 0 .. 3.
  expect_quoted(w[3], 0.647385391, 9);
  expect_quoted(w[2], 0.253759755, 9);
  EXPECT_EQ(w[4], -7.0);
}

TEST(BesselK, CompanionOfOrderZeroIsK1) {
  auto w = marked_work();
  wp km1_zero = 0, km1_one = 0;
  const wp k0 = k7vbek(2, 0, km1_zero, w, 1);
  const wp k1 = k7vbek(2, 1, km1_one, w, 1);
  EXPECT_NEAR(km1_zero, k1, 1e-15);
  EXPECT_NEAR(km1_one, k0, 1e-15);
  // K_2 = K_0 + (2/x) K_1 at x = 2.
  expect_quoted(k0 + k1, 0.253759755, 9);
}

TEST(BesselK, ArgumentsOutsideTheComputedRange) {
  auto w = marked_work();
  wp km1 = -1;
  EXPECT_EQ(k7vbek(0, 1.7, km1, w, 1), 1e300);
  EXPECT_EQ(km1, 0.0);
  EXPECT_EQ(k7vbek(800, 1.7, km1, w, 1), 0.0);
  EXPECT_EQ(km1, 0.0);
  constexpr wp nan = std::numeric_limits<wp>::quiet_NaN();
  EXPECT_TRUE(std::isnan(k7vbek(nan, 1.7, km1, w, 1)));
  EXPECT_TRUE(std::isnan(km1));
  EXPECT_TRUE(std::isnan(k7vbek(1.5, nan, km1, w, 1)));
  EXPECT_TRUE(std::isnan(k7vbek(1.5, 2.5, km1, w, 3)));
  // Too large for a double: infinite, never a value left in the work array.
  EXPECT_EQ(k7vbek(1e-10, 60.5, km1, w, 1), std::numeric_limits<wp>::infinity());
}

TEST(BesselI, ReferenceValues) {
  expect_quoted(k7vbei(1.5, 2.5, 1), 0.171662022, 9);
  EXPECT_EQ(k7vbei(0, 0, 1), 1.0);
  EXPECT_EQ(k7vbei(0, 2.5, 1), 0.0);
  // I_-0.5 = I_0.5 + (2/pi) sin(0.5 pi) K_0.5.
  expect_quoted(k7vbei(1, -0.5, 1), 1.23120021455, 11);
  EXPECT_TRUE(std::isnan(k7vbei(std::numeric_limits<wp>::quiet_NaN(), 1, 1)));
  EXPECT_TRUE(std::isnan(k7vbei(1, 1, 0)));
}

// Near an integer order the reflection's sine is small, so π must be full precision there: the
// power series sum_k (x/2)^(2k+nu) / (k! Γ(k+nu+1)) holds for every non-integer nu.
TEST(BesselI, NegativeOrderNearAnIntegerMatchesThePowerSeries) {
  for (const wp nu : {-3.0001, -7.00002, -20.25}) {
    const wp x = 0.5;
    wp series = 0.0, factorial = 1.0;
    for (int k = 0; k < 40; ++k) {
      if (k > 0)
        factorial *= k;
      series += std::pow(x / 2, 2 * k + nu) / (factorial * std::tgamma(k + nu + 1));
    }
    expect_rel(k7vbei(x, nu, 1), series, 1e-9); // a ten-digit π is off by 1e-8 and more
  }
}

// I_nu(x) K_(nu+1)(x) + I_(nu+1)(x) K_nu(x) = 1/x, unscaled or with both scaled.
void expect_wronskian(wp x, wp nu, i4b ize) {
  std::array<wp, 1001> w;
  wp k_nu = 0;
  const wp k_nu1 = k7vbek(x, nu + 1, k_nu, w, ize);
  const wp i_nu = k7vbei(x, nu, ize), i_nu1 = k7vbei(x, nu + 1, ize);
  EXPECT_NEAR(x * (i_nu * k_nu1 + i_nu1 * k_nu), 1.0, 1e-9) << "x " << x << " nu " << nu << " ize " << ize;
}

TEST(BesselI, UnscaledBeyondTheSequenceRoutinesRange) {
  expect_wronskian(300, 2.5, 1);  // asymptotic form
  expect_wronskian(100, 20.5, 1); // recurrence
}

TEST(BesselI, ScaledBeyondTheSequenceRoutinesRange) {
  // exp(-x) I_(1/2)(x) = (1 - exp(-2x)) / sqrt(2 pi x).
  const wp x = 2e4;
  expect_rel(k7vbei(x, 0.5, 2), 1 / std::sqrt(2 * x01aaf() * x), 1e-12);
  // I_(nu-1) - I_(nu+1) = (2 nu / x) I_nu across the recurrence and the large-order form.
  const wp nu = 1000.9;
  expect_rel(k7vbei(x, nu - 1, 2) - k7vbei(x, nu + 1, 2), 2 * nu / x * k7vbei(x, nu, 2), 1e-9);
}

TEST(BesselIK, OrdersAboveOneThousand) {
  expect_wronskian(650, 1001.25, 2);
  expect_wronskian(600, 1001.5, 1);
}

TEST(BesselIK, SequencesRejectArgumentsWithoutTouchingTheOutput) {
  std::array<wp, 3> b = {-7, -7, -7};
  iwb ncalc = 0;
  rkbesl(710, 0.5, 3, 1, b, ncalc);
  EXPECT_EQ(ncalc, -2);
  ribesl(90, 0.5, 3, 1, b, ncalc);
  EXPECT_EQ(ncalc, -1);
  ribesl(1, 1.0, 3, 2, b, ncalc);
  EXPECT_EQ(ncalc, -1);
  EXPECT_EQ(b[0], -7.0);
  ribesl(1.5, 0.5, 3, 1, b, ncalc);
  EXPECT_EQ(ncalc, 3);
  expect_quoted(b[2], 0.171662022, 9);
}

} // namespace

} // namespace bessel_test
