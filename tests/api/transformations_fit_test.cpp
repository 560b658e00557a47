// Transformed variables fitted end to end through codr.h: the response doubled with its negative
// records dropped, a factor's codes recoded by SUB, and a logged response with a missing-value code
// beside a scaled covariate whose missing values are replaced, each against the dense REML oracle run
// on the data transformed here.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace transformations_fit_test {
namespace {

// The one-way data with `change` applied to the host's columns, the description with the variables'
// transformations, and the oracle problem of the records kept, transformed by `response`.
struct transformed_job {
  oracle::job_data host;
  oracle::problem pb;
};

constexpr int groups = 12;

transformed_job make_job(const std::string &y_transformations, const std::string &gen_transformations,
                         double gen_scale, const std::vector<int> &negative_records) {
  transformed_job j;
  j.host = one_way();
  const int n = j.host.nrow;
  for (int r : negative_records)
    j.host.data[static_cast<std::size_t>(r)] = -1.5 - r;
  std::vector<double> y;
  std::vector<int> level;
  for (int r = 0; r < n; ++r) {
    const double v = j.host.column(r, 0);
    level.push_back(static_cast<int>(j.host.column(r, 1)));
    j.host.data[static_cast<std::size_t>(n + r)] *= gen_scale;
    y.push_back(v);
  }
  j.host.dataset = oracle::detail::describe(
      "one_way", n,
      {R"({"name": "y", "transformations": [)" + y_transformations + "]}",
       R"({"name": "gen", "field_type": "vt_integer_factor", "number_of_levels": 12, "transformations": [)" +
           gen_transformations + "]}"});
  // The oracle's records: the response doubled when asked, records with a negative one left out.
  const bool doubled = !y_transformations.empty();
  std::vector<int> kept;
  for (int r = 0; r < n; ++r)
    if (!doubled || y[static_cast<std::size_t>(r)] >= 0.0)
      kept.push_back(r);
  const int m = static_cast<int>(kept.size());
  j.pb.X = oracle::matrix(m, 1);
  j.pb.Z = oracle::matrix(m, groups);
  j.pb.G = oracle::matrix::identity(groups);
  j.pb.term_columns = {1};
  for (int i = 0; i < m; ++i) {
    const int r = kept[static_cast<std::size_t>(i)];
    j.pb.y.push_back((doubled ? 2.0 : 1.0) * y[static_cast<std::size_t>(r)]);
    j.pb.X(i, 0) = 1.0;
    j.pb.Z(i, level[static_cast<std::size_t>(r)] - 1) = 1.0;
  }
  return j;
}

// The one-way data with a covariate x in a third column: y = -99 (the host's code for a missing
// response) on `coded` records, x missing on `missing_x` records. The job asks "M-99", "^0" of y and
// "*2.5", "NA 4" of x; the oracle fits log y on mu + x' and gen over the records with a response, x'
// being 2.5x, or 4 where x is missing.
transformed_job make_covariate_job(const std::vector<int> &coded, const std::vector<int> &missing_x) {
  transformed_job j;
  const oracle::job_data &base = one_way();
  const int n = base.nrow;
  j.host.names = {"y", "gen", "x"};
  j.host.nrow = n;
  j.host.data.assign(base.data.begin(), base.data.begin() + 2 * n);
  for (int r = 0; r < n; ++r)
    j.host.data.push_back(0.3 * (r % 7) - 0.8 + 0.01 * r);
  for (int r : coded)
    j.host.data[static_cast<std::size_t>(r)] = -99.0;
  for (int r : missing_x)
    j.host.data[static_cast<std::size_t>(2 * n + r)] = std::nan("");
  j.host.dataset = oracle::detail::describe("one_way", n,
                                            {R"({"name": "y", "transformations": ["M-99", "^0"]})",
                                             oracle::detail::factor("gen", groups),
                                             R"({"name": "x", "transformations": ["*2.5", "NA 4"]})"});
  std::vector<int> kept;
  for (int r = 0; r < n; ++r)
    if (j.host.column(r, 0) != -99.0)
      kept.push_back(r);
  const int m = static_cast<int>(kept.size());
  j.pb.X = oracle::matrix(m, 2);
  j.pb.Z = oracle::matrix(m, groups);
  j.pb.G = oracle::matrix::identity(groups);
  j.pb.term_columns = {1, 1};
  for (int i = 0; i < m; ++i) {
    const int r = kept[static_cast<std::size_t>(i)];
    const double x = j.host.column(r, 2);
    j.pb.y.push_back(std::log(j.host.column(r, 0)));
    j.pb.X(i, 0) = 1.0;
    j.pb.X(i, 1) = std::isnan(x) ? 4.0 : 2.5 * x;
    j.pb.Z(i, static_cast<int>(j.host.column(r, 1)) - 1) = 1.0;
  }
  return j;
}

class transformed_fit : public ::testing::Test {
protected:
  // `covariate`: the fixed part is mu + x, and the solution of x is checked as well.
  void fit_and_check(const transformed_job &j, bool covariate = false) {
    ASSERT_EQ(host.dataset(j.host), 0);
    const std::string job =
        covariate ? R"({"model": {"response": "y", "fixed": "mu + x", "random": "gen"}, "options": {)" +
                        converge_tightly + "}}"
                  : one_way_text(converge_tightly);
    const int32_t status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
    const oracle::fit dense = oracle::reml_fit(j.pb);
    const int n = j.pb.X.rows;
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(),
                        std::to_string(n) + " records retained of " + std::to_string(j.host.nrow) + " read"),
              m.end())
        << host.all_messages();
    const int p = j.pb.X.cols;
    EXPECT_EQ(host.integer_scalar("SCALAR_DF"), n - p);

    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    ASSERT_EQ(label.size(), 2u);
    EXPECT_EQ(label[0].rfind("gen", 0), 0u) << label[0];
    EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));

    const std::vector<std::string> names = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
    ASSERT_EQ(effect.size(), static_cast<std::size_t>(p + groups));
    ASSERT_EQ(names.size(), effect.size());
    double largest = 0.0;
    for (double u : dense.u)
      largest = std::max(largest, std::abs(u));
    for (std::size_t k = 0; k < names.size(); ++k) {
      SCOPED_TRACE(names[k]);
      if (names[k] == "mu") {
        EXPECT_TRUE(near_relative(effect[k], dense.beta[0], 1e-6));
        continue;
      }
      if (covariate && names[k] == "x") {
        EXPECT_TRUE(near_relative(effect[k], dense.beta[1], 1e-6));
        continue;
      }
      ASSERT_EQ(names[k].rfind("gen_", 0), 0u);
      const int level = std::stoi(names[k].substr(4));
      ASSERT_GE(level, 1);
      ASSERT_LE(level, groups);
      const double expected = dense.u[static_cast<std::size_t>(level - 1)];
      EXPECT_LE(std::abs(effect[k] - expected), 1e-6 * std::max(std::abs(expected), 1e-3 * largest))
          << effect[k] << " where the dense equations give " << expected;
    }
  }

  fit_host host;
};

// "*2" and "D<0" on the response: the records planted negative are dropped, the others fitted as 2y.
TEST_F(transformed_fit, DoubledResponseWithoutItsNegativeRecords) {
  // The first record of three groups (the generator gives every group at least two records).
  std::vector<int> planted;
  for (int r = 0, last = 0; r < one_way().nrow && planted.size() < 3; ++r) {
    const int g = static_cast<int>(one_way().column(r, 1));
    if (g != last)
      planted.push_back(r);
    last = g;
  }
  ASSERT_EQ(planted.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(fit_and_check(make_job(R"("*2", "D<0")", "", 1.0, planted)));
}

// The factor arrives as 10, 20, ..., 120 and SUB recodes it to levels 1..12: the fit of the one-way
// job itself.
TEST_F(transformed_fit, FactorRecodedBySub) {
  ASSERT_NO_FATAL_FAILURE(
      fit_and_check(make_job("", R"("SUB 10 20 30 40 50 60 70 80 90 100 110 120")", 10.0, {})));
}

// log y with two responses coded -99, and a covariate scaled with three of its values replaced: the
// coded records are not fitted, the replaced covariates enter as 4.
TEST_F(transformed_fit, LoggedResponseAndScaledCovariateWithReplacedMissingValues) {
  const transformed_job j = make_covariate_job({4, 17}, {2, 9, 20});
  ASSERT_NO_FATAL_FAILURE(fit_and_check(j, true));
}

} // namespace
} // namespace transformations_fit_test
} // namespace ondrel::fit_testing
