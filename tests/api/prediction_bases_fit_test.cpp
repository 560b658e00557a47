// Predictions of a model with a smoothing spline of the covariate (mu + x fixed, spl(x,7) and gen random)
// on the one-way data with a curve in x, checked against the dense mixed-model equations at the fit's
// own components with the spline's columns written out by the natural cubic spline basis at its seven
// equally spaced knots.
#include "covariate_job.hpp"
#include "prediction_dense.hpp"
#include "spline_basis_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_bases_fit_test {
namespace {

using prediction_data::dense_solution;
using prediction_data::expect_prediction_rows;
using prediction_data::solve_dense;

constexpr int groups = 12, distinct = 25;
// 25 values a quarter apart on [1, 7], so that the seven knots of spl(x,7) lie at 1, 2, ..., 7.
double x_at(int k) {
  return 1.0 + 0.25 * k;
}
double x_of(int r) {
  return x_at((r * 7) % distinct);
}

const covariate_job &curved_job() {
  static const covariate_job j = [] {
    covariate_job c = one_way_with_columns(groups, {{"x", x_of}});
    for (int r = 0; r < c.host.nrow; ++r) {
      c.host.data[static_cast<std::size_t>(r)] += 3.0 * std::sin(0.5 * x_of(r));
      c.pb.y[static_cast<std::size_t>(r)] = c.host.data[static_cast<std::size_t>(r)];
    }
    return c;
  }();
  return j;
}

const spline_basis_at_knots &basis() {
  static const spline_basis_at_knots b({1, 2, 3, 4, 5, 6, 7});
  return b;
}
constexpr int spline_columns = 5;

// The spline's columns at x.
std::vector<double> spline_at(double x) {
  std::vector<double> s;
  for (int c = 0; c < spline_columns; ++c)
    s.push_back(basis().at(c, x));
  return s;
}

// The variance of the TABLE_VARCOMP row whose label starts with `name` and "!".
double component(fit_host &host, const std::string &name) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  for (std::size_t k = 0; k < label.size() && k < sigma.size(); ++k)
    if (label[k].rfind(name + "!", 0) == 0)
      return sigma[k];
  ADD_FAILURE() << "no component of " << name << " in TABLE_VARCOMP";
  return std::nan("");
}

// The dense equations of mu + x and random spl(x,7) + gen at the fit's components.
dense_solution fitted(fit_host &host) {
  const covariate_job &job = curved_job();
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  if (sigma.empty()) {
    ADD_FAILURE() << host.all_messages();
    return {};
  }
  const double s2 = sigma.back();
  const double spline = component(host, "spl(x,7)") / s2, gen = component(host, "gen") / s2;
  oracle::problem pb = job.pb;
  const int n = pb.X.rows, q = spline_columns + groups;
  pb.Z = oracle::matrix(n, q);
  pb.G = oracle::matrix(q, q);
  for (int r = 0; r < n; ++r) {
    const std::vector<double> s = spline_at(x_of(r));
    for (int c = 0; c < spline_columns; ++c)
      pb.Z(r, c) = s[static_cast<std::size_t>(c)];
    for (int g = 0; g < groups; ++g)
      pb.Z(r, spline_columns + g) = job.pb.Z(r, g);
  }
  for (int k = 0; k < q; ++k)
    pb.G(k, k) = k < spline_columns ? spline : gen;
  return solve_dense(pb, s2);
}

// A row of the dense equations: mu, x, the spline's columns, the gen levels.
std::vector<double> row_of(double x, const std::vector<double> &spline, const std::vector<double> &gen) {
  std::vector<double> r{1.0, x};
  r.insert(r.end(), spline.begin(), spline.end());
  r.insert(r.end(), gen.begin(), gen.end());
  return r;
}

// At a point of its support (the data's values; "ppoints": 1 adds none between them) the spline takes its
// basis row there ("classify x" predicts at every point); between two points the rows of the two
// interpolated linearly, the covariate's own term at the value itself. Averaged ("classify gen", x at
// its mean), the random spline is left out as a random term of a covariate without a fixed main effect
// of its own (x is a plain covariate), unless named with "use": then it takes the mean of its rows over
// the points. The classified random factor takes its level.
TEST(prediction_bases_fit, ASmoothingSplineAtItsPointsBetweenThemAndAveraged) {
  fit_host host;
  ASSERT_EQ(host.dataset(curved_job().host), 0);
  ASSERT_LE(
      host.process(
          R"({"model": {"response": "y", "fixed": "mu + x", "random": "spl(x,7) + gen"},)"
          R"( "predict": [{"classify": "x"}, {"classify": "x", "levels": [1.1, 3, 6.9]},)"
          R"x( {"classify": "gen"}, {"classify": "gen", "use": "spl(x,7)"}], "options": {"ppoints": 1, )x" +
          converge_tightly + "}}"),
      0)
      << host.all_messages();
  const dense_solution s = fitted(host);
  const std::vector<double> no_gen(groups, 0.0);
  std::vector<std::vector<double>> points;
  for (int k = 0; k < distinct; ++k)
    points.push_back(row_of(x_at(k), spline_at(x_at(k)), no_gen));
  expect_prediction_rows(host, "TABLE_PREDICT_1", points, s);

  // 1.1 lies 0.4 of the way from 1 to 1.25, 6.9 0.6 of the way from 6.75 to 7.
  const auto between = [](double a, double b, double share_of_b) {
    std::vector<double> v = spline_at(a);
    const std::vector<double> w = spline_at(b);
    for (std::size_t c = 0; c < v.size(); ++c)
      v[c] = (1.0 - share_of_b) * v[c] + share_of_b * w[c];
    return v;
  };
  expect_prediction_rows(host, "TABLE_PREDICT_2",
                         {row_of(1.1, between(1.0, 1.25, 0.4), no_gen), row_of(3.0, spline_at(3.0), no_gen),
                          row_of(6.9, between(6.75, 7.0, 0.6), no_gen)},
                         s);

  const covariate_job &job = curved_job();
  double x_mean = 0.0;
  for (int r = 0; r < job.host.nrow; ++r)
    x_mean += x_of(r) / job.host.nrow;
  std::vector<double> mean_spline(spline_columns, 0.0);
  for (int k = 0; k < distinct; ++k)
    for (int c = 0; c < spline_columns; ++c)
      mean_spline[static_cast<std::size_t>(c)] += basis().at(c, x_at(k)) / distinct;
  std::vector<std::vector<double>> by_gen, with_spline;
  for (int g = 0; g < groups; ++g) {
    std::vector<double> level(groups, 0.0);
    level[static_cast<std::size_t>(g)] = 1.0;
    by_gen.push_back(row_of(x_mean, std::vector<double>(spline_columns, 0.0), level));
    with_spline.push_back(row_of(x_mean, mean_spline, level));
  }
  expect_prediction_rows(host, "TABLE_PREDICT_3", by_gen, s);
  expect_prediction_rows(host, "TABLE_PREDICT_4", with_spline, s);
}

} // namespace
} // namespace prediction_bases_fit_test
} // namespace ondrel::fit_testing
