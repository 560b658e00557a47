// Extended factor-analytic terms whose specific variances are given as 0 and fixed, fitted through
// codr.h: the level of such an environment is a fixed combination of the factors, u₂ = λ₂ f. The dense
// oracle is the REML of V = Z ((Λ Λ′ + Ψ + c 1 1′) ⊗ I) Z′ + σ² I with those ψ at 0, which is the
// covariance of the substituted model.
#include "fit_host.hpp"
#include "genotype_environment_oracle.hpp"
#include "inverse_triples.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace xfa_zero_psi_fit_test {
namespace {

constexpr int envs = 5, gens = 50;
constexpr double genotype_ratio = 0.2;

// y = 10 + env effect + λ_e f_g + δ_eg + e with `reps` records per genotype and environment; with one
// record δ and e are confounded and the fit drives specific variances to its boundary.
oracle::job_data make_trial(int reps) {
  oracle::seeded rng(10501);
  const double effect[envs] = {0.0, 1.0, -0.5, 2.0, 0.5};
  const double lam[envs] = {1.2, 1.0, 0.9, 1.4, 0.8};
  const double psi[envs] = {0.6, 0.5, 0.7, 0.5, 0.6};
  std::vector<std::vector<double>> rows;
  for (int g = 1; g <= gens; ++g) {
    const double f = rng.normal();
    for (int e = 1; e <= envs; ++e) {
      const double u = lam[e - 1] * f + std::sqrt(psi[e - 1]) * rng.normal();
      for (int r = 0; r < reps; ++r)
        rows.push_back(
            {10.0 + effect[e - 1] + u + 0.6 * rng.normal(), static_cast<double>(e), static_cast<double>(g)});
    }
  }
  oracle::job_data out = oracle::detail::assemble({"y", "env", "genotype"}, rows, envs, 1, envs * gens, 2,
                                                  oracle::matrix::identity(envs * gens));
  out.pb.Z = oracle::matrix(out.pb.Z.rows, envs * gens);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int e = static_cast<int>(rows[r][1]), g = static_cast<int>(rows[r][2]);
    out.pb.Z(static_cast<int>(r), (e - 1) * gens + (g - 1)) = 1.0;
  }
  out.dataset = oracle::detail::describe(
      "trial", out.nrow,
      {R"({"name": "y"})", oracle::detail::factor("env", envs), oracle::detail::factor("genotype", gens)});
  return out;
}
const oracle::job_data &trial(int reps = 2) {
  static const oracle::job_data two = make_trial(2), one = make_trial(1);
  return reps == 2 ? two : one;
}

const std::string term = "fa(env,1):id(genotype)";
// The same covariance with the structure last: the genotypes' equations each hold the levels, then the
// factor.
const std::string last = "id(genotype):fa(env,1)";

std::string fixed_zero_psi(int e, const std::string &name = term) {
  return R"({"term": ")" + name + "!fa(env,1)_0_" + std::to_string(e) +
         R"(!XFA_V", "value": 0.0, "constraint": "F"})";
}

// θ = (λ₁ … λ₅, ψ₁ … ψ₅, σ²) from TABLE_VARCOMP.
std::vector<double> fitted_parameters(fit_host &host, std::string &labels, const std::string &name = term) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  std::vector<double> theta(2 * envs + 1, std::nan(""));
  const std::string prefix = name + "!";
  for (std::size_t k = 0; k < label.size() && k < sigma.size(); ++k) {
    labels += label[k] + " = " + std::to_string(sigma[k]) + "\n";
    if (label[k] == "Residual!SCA_V")
      theta[2 * envs] = sigma[k];
    if (label[k].rfind(prefix + "fa(env,1)_", 0) != 0)
      continue;
    // "<term>!<name>_<factor>_<row>!<type>", factor 0 for the specific variances.
    const std::string mid = label[k].substr(prefix.size(), label[k].rfind('!') - prefix.size());
    const std::size_t u2 = mid.rfind('_'), u1 = mid.rfind('_', u2 - 1);
    const int f = std::stoi(mid.substr(u1 + 1, u2 - u1 - 1)), i = std::stoi(mid.substr(u2 + 1));
    if (f >= 0 && f <= 1 && i >= 1 && i <= envs)
      theta[static_cast<std::size_t>((f == 0 ? 1 : 0) * envs + i - 1)] = sigma[k];
  }
  return theta;
}

gxe::components parts(const std::vector<double> &t, double ratio) {
  gxe::components c;
  c.G.assign(envs * envs, 0.0);
  const auto at = [&](int k) { return t[static_cast<std::size_t>(k)]; };
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j)
      c.G[static_cast<std::size_t>(i * envs + j)] = at(i) * at(j) + (i == j ? at(envs + i) : 0.0);
  c.genotype = ratio * at(2 * envs);
  c.sigma2 = at(2 * envs);
  return c;
}

// The fit against the dense REML of the substituted model at the components it reports (the genotypes'
// own variance, when fitted, at `ratio` times σ²): the log-likelihood, a vanishing dense gradient in the
// free components (the zero specific variances are not free), the level solutions (G ⊗ I) Z′r, the
// substituted levels' among them being λ_e f̂, and the factor solutions f̂ = (Λ′ ⊗ I) Z′r, which the
// equations hold on the scale of the residual (var f = σ²). The term `name` has the factor-analytic
// structure first or last (its cells labelled environment.genotype or genotype.environment). Returns the
// environments whose ψ is 0.
std::vector<int> expect_dense_fit(fit_host &host, const oracle::job_data &d, double ratio,
                                  const std::string &name = term) {
  const std::vector<gxe::genotype_records> blocks = gxe::by_genotype(d.pb, gens);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  EXPECT_TRUE(logl) << host.all_messages();
  std::string labels;
  const std::vector<double> theta = fitted_parameters(host, labels, name);
  for (double t : theta)
    if (!logl || std::isnan(t)) {
      ADD_FAILURE() << "a component is missing from TABLE_VARCOMP:\n" << labels;
      return {};
    }
  std::vector<int> zeros;
  for (int e = 1; e <= envs; ++e)
    if (theta[static_cast<std::size_t>(envs + e - 1)] == 0.0)
      zeros.push_back(e);
  const auto loglik = [&](const std::vector<double> &t) {
    return gxe::dense_gls(d.pb, blocks, envs, parts(t, ratio)).loglik;
  };
  EXPECT_TRUE(near_relative(*logl, loglik(theta), 1e-6)) << *logl << " against " << loglik(theta) << "\n"
                                                         << labels;
  oracle::expect_loglik_stationary(
      loglik, theta, [&](std::size_t k) { return k >= envs && k < 2 * envs && theta[k] == 0.0; }, labels);
  const gxe::components at = parts(theta, ratio);
  const gxe::gls dense = gxe::dense_gls(d.pb, blocks, envs, at);
  const std::vector<double> blup = gxe::interaction_blups(d.pb, dense, envs, gens, at.G);
  std::vector<double> zr(envs * gens, 0.0), factor(gens, 0.0);
  for (int i = 0; i < d.pb.Z.rows; ++i)
    for (int k = 0; k < d.pb.Z.cols; ++k)
      if (d.pb.Z(i, k) != 0.0)
        zr[static_cast<std::size_t>(k)] += dense.r[static_cast<std::size_t>(i)];
  for (int g = 0; g < gens; ++g)
    for (int e = 0; e < envs; ++e)
      factor[static_cast<std::size_t>(g)] +=
          theta[static_cast<std::size_t>(e)] * zr[static_cast<std::size_t>(e * gens + g)];
  const double sigma = std::sqrt(theta[2 * envs]);
  const std::vector<std::string> sl = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  EXPECT_EQ(sl.size(), effect.size());
  int levels = 0, factors = 0;
  const std::string effect_prefix = name + "_";
  const bool structure_first = name.rfind("fa(", 0) == 0;
  for (std::size_t k = 0; k < sl.size() && k < effect.size(); ++k) {
    if (sl[k].rfind(effect_prefix, 0) != 0)
      continue;
    const std::string cell = sl[k].substr(effect_prefix.size());
    const int a = std::stoi(cell.substr(0, cell.find('.'))), b = std::stoi(cell.substr(cell.find('.') + 1));
    const int e = structure_first ? a : b, g = structure_first ? b : a;
    if (e < 1 || e > envs + 1 || g < 1 || g > gens) {
      ADD_FAILURE() << sl[k];
      continue;
    }
    const double f = factor[static_cast<std::size_t>(g - 1)];
    if (e == envs + 1) {
      EXPECT_NEAR(effect[k], sigma * f, 1e-6) << sl[k];
      ++factors;
      continue;
    }
    EXPECT_NEAR(effect[k], blup[static_cast<std::size_t>((e - 1) * gens + g - 1)], 1e-6) << sl[k];
    if (std::find(zeros.begin(), zeros.end(), e) != zeros.end()) {
      EXPECT_NEAR(effect[k], theta[static_cast<std::size_t>(e - 1)] * f, 1e-6) << sl[k];
    }
    ++levels;
  }
  EXPECT_EQ(levels, envs * gens);
  EXPECT_EQ(factors, gens);
  return zeros;
}

// A specific variance given as 0 and fixed (one environment, then all of them: Λ Λ′ alone) substitutes
// the levels by the factors, and the fit is that of the substituted model, the structure first or last.
TEST(XfaZeroSpecificVariance, GivenZeroFitsTheSubstitutedModel) {
  struct zero_case {
    std::vector<int> zeros; // environments whose ψ is 0 (1-based)
    std::string name;
  };
  for (const zero_case &c : {zero_case{{2}, term}, zero_case{{1, 2, 3, 4, 5}, term}, zero_case{{2}, last},
                             zero_case{{1, 2, 3, 4, 5}, last}}) {
    std::string items;
    for (int e : c.zeros)
      items += ", " + fixed_zero_psi(e, c.name);
    SCOPED_TRACE(c.name + items);
    fit_host host;
    ASSERT_EQ(host.dataset(trial()), 0);
    const int32_t status =
        host.process(R"({"model": {"response": "y", "fixed": "mu + env", "random": "genotype + )" + c.name +
                     R"("}, "options": {"extra": 40}, "initial_values": [{"term": "genotype", "value": )" +
                     std::to_string(genotype_ratio) + R"(, "constraint": "F"})" + items + "]}");
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_EQ(expect_dense_fit(host, trial(), genotype_ratio, c.name), c.zeros);
  }
}

// With one record per genotype and environment the fit drives specific variances to 0; from then on the
// substituted model is fitted.
TEST(XfaZeroSpecificVariance, ZeroReachedDuringTheFitFitsTheSubstitutedModel) {
  for (const std::string &name : {term, last}) {
    SCOPED_TRACE(name);
    fit_host host;
    ASSERT_EQ(host.dataset(trial(1)), 0);
    const int32_t status = host.process(R"j({"model": {"response": "y", "fixed": "mu + env", "random": ")j" +
                                        name + R"j("}, "options": {"extra": 40}})j");
    ASSERT_LE(status, 0) << host.all_messages();
    EXPECT_FALSE(expect_dense_fit(host, trial(1), 0.0, name).empty()) << host.all_messages();
  }
}

// Other partners of the factor-analytic term: the genotypes related through a pedigree (the host gives
// A⁻¹ as triples, vm()) and an autoregressive correlation across the genotypes with its own parameter.
// Oracle: V = Z ((Λ Λ′ + Ψ) ⊗ K) Z′ + σ² I formed in full, K the partner's matrix; level solutions (G ⊗ K) Z′
// V⁻¹(y − X b), the substituted level's among them.
TEST(XfaZeroSpecificVariance, GivenZeroWithOtherPartnersFitsTheSubstitutedModel) {
  const oracle::job_data &d = trial();
  std::vector<int> sire(gens, 0), dam(gens, 0);
  for (int g = 11; g <= gens; ++g) {
    sire[static_cast<std::size_t>(g - 1)] = (7 * g) % (g - 1) + 1;
    dam[static_cast<std::size_t>(g - 1)] = g % 3 == 0 ? 0 : (3 * g) % (g - 1) + 1;
    if (dam[static_cast<std::size_t>(g - 1)] == sire[static_cast<std::size_t>(g - 1)])
      dam[static_cast<std::size_t>(g - 1)] = 0;
  }
  const oracle::matrix A = oracle::relationship_matrix(sire, dam);
  const triples t = a_inverse_triples(A);
  std::vector<double> data = t.row; // outlives the hosts, which hold it by address
  data.insert(data.end(), t.col.begin(), t.col.end());
  data.insert(data.end(), t.value.begin(), t.value.end());
  struct partner_case {
    std::string term;
    bool pedigree;   // K = A, else K = ρ^|g - g′|
    std::string rho; // the label of ρ, empty for none
  };
  const std::vector<partner_case> cases = {
      {"fa(env,1):vm(genotype,r)", true, ""},
      {"fa(env,1):ar1(genotype)", false, "fa(env,1):ar1(genotype)!genotype!AR_R"},
      {"vm(genotype,r):fa(env,1)", true, ""},
      {"ar1(genotype):fa(env,1)", false, "ar1(genotype):fa(env,1)!genotype!AR_R"},
  };
  std::vector<int> env(static_cast<std::size_t>(d.pb.X.rows)), gen(env.size());
  for (int i = 0; i < d.pb.Z.rows; ++i)
    for (int k = 0; k < d.pb.Z.cols; ++k)
      if (d.pb.Z(i, k) != 0.0) {
        env[static_cast<std::size_t>(i)] = k / gens;
        gen[static_cast<std::size_t>(i)] = k % gens;
      }
  for (const partner_case &c : cases) {
    SCOPED_TRACE(c.term);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    if (c.pedigree) {
      const auto n = static_cast<int32_t>(t.value.size());
      const std::string description =
          oracle::detail::describe("ainv", n, {R"({"name": "r"})", R"({"name": "c"})", R"({"name": "v"})"});
      int32_t status = -12345;
      codr_input_real_2d(&status, &host.h, description.data(), len(description), data.data(), n, 3);
      ASSERT_EQ(status, 0);
    }
    const int32_t status =
        host.process(R"({"model": {"response": "y", "fixed": "mu + env", "random": ")" + c.term +
                     R"("}, "options": {"extra": 80, "maxit": 200}, "initial_values": [{"term": ")" + c.term +
                     R"(!fa(env,1)_0_2!XFA_V", "value": 0.0, "constraint": "F"}]})");
    ASSERT_LE(status, 0) << host.all_messages();
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << host.all_messages();
    std::string labels;
    std::vector<double> theta = fitted_parameters(host, labels, c.term);
    for (double x : theta)
      ASSERT_FALSE(std::isnan(x)) << labels;
    EXPECT_EQ(theta[envs + 1], 0.0);
    if (!c.rho.empty()) { // ρ after σ²
      const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
      const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
      const auto at = std::find(label.begin(), label.end(), c.rho);
      ASSERT_NE(at, label.end()) << labels;
      theta.push_back(sigma[static_cast<std::size_t>(at - label.begin())]);
    }
    const auto partner = [&](const std::vector<double> &th, int g, int g2) {
      if (c.pedigree)
        return A(g, g2);
      return th.size() > 2 * envs + 1 ? std::pow(th[2 * envs + 1], std::abs(g - g2)) : (g == g2 ? 1.0 : 0.0);
    };
    const auto covariance = [&](const std::vector<double> &th) {
      const gxe::components cv = parts(th, 0.0);
      oracle::matrix V(d.pb.X.rows, d.pb.X.rows);
      for (int i = 0; i < V.rows; ++i)
        for (int j = 0; j < V.rows; ++j)
          V(i, j) = cv.G[static_cast<std::size_t>(env[static_cast<std::size_t>(i)] * envs +
                                                  env[static_cast<std::size_t>(j)])] *
                        partner(th, gen[static_cast<std::size_t>(i)], gen[static_cast<std::size_t>(j)]) +
                    (i == j ? cv.sigma2 : 0.0);
      return V;
    };
    const auto loglik = [&](const std::vector<double> &th) {
      return oracle::reml_at(covariance(th), d.pb.X, d.pb.y).loglik;
    };
    EXPECT_TRUE(near_relative(*logl, loglik(theta), 1e-6)) << *logl << " against " << loglik(theta) << "\n"
                                                           << labels;
    oracle::expect_loglik_stationary(loglik, theta, [&](std::size_t k) { return k == envs + 1; }, labels);
    const gxe::components at = parts(theta, 0.0);
    const oracle::matrix V = covariance(theta);
    const oracle::reml_at_v fit = oracle::reml_at(V, d.pb.X, d.pb.y);
    oracle::matrix e(d.pb.X.rows, 1);
    const oracle::matrix xb = oracle::multiply(d.pb.X, fit.b);
    for (int i = 0; i < e.rows; ++i)
      e(i, 0) = d.pb.y[static_cast<std::size_t>(i)] - xb(i, 0);
    const oracle::matrix r = oracle::cholesky(V).solve(e);
    std::vector<double> zr(envs * gens, 0.0);
    for (int i = 0; i < r.rows; ++i)
      zr[static_cast<std::size_t>(env[static_cast<std::size_t>(i)] * gens +
                                  gen[static_cast<std::size_t>(i)])] += r(i, 0);
    const std::vector<std::string> sl = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sl.size(), effect.size());
    int levels = 0;
    for (std::size_t k = 0; k < sl.size(); ++k) {
      if (sl[k].rfind(c.term + "_", 0) != 0)
        continue;
      const std::string cell = sl[k].substr(c.term.size() + 1);
      const int a = std::stoi(cell.substr(0, cell.find('.'))), b = std::stoi(cell.substr(cell.find('.') + 1));
      const bool structure_first = c.term.rfind("fa(", 0) == 0;
      const int ev = structure_first ? a : b, g = structure_first ? b : a;
      if (ev > envs)
        continue; // the factor
      double want = 0.0;
      for (int e2 = 0; e2 < envs; ++e2)
        for (int g2 = 0; g2 < gens; ++g2)
          want += at.G[static_cast<std::size_t>((ev - 1) * envs + e2)] * partner(theta, g - 1, g2) *
                  zr[static_cast<std::size_t>(e2 * gens + g2)];
      EXPECT_NEAR(effect[k], want, 1e-6) << sl[k];
      ++levels;
    }
    EXPECT_EQ(levels, envs * gens);
  }
}

// The structure first or last in its product, every ψ free and positive: the records of a genotype in
// environment e meet the e-th of the structure's equations of that genotype, which with the structure
// last are interleaved with its factors; the fit is the dense one either way.
TEST(XfaZeroSpecificVariance, StructureInEitherPositionFitsTheDenseReml) {
  for (const std::string &name : {term, last}) {
    SCOPED_TRACE(name);
    fit_host host;
    ASSERT_EQ(host.dataset(trial()), 0);
    ASSERT_LE(host.process(R"({"model": {"response": "y", "fixed": "mu + env", "random": ")" + name +
                           R"("}, "options": {"extra": 40}})"),
              0)
        << host.all_messages();
    EXPECT_TRUE(expect_dense_fit(host, trial(), 0.0, name).empty());
  }
}

} // namespace
} // namespace xfa_zero_psi_fit_test
} // namespace ondrel::fit_testing
