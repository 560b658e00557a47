// Predictions of the factorial data (y, A (3), B (4), blk (6), x) with the statement options beyond
// the plain forms: user weights over the present table ("prwts"). Each row is checked against the dense
// mixed-model equations at the fit's own components.
#include "../foundation/scratch_dir.hpp"
#include "prediction_dense.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {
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
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  const std::string statements =
      R"({"classify": "A", "present": ["A", "B"], "prwts": )" + list_of(a_first) + "}, " +
      R"({"classify": "A", "present": ["B", "A"], "prwts": )" + list_of(b_first) + "}, " +
      R"({"classify": "A", "present": ["B", "A"], "prwts": )" + list_of(with_data) + "}, " +
      // Short and in another order than the table's: dropped, no table.
      R"({"classify": "A", "present": ["A", "B"], "prwts": )" + list_of(with_data) + "}";
  ASSERT_LE(host.process(job_text(statements)), 0) << host.all_messages();
  const std::vector<std::string> said = host.messages();
  EXPECT_TRUE(contains(said, "1 weights were zeroed, check the cell counts")) << host.all_messages();
  EXPECT_TRUE(contains(said, "expected 12 values supplied with the predict prwts statement, but only 11 were "
                             "supplied"))
      << host.all_messages();
  EXPECT_TRUE(contains(said, "the predict weights list is short and not in the order required"));
  EXPECT_TRUE(host.reals("TABLE_PREDICT_4:VALUE").empty());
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

} // namespace
} // namespace ondrel::fit_testing
