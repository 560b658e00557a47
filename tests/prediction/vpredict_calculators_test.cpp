// The delta-method calculators against g' V g with the gradient g of each function taken by central
// differences here, on a random positive definite sampling matrix of six parameters: values,
// standard errors, the covariances of appended parameters, and their use by a later calculator.
#include "foundation/error_handler_type.hpp"
#include "prediction/vpredict_parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace ondrel {
namespace vpredict_calculators_test {
namespace {

using function = std::function<double(const std::vector<double> &)>;

// Holds the same estimates twice: theta and V in dense form for the reference results, t, VVP and
// npar in the packed form the calculators take. Calculators append to the packed form alone, so
// theta and V still describe the original parameters and each reference function is written in
// terms of those.
struct working_set {
  std::vector<double> theta;          // 0-based copy of the estimates
  std::vector<std::vector<double>> V; // dense sampling covariance matrix
  farray1<wp> t, VVP;
  i8b npar = 0;

  // Six parameters, V = A A' + I/10 from seeded draws.
  static working_set random(std::uint64_t seed = 124) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    working_set w;
    const int n = 6;
    // Signs matter to the tests: parameters 1 and 3 are positive so they can serve as variances,
    // and parameter 4 is negative for the cases that must be refused.
    w.theta = {2.5, 0.8, 1.7, -0.6, 3.1, 0.4};
    std::vector<std::vector<double>> a(n, std::vector<double>(n));
    for (auto &row : a)
      for (double &x : row)
        x = u(rng);
    w.V.assign(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        for (int k = 0; k < n; ++k)
          w.V[i][j] += a[i][k] * a[j][k];
        // A A' alone could be singular. The added diagonal keeps every eigenvalue at 0.1 or more,
        // so variance() is positive for a nonzero gradient and its square root exists.
        if (i == j)
          w.V[i][j] += 0.1;
      }
    w.pack();
    return w;
  }
  // Call this after each change to theta or V, or the calculators see the old numbers. It reads
  // the lower triangle of V while variance() reads all of it, so V has to be symmetric. Parameters
  // appended earlier are dropped.
  void pack() {
    const i8b n = static_cast<i8b>(theta.size());
    t.allocate(1, n);
    // The lower triangle is stored by rows, element (i, j) with j <= i at i(i-1)/2 + j: (3, 2) is
    // at 5, and six parameters fill 21 places.
    VVP.allocate(1, n * (n + 1) / 2);
    for (i8b i = 1; i <= n; ++i) {
      t(i) = theta[static_cast<std::size_t>(i - 1)];
      for (i8b j = 1; j <= i; ++j)
        VVP(i * (i - 1) / 2 + j) = V[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    }
    npar = n;
  }

  std::vector<double> gradient(const function &f) const {
    std::vector<double> g(theta.size());
    for (std::size_t i = 0; i < theta.size(); ++i) {
      // The step grows with the parameter, 3.1e-5 for 3.1, and its floor of 1e-5 keeps the
      // division valid for a parameter that is 0.
      const double h = 1e-5 * std::max(1.0, std::abs(theta[i]));
      std::vector<double> up = theta, down = theta;
      up[i] += h;
      down[i] -= h;
      g[i] = (f(up) - f(down)) / (2.0 * h);
    }
    return g;
  }
  double variance(const function &f) const {
    const std::vector<double> g = gradient(f);
    double v = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i)
      for (std::size_t j = 0; j < g.size(); ++j)
        v += g[i] * V[i][j] * g[j];
    return v;
  }
  // Cov(f, theta_m) = (V g)(m).
  double covariance(const function &f, std::size_t m) const {
    // Here m counts from 0, whereas vvp() below counts from 1.
    const std::vector<double> g = gradient(f);
    double c = 0.0;
    for (std::size_t j = 0; j < g.size(); ++j)
      c += V[m][j] * g[j];
    return c;
  }
  // The copy test asks for (5, 6) as well as (5, 2), so vvp_position has to accept the pair in
  // either order.
  double vvp(i8b i, i8b j) const { return VVP(vvp_position(i, j)); }
};

// Leaves room for the truncation and rounding error of the central differences, which is far above
// machine precision.
constexpr double tol = 1e-7;

::testing::AssertionResult near(double got, double want) {
  // Relative above 1, absolute below. A NaN makes the comparison false and so counts as a failure.
  if (std::abs(got - want) <= tol * std::max(1.0, std::abs(want)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " where the dense form gives " << want;
}

// An appended parameter against its function: value, variance and every covariance.
void expect_appended(const working_set &w, i8b position, const function &f) {
  // Guards the reads of the new row. A failure here leaves this helper only; the calling test goes
  // on.
  ASSERT_EQ(w.npar, position);
  EXPECT_TRUE(near(w.t(position), f(w.theta)));
  EXPECT_TRUE(near(w.vvp(position, position), w.variance(f)));
  for (std::size_t m = 0; m < w.theta.size(); ++m)
    EXPECT_TRUE(near(w.vvp(position, static_cast<i8b>(m + 1)), w.covariance(f, m))) << "column " << m + 1;
}

TEST(VpredictCalculators, LinearCombinationsAppendTheirWholeRow) {
  struct linear_case {
    const char *what;
    std::vector<double> k; // six coefficients and the constant
  };
  const std::vector<linear_case> cases = {
      {"sum of two", {1, 1, 0, 0, 0, 0, 0}},
      {"general with a constant", {0.5, -1, 2, 0, 0, 1.5, 3}},
      {"constant alone", {0, 0, 0, 0, 0, 0, 5}},
  };
  for (const linear_case &c : cases) {
    SCOPED_TRACE(c.what);
    working_set w = working_set::random();
    error_handler eh;
    i8b offset = -1;
    vccalc1(eh, w.t, w.VVP, c.k, w.npar, offset);
    ASSERT_EQ(eh.message_count, 0);
    // The offset is the number of places before row 7, 6 * 7 / 2 = 21, so the new row takes places
    // 22 to 28 with its variance last.
    EXPECT_EQ(offset, 21);
    const function f = [&](const std::vector<double> &x) {
      double s = c.k[6];
      for (std::size_t i = 0; i < 6; ++i)
        s += c.k[i] * x[i];
      return s;
    };
    expect_appended(w, 7, f);
  }
  // With no parameters the constant stands alone, variance 0.
  error_handler eh;
  // The arrays are left unallocated, so vccalc1 must also cope with having no earlier rows to
  // keep.
  farray1<wp> t, VVP;
  i8b n = 0, offset = -1;
  vccalc1(eh, t, VVP, std::vector<double>{4.0}, n, offset);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t(1), 4.0);
  EXPECT_EQ(VVP(1), 0.0);
}

TEST(VpredictCalculators, RatiosAndCorrelationsAreReturnedOnly) {
  working_set w = working_set::random();
  const function ratio = [](const std::vector<double> &x) { return x[1] / x[2]; };
  const function corr = [](const std::vector<double> &x) { return x[1] / std::sqrt(x[0] * x[2]); };
  double value = -1, se = -1;
  vccalc2(value, se, w.t, w.VVP, w.npar, 2, 3);
  EXPECT_TRUE(near(value, ratio(w.theta)));
  EXPECT_TRUE(near(se, std::sqrt(w.variance(ratio))));
  // The covariance is the middle argument, between its two variances: parameter 2 over the root of
  // parameters 1 times 3.
  vccalc3(value, se, w.t, w.VVP, w.npar, 1, 2, 3);
  EXPECT_TRUE(near(value, corr(w.theta)));
  EXPECT_TRUE(near(se, std::sqrt(w.variance(corr))));
  EXPECT_EQ(w.npar, 6);

  // A zero covariance: value 0, the error from its own derivative alone.
  working_set z = working_set::random();
  z.theta[1] = 0.0;
  z.pack();
  // The derivatives by the two variances both carry the covariance as a factor and vanish with it.
  // What remains is 1 / sqrt(t(1) t(3)), hence the closed form expected for the error.
  vccalc3(value, se, z.t, z.VVP, z.npar, 1, 2, 3);
  EXPECT_EQ(value, 0.0);
  EXPECT_TRUE(near(se, std::sqrt(z.V[1][1] / (z.theta[0] * z.theta[2]))));
  EXPECT_TRUE(near(se, std::sqrt(z.variance(corr))));

  struct unusable_case {
    const char *what;
    int calculator; // 2 ratio of (i, j), 3 correlation of (i, j, k)
    i8b n, i, j, k;
  };
  // n is passed as the parameter count, so 5 is out of range when n is 4 although the arrays hold
  // seven. Parameter 7 is 0 with variance 1: over parameter 1 the delta method would give an error
  // of 0.4, so the expected 0 shows that a zero numerator is turned away.
  const std::vector<unusable_case> unusable = {
      {"ratio over a negative", 2, 7, 2, 4, 0}, {"ratio of zero", 2, 7, 7, 1, 0},
      {"ratio past npar", 2, 4, 1, 5, 0},       {"variance negative", 3, 7, 4, 2, 1},
      {"correlation past npar", 3, 4, 1, 2, 5},
  };
  working_set u = working_set::random();
  u.theta.push_back(0.0); // a seventh parameter, exactly 0, with variance 1
  u.V.push_back(std::vector<double>(7, 0.0));
  for (auto &row : u.V)
    row.resize(7, 0.0);
  u.V[6][6] = 1.0;
  u.pack();
  for (const unusable_case &c : unusable) {
    SCOPED_TRACE(c.what);
    // Starting from -1 proves that the calculators write both zeros themselves.
    value = se = -1;
    if (c.calculator == 2)
      vccalc2(value, se, u.t, u.VVP, c.n, c.i, c.j);
    else
      vccalc3(value, se, u.t, u.VVP, c.n, c.i, c.j, c.k);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(se, 0.0);
  }
}

// A sampling matrix that is not positive definite shows its negative variance in place of the error.
TEST(VpredictCalculators, NegativeVariancesShowAsNegativeErrors) {
  working_set w;
  w.theta = {1.0, 1.0};
  w.V = {{1.0, 5.0}, {5.0, 1.0}};
  w.pack();
  double value = 0, se = 0;
  vccalc2(value, se, w.t, w.VVP, w.npar, 1, 2);
  EXPECT_EQ(value, 1.0);
  // The gradient of the ratio is (1, -1), so the variance is 1 + 1 - 2 * 5 = -8, returned without
  // a root.
  EXPECT_DOUBLE_EQ(se, 1.0 + 1.0 - 10.0);
  error_handler eh;
  w.theta = {1.0, -1.0};
  w.pack();
  vccalc4(eh, se, w.t, w.VVP, w.npar, 1, 2); // v = 1 - 10 + 1
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_DOUBLE_EQ(se, -8.0);
  EXPECT_DOUBLE_EQ(w.vvp(3, 3), -8.0);
}

TEST(VpredictCalculators, ProductsAndSquaresAppendTheirRow) {
  struct product_case {
    i8b i, j;
  };
  // The pair (1, 1) covers the square, whose derivative 2 * 2.5 = 5 has to count the parameter
  // twice.
  for (const product_case c : {product_case{1, 4}, product_case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.i) + " x " + std::to_string(c.j));
    working_set w = working_set::random();
    error_handler eh;
    double se = -1;
    vccalc4(eh, se, w.t, w.VVP, w.npar, c.i, c.j);
    ASSERT_EQ(eh.message_count, 0);
    const function f = [&](const std::vector<double> &x) {
      return x[static_cast<std::size_t>(c.i - 1)] * x[static_cast<std::size_t>(c.j - 1)];
    };
    expect_appended(w, 7, f);
    EXPECT_TRUE(near(se, std::sqrt(w.variance(f))));
  }
}

TEST(VpredictCalculators, CopiesAndTheirLimits) {
  const function second = [](const std::vector<double> &x) { return x[1]; };
  {
    working_set w = working_set::random();
    error_handler eh;
    // Target 7 is npar + 1, which appends. A target up to npar overwrites, and one beyond npar + 1
    // is refused.
    vccalc5(eh, w.t, w.VVP, w.npar, 7, 2); // appended
    ASSERT_EQ(eh.message_count, 0);
    expect_appended(w, 7, second);
    EXPECT_EQ(w.vvp(7, 2), w.V[1][1]);
  }
  {
    working_set w = working_set::random();
    error_handler eh;
    vccalc5(eh, w.t, w.VVP, w.npar, 3, 3); // onto itself: nothing changes
    vccalc5(eh, w.t, w.VVP, w.npar, 5, 2); // over an existing parameter
    ASSERT_EQ(eh.message_count, 0);
    EXPECT_EQ(w.npar, 6);
    EXPECT_EQ(w.t(3), w.theta[2]);
    EXPECT_EQ(w.vvp(3, 3), w.V[2][2]);
    EXPECT_EQ(w.t(5), w.theta[1]);
    EXPECT_EQ(w.vvp(5, 5), w.V[1][1]);
    EXPECT_EQ(w.vvp(5, 2), w.V[1][1]);
    // Pair (5, 6) lies in row 6 of the packed triangle, so overwriting parameter 5 must change
    // later rows as well as its own.
    for (i8b m : {1, 3, 4, 6})
      EXPECT_EQ(w.vvp(5, m), w.V[1][static_cast<std::size_t>(m - 1)]) << m;
  }
  working_set w = working_set::random();
  const farray1<wp> before = w.VVP;
  error_handler eh;
  // Parameter 8 would leave a gap at 7. The refusal must come before anything is written, which
  // the comparison with the saved copy checks.
  vccalc5(eh, w.t, w.VVP, w.npar, 8, 2);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "Cannot copy parameter 2 to parameter 8: Now have 6");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(w.npar, 6);
  for (i8b k = 1; k <= 21; ++k)
    EXPECT_EQ(w.VVP(k), before(k));
}

// A parameter appended by one calculator is used by the next like any other: the ratio of a linear
// combination to theta(1) has the delta-method error of the composite function.
TEST(VpredictCalculators, AppendedRowsServeLaterCalls) {
  working_set w = working_set::random();
  error_handler eh;
  const std::vector<double> k = {0.3, 1.0, 0.0, -0.5, 0.2, 0.0, 0.7};
  i8b offset = 0;
  vccalc1(eh, w.t, w.VVP, k, w.npar, offset);
  double se = 0;
  vccalc4(eh, se, w.t, w.VVP, w.npar, 7, 2);
  ASSERT_EQ(eh.message_count, 0);
  ASSERT_EQ(w.npar, 8);
  const function linear = [&](const std::vector<double> &x) {
    double s = k[6];
    for (std::size_t i = 0; i < 6; ++i)
      s += k[i] * x[i];
    return s;
  };
  const function product = [&](const std::vector<double> &x) { return linear(x) * x[1]; };
  EXPECT_TRUE(near(w.t(8), product(w.theta)));
  EXPECT_TRUE(near(w.vvp(8, 8), w.variance(product)));
  // Parameter 8 is L * theta(2), with L the appended combination, so its covariance with L is
  // Var(L) * theta(2) + L * Cov(L, theta(2)). The index 1 passed to covariance is parameter 2
  // counted from 0.
  EXPECT_TRUE(near(w.vvp(8, 7), w.variance(linear) * w.theta[1] + linear(w.theta) * w.covariance(linear, 1)));
  double value = 0;
  // With these numbers L = 3.17, the product is 2.536 and the ratio 1.0144. The error comes out
  // right only if row 8 holds the correct covariance with parameter 1.
  vccalc2(value, se, w.t, w.VVP, w.npar, 8, 1);
  const function ratio = [&](const std::vector<double> &x) { return product(x) / x[0]; };
  EXPECT_TRUE(near(value, ratio(w.theta)));
  EXPECT_TRUE(near(se, std::sqrt(w.variance(ratio))));
}

} // namespace
} // namespace vpredict_calculators_test
} // namespace ondrel
