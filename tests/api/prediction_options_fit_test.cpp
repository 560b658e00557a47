// Predictions of the factorial data (y, A (3), B (4), blk (6), x) with the statement options beyond
// the plain forms: user weights over the present table ("prwts"), fitted margins. Each row is checked against
// the dense mixed-model equations at the fit's own components.
#include "../foundation/scratch_dir.hpp"
#include "prediction_dense.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_options_fit_test {
namespace {

using namespace prediction_data;
using prediction_data::blocks;

class prediction_options : public ScratchDir {};

std::string job_text(const std::string &predict) {
  return R"({"model": {"response": "y", "fixed": "mu + A + B + A:B + x", "random": "blk"}, "predict": [)" +
         predict + R"(], "options": {)" + converge_tightly + "}}";
}

const dense_model model{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}}};

// The row of cell (a, b) of A:B with blk at `blk` (included when `with_blk`) and x at its mean.
std::vector<double> cell_row(const factorial &f, int a, int b, const std::vector<double> &blk,
                             bool with_blk) {
  return model.row({{"A", at_level(na, a)}, {"B", at_level(nb, b)}, {"blk", blk}, {"x", {f.x_mean}}},
                   with_blk ? std::set<std::string>{"blk"} : std::set<std::string>{});
}

void add_scaled(std::vector<double> &to, const std::vector<double> &row, double w) {
  to.resize(row.size(), 0.0);
  for (std::size_t e = 0; e < row.size(); ++e)
    to[e] += w * row[e];
}

bool contains(const std::vector<std::string> &said, const std::string &text) {
  return std::find(said.begin(), said.end(), text) != said.end();
}

// The codes without the blanks around them.
std::vector<std::string> trimmed(std::vector<std::string> texts) {
  for (std::string &t : texts) {
    t.erase(0, std::min(t.size(), t.find_first_not_of(' ')));
    t.erase(t.find_last_not_of(' ') + 1);
  }
  return texts;
}

std::string list_of(const std::vector<double> &v) {
  std::string s;
  char text[32];
  for (const double x : v) {
    std::snprintf(text, sizeof text, "%.17g", x);
    s += (s.empty() ? "" : ", ") + std::string(text);
  }
  return "[" + s + "]";
}

// A predict weights list over the A:B present table (one cell empty): each A row is the sum of its
// cells at the given weights. The list in present-list order A, B is rearranged to the table's own
// order (B first, the factor with more levels); the list in B, A order is taken as it is; a weight
// on the empty cell is reported and zeroed; a list one value short is spread over the cells with data
// from the last backwards; a short list in another order than the table's drops its statement.
TEST_F(prediction_options, PredictWeightsListWeightsThePresentCells) {
  const int a_empty = 1, b_empty = 2;
  const factorial f = factorial_with_covariate(false, a_empty * nb + b_empty);
  // Weights by (a, b), within each A level summing to 1 over its cells with data.
  std::vector<double> w(na * nb, 0.0);
  for (int a = 0; a < na; ++a) {
    double sum = 0.0;
    for (int b = 0; b < nb; ++b)
      if (a * nb + b != f.empty)
        sum += w[static_cast<std::size_t>(a * nb + b)] = 1.0 + 0.5 * b + 0.25 * a;
    for (int b = 0; b < nb; ++b)
      w[static_cast<std::size_t>(a * nb + b)] /= sum;
  }
  std::vector<double> a_first = w, b_first;
  a_first[static_cast<std::size_t>(f.empty)] = 0.3; // zeroed: the cell has no data
  std::vector<double> with_data;                    // B slowest, the cells with data only
  for (int b = 0; b < nb; ++b)
    for (int a = 0; a < na; ++a) {
      b_first.push_back(w[static_cast<std::size_t>(a * nb + b)]);
      if (a * nb + b != f.empty)
        with_data.push_back(w[static_cast<std::size_t>(a * nb + b)]);
    }
  std::vector<double> listed; // B slowest, A levels 1 and 3
  for (int b = 0; b < nb; ++b)
    for (const int a : {0, 2})
      listed.push_back(w[static_cast<std::size_t>(a * nb + b)]);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  const std::string statements =
      R"({"classify": "A", "present": ["A", "B"], "prwts": )" + list_of(a_first) + "}, " +
      R"({"classify": "A", "present": ["B", "A"], "prwts": )" + list_of(b_first) + "}, " +
      R"({"classify": "A", "present": ["B", "A"], "prwts": )" + list_of(with_data) + "}, " +
      // Over the listed A levels 1 and 3 only: one weight for each of their cells.
      R"({"classify": "A", "levels": [1, 3], "present": ["B", "A"], "prwts": )" + list_of(listed) + "}, " +
      // Short and in another order than the table's: dropped, no table.
      R"({"classify": "A", "present": ["A", "B"], "prwts": )" + list_of(with_data) + "}";
  ASSERT_LE(host.process(job_text(statements)), 0) << host.all_messages();
  const std::vector<std::string> said = host.messages();
  EXPECT_TRUE(contains(said, "1 weights were zeroed, check the cell counts")) << host.all_messages();
  EXPECT_TRUE(contains(said, "expected 12 values supplied with the predict prwts statement, but only 11 were "
                             "supplied"))
      << host.all_messages();
  EXPECT_TRUE(contains(said, "the predict weights list is short and not in the order required"));
  EXPECT_TRUE(host.reals("TABLE_PREDICT_5:VALUE").empty());
  const dense_solution s = model.fitted(host, f);
  std::vector<std::vector<double>> rows(na);
  for (int a = 0; a < na; ++a)
    for (int b = 0; b < nb; ++b)
      add_scaled(rows[static_cast<std::size_t>(a)], cell_row(f, a, b, equal_weights(blocks), false),
                 w[static_cast<std::size_t>(a * nb + b)]);
  for (const char *table : {"TABLE_PREDICT_1", "TABLE_PREDICT_2", "TABLE_PREDICT_3"}) {
    SCOPED_TRACE(table);
    expect_prediction_rows(host, table, rows, s);
  }
  expect_prediction_rows(host, "TABLE_PREDICT_4", {rows[0], rows[2]}, s);
}

// A statement takes one present list: the job reader refuses a second "present" member before the
// fit, so no statement reaches the design with later present lists.
TEST_F(prediction_options, SecondPresentListIsRefusedByTheJobReader) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  EXPECT_GT(host.process(job_text(R"({"classify": "A", "present": ["A", "B"], "present": "blk"})")), 0);
  EXPECT_TRUE(contains(host.messages(), "multiple values have been supplied for present when only one was "
                                        "expected"))
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

// The margins of a two-way table under "fitmargin": margin 1 over the levels of the factor varying
// fastest (B), margin 2 over A's. With every cell estimable each margin is the mean of its cells, so
// its value and SE are those of the averaged dense row. With one A:B cell empty, an additive model
// (intercept, sum-to-zero main effects) is fitted by least squares to the estimable cells' predicted
// values and the margins are its level means, their variances from the cells' variance matrix; the
// margins through the empty cell are marked "N".
TEST_F(prediction_options, FittedMarginsOfATwoWayTable) {
  for (const int empty : {-1, 1 * nb + 2}) {
    SCOPED_TRACE(empty);
    const factorial f = factorial_with_covariate(empty < 0, empty);
    fit_host host;
    ASSERT_EQ(host.dataset(f.d), 0);
    ASSERT_LE(host.process(job_text(R"({"classify": "A:B", "options": {"fitmargin": true, "tdiff": true}})")),
              0)
        << host.all_messages();
    const dense_solution s = model.fitted(host, f);
    // The estimable cells' dense rows, A slowest.
    std::vector<std::vector<double>> cells;
    std::vector<std::pair<int, int>> at;
    for (int a = 0; a < na; ++a)
      for (int b = 0; b < nb; ++b)
        if (a * nb + b != empty) {
          cells.push_back(cell_row(f, a, b, equal_weights(blocks), false));
          at.emplace_back(a, b);
        }
    // Margin rows as combinations of the cells: the mean of a level's cells, or (with an empty cell)
    // the additive fit's level mean, a linear function of the cells' predicted values.
    const int ne = static_cast<int>(cells.size()), p = na + nb - 1;
    oracle::matrix D(ne, p);
    for (int r = 0; r < ne; ++r) {
      const auto [a, b] = at[static_cast<std::size_t>(r)];
      D(r, 0) = 1.0;
      for (int k = 0; k < na - 1; ++k)
        D(r, 1 + k) = a == na - 1 ? -1.0 : (a == k ? 1.0 : 0.0);
      for (int k = 0; k < nb - 1; ++k)
        D(r, na + k) = b == nb - 1 ? -1.0 : (b == k ? 1.0 : 0.0);
    }
    // Lt = D (D'D)^-1: row r gives the weight of cell r in each coefficient.
    const oracle::matrix Lt = oracle::multiply(D, pseudo_inverse(oracle::multiply(D, D, true)));
    const auto margin_row = [&](const std::vector<double> &x) {
      std::vector<double> row;
      for (int r = 0; r < ne; ++r) {
        double c = 0.0;
        for (int k = 0; k < p; ++k)
          c += x[static_cast<std::size_t>(k)] * Lt(r, k);
        add_scaled(row, cells[static_cast<std::size_t>(r)], c);
      }
      return row;
    };
    std::vector<std::vector<double>> b_margin, a_margin;
    std::vector<std::string> b_codes, a_codes;
    for (int b = 0; b < nb; ++b) {
      std::vector<double> x(static_cast<std::size_t>(p), 0.0);
      x[0] = 1.0;
      for (int k = 0; k < nb - 1; ++k)
        x[static_cast<std::size_t>(na + k)] = b == nb - 1 ? -1.0 : (b == k ? 1.0 : 0.0);
      b_margin.push_back(margin_row(x));
      b_codes.push_back(empty >= 0 && empty % nb == b ? "N" : "E");
    }
    for (int a = 0; a < na; ++a) {
      std::vector<double> x(static_cast<std::size_t>(p), 0.0);
      x[0] = 1.0;
      for (int k = 0; k < na - 1; ++k)
        x[static_cast<std::size_t>(1 + k)] = a == na - 1 ? -1.0 : (a == k ? 1.0 : 0.0);
      a_margin.push_back(margin_row(x));
      a_codes.push_back(empty >= 0 && empty / nb == a ? "N" : "E");
    }
    if (empty < 0) {
      // Every cell estimable: the plain means, the same rows.
      for (int b = 0; b < nb; ++b) {
        const std::vector<double> mean = model.row({{"A", equal_weights(na)},
                                                    {"B", at_level(nb, b)},
                                                    {"blk", equal_weights(blocks)},
                                                    {"x", {f.x_mean}}});
        for (std::size_t e = 0; e < mean.size(); ++e)
          EXPECT_NEAR(b_margin[static_cast<std::size_t>(b)][e], mean[e], 1e-12);
      }
    }
    expect_prediction_rows(host, "TABLE_PREDICT_MARGIN_1_1", b_margin, s);
    expect_prediction_rows(host, "TABLE_PREDICT_MARGIN_1_2", a_margin, s);
    EXPECT_EQ(trimmed(host.texts("TABLE_PREDICT_MARGIN_1_1:ECODE")), b_codes);
    EXPECT_EQ(trimmed(host.texts("TABLE_PREDICT_MARGIN_1_2:ECODE")), a_codes);
    // With fitted margins the table's SEDs are summarised in three groups of pairs of estimable cells:
    // same A level, same B level, the rest.
    const std::string notes = codr_testing::output_json(&host.h, "TABLE_PREDICT_1:FOOTNOTES").text;
    std::vector<double> groups[3];
    for (int r = 0; r < ne; ++r)
      for (int q = 0; q < r; ++q) {
        std::vector<double> d = cells[static_cast<std::size_t>(r)];
        add_scaled(d, cells[static_cast<std::size_t>(q)], -1.0);
        const bool same_a = at[static_cast<std::size_t>(r)].first == at[static_cast<std::size_t>(q)].first;
        const bool same_b = at[static_cast<std::size_t>(r)].second == at[static_cast<std::size_t>(q)].second;
        groups[same_a ? 0 : same_b ? 1 : 2].push_back(s.predict(d).second);
      }
    const char *labels[3] = {"for same level of A", "for same level of B", "for different levels of factors"};
    for (int g = 0; g < 3; ++g) {
      const std::vector<double> &v = groups[g];
      double sum = 0.0;
      for (const double x : v)
        sum += x;
      char text[160];
      std::snprintf(text, sizeof text, "%-32s: min %.4f  mean %.4f  max %.4f", labels[g],
                    *std::min_element(v.begin(), v.end()), sum / static_cast<double>(v.size()),
                    *std::max_element(v.begin(), v.end()));
      EXPECT_NE(notes.find(text), std::string::npos) << text << "\n" << notes;
    }
    EXPECT_FALSE(host.reals("TABLE_PREDICT_TDIFF_CRITICAL1_1:TUKEY").empty()) << host.all_messages();
    EXPECT_FALSE(host.reals("TABLE_PREDICT_TDIFF_CRITICAL2_1:TUKEY").empty()) << host.all_messages();
  }
}

// Factors listed in "parallel" step together instead of being crossed: row i takes the i-th value of
// each. A covariate steps with a factor too; lists of different lengths drop the statement.
TEST_F(prediction_options, ParallelListsStepTogether) {
  const factorial f = factorial_with_covariate(false);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job_text(
                R"({"classify": "A:B", "levels": {"A": [1, 2, 3], "B": [2, 3, 4]}, "parallel": ["A", "B"]},)"
                R"( {"classify": "A:x", "levels": {"x": [0, 0.5, 1]}, "parallel": ["A", "x"]},)"
                R"( {"classify": "A:B", "levels": {"A": [1, 3], "B": [4, 1]}, "parallel": []},)"
                R"( {"classify": "A:B", "levels": {"A": [1, 2, 3], "B": [1, 2]}, "parallel": ["A", "B"]})")),
            0)
      << host.all_messages();
  EXPECT_TRUE(contains(host.messages(),
                       "aborting predict statement 4, the parallel argument lists are not all "
                       "the same length (3, 2)"))
      << host.all_messages();
  const dense_solution s = model.fitted(host, f);
  // The labels pair the values in step.
  using texts = std::vector<std::string>;
  EXPECT_EQ(trimmed(host.texts("TABLE_PREDICT_1:LABEL_1")), (texts{"1", "2", "3"}));
  EXPECT_EQ(trimmed(host.texts("TABLE_PREDICT_1:LABEL_2")), (texts{"2", "3", "4"}));
  EXPECT_EQ(trimmed(host.texts("TABLE_PREDICT_3:LABEL_1")), (texts{"1", "3"}));
  EXPECT_EQ(trimmed(host.texts("TABLE_PREDICT_3:LABEL_2")), (texts{"4", "1"}));
  const auto row = [&](int a, int b, double x) {
    return model.row({{"A", at_level(na, a)},
                      {"B", b < 0 ? equal_weights(nb) : at_level(nb, b)},
                      {"blk", equal_weights(blocks)},
                      {"x", {x}}});
  };
  expect_prediction_rows(host, "TABLE_PREDICT_1",
                         {row(0, 1, f.x_mean), row(1, 2, f.x_mean), row(2, 3, f.x_mean)}, s);
  expect_prediction_rows(host, "TABLE_PREDICT_2", {row(0, -1, 0.0), row(1, -1, 0.5), row(2, -1, 1.0)}, s);
  expect_prediction_rows(host, "TABLE_PREDICT_3", {row(0, 3, f.x_mean), row(2, 0, f.x_mean)}, s);
  EXPECT_TRUE(host.reals("TABLE_PREDICT_4:VALUE").empty());
  // A factor both parallel and present: the clash is reported and the statement dropped; the next
  // statement is predicted.
  const std::string clash = R"({"classify": "A:B", "levels": {"A": [1, 2], "B": [1, 2]}, "parallel": [],)"
                            R"( "present": ["A", "B"]}, {"classify": "A"})";
  ASSERT_LE(host.process(job_text(clash)), 0) << host.all_messages();
  EXPECT_TRUE(contains(host.messages(), "present and parallel lists clash (2, 2)")) << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_PREDICT_1:VALUE").empty());
  EXPECT_EQ(host.reals("TABLE_PREDICT_2:VALUE").size(), static_cast<std::size_t>(na));
}

// Blocks nested in regions, associated: classifying blk takes each block's own region (read from the
// data's nesting) instead of averaging the regions, so the row of block k is mu + reg_r(k) + the
// averaged A + x at its mean + u_k. Classifying reg is unchanged by the association. A second
// associated factor classified in the same list is refused for its statement.
TEST_F(prediction_options, AssociatedFactorsTakeTheLevelsTheyAreNestedIn) {
  const factorial f = with_regions(factorial_with_covariate(false));
  const dense_model nested{.fixed = {{}, {"reg"}, {"A"}, {"x"}}, .random = {{"blk"}}};
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  const std::string text =
      R"({"model": {"response": "y", "fixed": "mu + reg + A + x", "random": "blk"}, "predict": [)"
      R"({"classify": "blk", "associate": ["reg", "blk"]}, {"classify": "reg", "options": {"exrandom": true}},)"
      R"( {"classify": "reg:blk"}], "options": {)" +
      std::string(converge_tightly) + "}}";
  ASSERT_LE(host.process(text), 0) << host.all_messages();
  EXPECT_TRUE(contains(host.messages(), "this predict associate list applies to all predictions"))
      << host.all_messages();
  EXPECT_TRUE(contains(host.messages(), "aborting predict statement 3, unable to predict both associated "
                                        "factors reg and blk"))
      << host.all_messages();
  const dense_solution s = nested.fitted(host, f);
  std::vector<std::vector<double>> blk_rows, reg_rows;
  for (int k = 0; k < blocks; ++k)
    blk_rows.push_back(nested.row({{"reg", at_level(regions, region_of(k))},
                                   {"A", equal_weights(na)},
                                   {"blk", at_level(blocks, k)},
                                   {"x", {f.x_mean}}},
                                  {"blk"}));
  for (int r = 0; r < regions; ++r)
    reg_rows.push_back(nested.row({{"reg", at_level(regions, r)},
                                   {"A", equal_weights(na)},
                                   {"blk", equal_weights(blocks)},
                                   {"x", {f.x_mean}}}));
  expect_prediction_rows(host, "TABLE_PREDICT_1", blk_rows, s);
  expect_prediction_rows(host, "TABLE_PREDICT_2", reg_rows, s);
  EXPECT_TRUE(host.reals("TABLE_PREDICT_3:VALUE").empty());
}

// An associated factor with fewer levels than the one before it has its levels numbered within that
// factor's levels (here plots 1 and 2 in each block; a list is sorted by level counts unless a cross
// association, "crossass", keeps its order). The rules place such a factor's levels on equations that
// are not its own, so the fit goes on to the end without predictions, with the warning (code 4) that
// such associations are not built.
TEST_F(prediction_options, AssociationsNestedByLevelCountsAreNotPredicted) {
  factorial f = factorial_with_covariate(false);
  oracle::job_data &d = f.d;
  const auto n = static_cast<std::size_t>(d.nrow);
  d.names.push_back("plot");
  for (std::size_t i = 0; i < n; ++i)
    d.data.push_back(static_cast<double>(i % 2 + 1));
  d.dataset = oracle::detail::describe(
      "factorial", d.nrow,
      {R"({"name": "y"})", oracle::detail::factor("A", na), oracle::detail::factor("B", nb),
       oracle::detail::factor("blk", blocks), R"({"name": "x"})", oracle::detail::factor("plot", 2)});
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LE(
      host.process(R"({"model": {"response": "y", "fixed": "mu + A + x", "random": "blk + plot + B:blk"},)"
                   R"( "predict": [{"classify": "A", "associate": ["blk", "plot", "A"],)"
                   R"( "options": {"crossass": -1}}], "options": {)" +
                   std::string(converge_tightly) + "}}"),
      0)
      << host.all_messages();
  EXPECT_TRUE(
      contains(host.messages(), "predict associations nested by level counts are not implemented yet"))
      << host.all_messages();
  EXPECT_TRUE(host.reals("TABLE_PREDICT_1:VALUE").empty());
  EXPECT_FALSE(host.reals("TABLE_VARCOMP:SIGMA").empty());
}

} // namespace
} // namespace prediction_options_fit_test
} // namespace ondrel::fit_testing
