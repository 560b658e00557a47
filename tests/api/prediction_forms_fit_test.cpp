// Predictions of the factorial data (y, A (3), B (4), blk (6), x) in forms beyond one random factor:
// several random terms, random interactions averaged in or left out. Each row is checked against the
// dense mixed-model equations at the fit's own components (every level written, Moore–Penrose inverse).
#include "../foundation/scratch_dir.hpp"
#include "prediction_dense.hpp"

#include <set>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace {

using namespace prediction_data;
using prediction_data::blocks;

class prediction_forms : public ScratchDir {};

std::string job_text(const std::string &fixed, const std::string &random, const std::string &predict) {
  return R"({"model": {"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random +
         R"("}, "predict": [)" + predict + R"(], "options": {)" + converge_tightly + "}}";
}

struct statement_case {
  const char *statement;
  std::vector<const char *> classify; // the classified factors, the first slowest
  std::set<std::string> random;       // the random terms the rows include
};

// The rows of a statement: every level combination of the classified factors (the first slowest), the
// other factors at equal weights and x at its mean.
std::vector<std::vector<double>> rows_of(const dense_model &m, const factorial &f, const statement_case &c) {
  dense_point p{
      {"A", equal_weights(na)}, {"B", equal_weights(nb)}, {"blk", equal_weights(blocks)}, {"x", {f.x_mean}}};
  std::vector<std::vector<double>> rows;
  std::vector<int> level(c.classify.size(), 0);
  for (;;) {
    for (std::size_t i = 0; i < c.classify.size(); ++i)
      p[c.classify[i]] = at_level(levels_of(c.classify[i]), level[i]);
    rows.push_back(m.row(p, c.random));
    std::size_t i = c.classify.size();
    while (i > 0 && ++level[i - 1] == levels_of(c.classify[i - 1]))
      level[--i] = 0;
    if (i == 0)
      return rows;
  }
}

void expect_statements(const dense_model &m, const std::string &fixed, const std::string &random,
                       const std::vector<statement_case> &cases) {
  const factorial f = factorial_with_covariate(false);
  std::string predict;
  for (const statement_case &c : cases)
    predict += (predict.empty() ? "" : ", ") + std::string(c.statement);
  fit_host host;
  ASSERT_EQ(host.dataset(f.d), 0);
  ASSERT_LE(host.process(job_text(fixed, random, predict)), 0) << host.all_messages();
  const dense_solution s = m.fitted(host, f);
  for (std::size_t j = 0; j < cases.size(); ++j) {
    SCOPED_TRACE(cases[j].statement);
    expect_prediction_rows(host, "TABLE_PREDICT_" + std::to_string(j + 1), rows_of(m, f, cases[j]), s);
  }
}

// A random interaction of two fixed factors is averaged in over the factor not classified (both have a
// fixed main effect); "exrandom" and "ignore" leave it out, "use" adds the random block averaged.
TEST_F(prediction_forms, RandomInteractionOfFixedFactorsIsAveragedIn) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"x"}}, .random = {{"blk"}, {"A", "B"}}};
  expect_statements(m, "mu + A + B + x", "blk + A:B",
                    {{R"({"classify": "A"})", {"A"}, {"A:B"}},
                     {R"({"classify": "A", "options": {"exrandom": true}})", {"A"}, {}},
                     {R"({"classify": "A:B"})", {"A", "B"}, {"A:B"}},
                     {R"({"classify": "B"})", {"B"}, {"A:B"}},
                     {R"({"classify": "A", "use": "blk"})", {"A"}, {"A:B", "blk"}},
                     {R"({"classify": "A", "ignore": "A:B"})", {"A"}, {}}});
}

// A random interaction with a factor that is random only (blk) is left out when that factor is averaged,
// unless named with "use"; classifying blk brings in both random terms, B averaged.
TEST_F(prediction_forms, RandomInteractionWithARandomOnlyFactor) {
  const dense_model m{.fixed = {{}, {"A"}, {"B"}, {"A", "B"}, {"x"}}, .random = {{"blk"}, {"B", "blk"}}};
  expect_statements(m, "mu + A + B + A:B + x", "blk + B:blk",
                    {{R"({"classify": "A"})", {"A"}, {}},
                     {R"({"classify": "A", "use": "B:blk"})", {"A"}, {"B:blk"}},
                     {R"({"classify": "blk"})", {"blk"}, {"blk", "B:blk"}},
                     {R"({"classify": "B:blk"})", {"B", "blk"}, {"blk", "B:blk"}}});
}

} // namespace
} // namespace ondrel::fit_testing
