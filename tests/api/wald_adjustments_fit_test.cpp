// The Kenward-Roger denominator DF of an animal model (G the relationship matrix) end to end through
// codr.h, against the dense REML computation at the dense fit's components.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace wald_adjustments_fit_test {
namespace {

class wald_adjustments : public ScratchDir {
protected:
  fit_host host;
  void animal_model_dendf(fit_host &h, const std::string &wald);
  void correlated_blocks(fit_host &h, const std::string &options);
  void residual_sections(fit_host &h, const std::string &options);
};

// A job on the animal job's pedigree: rows (y, a fixed factor, animal), the factor of `levels` levels.
oracle::job_data animals_with_factor(const std::string &factor, int levels,
                                     const std::vector<std::vector<double>> &rows) {
  const oracle::job_data &a = animals();
  oracle::job_data d =
      oracle::detail::assemble({"y", factor, "animal"}, rows, levels, 1, a.pb.Z.cols, 2, a.pb.G);
  d.pedigree = a.pedigree;
  d.dataset = oracle::detail::describe("animals", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor(factor, levels),
                                        R"({"name": "animal", "is_pedigree_factor": true})"});
  return d;
}

// The animal job's records with a fixed treatment of 3 levels beside mu (record k in level k mod 3 + 1,
// shifted by 0.7 per level), so the default rule computes denominator DF.
oracle::job_data animals_with_treatments() {
  const oracle::job_data &a = animals();
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < a.nrow; ++i) {
    const int level = i % 3 + 1;
    rows.push_back({a.column(i, 0) + 0.7 * level, static_cast<double>(level), a.column(i, 1)});
  }
  return animals_with_factor("trt", 3, rows);
}

// mu + trt with a random animal term: the DenDF and P-inc of both terms equal the dense Kenward-Roger
// computation with G = A, by default and with algebraic derivatives asked for; the derivatives of the
// structure on the known matrix are algebraic (A applied by solving with the stored inverse), not
// numerical. No message says denominator DF are missing.
TEST_F(wald_adjustments, AnimalModelDenominatorDF) {
  for (const std::string &wald : {std::string(), std::string(R"(, "wald": {"den_df": "algebraic"})")}) {
    SCOPED_TRACE(wald);
    fit_host h;
    animal_model_dendf(h, wald);
  }
}

void wald_adjustments::animal_model_dendf(fit_host &host, const std::string &wald) {
  const oracle::job_data d = animals_with_treatments();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"pedigree_file": {"name": ")" + file("pedigree.txt", d.pedigree) +
                          R"("}, "model": {"response": "y", "fixed": "mu + trt", "random": "animal"})" +
                          wald + R"(, "options": {"extra": 10}})";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("numerical derivatives will be used"), std::string::npos)
      << host.all_messages();
  const oracle::fit full = oracle::reml_fit(d.pb);
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), pinc = host.reals("TABLE_WALD:PINC");
  const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger(d.pb, full);
  ASSERT_EQ(dendf.size(), 2u) << host.all_messages();
  ASSERT_EQ(pinc.size(), 2u);
  ASSERT_EQ(finc.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-6)) << dendf[k] << " vs " << kr[k].dendf;
    EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * full.wald_f[k], 1e-6));
    EXPECT_TRUE(near_relative(
        pinc[k], oracle::f_upper_tail(kr[k].lambda * full.wald_f[k], d.pb.term_columns[k], kr[k].dendf),
        1e-5));
  }
}

} // namespace
} // namespace wald_adjustments_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace wald_adjustments_fit_test {
namespace {

using oracle::matrix;

// The covariance of the fixed effects at the dense fit's components and its Kenward-Roger adjustment,
// over (σ²_u, σ²_e) with V_u = ZGZ′, V_e = I and w the dense fit's inverse AI matrix (V is linear in
// these, so the second-derivative term is 0).
oracle::adjusted_covariance covariances(const oracle::problem &pb, const oracle::fit &f) {
  matrix V = oracle::h_matrix(pb, f.gamma);
  for (double &v : V.a)
    v *= f.sigma2;
  const matrix vu = oracle::multiply(oracle::multiply(pb.Z, pb.G), oracle::transposed(pb.Z));
  matrix w(2, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      w(i, j) = f.w[i][j];
  return oracle::adjusted_covariance_at(pb, V, {vu, matrix::identity(pb.X.rows)}, w);
}

// "kadj" under "testmode" with algebraic derivatives (asked for, or chosen by the default rule, and with
// conditional tests): F-inc of each term is λ times the Wald F from the Kenward-Roger adjusted
// covariance, each term tested with the terms after it swept out, and so is F-con (mu is tested alone
// and trt after mu, as in the incremental tests); the DenDF stay those of the unadjusted tests.
TEST_F(wald_adjustments, AdjustedFWithAlgebraicDerivatives) {
  const oracle::job_data &d = blocks();
  const oracle::fit &f = blocks_fit();
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger(d.pb, f);
  const oracle::adjusted_covariance cov = covariances(d.pb, f);
  const std::vector<double> unadjusted = oracle::swept_f(d.pb, cov.phi, f.beta),
                            adjusted = oracle::swept_f(d.pb, cov.adjusted, f.beta);
  for (std::size_t k = 0; k < 2; ++k) // swept from the unadjusted covariance: the incremental tests
    ASSERT_TRUE(near_relative(unadjusted[k], f.wald_f[k], 1e-9));
  for (const std::string wald : {R"("den_df": "algebraic")", "", R"("ss_type": "conditional")"}) {
    SCOPED_TRACE(wald);
    fit_host h;
    ASSERT_EQ(h.dataset(d), 0);
    const std::string job = R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"},)"
                            R"( "wald": {)" +
                            wald + R"(}, "options": {"extra": 10, "testmode": true, "kadj": 1}})";
    ASSERT_LE(h.process(job), 0) << h.all_messages();
    EXPECT_EQ(h.all_messages().find("not implemented"), std::string::npos) << h.all_messages();
    const std::vector<double> finc = h.reals("TABLE_WALD:FINC"), dendf = h.reals("TABLE_WALD:DENDF");
    const std::vector<double> fcon = h.reals("TABLE_WALD:FCON");
    ASSERT_EQ(finc.size(), 2u) << h.all_messages();
    ASSERT_EQ(dendf.size(), 2u);
    ASSERT_EQ(fcon.size(), wald.find("conditional") != std::string::npos ? 2u : 0u);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-4));
      EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * adjusted[k], 1e-4));
      if (!fcon.empty()) {
        EXPECT_TRUE(near_relative(fcon[k], kr[k].lambda * adjusted[k], 1e-4));
      }
    }
  }
}

// The animal model with "kadj" under "testmode": the known matrix's derivatives are algebraic, so the
// adjusted F is formed: F-inc of each term is λ times the Wald F from the Kenward-Roger adjusted
// covariance with G = A at the dense fit's components, and the DenDF are those of the unadjusted tests.
TEST_F(wald_adjustments, AnimalModelAdjustedF) {
  const oracle::job_data d = animals_with_treatments();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"pedigree_file": {"name": ")" + file("pedigree.txt", d.pedigree) +
                          R"("}, "model": {"response": "y", "fixed": "mu + trt", "random": "animal"},)"
                          R"( "options": {"extra": 10, "testmode": true, "kadj": 1}})";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
  const oracle::fit f = oracle::reml_fit(d.pb);
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger(d.pb, f);
  const std::vector<double> adjusted = oracle::swept_f(d.pb, covariances(d.pb, f).adjusted, f.beta);
  const std::vector<double> finc = host.reals("TABLE_WALD:FINC"), dendf = host.reals("TABLE_WALD:DENDF");
  ASSERT_EQ(finc.size(), 2u) << host.all_messages();
  ASSERT_EQ(dendf.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-6)) << dendf[k] << " vs " << kr[k].dendf;
    EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * adjusted[k], 1e-6)) << finc[k];
  }
}

// The animal job's animals recorded twice, once in each of two environments (the second record the
// first shifted by 1.2 with noise of its own), so a genetic variance per environment is identified.
oracle::job_data animals_in_two_environments() {
  const oracle::job_data &a = animals();
  oracle::seeded rng(1131);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < a.nrow; ++i)
    for (int env = 1; env <= 2; ++env)
      rows.push_back({a.column(i, 0) + (env == 2 ? 1.2 + 0.8 * rng.normal() : 0.0), static_cast<double>(env),
                      a.column(i, 1)});
  return animals_with_factor("env", 2, rows);
}

// The known matrix as a component of a direct product, diag(env):animal (a genetic variance per
// environment, G = D ⊗ A): the DenDF of both terms, with algebraic derivatives, equal the dense
// Kenward-Roger DenDF at the fit's own components, V = Σ_e σ²_e Z_e A Z_e′ + σ² I (Z_e the records of
// environment e) with derivatives Z_e A Z_e′ and I; with "kadj" F-inc is λ times the Wald F from the
// adjusted covariance. The fit's LogL at those components checks their reading.
TEST_F(wald_adjustments, KnownMatrixInADirectProduct) {
  const oracle::job_data d = animals_in_two_environments();
  const int n = d.pb.X.rows, envs = 2;
  const matrix zaz = oracle::multiply(oracle::multiply(d.pb.Z, d.pb.G), oracle::transposed(d.pb.Z));
  for (const std::string adjust : {"", R"(, "testmode": true, "kadj": 1)"}) {
    SCOPED_TRACE(adjust);
    fit_host h;
    ASSERT_EQ(h.dataset(d), 0);
    const std::string job =
        R"({"pedigree_file": {"name": ")" + file("pedigree.txt", d.pedigree) +
        R"("}, "model": {"response": "y", "fixed": "mu + env", "random": "diag(env):animal"},)"
        R"( "wald": {"den_df": "algebraic"}, "options": {)" +
        std::string(converge_tightly) + adjust + "}}";
    ASSERT_LE(h.process(job), 0) << h.all_messages();
    EXPECT_EQ(h.all_messages().find("not implemented"), std::string::npos) << h.all_messages();
    EXPECT_EQ(h.all_messages().find("numerical derivatives"), std::string::npos) << h.all_messages();
    const std::vector<std::string> label = h.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = h.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(label.size(), sigma.size());
    std::vector<double> theta(envs + 1, std::nan(""));
    std::string labels;
    for (std::size_t k = 0; k < label.size(); ++k) {
      labels += label[k] + "\n";
      if (label[k] == "Residual!SCA_V")
        theta[envs] = sigma[k];
      for (int e = 1; e <= envs; ++e)
        if (label[k] == "diag(env):animal!env_" + std::to_string(e) + "!DIAG_V")
          theta[static_cast<std::size_t>(e - 1)] = sigma[k];
    }
    ASSERT_FALSE(std::isnan(theta[envs])) << labels;
    matrix V = matrix::identity(n);
    for (double &v : V.a)
      v *= theta[envs];
    std::vector<matrix> Vd;
    for (int e = 0; e < envs; ++e) { // record i is in environment i mod 2 + 1
      ASSERT_FALSE(std::isnan(theta[static_cast<std::size_t>(e)])) << labels;
      matrix ve(n, n);
      for (int j = e; j < n; j += envs)
        for (int i = e; i < n; i += envs)
          ve(i, j) = zaz(i, j);
      for (std::size_t c = 0; c < V.a.size(); ++c)
        V.a[c] += theta[static_cast<std::size_t>(e)] * ve.a[c];
      Vd.push_back(ve);
    }
    Vd.push_back(matrix::identity(n));
    const std::optional<double> logl = h.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, oracle::reml_at(V, d.pb.X, d.pb.y).loglik, 1e-9)) << *logl;
    expect_kenward_roger_wald(h, d.pb, V, Vd, !adjust.empty(), 2, 1e-6);
  }
}

} // namespace
} // namespace wald_adjustments_fit_test
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace wald_adjustments_fit_test {
namespace {

using oracle::matrix;

// V and its derivatives at a fit's own components (TABLE_VARCOMP), for a model of the blocks job; the
// error names what the fit's table lacks.
struct dense_model {
  matrix V;
  std::vector<matrix> Vd;
  std::string error;
};

// The fit's components by label, in the order asked; an error when one is missing.
std::vector<double> components(fit_host &host, const std::vector<std::string> &wanted, std::string &error) {
  const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  std::vector<double> out;
  for (const std::string &w : wanted) {
    const auto at = std::find(label.begin(), label.end(), w);
    if (at == label.end() || label.size() != sigma.size()) {
      error += "no component " + w + " among:";
      for (const std::string &l : label)
        error += " " + l;
      error += "\n";
      out.push_back(std::nan(""));
    } else {
      out.push_back(sigma[static_cast<std::size_t>(at - label.begin())]);
    }
  }
  return out;
}

// Random blocks: V = σ²_b ZZ′ + σ²_e I, derivatives ZZ′ and I.
dense_model blocks_model(fit_host &host) {
  const oracle::job_data &d = blocks();
  dense_model m;
  const std::vector<double> t = components(host, {"blk!IDV_V", "Residual!SCA_V"}, m.error);
  const int n = d.pb.X.rows;
  const matrix zz = oracle::multiply(d.pb.Z, oracle::transposed(d.pb.Z));
  m.V = zz;
  for (double &v : m.V.a)
    v *= t[0];
  for (int i = 0; i < n; ++i)
    m.V(i, i) += t[1];
  m.Vd = {zz, matrix::identity(n)};
  return m;
}

// "kadj" under "testmode" with no denominator DF asked for: nothing was formed to adjust with, so the
// fit warns and F-inc is the unadjusted Wald F at the fit's own components.
TEST_F(wald_adjustments, AdjustedFWithoutDerivativesIsNotFormed) {
  const oracle::job_data &d = blocks();
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LE(
      host.process(R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"},)"
                   R"( "wald": {"den_df": "none"}, "options": {"extra": 10, "testmode": true, "kadj": 1}})"),
      0)
      << host.all_messages();
  EXPECT_NE(host.all_messages().find("Kenward-Roger adjusted F statistics need denominator DF"),
            std::string::npos)
      << host.all_messages();
  const dense_model m = blocks_model(host);
  ASSERT_TRUE(m.error.empty()) << m.error;
  const std::vector<double> want = oracle::adjusted_wald_f(d.pb, m.V, m.Vd, false);
  const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
  ASSERT_EQ(finc.size(), 2u) << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_WALD:DENDF").empty());
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_TRUE(near_relative(finc[k], want[k], 1e-9)) << finc[k] << " vs " << want[k];
}

// An ar1 correlation over the blocks (C(ρ)_ij = ρ^|i−j| in level order): V = σ²_b ZC(ρ)Z′ + σ²_e I,
// derivatives ZCZ′, σ²_b ZC′(ρ)Z′ and I.
dense_model ar1_blocks_model(fit_host &host) {
  const oracle::job_data &d = blocks();
  dense_model m;
  const std::vector<double> t =
      components(host, {"ar1(blk)!blk!AR_V", "ar1(blk)!blk!AR_R", "Residual!SCA_V"}, m.error);
  const double sb = t[0], rho = t[1], se = t[2];
  const int n = d.pb.X.rows, b = d.pb.Z.cols;
  matrix C(b, b), Cd(b, b);
  for (int i = 0; i < b; ++i)
    for (int j = 0; j < b; ++j) {
      const int l = std::abs(i - j);
      C(i, j) = std::pow(rho, l);
      Cd(i, j) = l == 0 ? 0.0 : l * std::pow(rho, l - 1);
    }
  const matrix zc = oracle::multiply(d.pb.Z, C), zcd = oracle::multiply(d.pb.Z, Cd);
  const matrix zcz = oracle::multiply(zc, oracle::transposed(d.pb.Z));
  matrix zcdz = oracle::multiply(zcd, oracle::transposed(d.pb.Z));
  for (double &v : zcdz.a)
    v *= sb;
  m.V = zcz;
  for (double &v : m.V.a)
    v *= sb;
  for (int i = 0; i < n; ++i)
    m.V(i, i) += se;
  m.Vd = {zcz, zcdz, matrix::identity(n)};
  return m;
}

// Random blocks and a residual variance per treatment (at(trt):units): V = σ²_b ZZ′ + diag(σ²_trt(i)),
// derivatives ZZ′ and the indicator diagonal of each treatment.
dense_model sections_model(fit_host &host) {
  const oracle::job_data &d = blocks();
  constexpr int levels = 4;
  dense_model m;
  std::vector<std::string> wanted{"blk!IDV_V"};
  for (int t = 1; t <= levels; ++t)
    wanted.push_back("Residual_" + std::to_string(t) + "!trt_" + std::to_string(t) + ":units!SCA_V");
  const std::vector<double> theta = components(host, wanted, m.error);
  // Each record's treatment from the columns of X: mu, then the treatments after the first.
  const int n = d.pb.X.rows;
  if (d.pb.X.cols != levels)
    m.error += "X has not a column per treatment\n";
  const matrix zz = oracle::multiply(d.pb.Z, oracle::transposed(d.pb.Z));
  m.V = zz;
  for (double &v : m.V.a)
    v *= theta[0];
  m.Vd = {zz};
  for (int t = 0; t < levels; ++t)
    m.Vd.emplace_back(n, n);
  for (int i = 0; i < n; ++i) {
    int t = 0;
    for (int c = 1; c < std::min(levels, d.pb.X.cols); ++c)
      if (d.pb.X(i, c) != 0.0)
        t = c;
    m.V(i, i) += theta[static_cast<std::size_t>(t + 1)];
    m.Vd[static_cast<std::size_t>(t + 1)](i, i) = 1.0;
  }
  return m;
}

// "kadj" under "testmode" with numerical derivatives: the adjusted F of each term comes from
// 4B − 3C⁻¹, B the dense block of the inverse of the equations bordered by the working variables of
// the FINAL iteration, which is the covariance Φ + 2Φ[Σ w_ij X′V⁻¹u_iu_j′V⁻¹X]Φ with u_i = V_iPy
// (the observed form of the first-order adjustment). At the fit's own components the F-value column of
// TABLE_INCRWALD equals that F of the dense computation, each term tested with the terms after it swept
// out; F-inc is λ times it, λ and DenDF from the numerical derivatives near the dense Kenward-Roger
// ones. The models: random blocks (the response stands in for the residual scale's working variable),
// ar1 blocks (V not linear in ρ) and a residual variance per treatment (a section per level, the
// response only holding a place). Conditional tests take the same matrix.
TEST_F(wald_adjustments, AdjustedFWithNumericalDerivatives) {
  struct numerical_case {
    std::string random, residual;
    dense_model (*model)(fit_host &);
  };
  const std::vector<numerical_case> cases = {{"blk", "", blocks_model},
                                             {"ar1(blk)", "", ar1_blocks_model},
                                             {"blk", R"(, "residual": "at(trt):units")", sections_model}};
  const oracle::job_data &d = blocks();
  for (const numerical_case &c : cases) {
    SCOPED_TRACE(c.random + c.residual);
    fit_host h;
    ASSERT_EQ(h.dataset(d), 0);
    const std::string job = R"({"model": {"response": "y", "fixed": "mu + trt", "random": ")" + c.random +
                            "\"" + c.residual +
                            R"(}, "wald": {"den_df": "numeric", "ss_type": "conditional"},)"
                            R"( "options": {"extra": 10, "testmode": true, "kadj": 1}})";
    ASSERT_LE(h.process(job), 0) << h.all_messages();
    EXPECT_EQ(h.all_messages().find("not implemented"), std::string::npos) << h.all_messages();
    EXPECT_EQ(h.all_messages().find("AXX"), std::string::npos) << h.all_messages();
    const dense_model m = c.model(h);
    ASSERT_TRUE(m.error.empty()) << m.error;
    const oracle::matrix adjusted = oracle::working_variable_adjusted_covariance_at(d.pb, m.V, m.Vd);
    const std::vector<double> want =
        oracle::swept_f(d.pb, adjusted, oracle::reml_at(m.V, d.pb.X, d.pb.y).b.a);
    const std::vector<oracle::kr_test> kr = oracle::kenward_roger_at(d.pb, m.V, m.Vd);
    const std::vector<double> fvalue = h.reals("TABLE_INCRWALD:FVALUE"),
                              lambda = h.reals("TABLE_INCRWALD:LAMBDA");
    const std::vector<double> dendf = h.reals("TABLE_WALD:DENDF"), finc = h.reals("TABLE_WALD:FINC");
    const std::vector<double> fcon = h.reals("TABLE_WALD:FCON");
    ASSERT_EQ(fvalue.size(), 2u) << h.all_messages();
    ASSERT_EQ(fcon.size(), 2u);
    ASSERT_EQ(lambda.size(), 2u);
    ASSERT_EQ(dendf.size(), 2u);
    ASSERT_EQ(finc.size(), 2u);
    const std::vector<double> plain = oracle::adjusted_wald_f(d.pb, m.V, m.Vd, false);
    ASSERT_FALSE(near_relative(want[1], plain[1], 1e-6)); // the adjustment changes the statistic
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(near_relative(fvalue[k], want[k], 1e-6)) << fvalue[k] << " vs " << want[k];
      EXPECT_TRUE(near_relative(finc[k], lambda[k] * fvalue[k], 1e-9));
      EXPECT_TRUE(near_relative(lambda[k], kr[k].lambda, 1e-4));
      EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-3));
      EXPECT_TRUE(near_relative(fcon[k], kr[k].lambda * want[k], 1e-4)); // mu alone, trt after mu
    }
  }
}

// An ar1 correlation over the blocks (σ²_b C(ρ), C(ρ)_ij = ρ^|i−j| in level order) with algebraic
// DenDF: the structure's matrix and its derivatives reach the derivative matrices, and the DenDF of
// both terms equal the dense Kenward-Roger DenDF at the fit's own components, V = σ²_b ZC(ρ)Z′ + σ²_e I
// with derivatives ZCZ′, σ²_b ZC′(ρ)Z′ and I. The fit's LogL at those components checks their reading.
// With "kadj" (and conditional tests) F-inc and F-con are λ times the Wald F from the first-order
// adjusted covariance at those components: V is not linear in ρ, and the adjustment leaves out the
// second derivatives of V by its formula, so the dense check leaves them out too.
TEST_F(wald_adjustments, CorrelatedBlocksAlgebraicDenominatorDF) {
  for (const std::string &options : {std::string(), std::string(R"(, "testmode": true, "kadj": 1)")}) {
    SCOPED_TRACE(options);
    fit_host h;
    correlated_blocks(h, options);
  }
}

void wald_adjustments::correlated_blocks(fit_host &host, const std::string &options) {
  const oracle::job_data &d = blocks();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"j({"model": {"response": "y", "fixed": "mu + trt", "random": "ar1(blk)"},)j"
                          R"j( "wald": {"den_df": "algebraic", "ss_type": "conditional"},)j"
                          R"j( "options": {"extra": 10)j" +
                          options + "}}";
  const bool adjusted = !options.empty();
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("denominator DF"), std::string::npos) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
  const dense_model m = ar1_blocks_model(host);
  ASSERT_TRUE(m.error.empty()) << m.error;
  const matrix &V = m.V;
  const int n = d.pb.X.rows;
  // The REML LogL without its constant: −½[log|V| + log|X′V⁻¹X| + y′Py].
  const oracle::cholesky cv(V);
  const matrix vx = cv.solve(d.pb.X);
  const oracle::cholesky cx(oracle::multiply(d.pb.X, vx, true));
  matrix y(n, 1);
  for (int i = 0; i < n; ++i)
    y(i, 0) = d.pb.y[static_cast<std::size_t>(i)];
  const matrix vy = cv.solve(y), xvy = oracle::multiply(d.pb.X, vy, true), bhat = cx.solve(xvy);
  const double ypy = oracle::multiply(y, vy, true)(0, 0) - oracle::multiply(xvy, bhat, true)(0, 0);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_TRUE(near_relative(*logl, -0.5 * (cv.logdet + cx.logdet + ypy), 1e-6));

  const std::vector<matrix> &Vd = m.Vd;
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger_at(d.pb, V, Vd);
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), finc = host.reals("TABLE_WALD:FINC");
  const std::vector<double> fcon = host.reals("TABLE_WALD:FCON");
  ASSERT_EQ(dendf.size(), 2u) << host.all_messages();
  ASSERT_EQ(finc.size(), 2u);
  ASSERT_EQ(fcon.size(), 2u);
  const std::vector<double> f = oracle::adjusted_wald_f(d.pb, V, Vd, adjusted);
  if (adjusted) { // the adjustment changes the statistics here
    ASSERT_FALSE(near_relative(f[1], oracle::adjusted_wald_f(d.pb, V, Vd, false)[1], 1e-3));
  }
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-4));
    EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * f[k], 1e-4));
    EXPECT_TRUE(near_relative(fcon[k], kr[k].lambda * f[k], 1e-4));
  }
}

// A residual variance for each treatment (at(trt):units, a section per level with its own scale)
// beside random blocks, with algebraic DenDF: the sections' rows of the workspace give each scale's
// derivative, and the DenDF of both terms equal the dense Kenward-Roger DenDF at the fit's components,
// V = σ²_b ZZ′ + diag(σ²_trt(i)) with derivatives ZZ′ and the indicator diagonal of each treatment.
// With "kadj" F-inc is λ times the Wald F from the adjusted covariance (V is linear in its parameters).
TEST_F(wald_adjustments, ResidualSectionsAlgebraicDenominatorDF) {
  for (const std::string &options : {std::string(), std::string(R"(, "testmode": true, "kadj": 1)")}) {
    SCOPED_TRACE(options);
    fit_host h;
    residual_sections(h, options);
  }
}

void wald_adjustments::residual_sections(fit_host &host, const std::string &options) {
  const oracle::job_data &d = blocks();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"j({"model": {"response": "y", "fixed": "mu + trt", "random": "blk",)j"
                          R"j( "residual": "at(trt):units"}, "wald": {"den_df": "algebraic"},)j"
                          R"j( "options": {"extra": 10)j" +
                          options + "}}";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
  const dense_model m = sections_model(host);
  ASSERT_TRUE(m.error.empty()) << m.error;
  const matrix &V = m.V;
  const std::vector<matrix> &Vd = m.Vd;
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger_at(d.pb, V, Vd);
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), finc = host.reals("TABLE_WALD:FINC");
  ASSERT_EQ(dendf.size(), 2u) << host.all_messages();
  ASSERT_EQ(finc.size(), 2u);
  const std::vector<double> f = oracle::adjusted_wald_f(d.pb, V, Vd, !options.empty());
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-4));
    EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * f[k], 1e-4));
  }
}

} // namespace
} // namespace wald_adjustments_fit_test
} // namespace ondrel::fit_testing
