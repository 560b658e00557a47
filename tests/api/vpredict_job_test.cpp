// Functions of variance components through codr.h: the one-way job with a "vpredict" block lists
// its fitted components in TABLE_PVC with the standard errors of the dense REML fit, echoes the
// statement, answers "not implemented" for it without ending the job, and the same object then fits
// a job without the block.
#include "../foundation/scratch_dir.hpp"
#include "codr_host.hpp"
#include "fit_host.hpp"

#include "foundation/json_core.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace {

class vpredict_job : public ScratchDir {
protected:
  fit_host host;
};

std::string with_vpredict(const std::string &lines) {
  std::string job = one_way_text(converge_tightly);
  job.pop_back();
  return job + R"(, "vpredict": )" + lines + "}";
}

TEST_F(vpredict_job, ComponentsListedWithTheirErrorsAndStatementsEchoed) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_EQ(host.monitor(), 0);
  const int32_t status = host.process(with_vpredict(R"(["", "F phen gen Residual"])"));
  EXPECT_EQ(status, -4) << host.all_messages(); // an error that does not end the job
  const std::vector<std::string> m = host.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "VPREDICT statements are not implemented yet: F phen 1   2"),
            m.end())
      << host.all_messages();

  const std::vector<std::string> label = host.texts("TABLE_PVC:LABEL"), id = host.texts("TABLE_PVC:ID");
  const std::vector<double> value = host.reals("TABLE_PVC:VALUE"), se = host.reals("TABLE_PVC:SE");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"),
                            sigma_se = host.reals("TABLE_VARCOMP:SE");
  ASSERT_EQ(label, (std::vector<std::string>{"gen", "Residual V"})) << host.all_messages();
  EXPECT_EQ(id, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(value.size(), 2u);
  ASSERT_EQ(se.size(), 2u);
  ASSERT_EQ(sigma.size(), 2u);
  ASSERT_EQ(sigma_se.size(), 2u);
  const oracle::fit &dense = one_way_fit();
  const double want_value[2] = {dense.sigma2_u(), dense.sigma2};
  const double want_se[2] = {dense.se_sigma2_u, dense.se_sigma2_e};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(label[k]);
    EXPECT_EQ(value[k], sigma[k]);
    EXPECT_TRUE(near_relative(se[k], sigma_se[k], 1e-12));
    EXPECT_TRUE(near_relative(value[k], want_value[k], 1e-6));
    EXPECT_TRUE(near_relative(se[k], want_se[k], 1e-6));
  }

  // The statement as written, inserted after the parameters' rows.
  json_core json;
  json_tree root(json.parse(codr_testing::output_json(&host.h, "AVAILABLE_OUTPUT_FULL").text));
  ASSERT_TRUE(root);
  const json_value *inserts = json.get(root.get(), "TABLE_PVC.line_inserts");
  ASSERT_NE(inserts, nullptr) << json.serialize(root.get());
  ASSERT_EQ(inserts->child_count(), 1);
  std::string text;
  ASSERT_TRUE(json.get_text(inserts->child(1)->member("text"), text));
  EXPECT_EQ(text, "F phen gen Residual");

  // The object goes on: a job without the block fits and makes no TABLE_PVC.
  ASSERT_LE(host.process(one_way_text(converge_tightly)), 0) << host.all_messages();
  EXPECT_TRUE(host.texts("TABLE_PVC:LABEL").empty());
  const std::vector<double> refit = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(refit.size(), 2u);
  EXPECT_TRUE(near_relative(refit[0], dense.sigma2_u(), 1e-6));
  EXPECT_TRUE(near_relative(refit[1], dense.sigma2, 1e-6));
}

} // namespace
} // namespace ondrel::fit_testing
