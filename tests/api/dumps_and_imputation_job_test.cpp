// Through codr.h: a job asking for imputation rounds cannot name its submodels, so it ends with the
// submodels' error instead of a plain fit; a job asking for the coefficient dumps fits as without them
// against the dense REML oracle and, writing no files, leaves none.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace dumps_and_imputation_job_test {
namespace {

std::set<std::string> names_in(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

class dumps_and_imputation_job : public ScratchDir {
protected:
  fit_host host;
};

TEST_F(dumps_and_imputation_job, ImputeEndsWithTheSubmodelErrorAndNoFit) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_EQ(host.monitor(), 0);
  for (const char *rounds : {"2", "1"}) {
    SCOPED_TRACE(rounds);
    EXPECT_EQ(host.process(one_way_text(std::string(R"("impute": )") + rounds)), 4);
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "the model must have at least 2 submodels to use RUZEDOZ"),
              m.end())
        << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
  // The same object fits the job without imputation afterwards.
  EXPECT_LE(host.process(one_way_text()), 0) << host.all_messages();
  EXPECT_TRUE(host.real_scalar("SCALAR_LOGLIK"));
}

TEST_F(dumps_and_imputation_job, CamatFitsAsWithoutItAndWritesNothing) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  const std::set<std::string> before = names_in("."), scratch = names_in(dir_);
  EXPECT_LE(host.process(one_way_text(R"("camat": true, )" + converge_tightly)), 0) << host.all_messages();
  for (const std::string &m : host.messages())
    EXPECT_EQ(m.find("not implemented"), std::string::npos) << m;
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  EXPECT_TRUE(near_relative(sigma[0], one_way_fit().sigma2_u(), 1e-6));
  EXPECT_TRUE(near_relative(sigma[1], one_way_fit().sigma2, 1e-6));
  EXPECT_EQ(names_in("."), before);
  EXPECT_EQ(names_in(dir_), scratch);
}

} // namespace
} // namespace dumps_and_imputation_job_test
} // namespace ondrel::fit_testing
