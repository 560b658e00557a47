// The covariance tables of fitted structures, read through codr.h: for an unstructured, a
// factor-analytic (FACV) and an XFA term across 3 environments, TABLE_FACTOR_COVCOR_1 holds the
// covariance matrix formed here from TABLE_VARCOMP's components, with correlations above the
// diagonal, the dense REML log-likelihood at that matrix is the fit's, and TABLE_FACTOR_EIGEN_1 holds
// LAPACK's eigen decomposition of the matrix analysed.
#include "fit_host.hpp"

#include "foundation/blas_lapack.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {
namespace factor_covariance_tables_fit_test {
namespace {

constexpr int envs = 4, gens = 50, reps = 2;
constexpr double genotype_ratio = 0.2;

// y = 10 + env effect + u(env, gen) + e with u of one factor and specific parts.
const oracle::job_data &trial() {
  static const oracle::job_data d = [] {
    oracle::seeded rng(10701);
    const double effect[envs] = {0.0, 1.0, -0.5, 0.5}, lam[envs] = {1.2, 0.9, -0.6, 0.8},
                 psi[envs] = {1.0, 0.8, 0.9, 0.7};
    std::vector<std::vector<double>> rows;
    for (int g = 1; g <= gens; ++g) {
      const double f = rng.normal();
      for (int e = 1; e <= envs; ++e) {
        const double u = lam[e - 1] * f + std::sqrt(psi[e - 1]) * rng.normal();
        for (int r = 0; r < reps; ++r)
          rows.push_back({10.0 + effect[e - 1] + u + 0.7 * rng.normal(), static_cast<double>(e),
                          static_cast<double>(g)});
      }
    }
    oracle::job_data out = oracle::detail::assemble({"y", "env", "genotype"}, rows, envs, 1, gens, 2,
                                                    oracle::matrix::identity(gens));
    out.dataset = oracle::detail::describe(
        "trial", out.nrow,
        {R"({"name": "y"})", oracle::detail::factor("env", envs), oracle::detail::factor("genotype", gens)});
    return out;
  }();
  return d;
}

// The REML log-likelihood of V = Z ((G + c 1 1′) ⊗ I) Z′ + σ² I, G row-major by environments.
double dense_loglik(const std::vector<double> &G, double sigma2) {
  const oracle::job_data &d = trial();
  const int n = d.nrow;
  oracle::matrix V(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      const int ea = static_cast<int>(d.column(a, 1)) - 1, eb = static_cast<int>(d.column(b, 1)) - 1;
      if (d.column(a, 2) == d.column(b, 2))
        V(a, b) = genotype_ratio * sigma2 + G[static_cast<std::size_t>(ea * envs + eb)];
      if (a == b)
        V(a, b) += sigma2;
    }
  return oracle::reml_at(std::move(V), d.pb.X, d.pb.y).loglik;
}

// The eigenvalues (descending) and eigenvectors (as rows, first element positive, or the largest
// when the first is 0) of a symmetric matrix, by LAPACK's dsyev.
void eigen(std::vector<double> M, int n, std::vector<double> &w, std::vector<std::vector<double>> &vectors) {
  w.assign(static_cast<std::size_t>(n), 0.0);
  int lwork = -1, info = 0;
  double q = 0.0;
  dsyev_("V", "U", &n, M.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
  lwork = static_cast<int>(q);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &n, M.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  std::reverse(w.begin(), w.end());
  vectors.clear();
  for (int c = n - 1; c >= 0; --c) {
    std::vector<double> v(M.begin() + c * n, M.begin() + (c + 1) * n);
    double ref = v[0];
    if (std::abs(ref) <= 0x1.0p-53)
      ref =
          *std::max_element(v.begin(), v.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
    if (ref < 0)
      for (double &x : v)
        x = -x;
    vectors.push_back(v);
  }
}

struct table_case {
  const char *term;
  const char *model; // the model name in the titles
  int factors;       // XFA: factor rows after the levels
};

TEST(FactorCovarianceTablesFit, TablesHoldTheFittedMatrixAndItsEigenAnalysis) {
  const std::vector<table_case> cases = {
      {"us(env):id(genotype)", "US", 0},
      {"facv(env,1):id(genotype)", "FACV", 0},
      {"fa(env,1):id(genotype)", "XFA", 1},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.term);
    fit_host host;
    ASSERT_EQ(host.dataset(trial()), 0);
    const std::string job =
        R"({"model": {"response": "y", "fixed": "mu + env", "random": "genotype + )" + std::string(c.term) +
        R"("}, "options": {"extra": 40, "ddf": -1}, "initial_values": [{"term": )" +
        R"("genotype", "value": )" + std::to_string(genotype_ratio) + R"(, "constraint": "F"}]})";
    const int32_t status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
    const std::string all = host.all_messages();
    EXPECT_EQ(all.find("(matprt)"), std::string::npos) << all;

    // G and the loadings on the scale of the data from TABLE_VARCOMP.
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    std::vector<double> G(envs * envs, std::nan("")), lambda(envs, 0.0), psi(envs, 0.0);
    double sigma2 = std::nan("");
    const std::string prefix = std::string(c.term) + "!";
    for (std::size_t k = 0; k < label.size(); ++k) {
      if (label[k] == "Residual!SCA_V")
        sigma2 = sigma[k];
      if (label[k].rfind(prefix, 0) != 0)
        continue;
      // "<term>!env_<i>_<j>!US_V" or "<term>!env_<f>_<i>!<type>", factor 0 for the variances.
      const std::string mid = label[k].substr(prefix.size(), label[k].rfind('!') - prefix.size());
      const std::size_t u2 = mid.rfind('_'), u1 = mid.rfind('_', u2 - 1);
      const int a = std::stoi(mid.substr(u1 + 1, u2 - u1 - 1)), b = std::stoi(mid.substr(u2 + 1));
      if (std::string(c.model) == "US") {
        G[static_cast<std::size_t>((a - 1) * envs + b - 1)] =
            G[static_cast<std::size_t>((b - 1) * envs + a - 1)] = sigma[k];
      } else {
        ASSERT_TRUE(a >= 0 && a <= 1 && b >= 1 && b <= envs) << label[k];
        (a == 0 ? psi : lambda)[static_cast<std::size_t>(b - 1)] = sigma[k];
      }
    }
    if (std::string(c.model) != "US")
      for (int i = 0; i < envs; ++i)
        for (int j = 0; j < envs; ++j)
          G[static_cast<std::size_t>(i * envs + j)] =
              lambda[static_cast<std::size_t>(i)] * lambda[static_cast<std::size_t>(j)] +
              (i == j ? psi[static_cast<std::size_t>(i)] : 0.0);
    ASSERT_FALSE(std::isnan(sigma2));
    for (double g : G)
      ASSERT_FALSE(std::isnan(g));

    // The matrix shown: G, then for XFA the factor row of loadings and the factor's own variance 1.
    const int n = envs + c.factors;
    std::vector<double> shown(static_cast<std::size_t>(n * n));
    const auto at = [n](int i, int j) { return static_cast<std::size_t>(i * n + j); };
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        shown[at(i, j)] = i < envs && j < envs   ? G[static_cast<std::size_t>(i * envs + j)]
                          : i < envs || j < envs ? lambda[static_cast<std::size_t>(std::min(i, j))]
                                                 : 1.0;
    std::vector<std::vector<double>> cells(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      cells[static_cast<std::size_t>(k)] =
          host.reals("TABLE_FACTOR_COVCOR_1:COLUMN_" + std::to_string(k + 1));
      ASSERT_EQ(cells[static_cast<std::size_t>(k)].size(), static_cast<std::size_t>(n)) << "column " << k + 1;
    }
    const auto cell = [&](int i, int k) {
      return cells[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
    };
    // The table shows the matrix the last iteration evaluated, TABLE_VARCOMP the parameters after its
    // update: they agree to the convergence of the fit.
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) {
        const double want = k <= i ? shown[at(i, k)]
                                   : shown[at(i, k)] / std::sqrt(std::abs(shown[at(i, i)] * shown[at(k, k)]));
        EXPECT_NEAR(cell(i, k), want, 1e-3 * std::max(1.0, std::abs(want)))
            << "cell " << i + 1 << "," << k + 1;
      }
    // The dense REML log-likelihood at the covariance matrix of the table is the fit's.
    std::vector<double> Gt(envs * envs);
    for (int i = 0; i < envs; ++i)
      for (int k = 0; k < envs; ++k)
        Gt[static_cast<std::size_t>(i * envs + k)] = cell(std::max(i, k), std::min(i, k));
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, dense_loglik(Gt, sigma2), 1e-6)) << *logl;

    const auto titles = codr_testing::output_json(&host.h, "TABLE_FACTOR_COVCOR_1:TITLES").text;
    EXPECT_NE(titles.find(std::string("Covariance/Variance/Correlation Matrix ") + c.model + " " + c.term),
              std::string::npos)
        << titles;

    // The eigen table: LAPACK's decomposition of the matrix analysed, s2 times the one stored, formed
    // from the table's cells: the factor entries are shown as loadings times sqrt(s2) and as 1.
    std::vector<double> analysed(shown.size());
    for (int i = 0; i < n; ++i)
      for (int k = 0; k <= i; ++k)
        analysed[at(i, k)] = analysed[at(k, i)] = cell(i, k) * (i < envs   ? 1.0
                                                                : k < envs ? std::sqrt(sigma2)
                                                                           : sigma2);
    std::vector<double> w;
    std::vector<std::vector<double>> vectors;
    eigen(analysed, n, w, vectors);
    const std::vector<double> values = host.reals("TABLE_FACTOR_EIGEN_1:EIGEN_VALUES");
    const std::vector<double> total = host.reals("TABLE_FACTOR_EIGEN_1:EIGEN_TOTAL");
    ASSERT_EQ(values.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(total.size(), static_cast<std::size_t>(n));
    EXPECT_NEAR(total.back(), 100.0, 1e-9);
    for (int j = 0; j < n; ++j) {
      const std::vector<double> v = host.reals("TABLE_FACTOR_EIGEN_1:EIGEN_VECTOR_" + std::to_string(j + 1));
      ASSERT_EQ(v.size(), static_cast<std::size_t>(n));
      for (int r = 0; r < n; ++r) {
        if (j == 0) {
          EXPECT_NEAR(values[static_cast<std::size_t>(r)], w[static_cast<std::size_t>(r)], 1e-9)
              << "eigenvalue " << r + 1;
        }
        EXPECT_NEAR(v[static_cast<std::size_t>(r)],
                    vectors[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)], 1e-8)
            << "vector " << r + 1 << " element " << j + 1;
      }
    }
  }
}

// A fit whose structures are not held in full makes no factor table and says nothing of one.
TEST(FactorCovarianceTablesFit, PlainRandomTermMakesNoFactorTable) {
  fit_host host;
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_LE(host.process(one_way_text()), 0) << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_FACTOR_COVCOR_1:COLUMN_1").empty());
  EXPECT_TRUE(host.reals("TABLE_FACTOR_EIGEN_1:EIGEN_VALUES").empty());
  const std::string all = host.all_messages();
  EXPECT_EQ(all.find("not implemented"), std::string::npos) << all;
}

} // namespace
} // namespace factor_covariance_tables_fit_test
} // namespace ondrel::fit_testing
