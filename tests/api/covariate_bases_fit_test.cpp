// Terms whose columns are a basis of a covariate (pol, leg, spl) fitted through codr.h against the dense
// REML fit of the same model with the basis written out in the test.
#include "covariate_job.hpp"
#include "dense_reml_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

extern "C" {
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work,
             const int *lwork, int *info);
void dorgqr_(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau,
             double *work, const int *lwork, int *info);
}

namespace ondrel::fit_testing {
namespace {

constexpr int groups = 12;

// 25 distinct values, unevenly spaced but never more than a regular step apart (so the points of the
// basis are the values themselves), repeated over the records.
constexpr int distinct = 25;
double x_at(int k) {
  return 1.0 + 0.5 * k + 0.004 * k * k;
}
double x_of(int r) {
  return x_at((r * 7) % distinct);
}
const double x_lo = x_at(0), x_hi = x_at(distinct - 1);

// The closed-form Legendre polynomials of degree 1 to 3 of x mapped onto [-1, 1].
double legendre(int d, double x) {
  const double t = 2.0 * (x - x_lo) / (x_hi - x_lo) - 1.0;
  return d == 1 ? t : d == 2 ? (3.0 * t * t - 1.0) / 2.0 : (5.0 * t * t * t - 3.0 * t) / 2.0;
}

const covariate_job &job_data() {
  static const covariate_job j =
      one_way_with_columns(groups, {{"x", x_of},
                                    {"L1", [](int r) { return legendre(1, x_of(r)); }},
                                    {"L2", [](int r) { return legendre(2, x_of(r)); }},
                                    {"L3", [](int r) { return legendre(3, x_of(r)); }}});
  return j;
}

// Columns 1 and 2 of the polynomials orthonormal over the distinct values (QR of the Vandermonde matrix),
// each scaled to magnitude 1 at the smallest value; column 0 the constant 1.
std::function<double(double)> orthogonal_polynomial(int degree) {
  if (degree == 0)
    return [](double) { return 1.0; };
  const int m = distinct, n = 3, lwork = 64;
  std::vector<double> a(static_cast<std::size_t>(m * n)), tau(n), work(lwork);
  for (int k = 0; k < m; ++k)
    for (int c = 0; c < n; ++c)
      a[static_cast<std::size_t>(c * m + k)] = std::pow(x_at(k), c);
  int info = 0;
  dgeqrf_(&m, &n, a.data(), &m, tau.data(), work.data(), &lwork, &info);
  dorgqr_(&m, &n, &n, a.data(), &m, tau.data(), work.data(), &lwork, &info);
  std::vector<double> q(a.begin() + degree * m, a.begin() + (degree + 1) * m);
  const double first = std::abs(q[0]);
  return [q, first](double x) {
    for (int k = 0; k < distinct; ++k)
      if (x == x_at(k))
        return q[static_cast<std::size_t>(k)] / first;
    return 0.0;
  };
}

// The job's problem with the fixed columns given per record.
oracle::problem with_fixed(const std::vector<std::function<double(double)>> &columns) {
  oracle::problem pb = job_data().pb;
  const int n = pb.X.rows;
  pb.X = oracle::matrix(n, static_cast<int>(columns.size()));
  pb.term_columns = {static_cast<int>(columns.size())};
  for (int r = 0; r < n; ++r)
    for (std::size_t c = 0; c < columns.size(); ++c)
      pb.X(r, static_cast<int>(c)) = columns[c](x_of(r));
  return pb;
}

std::string job(const std::string &fixed, const std::string &random = "gen") {
  return R"({"model": {"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random +
         R"("}, "options": {)" + converge_tightly + "}}";
}

void expect_fit(fit_host &host, const oracle::problem &pb) {
  const oracle::fit dense = oracle::reml_fit(pb);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl) << host.all_messages();
  EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), 1e-6));
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u);
  EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
}

void expect_fitted_values(fit_host &host, const oracle::problem &pb) {
  const oracle::fit dense = oracle::reml_fit(pb);
  const std::vector<double> yhat = host.reals("TABLE_YHT:YHAT");
  ASSERT_EQ(yhat.size(), pb.y.size()) << host.all_messages();
  for (int r = 0; r < pb.X.rows; ++r) {
    double f = 0.0;
    for (int c = 0; c < pb.X.cols; ++c)
      f += pb.X(r, c) * dense.beta[static_cast<std::size_t>(c)];
    for (int c = 0; c < pb.Z.cols; ++c)
      f += pb.Z(r, c) * dense.u[static_cast<std::size_t>(c)];
    EXPECT_NEAR(yhat[static_cast<std::size_t>(r)], f, 1e-6 * std::max(1.0, std::abs(f)))
        << "record " << r + 1;
  }
}

// pol(x, 2) spans the quadratics in x: variances and fitted values are those of the fixed columns 1, x
// and x². The model brings the mean and x before the basis, which leave its first two columns aliased;
// the log-likelihood, which depends on the basis through log|X'V^-1 X|, is that of 1, x and the
// degree-2 orthonormal polynomial scaled to 1 at the first point.
TEST(covariate_bases_fit, OrthogonalPolynomialFitsLikeTheQuadraticInX) {
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  ASSERT_LE(host.process(job("pol(x,2)")), 0) << host.all_messages();
  const oracle::problem quadratic =
      with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, [](double x) { return x * x; }});
  expect_fitted_values(host, quadratic);
  const oracle::problem basis =
      with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, orthogonal_polynomial(2)});
  expect_fit(host, basis);

  // Without the constant column the mean fits beside it, in the same space.
  fit_host without;
  ASSERT_EQ(without.dataset(job_data().host), 0);
  ASSERT_LE(without.process(job("mu + pol(x,-2)")), 0) << without.all_messages();
  expect_fitted_values(without, quadratic);
  expect_fit(without, basis);
}

// leg(x, 3) fits like the closed-form Legendre columns given as covariates; leg(x, -3) leaves the constant
// out. The model brings the mean and x before the basis, so the log-likelihood is that of 1, x and the
// columns of degree 2 and 3, each sqrt(d + 1/2) times the closed form.
TEST(covariate_bases_fit, LegendrePolynomialsFitLikeTheirClosedForms) {
  const auto scaled = [](int d) {
    return [d](double x) { return std::sqrt(d + 0.5) * (d == 0 ? 1.0 : legendre(d, x)); };
  };
  const oracle::problem given =
      with_fixed({[](double) { return 1.0; }, [](double x) { return legendre(1, x); },
                  [](double x) { return legendre(2, x); }, [](double x) { return legendre(3, x); }});
  struct case_t {
    const char *fixed;
    oracle::problem pb;
  };
  const case_t cases[] = {
      {"mu + L1 + L2 + L3", given},
      {"leg(x,3)",
       with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, scaled(2), scaled(3)})},
      {"mu + leg(x,-3)",
       with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, scaled(2), scaled(3)})},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.fixed);
    fit_host host;
    ASSERT_EQ(host.dataset(job_data().host), 0);
    ASSERT_LE(host.process(job(c.fixed)), 0) << host.all_messages();
    expect_fit(host, c.pb);
    expect_fitted_values(host, given);
  }
}

} // namespace
} // namespace ondrel::fit_testing
