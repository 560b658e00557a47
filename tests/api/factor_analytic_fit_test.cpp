// Factor-analytic genotype-by-environment terms fitted through codr.h: a simulated trial of 6
// environments and 60 genotypes with 2 replicates, checked against the dense REML computation with
// G = Λ Λ′ + Ψ (which no rotation of the loadings changes) built from the components the fit reports.
// The genotypes' own main effect is a random term held at a fixed ratio to the residual variance, so
// that the genotype means are not fitted twice and the factor-analytic parameters are identified.
#include "fit_host.hpp"
#include "genotype_environment_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace factor_analytic_fit_test {
namespace {

constexpr int envs = 6, gens = 60, reps = 2;
constexpr double genotype_ratio = 0.2;

// y = 10 + env effect + u(env, gen) + e with u = Λ f + δ of two factors.
const oracle::job_data &trial() {
  static const oracle::job_data d = [] {
    oracle::seeded rng(10301);
    const double effect[envs] = {0.0, 1.0, -0.5, 2.0, 0.5, -1.0};
    const double lam[2][envs] = {{1.2, 1.0, 0.9, 1.4, 0.8, 1.1}, {0.5, -0.6, 0.7, 0.0, -0.4, 0.3}};
    const double psi[envs] = {0.3, 0.4, 0.2, 0.5, 0.3, 0.25};
    std::vector<std::vector<double>> rows;
    for (int g = 1; g <= gens; ++g) {
      const double f1 = rng.normal(), f2 = rng.normal();
      for (int e = 1; e <= envs; ++e) {
        const double u = lam[0][e - 1] * f1 + lam[1][e - 1] * f2 + std::sqrt(psi[e - 1]) * rng.normal();
        for (int r = 0; r < reps; ++r)
          rows.push_back({10.0 + effect[e - 1] + u + 0.7 * rng.normal(), static_cast<double>(e),
                          static_cast<double>(g)});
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
  }();
  return d;
}

using gxe::components;

// The dense REML pieces at the trial's genotype blocks.
gxe::gls dense_gls(const oracle::problem &pb, const components &c) {
  static const std::vector<gxe::genotype_records> blocks = gxe::by_genotype(pb, gens);
  return gxe::dense_gls(pb, blocks, envs, c);
}

struct fa_case {
  const char *term;   // the random term across environments
  const char *suffix; // its loadings' and variances' label suffixes, "!L<f>" style below
  int k;
  bool extended;    // XFA: specific variances first, then the loadings
  bool correlation; // FA on the correlation scale: the variances scale C = Λ Λ′ + I − diag(Λ Λ′)
  std::string options = "";
  std::string note = ""; // a message the fit gives besides
};

// G from θ: for FACV and XFA θ = (Λ by factors, Ψ) with G = Λ Λ′ + Ψ; for FA on the correlation
// scale θ = (Λ, σ²_e) with G = S (Λ Λ′ + I − diag Λ Λ′) S.
std::vector<double> fa_covariance(const fa_case &c, const std::vector<double> &theta) {
  std::vector<double> G(envs * envs, 0.0);
  const auto lam = [&](int i, int f) { return theta[static_cast<std::size_t>(f * envs + i)]; };
  const auto var = [&](int i) { return theta[static_cast<std::size_t>(c.k * envs + i)]; };
  for (int i = 0; i < envs; ++i)
    for (int j = 0; j < envs; ++j) {
      double s = 0.0;
      for (int f = 0; f < c.k; ++f)
        s += lam(i, f) * lam(j, f);
      if (c.correlation)
        s = (i == j ? 1.0 : s) * std::sqrt(var(i) * var(j));
      else if (i == j)
        s += var(i);
      G[static_cast<std::size_t>(i * envs + j)] = s;
    }
  return G;
}

// Every factor-analytic form reaches the dense REML maximum: the log-likelihood it reports is the dense
// one at G = Λ Λ′ + Ψ built from its components, the dense gradient in the parameters of Λ Λ′ + Ψ and σ²
// vanishes there, and its genotype-by-environment effects are the dense BLUPs.
TEST(FactorAnalyticFits, GenotypeByEnvironmentMatchesTheDenseFit) {
  const oracle::job_data &d = trial();
  const std::vector<fa_case> cases = {
      {"facv(env,2):id(genotype)", "", 2, false, false},
      {"fa(env,2):id(genotype)", "", 2, true, false},
      {"sfa(env,1):id(genotype)", "", 1, false, true},
      // "ailoadings" past 2k + 5 iterations: the loadings of the first factor are held for a first stage.
      {"fa(env,2):id(genotype)", "", 2, true, false, R"(, "ailoadings": 12, "maxiterations": 60)",
       " XFA model: lower loadings initially held fixed"},
  };
  for (const fa_case &c : cases) {
    SCOPED_TRACE(std::string(c.term) + c.options);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = R"({"model": {"response": "y", "fixed": "mu + env", "random": "genotype + )" +
                            std::string(c.term) + R"("}, "options": {"extra": 40)" + c.options +
                            R"(}, "initial_values": [{"term": "genotype", "value": )" +
                            std::to_string(genotype_ratio) + R"(, "constraint": "F"}]})";
    const int32_t status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
    if (!c.note.empty()) {
      const std::vector<std::string> m = host.messages();
      EXPECT_NE(std::find(m.begin(), m.end(), c.note), m.end()) << host.all_messages();
    }
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    // θ = (loadings by factor, variances, σ²) on the scale of the data; the genotypes' own variance is
    // its fixed ratio to σ².
    const std::size_t q = static_cast<std::size_t>((c.k + 1) * envs);
    std::vector<double> theta(q + 1, std::nan(""));
    const std::string prefix = std::string(c.term) + "!";
    for (std::size_t k = 0; k < label.size(); ++k) {
      if (label[k] == "Residual!SCA_V")
        theta[q] = sigma[k];
      if (label[k].rfind(prefix, 0) != 0)
        continue;
      // "<term>!<name>_<factor>_<row>!<type>", factor 0 for the variances.
      const std::string mid = label[k].substr(prefix.size(), label[k].rfind('!') - prefix.size());
      const std::size_t u2 = mid.rfind('_'), u1 = mid.rfind('_', u2 - 1);
      const int f = std::stoi(mid.substr(u1 + 1, u2 - u1 - 1)), i = std::stoi(mid.substr(u2 + 1));
      ASSERT_TRUE(f >= 0 && f <= c.k && i >= 1 && i <= envs) << label[k];
      theta[static_cast<std::size_t>((f == 0 ? c.k : f - 1) * envs + i - 1)] = sigma[k];
    }
    std::string labels;
    for (const std::string &l : label)
      labels += l + "\n";
    for (double t : theta)
      ASSERT_FALSE(std::isnan(t)) << "a component is missing from TABLE_VARCOMP:\n" << labels;
    const auto parts = [&](const std::vector<double> &t) {
      return components{fa_covariance(c, t), genotype_ratio * t[q], t[q]};
    };
    const auto loglik = [&](const std::vector<double> &t) { return dense_gls(d.pb, parts(t)).loglik; };
    EXPECT_TRUE(near_relative(*logl, loglik(theta), 1e-6)) << *logl << " against " << loglik(theta) << "\n"
                                                           << labels;
    oracle::expect_loglik_stationary(loglik, theta, [&](std::size_t k) {
      // XFA fixes loadings 1..f of factor f < k to identify the rotation: they are not free parameters.
      const int f = static_cast<int>(k) / envs, i = static_cast<int>(k) % envs;
      return c.extended && f < c.k - 1 && i <= f;
    });
    // The genotype-by-environment effects: û = ((G + c 1 1′) ⊗ I) Z′ r restricted to the interaction,
    // that is G ⊗ I applied to Z′ r.
    const components at = parts(theta);
    const gxe::gls dense = dense_gls(d.pb, at);
    const std::vector<double> blup = gxe::interaction_blups(d.pb, dense, envs, gens, at.G);
    const std::vector<std::string> sl = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(sl.size(), effect.size());
    int seen = 0;
    const std::string effect_prefix = std::string(c.term) + "_";
    std::string shown;
    for (std::size_t k = 0; k < sl.size(); ++k) {
      if (sl[k].rfind(effect_prefix, 0) != 0)
        continue;
      shown += sl[k] + " ";
      const std::string cell = sl[k].substr(effect_prefix.size());
      const int e = std::stoi(cell.substr(0, cell.find('.'))), g = std::stoi(cell.substr(cell.find('.') + 1));
      if (e > envs)
        continue; // the factor scores of XFA
      ASSERT_TRUE(e >= 1 && g >= 1 && g <= gens) << sl[k];
      EXPECT_NEAR(effect[k], blup[static_cast<std::size_t>((e - 1) * gens + g - 1)], 1e-6) << sl[k];
      ++seen;
    }
    EXPECT_EQ(seen, envs * gens) << shown.substr(0, 400);
  }
}

// Reference kinds number the loadings and variances in fixed ranges; a structure with more than its
// class can number is refused when the job forms its structures, before the first iteration.
TEST(FactorAnalyticFits, StructuresTooLargeForTheirClassAreRefused) {
  struct limit_case {
    const char *term;
    int levels;
    const char *message;
  };
  const std::vector<limit_case> cases = {
      {"sfa(env,3):id(genotype)", 1001,
       "the FA structure of order 1001 with 3 factors is larger than its class can serve (at most 3000 "
       "loadings)"},
      {"facv(env,1):id(genotype)", 89,
       "the FACV structure of order 89 with 1 factors is larger than its class can serve (at most 88 rows)"},
      {"fa(env,40):id(genotype)", 61,
       "the XFA structure of order 101 with 40 factors is larger than its class can serve (at most 2500 "
       "parameters)"},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.term);
    oracle::seeded rng(static_cast<std::uint64_t>(c.levels));
    oracle::job_data d;
    d.names = {"y", "env", "genotype"};
    d.nrow = 2 * c.levels;
    d.data.resize(static_cast<std::size_t>(3 * d.nrow));
    for (int r = 0; r < d.nrow; ++r) {
      d.data[static_cast<std::size_t>(r)] = rng.normal();
      d.data[static_cast<std::size_t>(d.nrow + r)] = r / 2 + 1;
      d.data[static_cast<std::size_t>(2 * d.nrow + r)] = r % 2 + 1;
    }
    d.dataset = oracle::detail::describe(
        "wide", d.nrow,
        {R"({"name": "y"})", oracle::detail::factor("env", c.levels), oracle::detail::factor("genotype", 2)});
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status = host.process(R"({"model": {"response": "y", "fixed": "mu", "random": ")" +
                                        std::string(c.term) + R"("}})");
    EXPECT_GT(status, 0);
    const std::string all = host.all_messages();
    EXPECT_NE(all.find(c.message), std::string::npos) << all;
    EXPECT_EQ(all.find("K7VVSF"), std::string::npos) << "refused only in the iteration:\n" << all;
  }
}

} // namespace
} // namespace factor_analytic_fit_test
} // namespace ondrel::fit_testing
