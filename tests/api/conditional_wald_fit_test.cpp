// Conditional Wald tests end to end through codr.h: each fixed term tested after the terms that do
// not contain it (F-con), its marginality letter, and its Kenward-Roger denominator DF and P-value,
// against dense generalised least squares at the dense REML fit's components.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace conditional_wald_fit_test {
namespace {

// y with fixed A (3 levels) and B (4 levels) and a random block of 6 levels; 0 to 2 records in each
// cell of each block, every cell of A and B in the first block, so the design is unbalanced and A.B
// has all 12 cells.
oracle::job_data factorial_job() {
  oracle::seeded rng(9113);
  const int na = 3, nb = 4, blocks = 6;
  std::vector<std::vector<double>> rows;
  for (int k = 1; k <= blocks; ++k) {
    const double u = 1.5 * rng.normal();
    for (int a = 1; a <= na; ++a)
      for (int b = 1; b <= nb; ++b) {
        const int count = k == 1 ? 1 : rng.integer(0, 2);
        for (int r = 0; r < count; ++r)
          rows.push_back({10.0 + 0.8 * a - 0.5 * b + 0.3 * (a == 2 && b == 3) + u + rng.normal(),
                          static_cast<double>(a), static_cast<double>(b), static_cast<double>(k)});
      }
  }
  oracle::job_data d;
  d.names = {"y", "A", "B", "blk"};
  d.nrow = static_cast<int>(rows.size());
  d.data.resize(4 * rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < 4; ++j)
      d.data[j * rows.size() + i] = rows[i][j];
  d.dataset =
      oracle::detail::describe("factorial", d.nrow,
                               {R"({"name": "y"})", oracle::detail::factor("A", na),
                                oracle::detail::factor("B", nb), oracle::detail::factor("blk", blocks)});
  // The dense problem: mu, A levels 2.., B levels 2.., their products; Z the blocks.
  const int n = d.nrow;
  d.pb.X = oracle::matrix(n, 1 + (na - 1) + (nb - 1) + (na - 1) * (nb - 1));
  d.pb.Z = oracle::matrix(n, blocks);
  d.pb.G = oracle::matrix::identity(blocks);
  d.pb.term_columns = {1, na - 1, nb - 1, (na - 1) * (nb - 1)};
  for (int i = 0; i < n; ++i) {
    const int a = static_cast<int>(rows[static_cast<std::size_t>(i)][1]);
    const int b = static_cast<int>(rows[static_cast<std::size_t>(i)][2]);
    d.pb.y.push_back(rows[static_cast<std::size_t>(i)][0]);
    d.pb.X(i, 0) = 1.0;
    if (a > 1)
      d.pb.X(i, a - 1) = 1.0;
    if (b > 1)
      d.pb.X(i, na - 1 + b - 1) = 1.0;
    if (a > 1 && b > 1)
      d.pb.X(i, na - 1 + nb - 1 + (a - 2) * (nb - 1) + (b - 1)) = 1.0;
    d.pb.Z(i, static_cast<int>(rows[static_cast<std::size_t>(i)][3]) - 1) = 1.0;
  }
  return d;
}

// The Wald F of the last term of `pb` after the others, at the variance ratio and residual variance
// of `f`: b′(Var b)⁻¹b / q over the last term's GLS estimates.
double last_term_f(const oracle::problem &pb, const oracle::fit &f) {
  const oracle::cholesky h(oracle::h_matrix(pb, f.gamma));
  const oracle::matrix hx = h.solve(pb.X);
  oracle::matrix yv(pb.X.rows, 1);
  yv.a = pb.y;
  const oracle::cholesky xvx(oracle::multiply(pb.X, hx, true));
  const oracle::matrix b = xvx.solve(oracle::multiply(hx, yv, true));
  const oracle::matrix vb = xvx.inverse(); // Var b / σ²
  const int q = pb.term_columns.back(), p = pb.X.cols, s = p - q;
  oracle::matrix v(q, q), bq(q, 1);
  for (int i = 0; i < q; ++i) {
    bq(i, 0) = b(s + i, 0);
    for (int j = 0; j < q; ++j)
      v(i, j) = vb(s + i, s + j);
  }
  const oracle::matrix vinv_b = oracle::cholesky(v).solve(bq);
  double t = 0.0;
  for (int i = 0; i < q; ++i)
    t += bq(i, 0) * vinv_b(i, 0);
  return t / f.sigma2 / q;
}

class conditional_wald : public ScratchDir {
protected:
  fit_host host;
};

// mu + A + B + A.B: A.B and mu are tested in the top pass (mu alone, since every other term would
// change its NumDF; the mean shows no letter); A after mu and B, B after mu and A, both with A.B
// left out ("A"). The conditional denominator-DF table lists the same terms. F-con, DenDF_con and P-con
// against the dense tests of each term entered last into its model, at the full fit's components; the F-inc
// column keeps the sequential tests.
TEST_F(conditional_wald, EachTermAfterTheTermsThatDoNotContainIt) {
  const oracle::job_data d = factorial_job();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + A + B + A:B", "random": "blk"},)"
                          R"( "wald": {"ss_type": "conditional"}, "options": {"extra": 10}})";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  const oracle::fit full = oracle::reml_fit(d.pb);
  const std::vector<std::string> label = host.texts("TABLE_WALD:LABEL"), flag = host.texts("TABLE_WALD:FLG");
  const std::vector<double> fcon = host.reals("TABLE_WALD:FCON"), finc = host.reals("TABLE_WALD:FINC");
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), pcon = host.reals("TABLE_WALD:PCON");
  ASSERT_EQ(label.size(), 4u) << host.all_messages();
  ASSERT_EQ(fcon.size(), 4u);
  ASSERT_EQ(flag.size(), 4u);
  ASSERT_EQ(dendf.size(), 4u);
  ASSERT_EQ(pcon.size(), 4u);
  // Per row: the terms of its model, the tested one last, and its letter.
  struct expected_row {
    std::string label;
    std::vector<int> model;
    std::string letter;
  };
  const std::vector<expected_row> rows = {
      {"mu", {0}, "."}, {"A", {0, 2, 1}, "A"}, {"B", {0, 1, 2}, "A"}, {"A:B", {0, 1, 2, 3}, "B"}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].label);
    EXPECT_EQ(label[r], rows[r].label);
    EXPECT_EQ(flag[r], rows[r].letter);
    const oracle::problem pb = oracle::with_terms(d.pb, rows[r].model);
    const oracle::kr_test kr = oracle::kenward_roger(pb, full).back();
    const double f = kr.lambda * last_term_f(pb, full);
    EXPECT_TRUE(near_relative(fcon[r], f, 1e-6)) << fcon[r] << " vs " << f;
    EXPECT_TRUE(near_relative(dendf[r], kr.dendf, 1e-6)) << dendf[r] << " vs " << kr.dendf;
    // A small P carries the relative error of F and DenDF several times over.
    EXPECT_TRUE(near_relative(pcon[r], oracle::f_upper_tail(f, pb.term_columns.back(), kr.dendf), 1e-5));
  }
  const std::vector<std::string> sources = host.texts("TABLE_CONDRWALD:SOURCE");
  const std::vector<double> table_dendf = host.reals("TABLE_CONDRWALD:DENDF");
  ASSERT_EQ(sources.size(), 4u) << host.all_messages();
  ASSERT_EQ(table_dendf.size(), 4u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(sources[r], rows[r].label);
    EXPECT_TRUE(near_relative(table_dendf[r], dendf[r], 1e-6));
  }
}

// "f_test": "A | mu" tests A in the model of mu alone (B and A.B left out) and shows it with "O"; the
// other terms keep their conditional tests, and the text alone asks for them.
TEST_F(conditional_wald, UserOrderedTestInTheModelOfItsList) {
  const oracle::job_data d = factorial_job();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + A + B + A:B", "random": "blk"},)"
                          R"( "wald": {"f_test": "A | mu"}, "options": {"extra": 10}})";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  const oracle::fit full = oracle::reml_fit(d.pb);
  const std::vector<std::string> label = host.texts("TABLE_WALD:LABEL"), flag = host.texts("TABLE_WALD:FLG");
  const std::vector<double> fcon = host.reals("TABLE_WALD:FCON"), dendf = host.reals("TABLE_WALD:DENDF");
  ASSERT_EQ(label.size(), 4u) << host.all_messages();
  ASSERT_EQ(fcon.size(), 4u);
  ASSERT_EQ(flag.size(), 4u);
  ASSERT_EQ(dendf.size(), 4u);
  const std::vector<std::pair<std::vector<int>, std::string>> rows = {
      {{0}, "."}, {{0, 1}, "O"}, {{0, 1, 2}, "A"}, {{0, 1, 2, 3}, "B"}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(label[r]);
    EXPECT_EQ(flag[r], rows[r].second);
    const oracle::problem pb = oracle::with_terms(d.pb, rows[r].first);
    const oracle::kr_test kr = oracle::kenward_roger(pb, full).back();
    EXPECT_TRUE(near_relative(fcon[r], kr.lambda * last_term_f(pb, full), 1e-6));
    EXPECT_TRUE(near_relative(dendf[r], kr.dendf, 1e-6));
  }
}

// Forms of the model line in "f_test" texts give the tables of the plain texts they stand for: the
// distributed prefix A.(B) is A:B, the equals form of a fixed part reads its terms, the nested terms of
// "A _ B" are not fixed terms, a residual line reads the terms after "rcov=~"; A's test in the model of
// mu alone also against the dense F.
TEST_F(conditional_wald, UserOrderedTestsWrittenInOtherForms) {
  const oracle::job_data d = factorial_job();
  ASSERT_EQ(host.dataset(d), 0);
  std::string said;
  const auto run = [&](const std::string &f_test, std::vector<std::string> &flag, std::vector<double> &fcon) {
    const std::string job = R"({"model": {"response": "y", "fixed": "mu + A + B + A:B", "random": "blk"},)"
                            R"( "wald": {"f_test": ")" +
                            f_test + R"("}, "options": {"extra": 10}})";
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    said = host.all_messages();
    flag = host.texts("TABLE_WALD:FLG");
    fcon = host.reals("TABLE_WALD:FCON");
    ASSERT_EQ(flag.size(), 4u) << host.all_messages();
    ASSERT_EQ(fcon.size(), 4u);
  };
  struct form_case {
    std::string form, plain;
    std::string message; // said by the form's fit
  };
  // The older nesting makes one new term per level of A, none of them in the fixed model; a residual
  // line reads the terms after "rcov=~".
  const std::vector<form_case> cases = {
      {"A.(B) | mu A B", "A:B | mu A B", ""},
      {"fixed=~ A | mu", "A | mu", ""},
      {"A | mu A _ B", "A | mu", "A_3.B is in an !FOWN list but does not appear in the FIXED model."},
      {"rcov=~ A | mu", "A | mu", ""},
      // A fixed term has no variance parameter for a constraint to hold.
      {"A !GF | mu", "A | mu", ""}};
  for (const auto &[form, plain, message] : cases) {
    SCOPED_TRACE(form);
    std::vector<std::string> flag, plain_flag;
    std::vector<double> fcon, plain_fcon;
    ASSERT_NO_FATAL_FAILURE(run(form, flag, fcon));
    EXPECT_NE(said.find(message), std::string::npos) << said;
    ASSERT_NO_FATAL_FAILURE(run(plain, plain_flag, plain_fcon));
    EXPECT_EQ(flag, plain_flag);
    for (std::size_t r = 0; r < 4; ++r)
      EXPECT_TRUE(near_relative(fcon[r], plain_fcon[r], 1e-12));
    if (form.starts_with("fixed")) {
      EXPECT_EQ(flag[1], "O");
      const oracle::problem pb = oracle::with_terms(d.pb, {0, 1});
      const oracle::kr_test kr = oracle::kenward_roger(pb, oracle::reml_fit(d.pb)).back();
      EXPECT_TRUE(near_relative(fcon[1], kr.lambda * last_term_f(pb, oracle::reml_fit(d.pb)), 1e-6));
    }
  }
}

// "!GF" after a term of an "f_test" text holds that term's variance at its start value: with the block
// variance held (ratio 0.1), the fit is the dense one profiled at that ratio, and every F-con the dense
// test at that ratio (with one free scale the tests are exact: no adjustment, n - p denominator DF).
TEST_F(conditional_wald, ConstraintQualifierHoldsTheTermsVariance) {
  const oracle::job_data d = factorial_job();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + A + B + A:B", "random": "blk"},)"
                          R"( "wald": {"f_test": "A | mu blk !GF"}, "options": {"extra": 10}})";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  oracle::fit held;
  held.gamma = static_cast<double>(0.1f);
  const oracle::profile dense = oracle::reml_profile(d.pb, held.gamma);
  held.sigma2 = dense.sigma2;
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl) << host.all_messages();
  const int df = d.pb.X.rows - d.pb.X.cols;
  EXPECT_TRUE(near_relative(*logl, dense.loglik + 0.5 * df * std::log(2.0 * std::numbers::pi), 1e-9));
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u);
  EXPECT_TRUE(near_relative(sigma[0], held.gamma * dense.sigma2, 1e-9)) << sigma[0];
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-9)) << sigma[1];
  const std::vector<std::string> flag = host.texts("TABLE_WALD:FLG");
  const std::vector<double> fcon = host.reals("TABLE_WALD:FCON"), dendf = host.reals("TABLE_WALD:DENDF");
  ASSERT_EQ(flag.size(), 4u);
  ASSERT_EQ(fcon.size(), 4u);
  ASSERT_EQ(dendf.size(), 4u);
  const std::vector<std::pair<std::vector<int>, std::string>> rows = {
      {{0}, "."}, {{0, 1}, "O"}, {{0, 1, 2}, "A"}, {{0, 1, 2, 3}, "B"}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(flag[r], rows[r].second);
    const oracle::problem pb = oracle::with_terms(d.pb, rows[r].first);
    EXPECT_TRUE(near_relative(fcon[r], last_term_f(pb, held), 1e-9)) << fcon[r];
    EXPECT_TRUE(near_relative(dendf[r], df, 1e-9)) << dendf[r];
  }
}

} // namespace
} // namespace conditional_wald_fit_test
} // namespace ondrel::fit_testing
