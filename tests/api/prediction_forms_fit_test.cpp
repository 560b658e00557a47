// Predictions of the factorial data (y, A (3), B (4), blk (6), x) in forms beyond one random factor:
// several random terms, random interactions averaged in or left out. Each row is checked against the
// dense mixed-model equations at the fit's own components (every level written, Moore–Penrose inverse).
#include "../foundation/scratch_dir.hpp"
#include "prediction_dense.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_forms_fit_test {
namespace {

using namespace prediction_data;
using prediction_data::blocks;

class prediction_forms : public ScratchDir {};

std::string job_text(const std::string &fixed, const std::string &random, const std::string &predict,
                     const std::string &items) {
  return "{" + items + R"("model": {"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random +
         R"("}, "predict": [)" + predict + R"(], "options": {)" + converge_tightly + "}}";
}

// A classified variable and its values at the points, in order: a factor's levels, a covariate's values.
struct classified {
  std::string name;
  std::vector<std::vector<double>> values;
};

classified every_level(const std::string &name) {
  classified c{name, {}};
  for (int l = 0; l < levels_of(name); ++l)
    c.values.push_back(at_level(levels_of(name), l));
  return c;
}

classified covariate_at(const std::vector<double> &values) {
  classified c{"x", {}};
  for (const double v : values)
    c.values.push_back({v});
  return c;
}

struct statement_case {
  const char *statement;
  std::vector<classified> classify; // the first slowest
  std::set<std::string> random;     // the random terms the rows include
  dense_point averaged = {};        // weights other than equal ones
};

// The rows of a statement: every combination of the classified values (the first slowest), the other
// factors at equal weights (or the case's) and x at its mean.
std::vector<std::vector<double>> rows_of(const dense_model &m, const factorial &f, const statement_case &c) {
  dense_point p{
      {"A", equal_weights(na)}, {"B", equal_weights(nb)}, {"blk", equal_weights(blocks)}, {"x", {f.x_mean}}};
  for (const auto &[name, values] : c.averaged)
    p[name] = values;
  std::vector<std::vector<double>> rows;
  std::vector<std::size_t> at(c.classify.size(), 0);
  for (;;) {
    for (std::size_t i = 0; i < c.classify.size(); ++i)
      p[c.classify[i].name] = c.classify[i].values[at[i]];
    rows.push_back(m.row(p, c.random));
    std::size_t i = c.classify.size();
    while (i > 0 && ++at[i - 1] == c.classify[i - 1].values.size())
      at[--i] = 0;
    if (i == 0)
      return rows;
  }
}

// Fits the job of `cases` (with the job items `items`) and checks each statement's table against the
// dense rows; returns the dense solution for further checks.
dense_solution expect_statements(fit_host &host, const factorial &f, const dense_model &m,
                                 const std::string &fixed, const std::string &random,
                                 const std::vector<statement_case> &cases, const std::string &items = "") {
  std::string predict;
  for (const statement_case &c : cases)
    predict += (predict.empty() ? "" : ", ") + std::string(c.statement);
  EXPECT_EQ(host.dataset(f.d), 0);
  const int32_t status = host.process(job_text(fixed, random, predict, items));
  EXPECT_LE(status, 0) << host.all_messages();
  if (status > 0)
    return {};
  const dense_solution s = m.fitted(host, f);
  for (std::size_t j = 0; j < cases.size(); ++j) {
    SCOPED_TRACE(cases[j].statement);
    expect_prediction_rows(host, "TABLE_PREDICT_" + std::to_string(j + 1), rows_of(m, f, cases[j]), s);
  }
  return s;
}

void expect_statements(const dense_model &m, const std::string &fixed, const std::string &random,
                       const std::vector<statement_case> &cases, const std::string &items = "") {
  fit_host host;
  expect_statements(host, factorial_with_covariate(false), m, fixed, random, cases, items);
}

// A random interaction of two fixed factors is averaged in over the factor not classified (both have a
// fixed main effect); "exrandom" and "ignore" leave it out, "use" adds the random block averaged.
TEST_F(prediction_forms, RandomInteractionOfFixedFactorsIsAveragedIn) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"x"}}, .random = {{"blk"}, {"A", "B"}}};
  expect_statements(m, "mu + A + B + x", "blk + A:B",
                    {{R"({"classify": "A"})", {every_level("A")}, {"A:B"}},
                     {R"({"classify": "A", "options": {"exrandom": true}})", {every_level("A")}, {}},
                     {R"({"classify": "A:B"})", {every_level("A"), every_level("B")}, {"A:B"}},
                     {R"({"classify": "B"})", {every_level("B")}, {"A:B"}},
                     {R"({"classify": "A", "use": "blk"})", {every_level("A")}, {"A:B", "blk"}},
                     {R"({"classify": "A", "ignore": "A:B"})", {every_level("A")}, {}}});
}

// A random interaction with a factor that is random only (blk) is left out when that factor is averaged,
// unless named with "use"; classifying blk brings in both random terms, B averaged.
TEST_F(prediction_forms, RandomInteractionWithARandomOnlyFactor) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}, {"B", "blk"}}};
  expect_statements(m, "mu + A + B + A:B + x", "blk + B:blk",
                    {{R"({"classify": "A"})", {every_level("A")}, {}},
                     {R"({"classify": "A", "use": "B:blk"})", {every_level("A")}, {"B:blk"}},
                     {R"({"classify": "blk"})", {every_level("blk")}, {"blk", "B:blk"}},
                     {R"({"classify": "B:blk"})", {every_level("B"), every_level("blk")}, {"blk", "B:blk"}}});
}

// Default and given averaging weights (for a fixed and for the random factor), a covariate classified at
// given values and at the points of a "pval" line, and the covariate classified with a factor.
TEST_F(prediction_forms, AveragingWeightsAndCovariatePoints) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};
  const std::vector<double> b_weights{0.1, 0.2, 0.3, 0.4};
  expect_statements(m, "mu + A + B + A:B + x", "blk",
                    {{R"({"classify": "A", "average": {"B": [0.1, 0.2, 0.3, 0.4]}})",
                      {every_level("A")},
                      {},
                      {{"B", b_weights}}},
                     {R"({"classify": "A", "average": "B"})", {every_level("A")}, {}},
                     // Fewer weights than levels: the levels without one get nothing.
                     {R"({"classify": "A", "average": {"B": [0.5, 0.5]}})",
                      {every_level("A")},
                      {},
                      {{"B", {0.5, 0.5, 0.0, 0.0}}}},
                     // Weights for the random factor average it in with them.
                     {R"({"classify": "A", "average": {"blk": [0.5, 0.25, 0.25, 0, 0, 0]}})",
                      {every_level("A")},
                      {"blk"},
                      {{"blk", {0.5, 0.25, 0.25, 0.0, 0.0, 0.0}}}},
                     {R"({"classify": "x", "levels": [0, 0.5]})", {covariate_at({0.0, 0.5})}, {}},
                     {R"({"classify": "A:x", "levels": {"x": [-0.25, 0.75]}})",
                      {every_level("A"), covariate_at({-0.25, 0.75})},
                      {}},
                     {R"({"classify": "B", "average": {"A": [0.5, 0.5, 0]}, "use": "blk"})",
                      {every_level("B")},
                      {"blk"},
                      {{"A", {0.5, 0.5, 0.0}}}}});
  expect_statements(m, "mu + A + B + A:B + x", "blk",
                    {{R"({"classify": "x"})", {covariate_at({-0.5, 0.0, 0.5})}, {}},
                     {R"({"classify": "x:A"})", {covariate_at({-0.5, 0.0, 0.5}), every_level("A")}, {}},
                     {R"({"classify": "A"})", {every_level("A")}, {}}},
                    R"("pval": "!PVAL x -0.5 0 0.5", )");
  // Fewer weights than levels are noticed.
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job_text("mu + A + B + A:B + x", "blk",
                                  R"({"classify": "A", "average": {"B": [0.5, 0.5]}})", "")),
            0);
  const std::vector<std::string> said = host.messages();
  const auto at = std::find(said.begin(), said.end(), "in averaging B with 4 levels for predict statement 1");
  ASSERT_NE(at, said.end()) << host.all_messages();
  ASSERT_NE(at + 1, said.end());
  EXPECT_EQ(at[1], "any excess weights are ignored and &any shortfall are treated as zero");
}

// Interactions with the covariate: A:x fixed (x at its mean or at given values within each A level) and
// the random slopes x:blk, left out when blk is averaged unless named.
TEST_F(prediction_forms, InteractionsWithTheCovariate) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "x"}}, .random = {{"blk"}, {"x", "blk"}}};
  expect_statements(
      m, "mu + A + B + A:x", "blk + x:blk",
      {{R"({"classify": "A"})", {every_level("A")}, {}},
       {R"({"classify": "A:x", "levels": {"x": [0, 1]}})", {every_level("A"), covariate_at({0.0, 1.0})}, {}},
       {R"({"classify": "A", "use": "x:blk"})", {every_level("A")}, {"x:blk"}},
       {R"({"classify": "blk"})", {every_level("blk")}, {"blk", "x:blk"}}});
}

// A present list of A and B (one A:B cell empty): classifying A, each level averages the B levels that
// occur with it with equal weights, and the other way round; classifying A:B, the empty cell has no
// row. A list with the random factor takes its effects at the cells with data. The statements follow one
// without a present table, so their rows start after its rows.
TEST_F(prediction_forms, PresentListAveragesTheCellsWithData) {
  const int a_empty = 1, b_empty = 2;
  const factorial f = factorial_with_covariate(false, a_empty * nb + b_empty);
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job_text("mu + A + B + A:B + x", "blk",
                                  R"({"classify": "B", "average": {"A": [0.5, 0, 0.5]}},)"
                                  R"( {"classify": "A", "present": ["A", "B"]},)"
                                  R"( {"classify": "B", "present": ["A", "B"]},)"
                                  R"( {"classify": "A:B", "present": ["A", "B"]},)"
                                  R"( {"classify": "A", "levels": [1, 3], "present": ["A", "B"]},)"
                                  R"( {"classify": "A", "present": "B"},)"
                                  R"( {"classify": "A", "present": ["A", "B", "blk"]})",
                                  "")),
            0)
      << host.all_messages();
  const std::vector<std::string> said = host.messages();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "the factor order in predict table 4 has been switched to overcome a labelling issue "
                      "arising from the coding of the present table"),
            said.end())
      << host.all_messages();
  const dense_solution s = m.fitted(host, f);
  bool occupied[na][nb] = {};
  for (std::size_t r = 0; r < f.a.size(); ++r)
    occupied[f.a[r]][f.b[r]] = true;
  // The row of the cells `cells` (A level, B level), each with equal weight.
  const auto mean_of = [&](const std::vector<std::pair<int, int>> &cells) {
    std::vector<double> row;
    for (const auto &[a, b] : cells) {
      const std::vector<double> r = m.row({{"A", at_level(na, a)},
                                           {"B", at_level(nb, b)},
                                           {"blk", equal_weights(blocks)},
                                           {"x", {f.x_mean}}});
      row.resize(r.size(), 0.0);
      for (std::size_t e = 0; e < r.size(); ++e)
        row[e] += r[e] / static_cast<double>(cells.size());
    }
    return row;
  };
  std::vector<std::vector<double>> first_rows, a_rows, b_rows;
  for (int b = 0; b < nb; ++b)
    first_rows.push_back(m.row(
        {{"A", {0.5, 0.0, 0.5}}, {"B", at_level(nb, b)}, {"blk", equal_weights(blocks)}, {"x", {f.x_mean}}}));
  for (int a = 0; a < na; ++a) {
    std::vector<std::pair<int, int>> cells;
    for (int b = 0; b < nb; ++b)
      if (occupied[a][b])
        cells.emplace_back(a, b);
    a_rows.push_back(mean_of(cells));
  }
  for (int b = 0; b < nb; ++b) {
    std::vector<std::pair<int, int>> cells;
    for (int a = 0; a < na; ++a)
      if (occupied[a][b])
        cells.emplace_back(a, b);
    b_rows.push_back(mean_of(cells));
  }
  expect_prediction_rows(host, "TABLE_PREDICT_1", first_rows, s);
  expect_prediction_rows(host, "TABLE_PREDICT_2", a_rows, s);
  expect_prediction_rows(host, "TABLE_PREDICT_3", b_rows, s);
  // The A:B table takes the factor order of the present table (B first), with a notice; each row is the
  // cell its labels name (B, then A), the empty cell left out.
  const std::vector<std::string> first = host.texts("TABLE_PREDICT_4:LABEL_1"),
                                 second = host.texts("TABLE_PREDICT_4:LABEL_2");
  ASSERT_EQ(first.size(), second.size());
  ASSERT_EQ(first.size(), static_cast<std::size_t>(na * nb - 1)) << host.all_messages();
  std::vector<std::vector<double>> ab_rows;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const int a = std::stoi(second[i]) - 1, b = std::stoi(first[i]) - 1;
    ASSERT_TRUE(a >= 0 && a < na && b >= 0 && b < nb && occupied[a][b]) << first[i] << ":" << second[i];
    ab_rows.push_back(mean_of({{a, b}}));
  }
  expect_prediction_rows(host, "TABLE_PREDICT_4", ab_rows, s);
  // Named levels restrict the present table to them.
  expect_prediction_rows(host, "TABLE_PREDICT_5", {a_rows[0], a_rows[2]}, s);
  // Over the B levels present anywhere (all four): the A level with the empty cell has no estimable row.
  std::vector<std::vector<double>> all_b;
  for (const int a : {0, 2})
    all_b.push_back(m.row({{"A", at_level(na, a)},
                           {"B", equal_weights(nb)},
                           {"blk", equal_weights(blocks)},
                           {"x", {f.x_mean}}}));
  expect_prediction_rows(host, "TABLE_PREDICT_6", all_b, s);
  // Over the B:blk cells with data at each A level: the block effects come in at those cells.
  std::vector<std::vector<double>> with_blocks;
  for (int a = 0; a < na; ++a) {
    std::set<std::pair<int, int>> cells;
    for (std::size_t r = 0; r < f.a.size(); ++r)
      if (f.a[r] == a)
        cells.emplace(f.b[r], f.k[r]);
    std::vector<double> row;
    for (const auto &[b, k] : cells) {
      const std::vector<double> r = m.row(
          {{"A", at_level(na, a)}, {"B", at_level(nb, b)}, {"blk", at_level(blocks, k)}, {"x", {f.x_mean}}},
          {"blk"});
      row.resize(r.size(), 0.0);
      for (std::size_t e = 0; e < r.size(); ++e)
        row[e] += r[e] / static_cast<double>(cells.size());
    }
    with_blocks.push_back(row);
  }
  expect_prediction_rows(host, "TABLE_PREDICT_7", with_blocks, s);
}

// A covariate in a present list marks a record present where it is not zero (a record keeps no pair of a
// covariate at 0), and the points take it at 1: with x an indicator (0 in the A:B cells with (a + b) mod
// 4 = 3, counting from 0, at B level 3 and in a third of the records), each A level averages the B levels
// where x is 1 with it ("present": ["A", "B", "x"]), or anywhere ("present": ["B", "x"]), at x = 1.
TEST_F(prediction_forms, ACovariatePresentCountsTheRecordsWhereItIsNotZero) {
  factorial f = factorial_with_covariate(false);
  const auto n = static_cast<std::size_t>(f.d.nrow);
  bool with_a[na][nb] = {}, anywhere[nb] = {};
  for (std::size_t i = 0, r = 0; i < n; ++i) {
    const int a = static_cast<int>(f.d.data[n + i]) - 1, b = static_cast<int>(f.d.data[2 * n + i]) - 1;
    double &x = f.d.data[4 * n + i];
    x = (a + b) % 4 != 3 && b != 2 && i % 3 != 0 ? 1.0 : 0.0;
    if (std::isnan(f.d.data[i]))
      continue;
    f.x[r++] = x;
    if (x != 0.0)
      with_a[a][b] = anywhere[b] = true;
  }
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job_text("mu + A + B + A:B + x", "blk",
                                  R"({"classify": "A", "present": ["A", "B", "x"]},)"
                                  R"( {"classify": "A", "present": ["B", "x"]})",
                                  "")),
            0)
      << host.all_messages();
  const dense_solution s = m.fitted(host, f);
  std::vector<std::vector<double>> own, any;
  for (int a = 0; a < na; ++a) {
    for (const bool own_cells : {true, false}) {
      std::vector<double> row;
      int cells = 0;
      for (int b = 0; b < nb; ++b) {
        if (!(own_cells ? with_a[a][b] : anywhere[b]))
          continue;
        const std::vector<double> r = m.row(
            {{"A", at_level(na, a)}, {"B", at_level(nb, b)}, {"blk", equal_weights(blocks)}, {"x", {1.0}}});
        row.resize(r.size(), 0.0);
        for (std::size_t e = 0; e < r.size(); ++e)
          row[e] += r[e];
        ++cells;
      }
      for (double &v : row)
        v /= cells;
      (own_cells ? own : any).push_back(row);
    }
  }
  expect_prediction_rows(host, "TABLE_PREDICT_1", own, s);
  expect_prediction_rows(host, "TABLE_PREDICT_2", any, s);
}

// Term selections on fixed terms: "ignore": "x" leaves the covariate out of the rows (with its footnote),
// "use": "x" changes nothing of a fixed term, "use": "blk" adds the random term; leaving out A:B leaves no
// estimable row.
TEST_F(prediction_forms, FixedTermsNamedInTheTermSelection) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  expect_statements(
      host, f, m, "mu + A + B + A:B + x", "blk",
      {{R"({"classify": "A", "ignore": "x"})", {every_level("A")}, {}, {{"x", {0.0}}}},
       {R"({"classify": "A", "use": "x"})", {every_level("A")}, {}},
       {R"({"classify": "B", "use": "blk"})", {every_level("B")}, {"blk"}},
       // "except" includes every other term explicitly, the random one too; "onlyuse"
       // leaves out every term it does not name.
       {R"({"classify": "A", "except": "x"})", {every_level("A")}, {"blk"}, {{"x", {0.0}}}},
       {R"({"classify": "A", "onlyuse": ["mu", "A", "B", "A:B"]})", {every_level("A")}, {}, {{"x", {0.0}}}}});
  const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
  EXPECT_NE(notes.find("model term x is ignored in this prediction"), std::string::npos) << notes;
  ASSERT_LE(host.process(
                job_text("mu + A + B + A:B + x", "blk", R"({"classify": "B", "ignore": ["x", "A:B"]})", "")),
            0)
      << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_PREDICT_1:VALUE").empty());
  const std::string aliased = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
  EXPECT_NE(aliased.find("4 non-estimable [aliased] cell(s) may be omitted from the table"),
            std::string::npos)
      << aliased;
}

// Every link the report back-transforms: RETRANS_VALUE = g(VALUE) and APPROX_SE the half width of
// g(VALUE -/+ SE) with g the inverse link; VALUE and SE those of the linear scale; the identity link has
// no back-transformed columns.
TEST_F(prediction_forms, LinksRetransformTheRows) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};
  const factorial f = factorial_with_covariate(false);
  struct link_case {
    const char *link;
    std::function<double(double)> g; // empty: no back-transformed columns
    bool clamped = false;            // the interval is formed around the clamped value
  };
  // The complementary log-log's argument is held within [-11, 2.5] so that exp(exp(.)) stays finite;
  // its interval is taken around the held value, with the SE as it is.
  const auto clamp = [](double e) { return std::clamp(e, -11.0, 2.5); };
  const link_case cases[] = {
      {"identity", {}},
      {"logit", [](double e) { return 1.0 / (1.0 + std::exp(-e)); }},
      {"probit", [](double e) { return 0.5 * std::erfc(-e / std::sqrt(2.0)); }},
      {"cloglog", [](double t) { return 1.0 - std::exp(-std::exp(t)); }, true},
      {"sqrt", [](double e) { return e * e; }},
      {"inverse", [](double e) { return 1.0 / e; }},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.link);
    fit_host host;
    const std::string statement =
        std::string(R"({"classify": "A", "options": {"exrandom": true, "link": ")") + c.link + R"("}})";
    const dense_solution s = expect_statements(host, f, m, "mu + A + B + A:B + x", "blk",
                                               {{statement.c_str(), {every_level("A")}, {}}});
    const std::vector<double> back = host.reals("TABLE_PREDICT_1:RETRANS_VALUE"),
                              approx = host.reals("TABLE_PREDICT_1:APPROX_SE");
    if (!c.g) {
      EXPECT_TRUE(back.empty());
      EXPECT_EQ(host.reals("TABLE_PREDICT_1:VALUE").size(), 3u);
      continue;
    }
    ASSERT_EQ(back.size(), 3u) << host.all_messages();
    ASSERT_EQ(approx.size(), 3u);
    for (int a = 0; a < na; ++a) {
      const auto [v, e] = s.predict(m.row({{"A", at_level(na, a)},
                                           {"B", equal_weights(nb)},
                                           {"blk", equal_weights(blocks)},
                                           {"x", {f.x_mean}}}));
      const std::size_t i = static_cast<std::size_t>(a);
      const double t = c.clamped ? clamp(v) : v;
      EXPECT_NEAR(back[i], c.g(t), 1e-8 * std::max(1.0, std::abs(c.g(t))));
      const double half = std::abs(c.g(t + e) - c.g(t - e)) / 2.0;
      EXPECT_NEAR(approx[i], half, 1e-8 * std::max(1e-6, half)) << approx[i];
    }
  }
}

// B declared with a fifth level that no record has: averaging B by default (an "average" list without
// weights) takes the four levels with data, so the rows are those of four levels; equal weights over
// the five reach the empty level and leave no estimable row.
TEST_F(prediction_forms, DefaultAveragingWeightsSkipLevelsWithoutData) {
  factorial f = factorial_with_covariate(false);
  f.d.dataset = oracle::detail::describe("factorial", f.d.nrow,
                                         {R"({"name": "y"})", oracle::detail::factor("A", na),
                                          oracle::detail::factor("B", nb + 1),
                                          oracle::detail::factor("blk", blocks), R"({"name": "x"})"});
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};
  fit_host host;
  expect_statements(host, f, m, "mu + A + B + A:B + x", "blk",
                    {{R"({"classify": "A", "average": "B"})", {every_level("A")}, {}}});
  ASSERT_LE(host.process(job_text("mu + A + B + A:B + x", "blk", R"({"classify": "A"})", "")), 0)
      << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_PREDICT_1:VALUE").empty()) << host.all_messages();
}

// An interaction named in a present or average list would be matched by a data column it does not
// have (another factor's): refused with a message, no fit.
TEST_F(prediction_forms, InteractionsInPresentOrAverageListsAreRefused) {
  const factorial f = factorial_with_covariate(false);
  struct case_t {
    const char *statement;
    const char *message;
  };
  const case_t cases[] = {
      {R"({"classify": "A:B", "present": "A:B"})",
       "A:B in predict present statement is an interaction, name its factors"},
      {R"({"classify": "A", "average": "A:B"})",
       "A:B in predict average statement is an interaction, name its factors"},
      {R"({"classify": "A", "average": {"A:B": [1]}})",
       "A:B in predict average statement is an interaction, name its factors"},
  };
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_GT(host.process(job_text("mu + A + B + A:B + x", "blk", c.statement, "")), 0);
    const std::vector<std::string> said = host.messages();
    EXPECT_NE(std::find(said.begin(), said.end(), c.message), said.end()) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace prediction_forms_fit_test
} // namespace ondrel::fit_testing
