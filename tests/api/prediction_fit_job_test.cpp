// Predictions of a fitted model end to end through codr.h: mu + A (3) + B (4) + A:B + x fixed, blk
// (6) random, on balanced and unbalanced data. Each predicted value and SE is checked against the
// dense mixed-model equations at the fit's own variance components (cell-means form of the fixed
// part, which gives the same estimable functions): VALUE = x_p'b, SE = sqrt(s2 x_p' C^-1 x_p).
#include "../foundation/scratch_dir.hpp"
#include "prediction_dense.hpp"
#include "report_files_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_fit_job_test {
namespace {

using namespace prediction_data;
using prediction_data::blocks;

// The column of an empty cell is zero: a unit pivot there fixes its effect at 0 without touching the
// estimable functions, whose rows have no coefficient on it.
dense_solution solve_at(const oracle::problem &pb, double sigma2_blk, double sigma2, int empty) {
  dense_mme m = dense_equations(pb, sigma2_blk / sigma2);
  if (empty >= 0)
    m.C(empty, empty) = 1.0;
  dense_solution s;
  s.cinv = oracle::cholesky(m.C).inverse();
  const oracle::matrix b = oracle::multiply(s.cinv, m.rhs);
  for (int i = 0; i < b.rows; ++i)
    s.sol.push_back(b(i, 0));
  s.sigma2 = sigma2;
  return s;
}

constexpr int neq = na * nb + 1 + blocks;

// The row of A level a (from 0) averaged over B, x at its mean; blk averaged in when `random`.
std::vector<double> row_a(int a, double x_mean, bool random) {
  std::vector<double> xp(neq, 0.0);
  for (int b = 0; b < nb; ++b)
    xp[static_cast<std::size_t>(a * nb + b)] = 1.0 / nb;
  xp[na * nb] = x_mean;
  if (random)
    for (int k = 0; k < blocks; ++k)
      xp[static_cast<std::size_t>(na * nb + 1 + k)] = 1.0 / blocks;
  return xp;
}

std::vector<double> row_ab(int a, int b, double x_mean) {
  std::vector<double> xp(neq, 0.0);
  xp[static_cast<std::size_t>(a * nb + b)] = 1.0;
  xp[na * nb] = x_mean;
  return xp;
}

std::string job(const std::string &predict) {
  return R"({"model": {"response": "y", "fixed": "mu + A + B + A:B + x", "random": "blk"}, "predict": [)" +
         predict + R"(], "options": {)" + converge_tightly + "}}";
}

class prediction_fit : public ScratchDir {
public:
  // The dense solution at the components the fit of `host` reports.
  static dense_solution fitted(fit_host &host, const factorial &f) {
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    EXPECT_EQ(sigma.size(), 2u) << host.all_messages();
    if (sigma.size() != 2)
      return {};
    return solve_at(f.d.pb, sigma[0], sigma[1], f.empty);
  }
  static void expect_rows(fit_host &host, const std::string &table,
                          const std::vector<std::vector<double>> &rows, const dense_solution &s) {
    expect_prediction_rows(host, table, rows, s);
  }
};

// "exrandom": fixed effects only, B and A:B averaged with equal weights and x at its mean; all levels
// of the classified factors, or the levels the statement names.
TEST_F(prediction_fit, ClassifyAAndABWithoutTheRandomTerm) {
  for (const bool balanced : {true, false}) {
    SCOPED_TRACE(balanced ? "balanced" : "unbalanced");
    const factorial f = factorial_with_covariate(balanced);
    fit_host host; // one data set per object
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job(R"({"classify": "A", "options": {"exrandom": true}},)"
                               R"( {"classify": "A:B", "options": {"exrandom": true}},)"
                               R"( {"classify": "A", "levels": [3, 1], "options": {"exrandom": true}})")),
              0)
        << host.all_messages();
    const dense_solution s = fitted(host, f);
    std::vector<std::vector<double>> a_rows, ab_rows;
    for (int a = 0; a < na; ++a) {
      a_rows.push_back(row_a(a, f.x_mean, false));
      for (int b = 0; b < nb; ++b)
        ab_rows.push_back(row_ab(a, b, f.x_mean));
    }
    expect_rows(host, "TABLE_PREDICT_1", a_rows, s);
    expect_rows(host, "TABLE_PREDICT_2", ab_rows, s);
    // Levels named in the statement, in its order.
    expect_rows(host, "TABLE_PREDICT_3", {a_rows[2], a_rows[0]}, s);
  }
}

// A random factor without a fixed main effect is left out unless the statement names it: the default
// and "ignore": "blk" give the "exrandom" values (only "ignore" says so in a footnote); "use": "blk"
// averages the block effects in with weight 1/6 each, its SEs from the full inverse. The overall SED
// of the statement is the root mean of var(PV_i - PV_j) over its pairs.
TEST_F(prediction_fit, ClassifyAWithTheRandomTermLeftOutOrNamed) {
  const factorial f = factorial_with_covariate(false);
  struct case_t {
    const char *statement;
    bool random;
    const char *footnote;
  };
  const case_t cases[] = {
      {R"({"classify": "A", "options": {"exrandom": true}})", false, nullptr},
      {R"({"classify": "A", "ignore": "blk"})", false, "model term blk is ignored in this prediction"},
      {R"({"classify": "A"})", false, nullptr},
      {R"({"classify": "A", "options": {"inrandom": true}})", false, nullptr},
      {R"({"classify": "A", "use": "blk"})", true, "model term blk is included in this prediction"},
      {R"({"classify": "A", "use": "blk", "options": {"exrandom": true}})", true,
       "model term blk is included in this prediction"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.statement);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job(c.statement)), 0) << host.all_messages();
    const dense_solution s = fitted(host, f);
    std::vector<std::vector<double>> rows;
    for (int a = 0; a < na; ++a)
      rows.push_back(row_a(a, f.x_mean, c.random));
    expect_rows(host, "TABLE_PREDICT_1", rows, s);
    const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
    if (c.footnote != nullptr)
      EXPECT_NE(notes.find(c.footnote), std::string::npos) << notes;
    else
      EXPECT_EQ(notes.find("is ignored in this prediction"), std::string::npos) << notes;
    // Mean pairwise variance of differences from the dense inverse.
    double pairs = 0.0;
    int count = 0;
    for (int i = 0; i < na; ++i)
      for (int j = i + 1; j < na; ++j) {
        std::vector<double> d(rows[static_cast<std::size_t>(i)]);
        for (std::size_t e = 0; e < d.size(); ++e)
          d[e] -= rows[static_cast<std::size_t>(j)][e];
        const double se = s.predict(d).second;
        pairs += se * se;
        ++count;
      }
    const std::optional<double> osed = host.real_scalar("SCALAR_PREDICT_OSED");
    ASSERT_TRUE(osed) << host.all_messages();
    EXPECT_TRUE(near_relative(*osed, std::sqrt(pairs / count), 1e-8)) << *osed;
    EXPECT_NE(notes.find("overall standard error of difference"), std::string::npos) << notes;
  }
}

// Classifying the random factor: mu, A, B and A:B averaged, x at its mean, plus the block effect;
// the SEs are prediction errors from the full inverse.
TEST_F(prediction_fit, ClassifyTheRandomFactor) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job(R"({"classify": "blk"})")), 0) << host.all_messages();
  const dense_solution s = fitted(host, f);
  std::vector<std::vector<double>> rows;
  for (int k = 0; k < blocks; ++k) {
    std::vector<double> xp(neq, 0.0);
    for (int cell = 0; cell < na * nb; ++cell)
      xp[static_cast<std::size_t>(cell)] = 1.0 / (na * nb);
    xp[na * nb] = f.x_mean;
    xp[static_cast<std::size_t>(na * nb + 1 + k)] = 1.0;
    rows.push_back(xp);
  }
  expect_rows(host, "TABLE_PREDICT_1", rows, s);
}

// An empty A:B cell: "classify A:B" has no row for it, a footnote says so; "classify A" leaves out the A
// level whose average reaches it. The other rows match.
TEST_F(prediction_fit, AnEmptyCellIsLeftOutOfTheTable) {
  const int a_empty = 1, b_empty = 2;
  const factorial f = factorial_with_covariate(false, a_empty * nb + b_empty);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job(R"({"classify": "A:B", "options": {"exrandom": true}},)"
                             R"( {"classify": "A", "options": {"exrandom": true}})")),
            0)
      << host.all_messages();
  const dense_solution s = fitted(host, f);
  std::vector<std::vector<double>> ab_rows, a_rows;
  for (int a = 0; a < na; ++a) {
    if (a != a_empty)
      a_rows.push_back(row_a(a, f.x_mean, false));
    for (int b = 0; b < nb; ++b)
      if (a * nb + b != f.empty)
        ab_rows.push_back(row_ab(a, b, f.x_mean));
  }
  expect_rows(host, "TABLE_PREDICT_1", ab_rows, s);
  expect_rows(host, "TABLE_PREDICT_2", a_rows, s);
  const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
  EXPECT_NE(notes.find("1 non-estimable [aliased] cell(s) may be omitted from the table"), std::string::npos)
      << notes;
  const std::vector<std::string> a_labels = host.texts("TABLE_PREDICT_2:LABEL_1");
  EXPECT_EQ(a_labels, (std::vector<std::string>{"1", "3"}));
}

// The estimability choices on an A:B table with an aliased (empty) cell: the default and "est" leave it
// out of the table and of the Var(PV), SED and t-difference tables (the Var(PV) table says so);
// "nonest", "aliased" and "print" write its row with Ecode "*" and keep it in those tables. The
// estimable rows and every variance, SED and t statistic between estimable cells match the dense
// equations wherever they stand; the second-stage weights always cover the estimable cells alone.
TEST_F(prediction_fit, EstimabilityChoicesAndTheAliasedCell) {
  const int a_empty = 1, b_empty = 2;
  const factorial f = factorial_with_covariate(false, a_empty * nb + b_empty);
  struct case_t {
    const char *option;
    bool listed; // the aliased cell has a row
  };
  const case_t cases[] = {{"", false},
                          {R"(, "est": true)", false},
                          {R"(, "nonest": true)", true},
                          {R"(, "aliased": true)", true},
                          {R"(, "print": true)", true}};
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.option);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job(std::string(R"({"classify": "A:B", "options": {"exrandom": true, "sed": true,)"
                                           R"( "vpv": true, "tdiff": true, "twostageweights": true)") +
                               c.option + "}}")),
              0)
        << host.all_messages();
    const dense_solution s = fitted(host, f);
    std::vector<int> cells; // the A:B cells (a * nb + b) of the rows, in order
    for (int cell = 0; cell < na * nb; ++cell)
      if (c.listed || cell != f.empty)
        cells.push_back(cell);
    const std::vector<double> value = host.reals("TABLE_PREDICT_1:VALUE"),
                              se = host.reals("TABLE_PREDICT_1:SE");
    const std::vector<std::string> ecode = host.texts("TABLE_PREDICT_1:ECODE");
    ASSERT_EQ(value.size(), cells.size()) << host.all_messages();
    ASSERT_EQ(ecode.size(), cells.size());
    const std::size_t n = cells.size();
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back(row_ab(cells[i] / nb, cells[i] % nb, f.x_mean));
      const bool estimable = cells[i] != f.empty;
      EXPECT_NE(ecode[i].find(estimable ? 'E' : '*'), std::string::npos) << i << " '" << ecode[i] << "'";
      if (!estimable)
        continue;
      const auto [v, e] = s.predict(rows[i]);
      EXPECT_TRUE(near_relative(value[i], v, 1e-8)) << i;
      EXPECT_TRUE(near_relative(se[i], e, 1e-8)) << i;
    }
    // SED table: row i holds PV_i, then its SED with each earlier row.
    const std::vector<double> seds = host.reals("TABLE_PREDICT_SED_1:VALUES");
    ASSERT_EQ(seds.size(), n * (n + 1) / 2) << host.all_messages();
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(seds[at++], value[i]) << i;
      for (std::size_t j = 0; j < i; ++j, ++at) {
        if (cells[i] == f.empty || cells[j] == f.empty)
          continue;
        std::vector<double> d(rows[i]);
        for (std::size_t e = 0; e < d.size(); ++e)
          d[e] -= rows[j][e];
        EXPECT_TRUE(near_relative(seds[at], s.predict(d).second, 1e-8)) << i << " " << j;
      }
    }
    // Var(PV): row i holds PV_i, then its covariances with the rows up to itself.
    const auto cov = [&](std::size_t i, std::size_t j) {
      double q = 0.0;
      for (std::size_t x = 0; x < rows[i].size(); ++x)
        for (std::size_t y = 0; y < rows[j].size(); ++y)
          q += rows[i][x] * s.cinv(static_cast<int>(x), static_cast<int>(y)) * rows[j][y];
      return s.sigma2 * q;
    };
    const std::vector<double> var = host.reals("TABLE_PREDICT_VAR_1:VALUES");
    ASSERT_EQ(var.size(), n + n * (n + 1) / 2) << host.all_messages();
    at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(var[at++], value[i]) << i;
      for (std::size_t j = 0; j <= i; ++j, ++at) {
        if (cells[i] == f.empty || cells[j] == f.empty)
          continue;
        EXPECT_TRUE(near_relative(var[at], cov(i, j), 1e-8)) << i << " " << j;
      }
    }
    const std::string var_notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_VAR_1:FOOTNOTES").text;
    EXPECT_EQ(var_notes.find("1 nonestimable predictions omitted") != std::string::npos, !c.listed)
        << var_notes;
    // t-differences: (PV_i - PV_j) / SED(i, j).
    const std::vector<double> tdiff = host.reals("TABLE_PREDICT_TDIFF_1:VALUES");
    ASSERT_EQ(tdiff.size(), seds.size()) << host.all_messages();
    at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(tdiff[at++], value[i]) << i;
      for (std::size_t j = 0; j < i; ++j, ++at) {
        if (cells[i] == f.empty || cells[j] == f.empty)
          continue;
        const double t = (s.predict(rows[i]).first - s.predict(rows[j]).first) /
                         std::sqrt(cov(i, i) + cov(j, j) - 2.0 * cov(i, j));
        EXPECT_NEAR(tdiff[at], t, 1e-8 * std::max(1.0, std::abs(t))) << i << " " << j;
      }
    }
    // Second-stage weights: the estimable cells, S2 times the diagonal of the inverse of their Var(PV).
    std::vector<std::size_t> est;
    for (std::size_t i = 0; i < n; ++i)
      if (cells[i] != f.empty)
        est.push_back(i);
    oracle::matrix v(static_cast<int>(est.size()), static_cast<int>(est.size()));
    for (std::size_t i = 0; i < est.size(); ++i)
      for (std::size_t j = 0; j < est.size(); ++j)
        v(static_cast<int>(i), static_cast<int>(j)) = cov(est[i], est[j]);
    const oracle::matrix w = oracle::cholesky(v).inverse();
    const std::optional<double> s2 = host.real_scalar("SCALAR_SIGMA2");
    ASSERT_TRUE(s2) << host.all_messages();
    EXPECT_TRUE(near_relative(*s2, s.sigma2, 1e-12));
    const std::vector<double> c1 = host.reals("TABLE_PREDICT_HERON_1:C1"),
                              c2 = host.reals("TABLE_PREDICT_HERON_1:C2");
    ASSERT_EQ(c1.size(), est.size()) << host.all_messages();
    ASSERT_EQ(c2.size(), est.size());
    for (std::size_t i = 0; i < est.size(); ++i) {
      EXPECT_DOUBLE_EQ(c1[i], value[est[i]]) << i;
      EXPECT_TRUE(near_relative(c2[i], *s2 * w(static_cast<int>(i), static_cast<int>(i)), 1e-7)) << i;
    }
  }
}

// "tdiff" for classify A: every t statistic against the dense equations, the critical values at the
// denominator df of A in the Wald table, and the footnote that names that df (A is not the first row
// of the Wald summary, which lists the last fixed term first).
TEST_F(prediction_fit, TDifferencesOfAOneWayStatement) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job(R"({"classify": "A", "options": {"exrandom": true, "tdiff": true}})")), 0)
      << host.all_messages();
  const dense_solution s = fitted(host, f);
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < na; ++a)
    rows.push_back(row_a(a, f.x_mean, false));
  expect_rows(host, "TABLE_PREDICT_1", rows, s);
  const std::vector<double> tdiff = host.reals("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(tdiff.size(), static_cast<std::size_t>(na * (na + 1) / 2)) << host.all_messages();
  std::size_t at = 0;
  for (int i = 0; i < na; ++i) {
    const std::size_t ui = static_cast<std::size_t>(i);
    EXPECT_TRUE(near_relative(tdiff[at++], s.predict(rows[ui]).first, 1e-8)) << i;
    for (std::size_t j = 0; j < ui; ++j, ++at) {
      std::vector<double> d(rows[ui]);
      for (std::size_t e = 0; e < d.size(); ++e)
        d[e] -= rows[j][e];
      const auto [v, e] = s.predict(d);
      EXPECT_TRUE(near_relative(tdiff[at], v / e, 1e-8)) << i << " " << j;
    }
  }
  const std::vector<std::string> label = host.texts("TABLE_WALD:LABEL");
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF");
  const auto a_row = std::find(label.begin(), label.end(), "A");
  ASSERT_NE(a_row, label.end()) << host.all_messages();
  ASSERT_EQ(dendf.size(), label.size());
  const double df = dendf[static_cast<std::size_t>(a_row - label.begin())];
  EXPECT_EQ(host.texts("TABLE_PREDICT_TDIFF_CRITICAL1_1:FACTOR"), std::vector<std::string>(3, "A"));
  EXPECT_EQ(host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:DDF"), std::vector<double>(3, df));
  EXPECT_TRUE(host.reals("TABLE_PREDICT_TDIFF_CRITICAL2_1:TUKEY").empty());
  char text[80];
  std::snprintf(text, sizeof text, "%.1f denominator degrees of freedom for contrasts", df);
  const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_TDIFF_1:FOOTNOTES").text;
  EXPECT_NE(notes.find(text), std::string::npos) << notes;
}

// "link": "log" back-transforms each row: RETRANS_VALUE = exp(VALUE) and APPROX_SE the half width of
// exp(VALUE -/+ SE); VALUE and SE stay those of the linear scale.
TEST_F(prediction_fit, LogLinkRetransformsTheRows) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job(R"({"classify": "A", "options": {"exrandom": true, "link": "log"}})")), 0)
      << host.all_messages();
  const dense_solution s = fitted(host, f);
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < na; ++a)
    rows.push_back(row_a(a, f.x_mean, false));
  expect_rows(host, "TABLE_PREDICT_1", rows, s);
  const std::vector<double> back = host.reals("TABLE_PREDICT_1:RETRANS_VALUE"),
                            approx = host.reals("TABLE_PREDICT_1:APPROX_SE");
  ASSERT_EQ(back.size(), rows.size()) << host.all_messages();
  ASSERT_EQ(approx.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [v, e] = s.predict(rows[i]);
    EXPECT_TRUE(near_relative(back[i], std::exp(v), 1e-8)) << back[i];
    EXPECT_TRUE(near_relative(approx[i], std::abs(std::exp(v + e) - std::exp(v - e)) / 2.0, 1e-8))
        << approx[i];
  }
}

// Without the A:B term the model is additive: "classify A:B" predicts mu + A_a + B_b + x at its mean,
// from the dense equations of that model (mu, A and B levels 2.., x; blk random).
TEST_F(prediction_fit, ClassifyAnInteractionOfAnAdditiveModel) {
  const factorial f = factorial_with_covariate(false);
  oracle::problem pb;
  const int n = static_cast<int>(f.a.size()), p = 1 + (na - 1) + (nb - 1) + 1;
  pb.X = oracle::matrix(n, p);
  pb.Z = oracle::matrix(n, blocks);
  pb.G = oracle::matrix::identity(blocks);
  pb.y = f.d.pb.y;
  for (int r = 0; r < n; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    pb.X(r, 0) = 1.0;
    if (f.a[i] > 0)
      pb.X(r, f.a[i]) = 1.0;
    if (f.b[i] > 0)
      pb.X(r, na - 1 + f.b[i]) = 1.0;
    pb.X(r, p - 1) = f.x[i];
    pb.Z(r, f.k[i]) = 1.0;
  }
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(R"({"model": {"response": "y", "fixed": "mu + A + B + x", "random": "blk"},)"
                         R"( "predict": [{"classify": "A:B", "options": {"exrandom": true}}], "options": {)" +
                         converge_tightly + "}}"),
            0)
      << host.all_messages();
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  const dense_solution s = solve_at(pb, sigma[0], sigma[1], -1);
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < na; ++a)
    for (int b = 0; b < nb; ++b) {
      std::vector<double> xp(static_cast<std::size_t>(p + blocks), 0.0);
      xp[0] = 1.0;
      if (a > 0)
        xp[static_cast<std::size_t>(a)] = 1.0;
      if (b > 0)
        xp[static_cast<std::size_t>(na - 1 + b)] = 1.0;
      xp[static_cast<std::size_t>(p - 1)] = f.x_mean;
      rows.push_back(xp);
    }
  expect_rows(host, "TABLE_PREDICT_1", rows, s);
}

// Forms not yet checked against the dense computation are refused before the fit with code 4 and
// their own message; the same object then fits a checked statement.
TEST_F(prediction_fit, UncheckedFormsAreRefusedBeforeTheFit) {
  const factorial f = factorial_with_covariate(false);
  struct case_t {
    const char *statement;
    const char *message;
    const char *residual = nullptr; // a residual model added to the job
    const char *term = nullptr;     // a random term added to the model
  };
  // A factor-analytic term has equations beyond its factors' levels and and() adds into another term's
  // equations: the walk forms neither.
  const case_t cases[] = {
      {R"({"classify": "A:B", "options": {"turningpoints": 2}})",
       "the turning points of predict statement 1 is not implemented yet"},
      {R"({"classify": "A:x", "levels": {"x": [0, 0.5]}, "present": ["A", "x"]})",
       "a covariate both classified and present in predict statement 1 is not implemented yet"},
      {R"({"classify": "A", "options": {"exrandom": true}})",
       "predictions of a model with the term fa(A,1):id(blk) is not implemented yet", nullptr,
       "fa(A,1):id(blk)"},
      {R"({"classify": "A", "options": {"exrandom": true}})",
       "predictions of a model with the term and(A:blk,0.5) is not implemented yet", nullptr,
       "and(A:blk, 0.5)"},
  };
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.statement);
    std::string text = job(c.statement);
    if (c.residual != nullptr)
      text.replace(text.find(R"("random")"), 0, std::string(R"("residual": ")") + c.residual + R"(", )");
    if (c.term != nullptr)
      text.replace(text.find("\"blk\"") + 4, 0, std::string(" + ") + c.term);
    EXPECT_EQ(host.process(text), 4);
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end()) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    EXPECT_TRUE(host.reals("TABLE_PREDICT_1:VALUE").empty());
  }
  ASSERT_LE(host.process(job(R"({"classify": "A", "options": {"exrandom": true}})")), 0)
      << host.all_messages();
  EXPECT_EQ(host.reals("TABLE_PREDICT_1:VALUE").size(), 3u);
}

class prediction_files : public scratch_cwd {};

// Three statements, the second skipped (its term selection names y, no model term): TABLE_PREDICT_1
// and TABLE_PREDICT_3 match the dense rows, and the prediction file holds one block for each of them.
TEST_F(prediction_files, ASkippedStatementLeavesAGapAndTheOthersTheirBlocks) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_TRUE(write_report_files(host, "pred"));
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job(R"({"classify": "A", "options": {"exrandom": true}},)"
                             R"( {"classify": "A", "ignore": "y"}, {"classify": "blk"})")),
            0)
      << host.all_messages();
  const dense_solution s = prediction_fit::fitted(host, f);
  std::vector<std::vector<double>> a_rows, blk_rows;
  for (int a = 0; a < na; ++a)
    a_rows.push_back(row_a(a, f.x_mean, false));
  for (int k = 0; k < blocks; ++k) {
    std::vector<double> xp(neq, 0.0);
    for (int cell = 0; cell < na * nb; ++cell)
      xp[static_cast<std::size_t>(cell)] = 1.0 / (na * nb);
    xp[na * nb] = f.x_mean;
    xp[static_cast<std::size_t>(na * nb + 1 + k)] = 1.0;
    blk_rows.push_back(xp);
  }
  prediction_fit::expect_rows(host, "TABLE_PREDICT_1", a_rows, s);
  EXPECT_TRUE(host.reals("TABLE_PREDICT_2:VALUE").empty());
  prediction_fit::expect_rows(host, "TABLE_PREDICT_3", blk_rows, s);

  const std::optional<std::string> pvs = report_file_text(".pvs");
  ASSERT_TRUE(pvs) << host.all_messages();
  const std::string &t = *pvs;
  std::size_t at = 0;
  for (int statement : {1, 3}) {
    SCOPED_TRACE(statement);
    const std::string header = "----    " + std::to_string(statement) + "  ----";
    at = t.find(header, at);
    ASSERT_NE(at, std::string::npos) << t;
    const std::size_t end = t.find("---- ---- ----", at + header.size() + 40);
    const std::string block = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const double v : host.reals("TABLE_PREDICT_" + std::to_string(statement) + ":VALUE")) {
      char value[32];
      std::snprintf(value, sizeof value, "%.4f", v);
      EXPECT_NE(block.find(value), std::string::npos) << value << "\n" << block;
    }
    EXPECT_NE(block.find("overall standard error of difference"), std::string::npos) << block;
  }
  EXPECT_EQ(t.find("----    2  ----"), std::string::npos) << t;
}

// A random term named in "use" is averaged in, and so its factor belongs to the SIMPLE averaging set of
// the statement's block, not to the ignored set: "classify A" averages B (fixed) and blk (random, named).
TEST_F(prediction_files, AFactorOfATermNamedInUseIsInTheSimpleAveragingSet) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_TRUE(write_report_files(host, "pred"));
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job(R"({"classify": "A", "use": "blk"}, {"classify": "A"})")), 0)
      << host.all_messages();
  const std::optional<std::string> pvs = report_file_text(".pvs");
  ASSERT_TRUE(pvs) << host.all_messages();
  const std::size_t first = pvs->find("----    1  ----"), second = pvs->find("----    2  ----");
  ASSERT_NE(first, std::string::npos) << *pvs;
  ASSERT_NE(second, std::string::npos) << *pvs;
  const std::string named = pvs->substr(first, second - first), not_named = pvs->substr(second);
  EXPECT_NE(named.find("The SIMPLE averaging set: B blk\n"), std::string::npos) << named;
  EXPECT_EQ(named.find("The ignored set"), std::string::npos) << named;
  EXPECT_NE(not_named.find("The SIMPLE averaging set: B\n"), std::string::npos) << not_named;
  EXPECT_NE(not_named.find("The ignored set: blk\n"), std::string::npos) << not_named;
}

} // namespace
} // namespace prediction_fit_job_test
} // namespace ondrel::fit_testing
