// Functions of variance components through codr.h: the one-way job with a "vpredict" block lists
// its fitted components in TABLE_PVC with the standard errors of the dense REML fit, echoes the
// statements, adds the phenotypic variance and the heritability with their delta-method errors, and
// the same object then fits a job without the block.
#include "../foundation/scratch_dir.hpp"
#include "codr_host.hpp"
#include "fit_host.hpp"

#include "foundation/json_core.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace vpredict_job_test {
namespace {

class vpredict_job : public ScratchDir {
protected:
  fit_host host;
};

std::string with_vpredict(const std::string &lines) {
  std::string job = one_way_text(converge_tightly);
  job.pop_back();
  return job + R"(, "vpredict": )" + lines + "}";
}

TEST_F(vpredict_job, ComponentsListedWithTheirErrorsAndStatementsEchoed) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_EQ(host.monitor(), 0);
  const int32_t status =
      host.process(with_vpredict(R"(["", "F phen gen Residual", "H h2 gen phen", "W vv"])"));
  EXPECT_EQ(status, 0) << host.all_messages();
  // Files of W statements are never written through the C interface, and nothing is said of them.
  EXPECT_EQ(host.all_messages().find("VVP"), std::string::npos) << host.all_messages();
  EXPECT_FALSE(scratch_exists("vv.vpv"));
  EXPECT_FALSE(scratch_exists("vv.vpc"));

  const std::vector<std::string> label = host.texts("TABLE_PVC:LABEL"), id = host.texts("TABLE_PVC:ID");
  const std::vector<double> value = host.reals("TABLE_PVC:VALUE"), se = host.reals("TABLE_PVC:SE");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"),
                            sigma_se = host.reals("TABLE_VARCOMP:SE");
  ASSERT_EQ(label, (std::vector<std::string>{"gen", "Residual V", "phen", "h2 = gen 1/phen 3= "}))
      << host.all_messages();
  // The ratio has no ID; the host's reader does not tell a last empty text from the block's end.
  EXPECT_EQ(id, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(value.size(), 4u);
  ASSERT_EQ(se.size(), 4u);
  ASSERT_EQ(sigma.size(), 2u);
  ASSERT_EQ(sigma_se.size(), 2u);
  const oracle::fit &dense = one_way_fit();
  const double want_value[2] = {dense.sigma2_u(), dense.sigma2};
  const double want_se[2] = {dense.se_sigma2_u, dense.se_sigma2_e};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(label[k]);
    EXPECT_EQ(value[k], sigma[k]);
    EXPECT_TRUE(near_relative(se[k], sigma_se[k], 1e-12));
    EXPECT_TRUE(near_relative(value[k], want_value[k], 1e-6));
    EXPECT_TRUE(near_relative(se[k], want_se[k], 1e-6));
  }
  // The phenotypic variance and the heritability, with errors by the delta method on the inverse AI
  // matrix of the dense fit.
  const double u = dense.sigma2_u(), e = dense.sigma2, p = u + e;
  const double(&W)[2][2] = dense.w;
  const double g[2] = {e / (p * p), -u / (p * p)};
  double var_h2 = 0.0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      var_h2 += g[i] * W[i][j] * g[j];
  EXPECT_TRUE(near_relative(value[2], p, 1e-6));
  EXPECT_TRUE(near_relative(se[2], std::sqrt(W[0][0] + 2 * W[0][1] + W[1][1]), 1e-6));
  EXPECT_TRUE(near_relative(value[3], u / p, 1e-6));
  EXPECT_TRUE(near_relative(se[3], std::sqrt(var_h2), 1e-6));
  EXPECT_EQ(host.texts("TABLE_PVC:FLG"), (std::vector<std::string>{"", "", ""}));

  // The statements as written, each inserted after the rows before it.
  json_core json;
  json_tree root(json.parse(codr_testing::output_json(&host.h, "AVAILABLE_OUTPUT_FULL").text));
  ASSERT_TRUE(root);
  const json_value *inserts = json.get(root.get(), "TABLE_PVC.line_inserts");
  ASSERT_NE(inserts, nullptr) << json.serialize(root.get());
  ASSERT_EQ(inserts->child_count(), 3);
  const char *written[3] = {"F phen gen Residual", "H h2 gen phen", "W vv"};
  for (i8b k = 1; k <= 3; ++k) {
    std::string text;
    ASSERT_TRUE(json.get_text(inserts->child(k)->member("text"), text));
    EXPECT_EQ(text, written[k - 1]);
  }

  // The object goes on: a job without the block fits and makes no TABLE_PVC.
  ASSERT_LE(host.process(one_way_text(converge_tightly)), 0) << host.all_messages();
  EXPECT_TRUE(host.texts("TABLE_PVC:LABEL").empty());
  const std::vector<double> refit = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(refit.size(), 2u);
  EXPECT_TRUE(near_relative(refit[0], dense.sigma2_u(), 1e-6));
  EXPECT_TRUE(near_relative(refit[1], dense.sigma2, 1e-6));
}

// The genetic component held at zero has no row in TABLE_VARVAR: the block still lists both
// components, the residual with its value and error from TABLE_VARCOMP and those of the dense fit
// without the term (the REML variance s2 of y about its mean has variance 2 s2^2 / (n - 1)), and the
// job ends without an internal error.
TEST_F(vpredict_job, AComponentHeldAtZeroIsListedWithoutItsMatrixRow) {
  const oracle::job_data &d = one_way();
  ASSERT_EQ(host.dataset(d), 0);
  std::string job = with_vpredict(R"(["", "F phen gen Residual"])");
  job.pop_back();
  const int32_t status =
      host.process(job + R"(, "initial_values": [{"term": "gen", "value": 0.0, "constraint": "F"}]})");
  EXPECT_GT(status, -4) << host.all_messages(); // notices of the dropped term, no error
  EXPECT_EQ(host.all_messages().find("TABLE_VARVAR"), std::string::npos) << host.all_messages();
  ASSERT_EQ(host.texts("TABLE_VARCOMP:BOUND").size(), 2u);
  EXPECT_EQ(host.texts("TABLE_VARCOMP:BOUND")[0].substr(0, 1), "B");

  const std::vector<double> value = host.reals("TABLE_PVC:VALUE"), se = host.reals("TABLE_PVC:SE");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"),
                            sigma_se = host.reals("TABLE_VARCOMP:SE");
  ASSERT_EQ(host.texts("TABLE_PVC:LABEL"), (std::vector<std::string>{"gen", "Residual V", "phen"}))
      << host.all_messages();
  ASSERT_EQ(value.size(), 3u);
  ASSERT_EQ(se.size(), 3u);
  ASSERT_EQ(sigma_se.size(), 2u);
  EXPECT_EQ(value[0], 0.0);
  EXPECT_EQ(se[0], 0.0);
  EXPECT_EQ(value[1], sigma[1]);
  EXPECT_TRUE(near_relative(se[1], sigma_se[1], 1e-12));
  const int n = d.pb.X.rows;
  const double s2 = oracle::reml_profile(d.pb, 0.0).sigma2;
  EXPECT_TRUE(near_relative(value[1], s2, 1e-6)) << value[1] << " " << s2;
  EXPECT_TRUE(near_relative(se[1], s2 * std::sqrt(2.0 / (n - 1)), 1e-6)) << se[1];
  // The sum carries the residual alone.
  EXPECT_EQ(value[2], value[1]);
  EXPECT_TRUE(near_relative(se[2], se[1], 1e-12));
}

// Square roots, a coefficient vector and a quadratic form of it: S s 1:2 appends the roots of both
// components, and M m 1 1:3 with k = (1, 1) forms k S k' of the 2 x 2 matrix in parameters 1..3,
// gen + 2 Residual + sqrt(gen); values and errors by the delta method on the dense fit's inverse AI
// matrix.
TEST_F(vpredict_job, RootsAndQuadraticFormsOfTheFittedComponents) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_EQ(host.monitor(), 0);
  const int32_t status = host.process(with_vpredict(R"(["", "S s 1:2", "K k 1 1", "M m 1 1:3"])"));
  EXPECT_EQ(status, 0) << host.all_messages();
  ASSERT_EQ(host.texts("TABLE_PVC:LABEL"), (std::vector<std::string>{"gen", "Residual V", "s = SQRT(gen 1) =",
                                                                      "s = SQRT(Residual V 2) =", "m"}))
      << host.all_messages();
  EXPECT_EQ(host.texts("TABLE_PVC:ID"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  const std::vector<double> value = host.reals("TABLE_PVC:VALUE"), se = host.reals("TABLE_PVC:SE");
  ASSERT_EQ(value.size(), 5u);
  const oracle::fit &dense = one_way_fit();
  const double u = dense.sigma2_u(), e = dense.sigma2;
  const double(&W)[2][2] = dense.w;
  auto delta_se = [&](double gu, double ge) {
    return std::sqrt(gu * gu * W[0][0] + 2 * gu * ge * W[0][1] + ge * ge * W[1][1]);
  };
  EXPECT_TRUE(near_relative(value[2], std::sqrt(u), 1e-6));
  EXPECT_TRUE(near_relative(se[2], dense.se_sigma2_u / (2 * std::sqrt(u)), 1e-6));
  EXPECT_TRUE(near_relative(value[3], std::sqrt(e), 1e-6));
  EXPECT_TRUE(near_relative(se[3], dense.se_sigma2_e / (2 * std::sqrt(e)), 1e-6));
  EXPECT_TRUE(near_relative(value[4], u + 2 * e + std::sqrt(u), 1e-6));
  EXPECT_TRUE(near_relative(se[4], delta_se(1 + 0.5 / std::sqrt(u), 2.0), 1e-6));
}

// Three sites of unequal genetic variances and one genetic correlation: 50 genotypes in every site,
// two records a cell.
constexpr int trial_sites = 3, trial_genotypes = 50, trial_reps = 2;
oracle::job_data site_trial() {
  oracle::seeded rng(5);
  const double sd[trial_sites] = {1.0, 1.5, 2.0}, rho = 0.6;
  oracle::job_data d;
  d.names = {"y", "site", "gen"};
  d.nrow = trial_sites * trial_genotypes * trial_reps;
  d.data.resize(3 * static_cast<std::size_t>(d.nrow));
  int r = 0;
  for (int g = 0; g < trial_genotypes; ++g) {
    const double common = rng.normal();
    for (int s = 0; s < trial_sites; ++s) {
      const double u = sd[s] * (std::sqrt(rho) * common + std::sqrt(1 - rho) * rng.normal());
      for (int k = 0; k < trial_reps; ++k, ++r) {
        d.data[static_cast<std::size_t>(r)] = 10.0 + 2.0 * s + u + rng.normal();
        d.data[static_cast<std::size_t>(d.nrow + r)] = s + 1;
        d.data[static_cast<std::size_t>(2 * d.nrow + r)] = g + 1;
      }
    }
  }
  d.dataset = oracle::detail::describe("trial", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("site", trial_sites),
                                        oracle::detail::factor("gen", trial_genotypes)});
  return d;
}

// The REML log-likelihood of the trial at a site covariance matrix G and residual variance e, without
// ½(n − p)·log 2π: −½[log|V| + log|X′V⁻¹X| + y′Py], X the mean, sites 2.. and genotypes 2.. (the
// genotype margin the fit adds for the interaction), V = Z(G ⊗ I)Z′ + eI.
double trial_loglik(const oracle::job_data &d, const oracle::matrix &G, double e) {
  const int n = d.nrow, p = 1 + (trial_sites - 1) + (trial_genotypes - 1);
  oracle::matrix V(n, n), X(n, p), y(n, 1);
  for (int a = 0; a < n; ++a) {
    const int sa = static_cast<int>(d.column(a, 1)) - 1, ga = static_cast<int>(d.column(a, 2)) - 1;
    y(a, 0) = d.column(a, 0);
    X(a, 0) = 1.0;
    if (sa > 0)
      X(a, sa) = 1.0;
    if (ga > 0)
      X(a, trial_sites - 1 + ga) = 1.0;
    for (int b = 0; b < n; ++b)
      if (static_cast<int>(d.column(b, 2)) - 1 == ga)
        V(a, b) = G(sa, static_cast<int>(d.column(b, 1)) - 1);
    V(a, a) += e;
  }
  const oracle::cholesky c(V);
  const oracle::matrix vx = c.solve(X), vy = c.solve(y);
  const oracle::cholesky xvx(oracle::multiply(X, vx, true));
  const oracle::matrix xvy = oracle::multiply(X, vy, true), b = xvx.solve(xvy);
  double q = 0.0;
  for (int i = 0; i < n; ++i)
    q += y(i, 0) * vy(i, 0);
  for (int k = 0; k < p; ++k)
    q -= xvy(k, 0) * b(k, 0);
  return -0.5 * (c.logdet + xvx.logdet + q);
}

// The fit gives every row of a CORUH structure its place, so that V expands the structure into its
// covariance matrix: σ²_i on the diagonal with the variance's own error, ρσ_iσ_j off it, in triangle
// order. The correlation is held (with the genotype margin fixed it is hardly identified); the fit is
// the model asked for: its log-likelihood is the dense one at the parameters it reports.
TEST_F(vpredict_job, CoruhStructureExpandsByThePlacesOfItsRows) {
  const oracle::job_data d = site_trial(); // the host reads the data during the job
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_EQ(host.monitor(), 0);
  const int32_t status = host.process(
      R"({"model": {"response": "y", "fixed": "mu + site + gen", "random": "corh(site):gen"}, "options": {"extra": 10},
          "vpredict": ["", "V v 2:5"],
          "initial_values": [{"term": "corh(site):gen!site_1!COR_R", "value": 0.5, "constraint": "F"},
                             {"term": "corh(site):gen!site_1!COR_V", "value": 1.0},
                             {"term": "corh(site):gen!site_2!COR_V", "value": 2.0},
                             {"term": "corh(site):gen!site_3!COR_V", "value": 4.0}]})");
  ASSERT_GE(status, -3) << host.all_messages();
  ASSERT_EQ(host.texts("TABLE_VARCOMP:LABEL"),
            (std::vector<std::string>{"Residual!SCA_V", "corh(site):gen!site_1!COR_R", "corh(site):gen!site_1!COR_V",
                                      "corh(site):gen!site_2!COR_V", "corh(site):gen!site_3!COR_V"}));
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"), sigma_se = host.reals("TABLE_VARCOMP:SE");
  const std::vector<double> value = host.reals("TABLE_PVC:VALUE"), se = host.reals("TABLE_PVC:SE");
  ASSERT_EQ(sigma.size(), 5u);
  ASSERT_EQ(sigma_se.size(), 5u);
  ASSERT_EQ(value.size(), 11u) << host.all_messages();
  ASSERT_EQ(se.size(), 11u);
  EXPECT_EQ(sigma[1], 0.5);
  oracle::matrix G(trial_sites, trial_sites);
  for (int i = 0; i < trial_sites; ++i)
    for (int j = 0; j < trial_sites; ++j)
      G(i, j) = i == j ? sigma[static_cast<std::size_t>(2 + i)]
                       : sigma[1] * std::sqrt(sigma[static_cast<std::size_t>(2 + i)] *
                                              sigma[static_cast<std::size_t>(2 + j)]);
  std::size_t row = 5;
  for (int i = 0; i < trial_sites; ++i)
    for (int j = 0; j <= i; ++j, ++row) {
      SCOPED_TRACE("element " + std::to_string(i + 1) + "," + std::to_string(j + 1));
      EXPECT_TRUE(near_relative(value[row], G(i, j), 1e-12)) << value[row] << " " << G(i, j);
      if (i == j) {
        EXPECT_TRUE(near_relative(se[row], sigma_se[static_cast<std::size_t>(2 + i)], 1e-9));
      }
    }
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_NEAR(*logl, trial_loglik(d, G, sigma[0]), 1e-6);
}

} // namespace
} // namespace vpredict_job_test
} // namespace ondrel::fit_testing
