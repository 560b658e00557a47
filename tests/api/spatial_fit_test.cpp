// Random terms with power and distance correlation structures through the C interface.
#include "dense_projection.hpp"
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace spatial_fit_test {
namespace {

using fit_testing::fit_host;

constexpr int positions = 60, plots_per_position = 4;

// Plots along a transect: 60 positions (a factor whose level k sits at coordinate k), 4 plots each;
// y = 10 + an exponentially correlated trend + noise.
oracle::job_data transect() {
  oracle::seeded rng(17);
  oracle::job_data d;
  d.names = {"y", "pos"};
  d.nrow = positions * plots_per_position;
  d.data.resize(2 * static_cast<std::size_t>(d.nrow));
  std::vector<double> trend(positions);
  double u = rng.normal();
  for (int k = 0; k < positions; ++k) {
    u = 0.8 * u + 0.6 * rng.normal();
    trend[static_cast<std::size_t>(k)] = 1.2 * u;
  }
  for (int r = 0; r < d.nrow; ++r) {
    const int k = r % positions;
    d.data[static_cast<std::size_t>(r)] = 10.0 + trend[static_cast<std::size_t>(k)] + 0.8 * rng.normal();
    d.data[static_cast<std::size_t>(d.nrow + r)] = k + 1;
  }
  d.dataset = oracle::detail::describe("transect", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("pos", positions)});
  return d;
}

// The dense REML log-likelihood (without ½(n − p)·log 2π) of the transect with the mean fixed and the
// distance term random: θ = (residual, correlation parameter, variance). The correlation of positions d
// apart is θ^(s d) (exponential) or θ^(s d²) (Gaussian).
double transect_loglik(const oracle::job_data &d, const std::vector<double> &theta, bool gau,
                       double s = 1.0) {
  const int n = d.nrow;
  oracle::matrix X(n, 1), V(n, n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = 1.0;
    for (int j = 0; j < n; ++j) {
      const double dist = std::abs(d.column(i, 1) - d.column(j, 1));
      V(i, j) = theta[2] * std::pow(theta[1], s * (gau ? dist * dist : dist)) + (i == j ? theta[0] : 0.0);
    }
  }
  return oracle::reml_at(std::move(V), X, std::vector<double>(d.data.begin(), d.data.begin() + n)).loglik;
}

// A lone distance term on the positions is the model asked: its factor does not join the fixed model
// (that would absorb the term), and the fit reaches the dense REML maximum. A two-coordinate term that
// names one field twice has its points on the diagonal (x, x): the city-block distance of iexp is 2 d,
// the squared distance of igau 2 d².
TEST(SpatialFits, LoneTermsFitAtTheDenseMaximum) {
  const struct {
    const char *term;
    bool gau;
    double scale;
  } cases[] = {{"exp(pos)", false, 1.0},
               {"gau(pos)", true, 1.0},
               {"iexpv(pos, pos)", false, 2.0},
               {"igauv(pos, pos)", true, 2.0}};
  const oracle::job_data d = transect();
  for (const auto &c : cases) {
    const std::string term = c.term;
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" + term +
                                    R"j("}, "options": {"extra": 10}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities appeared"), std::string::npos) << host.all_messages();
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u) << host.all_messages(); // residual, correlation, variance
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, transect_loglik(d, sigma, c.gau, c.scale), 1e-6);
    for (std::size_t k = 0; k < sigma.size(); ++k) { // the dense score vanishes there
      std::vector<double> up = sigma, down = sigma;
      const double h = 1e-5 * std::max(1.0, std::abs(sigma[k]));
      up[k] += h;
      down[k] -= h;
      EXPECT_NEAR((transect_loglik(d, up, c.gau, c.scale) - transect_loglik(d, down, c.gau, c.scale)) /
                      (2 * h),
                  0.0, 1e-3)
          << k;
    }
  }
}

constexpr int site_reps = 2;

// Sites of positions, two plots a position: each site has its own autoregressive trend along the
// positions, y = 10 + 1.5 trend + noise. Records site-major, then position, then plot.
oracle::job_data site_transects(int sites, int site_positions) {
  oracle::seeded rng(23);
  oracle::job_data d;
  d.names = {"y", "pos", "site"};
  d.nrow = sites * site_positions * site_reps;
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  std::size_t r = 0;
  for (int s = 0; s < sites; ++s) {
    double u = rng.normal();
    for (int k = 0; k < site_positions; ++k) {
      if (k > 0)
        u = 0.7 * u + std::sqrt(1 - 0.7 * 0.7) * rng.normal();
      for (int q = 0; q < site_reps; ++q, ++r) {
        d.data[r] = 10.0 + 1.5 * u + 0.7 * rng.normal();
        d.data[d.nrow + r] = k + 1;
        d.data[2 * d.nrow + r] = s + 1;
      }
    }
  }
  d.dataset = oracle::detail::describe("sites", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("pos", site_positions),
                                        oracle::detail::factor("site", sites)});
  return d;
}

// The correlation of two positions at distance dist under a model with parameter t.
double correlation(char model, double t, double dist) {
  switch (model) {
  case 'g':
    return std::pow(t, dist * dist);
  case 'l': // linear variance with range t
    return dist < t ? 1.0 - dist / t : 0.0;
  default:
    return std::pow(t, dist);
  }
}

struct site_case {
  const char *term;
  char model;                 // 'e' exponential, 'g' Gaussian, 'l' linear variance
  bool heterogeneous = false; // one variance a position
  int sites = 4, positions = 15;
};

// θ = (residual, correlation parameter, variances: one, or one a position). V = Σ_sites G + σ²I with
// G(i, j) = sqrt(v_i v_j) ρ(|pos_i − pos_j|) within a site.
oracle::matrix site_V(const oracle::job_data &d, const site_case &c, const std::vector<double> &theta) {
  const int n = d.nrow;
  oracle::matrix V(n, n);
  const auto var = [&](int i) {
    return theta[c.heterogeneous ? 2 + static_cast<std::size_t>(d.column(i, 1)) - 1 : 2];
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (d.column(i, 2) == d.column(j, 2))
        V(i, j) = std::sqrt(var(i) * var(j)) *
                  (i == j ? 1.0 : correlation(c.model, theta[1], std::abs(d.column(i, 1) - d.column(j, 1))));
  for (int i = 0; i < n; ++i)
    V(i, i) += theta[0];
  return V;
}

// The mean with the position and site margins the job fixes beside the term (levels 2.. of each).
oracle::matrix site_X(const oracle::job_data &d, int sites, int site_positions) {
  oracle::matrix X(d.nrow, site_positions + sites - 1);
  for (int i = 0; i < d.nrow; ++i) {
    const int k = static_cast<int>(d.column(i, 1)), s = static_cast<int>(d.column(i, 2));
    X(i, 0) = 1.0;
    if (k > 1)
      X(i, k - 1) = 1.0;
    if (s > 1)
      X(i, site_positions + s - 2) = 1.0;
  }
  return X;
}

// Exponential, Gaussian and linear-variance correlation over the positions within each site: the fit
// reaches the maximum of the dense REML log-likelihood of the model asked, with its value, and the
// sites' trends are the dense mixed-model ones (G Z′ P y). The heterogeneous form (a variance a position,
// on more sites of fewer positions) runs to the correlation's bound: its log-likelihood is checked at the
// parameters reported.
TEST(SpatialFits, DistanceTermsWithinSitesAreTheDenseFit) {
  const site_case cases[] = {{"expv(pos):id(site)", 'e'}, {"gauv(pos):id(site)", 'g'},
                             {"lvrv(pos):id(site)", 'l'}, {"exp(pos):id(site)", 'e'},
                             {"id(site):gauv(pos)", 'g'}, {"exph(pos):id(site)", 'e', true, 12, 5}};
  for (const site_case &c : cases) {
    const std::string term = c.term;
    SCOPED_TRACE(term);
    const int sites = c.sites, site_positions = c.positions;
    const oracle::job_data d = site_transects(sites, site_positions);
    const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
    const oracle::matrix X = site_X(d, sites, site_positions);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": "mu + pos + site", "random": ")j" + term +
                     R"j("}, "options": {"extra": 10}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities appeared"), std::string::npos) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    ASSERT_EQ(sigma.size(), c.heterogeneous ? 2u + site_positions : 3u) << host.all_messages();
    // The table holds the residual first, then the correlation parameter, then the variances.
    ASSERT_EQ(label[0], "Residual!SCA_V");
    const std::vector<double> &theta = sigma;
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    const oracle::reml_at_v at = oracle::reml_at(site_V(d, c, theta), X, y);
    EXPECT_NEAR(*logl, at.loglik, 1e-6);
    if (c.heterogeneous)
      continue;
    oracle::expect_reml_stationary([&](const std::vector<double> &t) { return site_V(d, c, t); }, X, y, theta,
                                   label);
    // The trends: u(k, s) = Σ_j G(k, pos_j) [site_j = s] (P y)_j, positions slowest and sites fastest in
    // the table (the first factor of the term slowest).
    const oracle::matrix py = oracle::projected_y(site_V(d, c, theta), X, y);
    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sln.size(), effect.size());
    std::size_t first = 0;
    while (first < sln.size() && sln[first].rfind(term + "_", 0) != 0)
      ++first;
    ASSERT_EQ(sln.size() - first, static_cast<std::size_t>(sites * site_positions));
    const bool site_first = term.rfind("id(site)", 0) == 0;
    for (int k = 1; k <= site_positions; ++k)
      for (int s = 1; s <= sites; ++s) {
        double u = 0.0;
        for (int j = 0; j < d.nrow; ++j)
          if (d.column(j, 2) == s)
            u += theta[2] * correlation(c.model, theta[1], std::abs(k - d.column(j, 1))) * py(j, 0);
        const std::size_t e = first + static_cast<std::size_t>(site_first ? (s - 1) * site_positions + (k - 1)
                                                                          : (k - 1) * sites + (s - 1));
        EXPECT_NEAR(effect[e], u, 1e-6) << sln[e];
      }
  }
}

// A subsection given to a distance structure would ask for groups of points that its layout, formed
// before the structure's qualifiers, does not have: the job is refused with no likelihood.
TEST(SpatialFits, SubsectionOfADistanceTermIsRefused) {
  const oracle::job_data d = site_transects(4, 15);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_EQ(host.process(R"j({"model": {"response": "y", "fixed": "mu + site", "random": {"terms": [)j"
                         R"j({"interaction": [{"name": "exp", "arguments": [{"term_name": "pos", )j"
                         R"j("subsection": "site"}]}, {"name": "id", "arguments": ["site"]}]}]}}, )j"
                         R"j("options": {"extra": 10}})j"),
            4)
      << host.all_messages();
  EXPECT_NE(host.all_messages().find("groups of points (subsection site) of the distance structure of "),
            std::string::npos)
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

// A serial structure's subsection (positions grouped by a factor) would be ignored by the fit: refused.
TEST(SpatialFits, SubsectionOfASerialTermIsRefused) {
  const oracle::job_data d = site_transects(4, 15);
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_EQ(host.process(R"j({"model": {"response": "y", "fixed": "mu + site", "random": {"terms": [)j"
                         R"j({"interaction": [{"name": "ar1", "arguments": [{"term_name": "pos", )j"
                         R"j("subsection": "site"}]}, {"name": "id", "arguments": ["site"]}]}]}}, )j"
                         R"j("options": {"extra": 10}})j"),
            4)
      << host.all_messages();
  EXPECT_NE(host.all_messages().find("the subsection site of the structure of "), std::string::npos)
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

// exp(−d/range) over the Euclidean distance d of each pair of the points (x, z).
oracle::matrix exponential_correlations(const std::vector<double> &x, const std::vector<double> &z,
                                        double range) {
  const int n = static_cast<int>(x.size());
  oracle::matrix C(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      C(i, j) = std::exp(-std::hypot(x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(j)],
                                     z[static_cast<std::size_t>(i)] - z[static_cast<std::size_t>(j)]) /
                         range);
  return C;
}

// L w for n fresh standard normal draws w: values with the covariance L L′.
std::vector<double> correlated_normals(const oracle::cholesky &L, int n, oracle::seeded &rng) {
  std::vector<double> w(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n), 0.0);
  for (double &v : w)
    v = rng.normal();
  for (int i = 0; i < n; ++i)
    for (int k = 0; k <= i; ++k)
      out[static_cast<std::size_t>(i)] += L.l(i, k) * w[static_cast<std::size_t>(k)];
  return out;
}

constexpr int field_points = 30, plots_per_point = 3;

// Plots at 30 irregularly placed points of a field (x across, z along), three plots a point: y = 10 + a
// spatial effect with correlation exp(−d/2) over the Euclidean distance d + noise. Records point by point.
oracle::job_data field_plots() {
  oracle::seeded rng(41);
  std::vector<double> x(field_points), z(field_points);
  for (int k = 0; k < field_points; ++k) {
    x[static_cast<std::size_t>(k)] = 1.0 + 1.5 * (k % 6) + 0.6 * rng.uniform();
    z[static_cast<std::size_t>(k)] = 2.0 + 1.8 * (k / 6) + 0.5 * rng.uniform();
  }
  oracle::matrix C = exponential_correlations(x, z, 2.0);
  for (int i = 0; i < field_points; ++i)
    for (int j = 0; j < field_points; ++j)
      C(i, j) = 1.5 * C(i, j);
  const std::vector<double> effect = correlated_normals(oracle::cholesky(C), field_points, rng);
  oracle::job_data d;
  d.names = {"y", "x", "z"};
  d.nrow = field_points * plots_per_point;
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  for (int k = 0; k < field_points; ++k)
    for (int q = 0; q < plots_per_point; ++q) {
      const std::size_t r = static_cast<std::size_t>(k * plots_per_point + q);
      d.data[r] = 10.0 + effect[static_cast<std::size_t>(k)] + 0.7 * rng.normal();
      d.data[d.nrow + r] = x[static_cast<std::size_t>(k)];
      d.data[2 * static_cast<std::size_t>(d.nrow) + r] = z[static_cast<std::size_t>(k)];
    }
  d.dataset =
      oracle::detail::describe("field", d.nrow, {R"({"name": "y"})", R"({"name": "x"})", R"({"name": "z"})"});
  return d;
}

// The correlation of two points (dx, dz apart) under a two-coordinate model with parameters t.
double planar_correlation(const std::string &model, const std::vector<double> &t, double dx, double dz) {
  dx = std::abs(dx);
  dz = std::abs(dz);
  const double d = std::sqrt(dx * dx + dz * dz);
  if (model == "iexp")
    return std::pow(t[0], dx + dz);
  if (model == "aexp")
    return std::pow(t[0], dx) * std::pow(t[1], dz);
  if (model == "igau")
    return std::pow(t[0], dx * dx + dz * dz);
  if (model == "agau")
    return std::pow(t[0], dx * dx) * std::pow(t[1], dz * dz);
  if (model == "ieuc")
    return std::pow(t[0], d);
  const double u = d / t[0]; // the range models
  if (d == 0.0)
    return 1.0;
  if (u >= 1.0)
    return 0.0;
  if (model == "sph")
    return 1.0 - 1.5 * u + 0.5 * u * u * u;
  return 1.0 - 2.0 / std::numbers::pi * (u * std::sqrt(1.0 - u * u) + std::asin(u)); // cir
}

// θ = (residual, the model's correlation parameters, variance): V = σ² I + v C over the plots' points.
oracle::matrix planar_V(const oracle::job_data &d, const std::string &model,
                        const std::vector<double> &theta) {
  const std::vector<double> t(theta.begin() + 1, theta.end() - 1);
  oracle::matrix V(d.nrow, d.nrow);
  for (int i = 0; i < d.nrow; ++i)
    for (int j = 0; j < d.nrow; ++j)
      V(i, j) = theta.back() * planar_correlation(model, t, d.column(i, 1) - d.column(j, 1),
                                                  d.column(i, 2) - d.column(j, 2)) +
                (i == j ? theta[0] : 0.0);
  return V;
}

// Distance terms over the points of a two-field factor fac(x, z): the points are the distinct (x, z)
// pairs, and the fit reaches the maximum of the dense REML log-likelihood of the model asked, with its
// value; the point effects are the dense mixed-model ones (v C Z′ P y), the points ordered by z, then x.
// The Gaussian and circular models close in slowly, hence the extra iterations.
TEST(SpatialFits, TwoCoordinateTermsAreTheDenseFit) {
  const struct {
    const char *function, *model;
    int correlations;
  } cases[] = {{"iexp", "iexp", 1}, {"aexp", "aexp", 2},  {"igau", "igau", 1}, {"agau", "agau", 2},
               {"ieuc", "ieuc", 1}, {"ieucv", "ieuc", 1}, {"sph", "sph", 1},   {"cir", "cir", 1}};
  const oracle::job_data d = field_plots();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  oracle::matrix X(d.nrow, 1);
  for (int i = 0; i < d.nrow; ++i)
    X(i, 0) = 1.0;
  // The points in the order of the term's levels.
  std::vector<std::pair<double, double>> points; // (z, x)
  for (int i = 0; i < d.nrow; i += plots_per_point)
    points.emplace_back(d.column(i, 2), d.column(i, 1));
  std::sort(points.begin(), points.end());
  for (const auto &c : cases) {
    const std::string model = c.model, term = std::string(c.function) + "(x, z)";
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" + term +
                                    R"j("}, "options": {"extra": 40}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities appeared"), std::string::npos) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(theta.size(), 2u + static_cast<std::size_t>(c.correlations)) << host.all_messages();
    ASSERT_EQ(label.size(), theta.size());
    EXPECT_EQ(label[0], "Residual!SCA_V");
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    oracle::expect_reml_maximum(
        *logl, [&](const std::vector<double> &t) { return planar_V(d, model, t); }, X, y, theta, label);
    const oracle::matrix py = oracle::projected_y(planar_V(d, model, theta), X, y);
    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sln.size(), effect.size());
    ASSERT_EQ(sln.size(), 1u + field_points) << host.all_messages();
    const std::vector<double> t(theta.begin() + 1, theta.end() - 1);
    for (int p = 0; p < field_points; ++p) {
      double u = 0.0;
      for (int j = 0; j < d.nrow; ++j)
        u += theta.back() *
             planar_correlation(model, t, points[static_cast<std::size_t>(p)].second - d.column(j, 1),
                                points[static_cast<std::size_t>(p)].first - d.column(j, 2)) *
             py(j, 0);
      EXPECT_NEAR(effect[static_cast<std::size_t>(p) + 1], u, 1e-6) << sln[static_cast<std::size_t>(p) + 1];
    }
  }
}

constexpr int variance_points = 8, variance_sites = 10, plots_at_point = 2;

// Ten sites share 8 irregularly placed points (x across, z along), two plots at each point of a site:
// y = 10 + a site's spatial effect with correlation exp(−d/2) over the Euclidean distance d, scaled by a
// standard deviation of its own at each point (0.6 to 1.8) + noise. Records site by site, point by point.
oracle::job_data point_variance_plots() {
  oracle::seeded rng(59);
  std::vector<double> x(variance_points), z(variance_points), sd(variance_points);
  for (int k = 0; k < variance_points; ++k) {
    x[static_cast<std::size_t>(k)] = 1.0 + 1.4 * (k % 4) + 0.5 * rng.uniform();
    z[static_cast<std::size_t>(k)] = 2.0 + 1.7 * (k / 4) + 0.5 * rng.uniform();
    sd[static_cast<std::size_t>(k)] = 0.6 + 0.5 * (k % 3) + 0.2 * (k / 4);
  }
  oracle::matrix C = exponential_correlations(x, z, 2.0);
  for (int i = 0; i < variance_points; ++i)
    for (int j = 0; j < variance_points; ++j)
      C(i, j) = sd[static_cast<std::size_t>(i)] * sd[static_cast<std::size_t>(j)] * C(i, j);
  const oracle::cholesky L(C);
  oracle::job_data d;
  d.names = {"y", "x", "z", "site"};
  d.nrow = variance_sites * variance_points * plots_at_point;
  d.data.resize(4 * static_cast<std::size_t>(d.nrow));
  std::size_t r = 0;
  for (int s = 0; s < variance_sites; ++s) {
    const std::vector<double> effect = correlated_normals(L, variance_points, rng);
    for (int k = 0; k < variance_points; ++k)
      for (int q = 0; q < plots_at_point; ++q, ++r) {
        d.data[r] = 10.0 + effect[static_cast<std::size_t>(k)] + 0.5 * rng.normal();
        d.data[d.nrow + r] = x[static_cast<std::size_t>(k)];
        d.data[2 * static_cast<std::size_t>(d.nrow) + r] = z[static_cast<std::size_t>(k)];
        d.data[3 * static_cast<std::size_t>(d.nrow) + r] = s + 1;
      }
  }
  d.dataset = oracle::detail::describe("field", d.nrow,
                                       {R"({"name": "y"})", R"({"name": "x"})", R"({"name": "z"})",
                                        oracle::detail::factor("site", variance_sites)});
  return d;
}

// The h forms of the two-coordinate models carry a variance a point beside the correlation: with the
// points of fac(x, z) ordered by z, then x, θ = (residual, correlation parameters, v_1..v_8) and
// V = σ² I + D^½ C D^½ within each site over its plots, D holding the variances of the plots' points.
// The fit reaches the maximum of the dense REML log-likelihood of that model, with its value.
TEST(SpatialFits, PointVarianceFormsAreTheDenseFit) {
  const struct {
    const char *function, *model;
    int correlations;
  } cases[] = {{"iexph", "iexp", 1}, {"aexph", "aexp", 2}, {"igauh", "igau", 1},
               {"ieuch", "ieuc", 1}, {"sphh", "sph", 1},   {"cirh", "cir", 1}};
  const oracle::job_data d = point_variance_plots();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  oracle::matrix X(d.nrow, 1);
  for (int i = 0; i < d.nrow; ++i)
    X(i, 0) = 1.0;
  std::vector<std::pair<double, double>> points; // (z, x), in the order of the term's levels
  for (int i = 0; i < variance_points * plots_at_point; i += plots_at_point)
    points.emplace_back(d.column(i, 2), d.column(i, 1));
  std::sort(points.begin(), points.end());
  const auto point_of = [&](int i) {
    return static_cast<std::size_t>(
        std::find(points.begin(), points.end(), std::make_pair(d.column(i, 2), d.column(i, 1))) -
        points.begin());
  };
  for (const auto &c : cases) {
    const std::string model = c.model, term = std::string(c.function) + "(x, z):id(site)";
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" + term +
                                    R"j("}, "options": {"extra": 40}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(host.all_messages().find("singularities appeared"), std::string::npos) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    const std::size_t nc = static_cast<std::size_t>(c.correlations);
    ASSERT_EQ(theta.size(), 1u + nc + variance_points) << host.all_messages();
    ASSERT_EQ(label.size(), theta.size());
    EXPECT_EQ(label[0], "Residual!SCA_V");
    const auto V = [&](const std::vector<double> &t) {
      const std::vector<double> r(t.begin() + 1, t.begin() + 1 + static_cast<std::ptrdiff_t>(nc));
      oracle::matrix v(d.nrow, d.nrow);
      for (int i = 0; i < d.nrow; ++i)
        for (int j = 0; j < d.nrow; ++j)
          if (d.column(i, 3) == d.column(j, 3))
            v(i, j) = std::sqrt(t[1 + nc + point_of(i)] * t[1 + nc + point_of(j)]) *
                      planar_correlation(model, r, d.column(i, 1) - d.column(j, 1),
                                         d.column(i, 2) - d.column(j, 2));
      for (int i = 0; i < d.nrow; ++i)
        v(i, i) += t[0];
      return v;
    };
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    oracle::expect_reml_maximum(*logl, V, X, y, theta, label);
  }
}

// fac() of real-valued covariates is a factor with a level per distinct value (one covariate) or pair
// (two; one covariate named twice gives the pairs (x, x), a level per distinct value again): the one-way
// job with its groups given as such values fits as the one-way job does.
TEST(SpatialFits, FactorsOfCovariateValuesAreTheirDistinctPoints) {
  const oracle::job_data groups = oracle::one_way_job();
  const oracle::fit dense = oracle::reml_fit(groups.pb);
  oracle::job_data d = groups;
  d.names = {"y", "x", "w"};
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  for (int i = 0; i < d.nrow; ++i) {
    const int g = static_cast<int>(groups.column(i, 1));
    d.data[static_cast<std::size_t>(d.nrow + i)] = 0.37 * (g % 4) + 0.1;
    d.data[static_cast<std::size_t>(2 * d.nrow + i)] = 2.5 - 0.75 * (g / 4);
  }
  d.dataset =
      oracle::detail::describe("pairs", d.nrow, {R"({"name": "y"})", R"({"name": "x"})", R"({"name": "w"})"});
  // One covariate: x + 10 w is distinct for each group.
  oracle::job_data one = d;
  for (int i = 0; i < d.nrow; ++i)
    one.data[static_cast<std::size_t>(d.nrow + i)] += 10.0 * d.column(i, 2);
  for (const std::string term : {"fac(x)", "fac(x, w)", "fac(x, x)"}) {
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(term == "fac(x, w)" ? d : one), 0);
    ASSERT_LE(host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" + term +
                           R"j("}, "options": {"extra": 10}})j"),
              0)
        << host.all_messages();
    fit_testing::expect_loglik_and_components(host, dense);
    fit_testing::expect_dense_fitted_values(host, groups.pb, dense);
  }
}

constexpr int residual_plots = 48, residual_treatments = 4;

// 48 plots at irregularly placed points, one plot a point, four treatments: y = 10 + treatment + e with
// e correlated as exp(−d/1.5) over the Euclidean distance d.
oracle::job_data correlated_plots() {
  oracle::seeded rng(23);
  std::vector<double> x(residual_plots), z(residual_plots);
  for (int k = 0; k < residual_plots; ++k) {
    x[static_cast<std::size_t>(k)] = 1.0 + (k % 8) + 0.4 * rng.uniform();
    z[static_cast<std::size_t>(k)] = 1.0 + 1.3 * (k / 8) + 0.4 * rng.uniform();
  }
  const std::vector<double> e =
      correlated_normals(oracle::cholesky(exponential_correlations(x, z, 1.5)), residual_plots, rng);
  const double effect[residual_treatments] = {0.0, 0.8, -0.5, 1.4};
  oracle::job_data d;
  d.names = {"y", "treatment", "x", "z"};
  d.nrow = residual_plots;
  d.data.resize(4 * static_cast<std::size_t>(d.nrow));
  for (int i = 0; i < residual_plots; ++i) {
    const int t = i % residual_treatments;
    const std::size_t r = static_cast<std::size_t>(i);
    d.data[r] = 10.0 + effect[t] + 1.2 * e[r];
    d.data[d.nrow + r] = t + 1;
    d.data[2 * static_cast<std::size_t>(d.nrow) + r] = x[r];
    d.data[3 * static_cast<std::size_t>(d.nrow) + r] = z[r];
  }
  d.dataset =
      oracle::detail::describe("plots", d.nrow,
                               {R"({"name": "y"})", oracle::detail::factor("treatment", residual_treatments),
                                R"({"name": "x"})", R"({"name": "z"})"});
  return d;
}

// A residual with a distance model over the plots' two coordinate fields: R = σ² C, C from the model
// over each pair of plots. The fit reaches the maximum of the dense REML log-likelihood, with its value,
// and the treatment effects are the dense generalised least-squares ones.
TEST(SpatialResidualFits, TwoCoordinateResidualsAreTheDenseFit) {
  const struct {
    const char *term, *model;
    int correlations;
  } cases[] = {{"ieuc(x, z)", "ieuc", 1}, {"ieuc(fac(x, z))", "ieuc", 1}, {"iexp(x, z)", "iexp", 1},
               {"aexp(x, z)", "aexp", 2}, {"igau(x, z)", "igau", 1},      {"agau(x, z)", "agau", 2},
               {"sph(x, z)", "sph", 1},   {"cir(x, z)", "cir", 1}};
  const oracle::job_data d = correlated_plots();
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  oracle::matrix X(d.nrow, residual_treatments);
  for (int i = 0; i < d.nrow; ++i) {
    X(i, 0) = 1.0;
    if (const int t = static_cast<int>(d.column(i, 1)); t > 1)
      X(i, t - 1) = 1.0;
  }
  for (const auto &c : cases) {
    const std::string model = c.model, term = c.term;
    SCOPED_TRACE(term);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status =
        host.process(R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": ")j" + term +
                     R"j("}, "options": {"extra": 40}})j");
    ASSERT_GE(status, -3) << host.all_messages();
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(theta.size(), 1u + static_cast<std::size_t>(c.correlations)) << host.all_messages();
    ASSERT_EQ(label.size(), theta.size());
    // θ = (σ², the correlation parameters).
    const auto V = [&](const std::vector<double> &t) {
      const std::vector<double> p(t.begin() + 1, t.end());
      oracle::matrix v(d.nrow, d.nrow);
      for (int i = 0; i < d.nrow; ++i)
        for (int j = 0; j < d.nrow; ++j)
          v(i, j) = t[0] * planar_correlation(model, p, d.column(i, 2) - d.column(j, 2),
                                              d.column(i, 3) - d.column(j, 3));
      return v;
    };
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    const oracle::reml_at_v at = oracle::expect_reml_maximum(*logl, V, X, y, theta, label);
    const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sln.size(), effect.size());
    int seen = 0;
    for (std::size_t k = 0; k < sln.size(); ++k) {
      if (sln[k] == "mu") {
        EXPECT_NEAR(effect[k], at.b.a[0], 1e-6);
        ++seen;
      }
      for (int t = 2; t <= residual_treatments; ++t)
        if (sln[k] == "treatment_" + std::to_string(t)) {
          EXPECT_NEAR(effect[k], at.b.a[static_cast<std::size_t>(t - 1)], 1e-6) << sln[k];
          ++seen;
        }
    }
    EXPECT_EQ(seen, residual_treatments);
  }
}

// Two sites of 22 and 38 plots, each with errors correlated as exp(−(|dx| + |dz|)/range) of its own
// range and variance, the records shuffled; the residual at(site):iexp(x, z) has a variance and a
// correlation a site. The fit is the maximum of the dense REML log-likelihood of the block-diagonal R,
// with its value, and the site means are the dense generalised least-squares ones.
TEST(SpatialResidualFits, SectionedTwoCoordinateResidualIsTheDenseFit) {
  constexpr int n = 60, first_site = 22;
  oracle::seeded rng(3);
  std::vector<double> x(n), z(n), y(n);
  std::vector<int> site(n);
  for (int i = 0; i < n; ++i) {
    x[static_cast<std::size_t>(i)] = (i % 6) + 0.3 * rng.uniform();
    z[static_cast<std::size_t>(i)] = 1.2 * ((i / 6) % 5) + 0.3 * rng.uniform();
    site[static_cast<std::size_t>(i)] = i < first_site ? 1 : 2;
  }
  for (int s = 1; s <= 2; ++s) {
    std::vector<int> at;
    for (int i = 0; i < n; ++i)
      if (site[static_cast<std::size_t>(i)] == s)
        at.push_back(i);
    const int m = static_cast<int>(at.size());
    oracle::matrix C(m, m);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        const std::size_t a = static_cast<std::size_t>(at[static_cast<std::size_t>(i)]),
                          b = static_cast<std::size_t>(at[static_cast<std::size_t>(j)]);
        C(i, j) = std::exp(-(std::abs(x[a] - x[b]) + std::abs(z[a] - z[b])) / (s == 1 ? 2.0 : 1.0));
      }
    const oracle::cholesky L(C);
    const std::vector<double> e = correlated_normals(L, m, rng);
    for (int i = 0; i < m; ++i)
      y[static_cast<std::size_t>(at[static_cast<std::size_t>(i)])] =
          10.0 + 3.0 * (s - 1) + (s == 1 ? 0.8 : 1.5) * e[static_cast<std::size_t>(i)];
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i)
    order[static_cast<std::size_t>(i)] = i;
  for (int k = n - 1; k > 0; --k)
    std::swap(order[static_cast<std::size_t>(k)], order[static_cast<std::size_t>(rng.integer(0, k))]);
  oracle::job_data d;
  d.names = {"y", "site", "x", "z"};
  d.nrow = n;
  d.data.resize(4 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::size_t r = static_cast<std::size_t>(order[static_cast<std::size_t>(i)]);
    d.data[static_cast<std::size_t>(i)] = y[r];
    d.data[static_cast<std::size_t>(n + i)] = site[r];
    d.data[static_cast<std::size_t>(2 * n + i)] = x[r];
    d.data[static_cast<std::size_t>(3 * n + i)] = z[r];
  }
  d.dataset = oracle::detail::describe(
      "sites", n,
      {R"({"name": "y"})", oracle::detail::factor("site", 2), R"({"name": "x"})", R"({"name": "z"})"});
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu + site", )j"
                                  R"j("residual": "at(site):iexp(x, z)"}, "options": {"extra": 40}})j");
  ASSERT_GE(status, -3) << host.all_messages();
  ASSERT_LE(status, 0) << host.all_messages();
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
  // Per site: the variance, then the correlation.
  ASSERT_EQ(label, (std::vector<std::string>{"Residual_1!SCA_V", "Residual_1!fac(x,z)!EXP_P",
                                             "Residual_2!SCA_V", "Residual_2!fac(x,z)!EXP_P"}))
      << host.all_messages();
  ASSERT_EQ(theta.size(), 4u);
  oracle::matrix X(n, 2);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = 1.0;
    X(i, 1) = d.column(i, 1) == 2 ? 1.0 : 0.0;
  }
  const std::vector<double> yv(d.data.begin(), d.data.begin() + n);
  const auto V = [&](const std::vector<double> &t) {
    oracle::matrix v(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (d.column(i, 1) == d.column(j, 1)) {
          const std::size_t s = static_cast<std::size_t>(d.column(i, 1)) - 1;
          v(i, j) = t[2 * s] * std::pow(t[2 * s + 1], std::abs(d.column(i, 2) - d.column(j, 2)) +
                                                          std::abs(d.column(i, 3) - d.column(j, 3)));
        }
    return v;
  };
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  const oracle::reml_at_v at = oracle::expect_reml_maximum(*logl, V, X, yv, theta, label);
  const std::vector<std::string> sln = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(sln.size(), effect.size());
  int seen = 0;
  for (std::size_t k = 0; k < sln.size(); ++k) {
    if (sln[k] == "mu") {
      EXPECT_NEAR(effect[k], at.b.a[0], 1e-6);
      ++seen;
    } else if (sln[k] == "site_2") {
      EXPECT_NEAR(effect[k], at.b.a[1], 1e-6);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

} // namespace
} // namespace spatial_fit_test
} // namespace ondrel
