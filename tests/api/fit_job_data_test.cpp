// The seeded data of the model-fit jobs: the designs they promise, and oracle fits whose
// components are well inside the parameter space, so that the fits through the C interface are
// checked away from the boundary.
#include "codr_host.hpp"
#include "fit_job_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace ondrel::oracle {
namespace fit_job_data_test {
namespace {

// Both components at least a twentieth of the total: no boundary, no near-degenerate ratio.
void expect_interior(const fit &f) {
  const double total = f.sigma2 + f.sigma2_u();
  EXPECT_GT(f.sigma2_u(), 0.05 * total);
  EXPECT_GT(f.sigma2, 0.05 * total);
  EXPECT_LT(f.se_sigma2_u, f.sigma2_u());
  EXPECT_TRUE(std::isfinite(f.loglik));
}

std::map<int, int> counts(const job_data &d, int variable, bool with_response_only) {
  std::map<int, int> c;
  for (int i = 0; i < d.nrow; ++i)
    if (!with_response_only || !std::isnan(d.column(i, 0)))
      ++c[static_cast<int>(d.column(i, variable))];
  return c;
}

TEST(fit_job_data, OneWayGroupsOfTwoToNineRecords) {
  const job_data d = one_way_job();
  ASSERT_EQ(d.names, (std::vector<std::string>{"y", "gen"}));
  const std::map<int, int> c = counts(d, 1, false);
  ASSERT_EQ(c.size(), 12u);
  for (const auto &[group, size] : c) {
    EXPECT_GE(size, 2) << group;
    EXPECT_LE(size, 9) << group;
  }
  EXPECT_EQ(d.missing, 0);
  EXPECT_EQ(d.pb.X.rows, d.nrow);
  const fit f = reml_fit(d.pb);
  expect_interior(f);
  EXPECT_EQ(f.df, d.nrow - 1);
}

TEST(fit_job_data, BlocksJobIsUnbalancedWithATenthMissing) {
  const job_data d = blocks_job();
  ASSERT_EQ(d.names, (std::vector<std::string>{"y", "trt", "blk"}));
  EXPECT_EQ(d.missing, std::lround(0.1 * d.nrow));
  EXPECT_EQ(d.pb.X.rows, d.nrow - d.missing);
  EXPECT_EQ(counts(d, 1, true).size(), 4u);
  const std::map<int, int> blocks = counts(d, 2, true);
  EXPECT_EQ(blocks.size(), 15u);
  const auto [fewest, most] =
      std::minmax_element(blocks.begin(), blocks.end(), [](auto &a, auto &b) { return a.second < b.second; });
  EXPECT_LT(fewest->second, most->second);
  const fit f = reml_fit(d.pb);
  expect_interior(f);
  EXPECT_EQ(f.df, d.pb.X.rows - 4);
  ASSERT_EQ(f.wald_df, (std::vector<int>{1, 3}));
  const std::vector<kr_test> kr = kenward_roger(d.pb, f);
  ASSERT_EQ(kr.size(), 2u);
  for (const kr_test &k : kr) {
    EXPECT_GT(k.dendf, 2.0);
    EXPECT_LE(k.dendf, f.df);
    EXPECT_GT(k.lambda, 0.0);
  }
  // Treatments are compared mostly within blocks: far more DF than the 14 between blocks.
  EXPECT_GT(kr[1].dendf, 14.0);
}

TEST(fit_job_data, AnimalJobHasFourGenerationsSomeInbredAndFortyRecords) {
  const job_data d = animal_job();
  ASSERT_EQ(d.names, (std::vector<std::string>{"y", "animal"}));
  std::istringstream lines(d.pedigree);
  int animal = 0, sire = 0, dam = 0, n = 0, unknown = 0;
  while (lines >> animal >> sire >> dam) {
    ++n;
    EXPECT_EQ(animal, n);
    EXPECT_LT(sire, animal);
    EXPECT_LT(dam, animal);
    unknown += (n > 15) && (sire == 0 || dam == 0);
  }
  EXPECT_EQ(n, 60);
  EXPECT_GT(unknown, 0);
  int inbred = 0;
  for (int i = 0; i < 60; ++i)
    inbred += d.pb.G(i, i) > 1.0 + 1e-12;
  EXPECT_GT(inbred, 2);
  EXPECT_EQ(d.nrow, 40);
  EXPECT_EQ(counts(d, 1, false).size(), 40u);
  const fit f = reml_fit(d.pb);
  expect_interior(f);
}

// Each job's description fits its data as a host passes it.
TEST(fit_job_data, TheModelFitObjectTakesEachDataSet) {
  for (const job_data &d : {one_way_job(), blocks_job(), animal_job()}) {
    codr_handle h = nullptr;
    int32_t status = -1;
    codr_initialise(&status, &h, "ODR", 3);
    ASSERT_EQ(status, 0);
    codr_input_real_2d(&status, &h, d.dataset.data(), static_cast<int32_t>(d.dataset.size()), d.data.data(),
                       d.nrow, static_cast<int32_t>(d.names.size()));
    EXPECT_EQ(status, 0) << d.dataset << codr_testing::output_json(&h, "ERROR_INFORMATION").text;
    codr_input_real_2d(&status, &h, d.dataset.data(), static_cast<int32_t>(d.dataset.size()), d.data.data(),
                       d.nrow - 1, static_cast<int32_t>(d.names.size()));
    EXPECT_GT(status, 0) << d.dataset; // one record short of the description
    codr_cleanup(&h);
  }
}

} // namespace
} // namespace fit_job_data_test
} // namespace ondrel::oracle
