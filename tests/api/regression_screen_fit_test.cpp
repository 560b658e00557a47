// The regression screen through codr.h: a fixed-effects job (intercept, two factors, a covariate and
// their interaction; 60 records) with "screen" and "smx" gives TABLE_AISCREEN whose rows are the least
// squares fits of y on each model's columns, formed in the test (dgels); without "screen" there is no
// such table.
#include "fit_host.hpp"

#include "../fit/reports/screen_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace regression_screen_fit_test {
namespace {

using screen_oracle::column;
using screen_oracle::design_term;
using screen_oracle::model;

// The factor levels repeat with a period of 12 records, so 60 records put 5 in each of the 3 × 4
// cells; a count that left cells empty would change the degrees of freedom the tests expect.
constexpr int records = 60;

// Levels are held from 0 here but written from 1 into `data`, so code that compares them with
// equation labels has to add 1.
struct screen_job {
  oracle::job_data data;
  std::vector<int> a, b; // levels from 0
  column x, y;
};

// Built once from a fixed seed and then shared, so the fit and the least squares check read
// identical numbers.
const screen_job &job() {
  static const screen_job j = [] {
    screen_job s;
    oracle::seeded rng(112);
    const double ea[3] = {0.0, 1.2, -0.7}, eb[4] = {0.0, 0.5, 2.0, -1.0};
    for (int r = 0; r < records; ++r) {
      // A moves fastest and B steps after every three records: record 7 gets a = 1, b = 2.
      const int a = r % 3, b = (r / 3) % 4;
      const double x = 10.0 * rng.uniform();
      s.a.push_back(a);
      s.b.push_back(b);
      s.x.push_back(x);
      // The extra 1.5 falls in a single cell, which gives A:B a real effect that the main effects
      // cannot absorb.
      s.y.push_back(10.0 + ea[a] + eb[b] + 0.3 * x + (a == 2 && b == 1 ? 1.5 : 0.0) + rng.normal());
    }
    oracle::job_data &d = s.data;
    d.names = {"y", "A", "B", "x"};
    d.nrow = records;
    // The values go in column by column, in the order of `names`: all 60 of y, then A, B and x.
    d.data = s.y;
    for (int r = 0; r < records; ++r)
      d.data.push_back(s.a[static_cast<std::size_t>(r)] + 1.0);
    for (int r = 0; r < records; ++r)
      d.data.push_back(s.b[static_cast<std::size_t>(r)] + 1.0);
    d.data.insert(d.data.end(), s.x.begin(), s.x.end());
    d.dataset = oracle::detail::describe(
        "screen", records,
        {R"({"name": "y"})", oracle::detail::factor("A", 3), oracle::detail::factor("B", 4), R"({"name": "x"})"});
    return s;
  }();
  return j;
}

// `options` is spliced in as members of the JSON object, without outer braces; an empty string
// leaves the object empty.
std::string job_text(const std::string &options) {
  return R"({"model": {"response": "y", "fixed": "mu + A + B + x + A:B"}, "options": {)" + options + "}}";
}

// The fit's terms in equation order, read from TABLE_SLN (one row per equation, in that order, labelled
// "mu", "x", "A_2", "A:B_2.003", ...), each equation's column over the records, and those the fit kept:
// the equations whose standard error is not 0.
std::vector<design_term> fitted_terms(fit_host &host) {
  const screen_job &s = job();
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> se = host.reals("TABLE_SLN:SE");
  // 21 equations: 1 for mu, 1 for x, 3 for A, 4 for B and 12 for A:B, aliased ones included.
  EXPECT_EQ(label.size(), 21u);
  EXPECT_EQ(se.size(), label.size());
  std::vector<design_term> terms;
  std::string current;
  for (std::size_t e = 0; e < std::min(label.size(), se.size()); ++e) {
    const std::size_t cut = label[e].find('_');
    const std::string name = label[e].substr(0, cut);
    // "A:B_2.003" splits into "A:B" and "2.003"; `stoi` stops at the point and reads 2, and the
    // text after the point reads as 3.
    const std::string level = cut == std::string::npos ? "" : label[e].substr(cut + 1);
    // A change of name opens a new term, which relies on the equations of a term being adjacent.
    if (terms.empty() || name != current)
      terms.emplace_back();
    current = name;
    // Starting from ones leaves the mu column already complete.
    column c(records, 1.0);
    for (int r = 0; r < records; ++r) {
      const int a = s.a[static_cast<std::size_t>(r)] + 1, b = s.b[static_cast<std::size_t>(r)] + 1;
      double &v = c[static_cast<std::size_t>(r)];
      if (name == "x")
        v = s.x[static_cast<std::size_t>(r)];
      else if (name == "A")
        v = std::stoi(level) == a ? 1.0 : 0.0;
      else if (name == "B")
        v = std::stoi(level) == b ? 1.0 : 0.0;
      else if (name == "A:B")
        v = std::stoi(level) == a && std::stoi(level.substr(level.find('.') + 1)) == b ? 1.0 : 0.0;
      else
        EXPECT_EQ(name, "mu");
    }
    terms.back().columns.push_back(c);
    // An aliased equation keeps its column but is flagged as not kept, so `columns` and `kept`
    // stay parallel.
    terms.back().kept.push_back(se[e] != 0.0);
  }
  EXPECT_EQ(terms.size(), 5u);
  return terms;
}

bool stand_in_warning(fit_host &host) {
  return host.all_messages().find("the regression screen (aiscrn) is not implemented yet") != std::string::npos;
}

TEST(regression_screen_fit, TheScreenOfAFixedEffectsJobIsLeastSquaresOfEachModel) {
  fit_host host;
  ASSERT_EQ(host.dataset(job().data), 0);
  const int32_t status = host.process(job_text(R"("screen": 2, "smx": 3)"));
  ASSERT_LE(status, 0) << host.all_messages();
  EXPECT_FALSE(stand_in_warning(host)) << host.all_messages();

  const std::vector<design_term> terms = fitted_terms(host);
  // Repeated as an assertion because the helper's expectations do not stop the test, and the loops
  // below index five terms.
  ASSERT_EQ(terms.size(), 5u);
  const column &y = job().y;
  // The total sum of squares is not corrected for the mean, since mu is itself a term that a model
  // may leave out.
  double N = 0.0;
  for (double v : y)
    N += v * v;
  int kept = 0;
  for (const design_term &t : terms)
    kept += static_cast<int>(t.df());
  const int dft = kept + (records - kept); // the equations kept and the residual df
  ASSERT_EQ(kept, 13); // 1 + 2 + 3 + 1 + 6

  // Models of 2 to 3 of the 5 terms, matching "screen" and "smx" in the job: 10 + 10 = 20 rows,
  // whose order is checked too.
  const std::vector<model> order = screen_oracle::gray_order(5, 2, 3);
  const std::vector<int32_t> lineno = host.integers("TABLE_AISCREEN:LINENO");
  const std::vector<int32_t> regdf = host.integers("TABLE_AISCREEN:REG_DF");
  const std::vector<int32_t> adjdf = host.integers("TABLE_AISCREEN:ADJ_DF");
  const std::vector<double> regss = host.reals("TABLE_AISCREEN:REG_SS");
  const std::vector<double> adjms = host.reals("TABLE_AISCREEN:ADJ_MS");
  const std::vector<double> adjrs = host.reals("TABLE_AISCREEN:ADJ_RS");
  const std::vector<double> facrs = host.reals("TABLE_AISCREEN:FAC_RS");
  ASSERT_EQ(lineno.size(), order.size()); // C(5,2) + C(5,3)
  std::vector<std::vector<int32_t>> included;
  for (int t = 1; t <= 5; ++t)
    included.push_back(host.integers("TABLE_AISCREEN:INCLUDED_" + std::to_string(t)));
  for (std::size_t row = 0; row < order.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row + 1));
    const model &m = order[row];
    const double rss = screen_oracle::model_rss(y, terms, m);
    int df = 0;
    for (int t = 1; t <= 5; ++t) {
      // Models number their terms from 1, the vector from 0. A model of A and B has 2 + 3 = 5
      // degrees of freedom, leaving 60 − 5 = 55.
      const int d = m.count(t) ? static_cast<int>(terms[static_cast<std::size_t>(t - 1)].df()) : 0;
      df += d;
      ASSERT_EQ(included[static_cast<std::size_t>(t - 1)].size(), order.size());
      EXPECT_EQ(included[static_cast<std::size_t>(t - 1)][row], d) << t;
    }
    const double dfr = dft - df;
    EXPECT_EQ(lineno[row], static_cast<int32_t>(row + 1));
    EXPECT_EQ(regdf[row], df);
    EXPECT_EQ(adjdf[row], dft - df);
    // Comparing N − REG_SS rather than REG_SS makes the tolerance relative to the residual sum of
    // squares, which a much larger N would otherwise swamp.
    EXPECT_TRUE(near_relative(N - regss[row], rss, 1e-10));
    EXPECT_TRUE(near_relative(adjms[row], rss / dfr, 1e-10));
    EXPECT_TRUE(near_relative(1.0 - adjrs[row], rss / N, 1e-10));
    // FAC_RS scales the residual share by total over residual degrees of freedom, 60 / 55 for the
    // model of A and B.
    EXPECT_TRUE(near_relative(1.0 - facrs[row], rss / N * dft / dfr, 1e-10));
  }
}

TEST(regression_screen_fit, AJobWithoutScreenHasNoScreenTable) {
  fit_host host;
  ASSERT_EQ(host.dataset(job().data), 0);
  ASSERT_LE(host.process(job_text("")), 0) << host.all_messages();
  EXPECT_TRUE(host.integers("TABLE_AISCREEN:LINENO").empty());
  EXPECT_FALSE(stand_in_warning(host));
  // Standard errors in the solution table show that the fit did deliver results, so the empty
  // screen table is not just the sign of a job without output.
  EXPECT_FALSE(host.reals("TABLE_SLN:SE").empty());
}

} // namespace
} // namespace regression_screen_fit_test
} // namespace ondrel::fit_testing
