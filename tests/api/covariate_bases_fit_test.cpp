// Terms whose columns are a basis of a covariate (pol, leg, spl) fitted through codr.h against the dense
// REML fit of the same model with the basis written out in the test.
#include "covariate_job.hpp"
#include "dense_reml_oracle.hpp"
#include "report_files_host.hpp"
#include "spline_basis_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

extern "C" {
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work,
             const int *lwork, int *info);
void dorgqr_(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau,
             double *work, const int *lwork, int *info);
}

namespace ondrel::fit_testing {
namespace covariate_bases_fit_test {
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

// Columns 1 and 2 of the polynomials orthonormal over the distinct values and the points given besides
// them (QR of the Vandermonde matrix), each scaled to magnitude 1 at the smallest point; column 0 the
// constant 1.
std::function<double(double)> orthogonal_polynomial(int degree, std::vector<double> besides = {}) {
  if (degree == 0)
    return [](double) { return 1.0; };
  std::vector<double> points = std::move(besides);
  for (int k = 0; k < distinct; ++k)
    points.push_back(x_at(k));
  std::sort(points.begin(), points.end());
  const int m = static_cast<int>(points.size()), n = 3, lwork = 64;
  std::vector<double> a(static_cast<std::size_t>(m * n)), tau(n), work(lwork);
  for (int k = 0; k < m; ++k)
    for (int c = 0; c < n; ++c)
      a[static_cast<std::size_t>(c * m + k)] = std::pow(points[static_cast<std::size_t>(k)], c);
  int info = 0;
  dgeqrf_(&m, &n, a.data(), &m, tau.data(), work.data(), &lwork, &info);
  dorgqr_(&m, &n, &n, a.data(), &m, tau.data(), work.data(), &lwork, &info);
  std::vector<double> q(a.begin() + degree * m, a.begin() + (degree + 1) * m);
  const double first = std::abs(q[0]);
  return [q, first, points](double x) {
    for (std::size_t k = 0; k < points.size(); ++k)
      if (x == points[k])
        return q[k] / first;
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
  expect_loglik_and_components(host, oracle::reml_fit(pb));
}

void expect_fitted_values(fit_host &host, const oracle::problem &pb) {
  expect_dense_fitted_values(host, pb, oracle::reml_fit(pb));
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

// The job of job() with `options` first in its options.
std::string job_with_options(const std::string &options, const std::string &fixed,
                             const std::string &random = "gen") {
  std::string text = job(fixed, random);
  const std::string at = R"("options": {)";
  return text.insert(text.find(at) + at.size(), options + ", ");
}

// "ppoints" divides the range into that many points less one steps: with 41 points the step (range / 40)
// is shorter than every gap between the values, so each gap gets one point without records a step above
// its lower value, and pol(x, 2) is orthonormal over those points and the values together.
TEST(covariate_bases_fit, RegularPointsJoinThePolynomialPoints) {
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  ASSERT_LE(host.process(job_with_options(R"("ppoints": 41)", "pol(x,2)")), 0) << host.all_messages();
  std::vector<double> fillers;
  for (int k = 0; k + 1 < distinct; ++k)
    fillers.push_back(x_at(k) + (x_hi - x_lo) / 40.0);
  expect_fit(host, with_fixed({[](double) { return 1.0; }, [](double x) { return x; },
                               orthogonal_polynomial(2, fillers)}));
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

// The job with a smooth curve in x added to the response, so that the spline's variance lies well
// inside its range.
const covariate_job &curved_job() {
  static const covariate_job j = [] {
    covariate_job c = job_data();
    for (int r = 0; r < c.host.nrow; ++r) {
      c.host.data[static_cast<std::size_t>(r)] += 3.0 * std::sin(0.5 * x_of(r));
      c.pb.y[static_cast<std::size_t>(r)] = c.host.data[static_cast<std::size_t>(r)];
    }
    return c;
  }();
  return j;
}

// y ~ pol(x, 2) + random spl(x): 25 distinct x, knots at every one of them, so each record's row is its
// knot's row; V = sigma^2 (I + gamma Z Z').
TEST(covariate_bases_fit, SmoothingSplineFitsLikeTheDenseSplineCovariance) {
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process(job("pol(x,2)", "spl(x)")), 0) << host.all_messages();
  oracle::problem pb =
      with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, orthogonal_polynomial(2)});
  pb.y = curved_job().pb.y;
  // Knots at the data points, placed at 9 / range times their values.
  std::vector<double> knots;
  for (int k = 0; k < distinct; ++k)
    knots.push_back(x_at(k) * 9.0 / (x_hi - x_lo));
  const oracle::matrix D = spline_basis_at_knots(knots).D;
  const int n = pb.X.rows;
  pb.Z = oracle::matrix(n, D.cols);
  pb.G = oracle::matrix::identity(D.cols);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < D.cols; ++c)
      pb.Z(r, c) = D((r * 7) % distinct, c);
  }
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
}

// pol(x, 2) + spl(x, 7) on the curved job: seven equally spaced knots over the data range, unit spacing;
// the records' rows are the natural cubic spline basis between them.
oracle::problem equally_spaced_spline_problem() {
  oracle::problem pb =
      with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, orthogonal_polynomial(2)});
  pb.y = curved_job().pb.y;
  const spline_basis_at_knots basis({1, 2, 3, 4, 5, 6, 7});
  const int n = pb.X.rows;
  pb.Z = oracle::matrix(n, 5);
  pb.G = oracle::matrix::identity(5);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < 5; ++c)
      pb.Z(r, c) = basis.at(c, (x_of(r) - x_lo) * 6.0 / (x_hi - x_lo) + 1.0);
  return pb;
}

TEST(covariate_bases_fit, SmoothingSplineOnEquallySpacedKnotsInterpolatesBetweenThem) {
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process(job("pol(x,2)", "spl(x,7)")), 0) << host.all_messages();
  const oracle::problem pb = equally_spaced_spline_problem();
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
}

class covariate_bases_report : public scratch_cwd {};

// A job that writes files fits the same and reports the bases on its results file: the merged points,
// the knots, and each basis with its columns.
TEST_F(covariate_bases_report, BasesAreReportedOnTheResultsFile) {
  fit_host host;
  ASSERT_TRUE(write_report_files(host, "bases"));
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process(job("pol(x,2)", "spl(x,7)")), 0) << host.all_messages();
  expect_fit(host, equally_spaced_spline_problem());
  const std::optional<std::string> res = report_file_text(".res");
  ASSERT_TRUE(res);
  for (const char *line :
       {"\n Notice: Spline design points closer than", "\n Using 7 equal spaced Knot points for spl(x,7)\n",
        "\n spl(x,7) Z matrix for equispaced KNOT points: Scale factor", "\n      1.00",
        "\nspl(x,7) has 5 levels.  Z matrix standardized for scale.\n", "\n pol(x,2)  has  3  levels\n"})
    EXPECT_NE(res->find(line), std::string::npos) << line << "\n" << *res;
}

// "knots" is the number of knots of spl(x) given without one: seven, like spl(x, 7).
TEST(covariate_bases_fit, DefaultKnotCountFromTheOption) {
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process(job_with_options(R"("knots": 7)", "pol(x,2)", "spl(x)")), 0) << host.all_messages();
  const oracle::problem pb = equally_spaced_spline_problem();
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
}

// "scale" sets the scale of the spline's positions: with 0.5 the seven knots of spl(x, 7) lie range / 12
// apart from 1 on, and a record sits at (x - x_lo) / 2 + 1 among them.
TEST(covariate_bases_fit, SplineScaleFromTheOption) {
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process(job_with_options(R"("scale": 0.5)", "pol(x,2)", "spl(x,7)")), 0)
      << host.all_messages();
  oracle::problem pb = equally_spaced_spline_problem();
  std::vector<double> knots;
  for (int j = 0; j < 7; ++j)
    knots.push_back(1.0 + j * (x_hi - x_lo) * 0.5 / 6.0);
  const spline_basis_at_knots basis(knots);
  for (int r = 0; r < pb.X.rows; ++r)
    for (int c = 0; c < 5; ++c)
      pb.Z(r, c) = basis.at(c, (x_of(r) - x_lo) * 0.5 + 1.0);
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
}

// Knots given with "knot_points" for spl(x, 5). Knots that cover the points are used as given, at 9 / span
// times their values; knots that do not are kept with a warning and the data range is laid onto their span;
// knots that are not increasing are set aside with a warning and five knots spaced equally over the data.
TEST(covariate_bases_fit, SmoothingSplineOnUserKnots) {
  struct case_t {
    std::vector<double> knots;
    std::vector<double> at;              // the knots' positions in the basis
    std::function<double(double)> place; // a record's position among them
    std::vector<std::string> messages;   // said besides
  };
  const double span = x_hi - x_lo;
  const auto scaled = [](std::vector<double> k, double s) {
    for (double &v : k)
      v *= s;
    return k;
  };
  const case_t cases[] = {
      {{2, 5, 8, 11, 14}, scaled({2, 5, 8, 11, 14}, 9.0 / 12.0), [](double x) { return x * 9.0 / 12.0; }, {}},
      {{0, 1, 2, 3, 4},
       scaled({0, 1, 2, 3, 4}, 9.0 / 4.0),
       [span](double x) { return (x - x_lo) * 9.0 / span; },
       {"user specified spline points [0.000, 4.000] do not adequately overlay X space [1.000, 15.304]",
        "they have been rescaled by 3.576"}},
      {{2, 5, 5, 11, 14},
       {1, 2, 3, 4, 5},
       [span](double x) { return (x - x_lo) * 4.0 / span + 1.0; },
       {"ignoring invalid user knot points:", "2.00 5.00 5.00 11.00 14.00"}},
  };
  for (const case_t &c : cases) {
    std::string values;
    for (double v : c.knots)
      values += (values.empty() ? "" : ", ") + std::to_string(v);
    SCOPED_TRACE(values);
    fit_host host;
    ASSERT_EQ(host.dataset(curved_job().host), 0);
    const std::string items = R"("spline": {"knot_points": {"name": "x", "values": [)" + values + "]}}, ";
    ASSERT_LE(host.process("{" + items + job("pol(x,2)", "spl(x,5)").substr(1)), 0) << host.all_messages();
    const std::vector<std::string> said = host.messages();
    for (const std::string &m : c.messages)
      EXPECT_NE(std::find(said.begin(), said.end(), m), said.end()) << m << "\n" << host.all_messages();
    oracle::problem pb =
        with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, orthogonal_polynomial(2)});
    pb.y = curved_job().pb.y;
    const spline_basis_at_knots basis(c.at);
    const int n = pb.X.rows;
    pb.Z = oracle::matrix(n, 3);
    pb.G = oracle::matrix::identity(3);
    for (int r = 0; r < n; ++r)
      for (int col = 0; col < 3; ++col)
        pb.Z(r, col) = basis.at(col, c.place(x_of(r)));
    expect_fit(host, pb);
    expect_fitted_values(host, pb);
  }
}

// Prediction points of the covariate are points of the basis without records: the polynomials are
// orthonormal over them and the data points together, the Legendre polynomials span them, and the knots
// of spl(x, 7) still span the data.
TEST(covariate_bases_fit, PredictionPointsJoinTheBasisPoints) {
  const std::string pval = R"("pval": "!PVAL x -0.5 0 0.5 1", )";
  {
    fit_host host;
    ASSERT_EQ(host.dataset(job_data().host), 0);
    ASSERT_LE(host.process("{" + pval + job("pol(x,2)").substr(1)), 0) << host.all_messages();
    expect_fitted_values(host, with_fixed({[](double) { return 1.0; }, [](double x) { return x; },
                                           [](double x) { return x * x; }}));
    expect_fit(host, with_fixed({[](double) { return 1.0; }, [](double x) { return x; },
                                 orthogonal_polynomial(2, {-0.5, 0.0, 0.5})}));
  }
  {
    // leg(x, 3) maps the points from the smallest to the largest, a prediction point beyond the data
    // included, onto [-1, 1].
    fit_host host;
    ASSERT_EQ(host.dataset(job_data().host), 0);
    ASSERT_LE(host.process(R"({"pval": "!PVAL x 20", )" + job("leg(x,3)").substr(1)), 0)
        << host.all_messages();
    const auto scaled = [](int d) {
      return [d](double x) {
        const double t = 2.0 * (x - x_lo) / (20.0 - x_lo) - 1.0;
        return std::sqrt(d + 0.5) * (d == 2 ? (3.0 * t * t - 1.0) / 2.0 : (5.0 * t * t * t - 3.0 * t) / 2.0);
      };
    };
    expect_fit(host,
               with_fixed({[](double) { return 1.0; }, [](double x) { return x; }, scaled(2), scaled(3)}));
  }
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process("{" + pval + job("pol(x,2)", "spl(x,7)").substr(1)), 0) << host.all_messages();
  oracle::problem pb = equally_spaced_spline_problem();
  pb.X = with_fixed({[](double) { return 1.0; }, [](double x) { return x; },
                     orthogonal_polynomial(2, {-0.5, 0.0, 0.5})})
             .X;
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
}

// Prediction points of the covariate of fac(x) are levels without records: the fit is that of the
// indicators of the distinct values.
TEST(covariate_bases_fit, PredictionPointsAreLevelsOfTheCovariateFactor) {
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(host.process(R"({"pval": "!PVAL x -0.5 0 0.5 1 30", )" + job("mu", "fac(x)").substr(1)), 0)
      << host.all_messages();
  oracle::problem pb = with_fixed({[](double) { return 1.0; }});
  pb.y = curved_job().pb.y;
  const int n = pb.X.rows;
  pb.Z = oracle::matrix(n, distinct);
  pb.G = oracle::matrix::identity(distinct);
  for (int r = 0; r < n; ++r)
    pb.Z(r, (r * 7) % distinct) = 1.0;
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
  // Levels 1-3 are -0.5, 0 and 0.5, 4-28 the data values (1 among them), 29 the point 30: the levels
  // without records have no effect, the others the dense predictions.
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(label.size(), 30u);
  ASSERT_EQ(effect.size(), 30u);
  const std::vector<double> u = oracle::reml_fit(pb).u;
  for (int level = 1; level <= 29; ++level) {
    SCOPED_TRACE(label[static_cast<std::size_t>(level)]);
    EXPECT_EQ(label[static_cast<std::size_t>(level)], "fac(x)_" + std::to_string(level));
    const double dense = level >= 4 && level <= 28 ? u[static_cast<std::size_t>(level - 4)] : 0.0;
    EXPECT_NEAR(effect[static_cast<std::size_t>(level)], dense, 1e-6);
  }
}

// 260 records at distinct x: the default 50 knots are at most a fifth of the points, so they are placed at
// equally ranked points (ranks nint(j 260 / 49)) and every other record's row is interpolated.
TEST(covariate_bases_fit, SmoothingSplineOnEquallyRankedKnotsInterpolatesBetweenThem) {
  const int n = 260, nk = 50;
  oracle::seeded rng(9501);
  std::vector<double> x(n), y(n);
  for (int k = 0; k < n; ++k) {
    x[static_cast<std::size_t>(k)] = 0.1 * k + 0.03 * std::sin(k);
    y[static_cast<std::size_t>(k)] =
        5.0 + 2.0 * std::sin(x[static_cast<std::size_t>(k)] / 3.0) + 0.5 * rng.normal();
  }
  oracle::job_data data;
  data.names = {"y", "x"};
  data.nrow = n;
  data.data = y;
  data.data.insert(data.data.end(), x.begin(), x.end());
  data.dataset = oracle::detail::describe("curve", n, {R"({"name": "y"})", R"({"name": "x"})"});
  fit_host host;
  ASSERT_EQ(host.dataset(data), 0);
  ASSERT_LE(host.process(job("mu + x", "spl(x)")), 0) << host.all_messages();
  const double scale = (nk - 1) / (x.back() - x.front());
  std::vector<double> knots{x.front() * scale};
  for (int j = 1; j < nk; ++j)
    knots.push_back(x[static_cast<std::size_t>(std::lround(j * double(n) / (nk - 1)) - 1)] * scale);
  const spline_basis_at_knots basis(knots);
  oracle::problem pb;
  pb.y = y;
  pb.X = oracle::matrix(n, 2);
  pb.term_columns = {1, 1};
  pb.Z = oracle::matrix(n, nk - 2);
  pb.G = oracle::matrix::identity(nk - 2);
  for (int r = 0; r < n; ++r) {
    pb.X(r, 0) = 1.0;
    pb.X(r, 1) = x[static_cast<std::size_t>(r)];
    for (int c = 0; c < nk - 2; ++c)
      pb.Z(r, c) = basis.at(c, x[static_cast<std::size_t>(r)] * scale);
  }
  expect_fit(host, pb);
  expect_fitted_values(host, pb);
}

// What is not built yet stops the job with "not implemented" (4) before any fit, and a basis the data
// cannot carry stops it with a message.
TEST(covariate_bases_fit, TermsThatCannotBeFormedStopTheJob) {
  struct case_t {
    std::string items, fixed, random, message;
    int status;
  };
  const case_t cases[] = {
      {R"("pval": "!PVAL x -0.5 0 0.5 1", )", "mu", "fac(x,L1)",
       "prediction points of the covariates of fac(x,L1) is not implemented yet", 4},
      {"", "mu + x", "spl(x,2)", "insufficient spline points for spl(x,2)", 0},
      // Knots for a spline of another number of knots than the model's would leave its spline unchanged.
      {R"("spline": {"knot_points": {"name": "x", "values": [2, 5, 8, 11, 14]}}, )", "mu + x", "spl(x)",
       "knot points were given for spl(x,5), which is not a term of the model", 0},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.message);
    fit_host host;
    ASSERT_EQ(host.dataset(job_data().host), 0);
    const int status = host.process("{" + c.items + job(c.fixed, c.random).substr(1));
    if (c.status != 0)
      EXPECT_EQ(status, c.status);
    else
      EXPECT_GT(status, 0);
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end()) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace covariate_bases_fit_test
} // namespace ondrel::fit_testing
