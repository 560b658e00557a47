// The comparisons of a predict statement end to end through codr.h, on the blocks job (trt fixed,
// blk random, a tenth of the responses missing): the Var(PV), SED, t-difference, critical-value and
// second-stage weight tables against the dense mixed-model equations at the dense REML fit's ratio,
// VPV = s2 L C^-1 L' with L the rows mu + trt level (blk left out, it has no fixed main effect).
#include "dense_mme.hpp"
#include "fit_host.hpp"
#include "report_files_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_comparisons_job_test {
namespace {

constexpr int levels = 4;

// Predicted values and their variance matrix from the dense equations at the dense fit's ratio: one
// column of L per predicted value, over all equations (mu, trt levels 2..4, the 15 blocks).
struct dense_predictions {
  std::vector<double> pv;
  oracle::matrix v; // s2 L' C^-1 L
};

dense_predictions predictions(const oracle::matrix &L) {
  const oracle::problem &pb = blocks().pb;
  const oracle::fit &f = blocks_fit();
  const dense_mme m = dense_equations(pb, f.gamma);
  const oracle::matrix cinv = oracle::cholesky(m.C).inverse();
  const oracle::matrix b = oracle::multiply(cinv, m.rhs);
  dense_predictions d;
  const oracle::matrix pv = oracle::multiply(L, b, true);
  for (int t = 0; t < L.cols; ++t)
    d.pv.push_back(pv(t, 0));
  d.v = oracle::multiply(L, oracle::multiply(cinv, L), true);
  for (double &x : d.v.a)
    x *= f.sigma2;
  return d;
}

constexpr int blocks_count = 15, equations = levels + blocks_count;

// L of trt level t (from 0): mu plus its effect (level 1 is in mu); with block k (from 0) when k >= 0.
void trt_row(oracle::matrix &L, int column, int t, int k = -1) {
  L(0, column) = 1.0;
  if (t > 0)
    L(t, column) = 1.0;
  if (k >= 0)
    L(levels + k, column) = 1.0;
}

dense_predictions trt_predictions() {
  oracle::matrix L(equations, levels);
  for (int t = 0; t < levels; ++t)
    trt_row(L, t, t);
  return predictions(L);
}

double sed(const dense_predictions &d, int i, int j) {
  return std::sqrt(d.v(i, i) + d.v(j, j) - 2.0 * d.v(i, j));
}

// a within `relative` of b, or of 1 for |b| below 1 (t statistics and values near 0).
::testing::AssertionResult near(double a, double b, double relative) {
  return near_relative(a, b, std::abs(b) >= 1.0 ? relative : relative / std::max(std::abs(b), 1e-300));
}

// The numbers after "min", "mean" and "max" in a footnote.
std::vector<double> footnote_numbers(const std::string &note) {
  std::vector<double> out;
  for (const char *word : {"min ", "mean ", "max "}) {
    const std::size_t at = note.find(word);
    out.push_back(at == std::string::npos ? std::nan("")
                                          : std::stod(note.substr(at + std::string(word).size())));
  }
  return out;
}

// The footnote texts of a table in the order given.
std::vector<std::string> footnotes(fit_host &host, const std::string &table) {
  const std::string json = codr_testing::output_json(&host.h, table + ":FOOTNOTES").text;
  const std::string key = R"("text": ")";
  std::vector<std::string> out;
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    std::string text;
    for (at += key.size(); at < json.size() && json[at] != '"'; ++at) {
      if (json[at] == '\\' && at + 1 < json.size())
        ++at;
      text += json[at];
    }
    out.push_back(text);
  }
  return out;
}

// The footnote of TABLE_PREDICT_1 on the standard errors of difference gives their minimum, mean and
// maximum to its four decimals.
void expect_sed_footnote(fit_host &host, double lo, double mean, double hi) {
  const std::vector<std::string> notes = footnotes(host, "TABLE_PREDICT_1");
  const auto note = std::find_if(notes.begin(), notes.end(), [](const std::string &n) {
    return n.rfind("standard error of difference: min ", 0) == 0;
  });
  ASSERT_NE(note, notes.end()) << codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
  const std::vector<double> summary = footnote_numbers(*note);
  const double want[3] = {lo, mean, hi};
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(summary[k], want[k], 0.5e-4 + 1e-9) << *note;
}

// ---- studentized range, by numerical integration ------------------------------------------------

double normal_cdf(double z) {
  return 0.5 * std::erfc(-z / std::numbers::sqrt2);
}

// Simpson's rule of f over [lo, hi] with n (even) intervals.
template <class F> double simpson(F f, double lo, double hi, int n) {
  const double h = (hi - lo) / n;
  double s = f(lo) + f(hi);
  for (int i = 1; i < n; ++i)
    s += (i % 2 == 1 ? 4.0 : 2.0) * f(lo + i * h);
  return s * h / 3.0;
}

// P(range of k standard normals <= w).
double range_cdf(double w, int k) {
  return simpson(
      [&](double z) {
        const double phi = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi);
        return k * phi * std::pow(normal_cdf(z) - normal_cdf(z - w), k - 1);
      },
      -8.0, 8.0, 320);
}

// P(Q <= q) for the studentized range of k means on nu df: the range over s, s^2 ~ chi2(nu) / nu, whose
// density is negligible beyond 9 of its standard deviations below 1 and 14 above.
double studentized_range_cdf(double q, int k, double nu) {
  const double spread = 1.0 / std::sqrt(2.0 * nu), lo = std::max(1e-9, 1.0 - 9.0 * spread),
               hi = 1.0 + 14.0 * spread;
  const double c = std::log(nu) * nu / 2.0 - std::lgamma(nu / 2.0) - (nu / 2.0 - 1.0) * std::log(2.0);
  return simpson(
      [&](double s) {
        return std::exp(c + (nu - 1.0) * std::log(s) - nu * s * s / 2.0) * range_cdf(q * s, k);
      },
      lo, hi, 240);
}

// The upper p point of the studentized range, by the secant method from a bracketing start.
double studentized_range_upper(double p, int k, double nu) {
  double a = 1.0, b = 12.0;
  double fa = 1.0 - p - studentized_range_cdf(a, k, nu), fb = 1.0 - p - studentized_range_cdf(b, k, nu);
  for (int i = 0; i < 60 && std::abs(b - a) > 1e-10; ++i) {
    const double m = b - fb * (b - a) / (fb - fa), fm = 1.0 - p - studentized_range_cdf(m, k, nu);
    if (std::abs(fm) < 1e-13)
      return m;
    if ((fm > 0.0) == (fa > 0.0)) // keep the root bracketed (Illinois step)
      a = m, fa = fm, fb /= 2.0;
    else
      b = m, fb = fm, fa /= 2.0;
  }
  return 0.5 * (a + b);
}

// Bonferroni: the c with P(|t_df| > c) = alpha / (k (k - 1) / 2), by bisection.
double bonferroni_value(double alpha, int k, double df) {
  const double target = alpha / (k * (k - 1) / 2.0);
  double lo = 0.0, hi = 100.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (oracle::f_upper_tail(mid * mid, 1.0, df) > target ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

class prediction_comparisons : public ::testing::Test {};

// Every table of "vpv", "sed", "tdiff" and "twostageweights" for classify trt, and the SED footnote.
TEST_F(prediction_comparisons, BlocksJobTablesAgainstTheDenseEquations) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "predict": [)"
                          R"({"classify": "trt", "options": {"vpv": true, "sed": true, "tdiff": true,)"
                          R"( "twostageweights": true}}], "options": {)" +
                          converge_tightly + "}}";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  expect_loglik_and_components(host, blocks_fit());
  const dense_predictions d = trt_predictions();
  const double tol = 1e-6;

  const std::vector<double> value = host.reals("TABLE_PREDICT_1:VALUE"),
                            se = host.reals("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(levels)) << host.all_messages();
  for (int i = 0; i < levels; ++i) {
    EXPECT_TRUE(near(value[i], d.pv[i], tol)) << i;
    EXPECT_TRUE(near(se[i], std::sqrt(d.v(i, i)), tol)) << i;
  }

  // Var(PV): each row PV_i, then V(i, 1..i).
  const std::vector<double> var = host.reals("TABLE_PREDICT_VAR_1:VALUES");
  ASSERT_EQ(var.size(), static_cast<std::size_t>(levels + levels * (levels + 1) / 2)) << host.all_messages();
  std::size_t at = 0;
  for (int i = 0; i < levels; ++i) {
    EXPECT_TRUE(near(var[at++], d.pv[i], tol)) << "PV " << i;
    for (int j = 0; j <= i; ++j)
      EXPECT_TRUE(near(var[at++], d.v(i, j), tol)) << "V " << i << " " << j;
  }

  // SED: each row PV_i, then SED(i, j), j < i; the footnote their minimum, mean and maximum.
  const std::vector<double> seds = host.reals("TABLE_PREDICT_SED_1:VALUES");
  ASSERT_EQ(seds.size(), static_cast<std::size_t>(levels * (levels + 1) / 2)) << host.all_messages();
  double lo = 1e300, hi = 0.0, sum = 0.0;
  at = 0;
  for (int i = 0; i < levels; ++i) {
    EXPECT_TRUE(near(seds[at++], d.pv[i], tol)) << "PV " << i;
    for (int j = 0; j < i; ++j) {
      const double s = sed(d, i, j);
      EXPECT_TRUE(near(seds[at++], s, tol)) << "SED " << i << " " << j;
      lo = std::min(lo, s), hi = std::max(hi, s), sum += s;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_sed_footnote(host, lo, sum / (levels * (levels - 1) / 2), hi));

  // t-differences: each row PV_i, then (PV_i - PV_j) / SED(i, j).
  const std::vector<double> tdiff = host.reals("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(tdiff.size(), static_cast<std::size_t>(levels * (levels + 1) / 2)) << host.all_messages();
  at = 0;
  for (int i = 0; i < levels; ++i) {
    EXPECT_TRUE(near(tdiff[at++], d.pv[i], tol)) << "PV " << i;
    for (int j = 0; j < i; ++j)
      EXPECT_TRUE(near(tdiff[at++], (d.pv[i] - d.pv[j]) / sed(d, i, j), tol)) << "t " << i << " " << j;
  }

  // Critical values at the DenDF of trt in the Wald table (its second row, after mu).
  const std::vector<double> wald_ddf = host.reals("TABLE_WALD:DENDF");
  ASSERT_EQ(wald_ddf.size(), 2u) << host.all_messages();
  const double df = wald_ddf[1];
  EXPECT_EQ(host.texts("TABLE_PREDICT_TDIFF_CRITICAL1_1:FACTOR"), std::vector<std::string>(3, "trt"));
  const std::vector<double> ddf = host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:DDF"),
                            level = host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:LEVEL"),
                            tukey = host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:TUKEY"),
                            bonferroni = host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:BONFERRONI");
  ASSERT_EQ(ddf.size(), 3u) << host.all_messages();
  ASSERT_EQ(tukey.size(), 3u);
  ASSERT_EQ(bonferroni.size(), 3u);
  EXPECT_EQ(level, (std::vector<double>{5.0, 1.0, 0.1}));
  // The table interpolates linearly in df between its grid points.
  const double grid[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 100, 150, 200};
  const double *upper = std::upper_bound(std::begin(grid), std::end(grid), std::trunc(df));
  ASSERT_TRUE(upper != std::begin(grid) && upper != std::end(grid)) << df;
  const double df_lo = upper[-1], df_hi = upper[0];
  const float alpha[] = {0.05f, 0.01f, 0.001f};
  for (int a = 0; a < 3; ++a) {
    SCOPED_TRACE(level[a]);
    EXPECT_DOUBLE_EQ(ddf[a], df);
    const double q_lo = studentized_range_upper(alpha[a] / 2.0, levels, df_lo) / std::numbers::sqrt2,
                 q_hi = studentized_range_upper(alpha[a] / 2.0, levels, df_hi) / std::numbers::sqrt2;
    EXPECT_NEAR(tukey[a], q_lo + (q_hi - q_lo) * (df - df_lo) / (df_hi - df_lo), 2e-5);
    EXPECT_NEAR(bonferroni[a], bonferroni_value(alpha[a], levels, df), 1e-4);
  }
  EXPECT_TRUE(host.reals("TABLE_PREDICT_TDIFF_CRITICAL2_1:TUKEY").empty());
  // trt is the first row of the Wald summary (the last fixed term comes first), which gives no df
  // footnote; the critical values are there, so no footnote says they are not.
  EXPECT_EQ(codr_testing::output_json(&host.h, "TABLE_PREDICT_TDIFF_1:FOOTNOTES").text.find("not available"),
            std::string::npos);

  // Second-stage weights: the diagonal of VPV^-1, times S2 (the effective replication).
  const std::optional<double> s2 = host.real_scalar("SCALAR_SIGMA2");
  ASSERT_TRUE(s2) << host.all_messages();
  EXPECT_TRUE(near_relative(*s2, blocks_fit().sigma2, 1e-6));
  const oracle::matrix w = oracle::cholesky(d.v).inverse();
  const std::vector<double> c1 = host.reals("TABLE_PREDICT_HERON_1:C1"),
                            c2 = host.reals("TABLE_PREDICT_HERON_1:C2");
  ASSERT_EQ(c1.size(), static_cast<std::size_t>(levels)) << host.all_messages();
  ASSERT_EQ(c2.size(), static_cast<std::size_t>(levels));
  for (int i = 0; i < levels; ++i) {
    EXPECT_TRUE(near(c1[i], d.pv[i], tol)) << i;
    EXPECT_TRUE(near_relative(c2[i], *s2 * w(i, i), tol)) << i;
  }
  const std::string titles = codr_testing::output_json(&host.h, "TABLE_PREDICT_HERON_1:TITLES").text;
  char scale[32];
  std::snprintf(scale, sizeof scale, "%.7g", *s2);
  EXPECT_NE(titles.find("Predicted values with Effective Replication (ER)"), std::string::npos) << titles;
  EXPECT_NE(titles.find(std::string("Divide ER by variance (") + scale), std::string::npos) << titles;
}

// A two-way statement, trt by blk (a random factor classified), without fitted margins: its 60 cells
// are compared as one set (one SED footnote over all pairs), the t-differences have the critical values
// of trt alone (k = 60 cells), and there is no second critical-value table.
TEST_F(prediction_comparisons, TwoWayStatementWithoutMargins) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  const std::string job =
      R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "predict": [)"
      R"({"classify": "trt:blk", "options": {"sed": true, "tdiff": true}}], "options": {)" +
      converge_tightly + "}}";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  const int n = levels * blocks_count;
  oracle::matrix L(equations, n);
  for (int t = 0; t < levels; ++t)
    for (int k = 0; k < blocks_count; ++k)
      trt_row(L, t * blocks_count + k, t, k);
  const dense_predictions d = predictions(L);
  const std::vector<double> value = host.reals("TABLE_PREDICT_1:VALUE"),
                            se = host.reals("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(n)) << host.all_messages();
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(near(value[i], d.pv[i], 1e-6)) << i;
    EXPECT_TRUE(near(se[i], std::sqrt(d.v(i, i)), 1e-6)) << i;
  }
  const std::vector<double> seds = host.reals("TABLE_PREDICT_SED_1:VALUES"),
                            tdiff = host.reals("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(seds.size(), static_cast<std::size_t>(n * (n + 1) / 2)) << host.all_messages();
  ASSERT_EQ(tdiff.size(), seds.size());
  EXPECT_TRUE(host.reals("TABLE_PREDICT_VAR_1:VALUES").empty());
  EXPECT_TRUE(host.reals("TABLE_PREDICT_HERON_1:C1").empty());
  double lo = 1e300, hi = 0.0, sum = 0.0;
  std::size_t at = 0;
  for (int i = 0; i < n; ++i, ++at) {
    EXPECT_TRUE(near(seds[at], d.pv[i], 1e-6)) << "PV " << i;
    EXPECT_DOUBLE_EQ(tdiff[at], seds[at]) << "PV " << i;
    for (int j = 0; j < i; ++j) {
      ++at;
      const double s = sed(d, i, j);
      EXPECT_TRUE(near(seds[at], s, 1e-6)) << "SED " << i << " " << j;
      EXPECT_TRUE(near(tdiff[at], (d.pv[i] - d.pv[j]) / s, 1e-6)) << "t " << i << " " << j;
      lo = std::min(lo, s), hi = std::max(hi, s), sum += s;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_sed_footnote(host, lo, sum / (n * (n - 1) / 2), hi));
  EXPECT_EQ(codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text.find("for same level of"),
            std::string::npos);

  const std::vector<double> wald_ddf = host.reals("TABLE_WALD:DENDF");
  ASSERT_EQ(wald_ddf.size(), 2u) << host.all_messages();
  EXPECT_EQ(host.texts("TABLE_PREDICT_TDIFF_CRITICAL1_1:FACTOR"), std::vector<std::string>(3, "trt"));
  const std::vector<double> ddf = host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:DDF"),
                            bonferroni = host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:BONFERRONI");
  ASSERT_EQ(ddf.size(), 3u);
  ASSERT_EQ(bonferroni.size(), 3u);
  const float alpha[] = {0.05f, 0.01f, 0.001f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_DOUBLE_EQ(ddf[a], wald_ddf[1]);
    EXPECT_NEAR(bonferroni[a], bonferroni_value(alpha[a], n, wald_ddf[1]), 1e-4);
  }
  EXPECT_TRUE(host.reals("TABLE_PREDICT_TDIFF_CRITICAL2_1:TUKEY").empty());
}

// Without denominator df ("den_df": "none") the t-differences come without critical values, and two
// footnotes say why.
TEST_F(prediction_comparisons, NoDenominatorDfNoCriticalValues) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "predict": [)"
                          R"({"classify": "trt", "options": {"tdiff": true}}], "wald": {"den_df": "none"},)"
                          R"( "options": {)" +
                          converge_tightly + "}}";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_WALD:DENDF").empty());
  const dense_predictions d = trt_predictions();
  const std::vector<double> tdiff = host.reals("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(tdiff.size(), static_cast<std::size_t>(levels * (levels + 1) / 2)) << host.all_messages();
  std::size_t at = 0;
  for (int i = 0; i < levels; ++i) {
    EXPECT_TRUE(near(tdiff[at++], d.pv[i], 1e-6)) << "PV " << i;
    for (int j = 0; j < i; ++j)
      EXPECT_TRUE(near(tdiff[at++], (d.pv[i] - d.pv[j]) / sed(d, i, j), 1e-6)) << "t " << i << " " << j;
  }
  EXPECT_TRUE(host.texts("TABLE_PREDICT_TDIFF_CRITICAL1_1:FACTOR").empty());
  EXPECT_TRUE(host.reals("TABLE_PREDICT_TDIFF_CRITICAL2_1:TUKEY").empty());
  const std::vector<std::string> notes = footnotes(host, "TABLE_PREDICT_TDIFF_1");
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "critical values for testing these values are not available because",
                       "degrees of freedom are not available and/or the table is too complex"}));
}

class prediction_comparison_files : public scratch_cwd {};

// With report files, the statement's block on the .pvs holds the Var(PV), SED and t-difference tables
// and one line per second-stage weight.
TEST_F(prediction_comparison_files, TheBlockPrintsTheComparisonTables) {
  fit_host host;
  ASSERT_TRUE(write_report_files(host, "cmp"));
  ASSERT_EQ(host.dataset(blocks()), 0);
  const std::string job = R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "predict": [)"
                          R"({"classify": "trt", "options": {"vpv": true, "sed": true, "tdiff": true,)"
                          R"( "twostageweights": true}}], "options": {)" +
                          converge_tightly + "}}";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  const std::optional<std::string> pvs = report_file_text(".pvs");
  ASSERT_TRUE(pvs) << host.all_messages();
  const std::string &t = *pvs;
  for (const char *title : {"Predicted values with Var(PV)", "Predicted values with SED(PV)",
                            "Predicted values with t statistics", "standard error of difference: min "})
    EXPECT_NE(t.find(title), std::string::npos) << title << "\n" << t;
  std::size_t heron = 0;
  for (std::size_t at = t.find(" Heron: "); at != std::string::npos; at = t.find(" Heron: ", at + 1))
    ++heron;
  EXPECT_EQ(heron, static_cast<std::size_t>(levels)) << t;
}

} // namespace
} // namespace prediction_comparisons_job_test
} // namespace ondrel::fit_testing
