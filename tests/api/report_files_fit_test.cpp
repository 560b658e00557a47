// The report files of a fit through codr.h: a host never asks for them, so the shipped field trial
// fits without a word about them and leaves none in its working folder (no restart ".rsv"/".veo"
// either), also when its job asks for the working-variable and score files; the estimates are the
// dense REML ones in every case.
#include "field_trial.hpp"
#include "fit_host.hpp"

#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel::fit_testing {
namespace report_files_fit_test {
namespace {

// The field trial as the oracle sees it: the 21 plots with a yield, mu and treatments 2..4 (the first
// is aliased with mu), block indicators with G = I.
oracle::job_data field_trial_job() {
  oracle::job_data d;
  d.names = {"yield", "treatment", "block"};
  d.nrow = field_trial_data::plots;
  d.data = field_trial_data::values();
  d.dataset = field_trial_data::description;
  std::vector<int> kept;
  for (int r = 0; r < d.nrow; ++r)
    if (!std::isnan(d.column(r, 0)))
      kept.push_back(r);
  d.missing = d.nrow - static_cast<int>(kept.size());
  const int n = static_cast<int>(kept.size());
  oracle::problem &pb = d.pb;
  pb.X = oracle::matrix(n, 4);
  pb.Z = oracle::matrix(n, 6);
  pb.G = oracle::matrix(6, 6);
  for (int b = 0; b < 6; ++b)
    pb.G(b, b) = 1.0;
  for (int i = 0; i < n; ++i) {
    const int r = kept[static_cast<std::size_t>(i)];
    pb.y.push_back(d.column(r, 0));
    pb.X(i, 0) = 1.0;
    const int t = static_cast<int>(d.column(r, 1));
    if (t >= 2)
      pb.X(i, t - 1) = 1.0;
    pb.Z(i, static_cast<int>(d.column(r, 2)) - 1) = 1.0;
  }
  pb.term_columns = {1, 3};
  return d;
}

class report_files_fit : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0); // a fit would write its report files here
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_), 0);
    ScratchDir::TearDown();
  }
  char old_[4096] = {};
};

TEST_F(report_files_fit, FieldTrialWritesNoReportFilesAndSaysNothingOfThem) {
  const oracle::job_data d = field_trial_job();
  const oracle::fit o = oracle::reml_fit(d.pb);
  const int n = d.pb.X.rows, p = d.pb.X.cols;
  for (const std::string &options : {std::string(""), std::string(R"(, "wvr": true, "score": 1)")}) {
    SCOPED_TRACE("options: " + options);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status =
        host.process(R"({"model": {"response": "yield", "fixed": "mu + treatment", "random": "block"},)"
                     R"( "options": {)" +
                     converge_tightly + options + "}}");
    EXPECT_LE(status, 0) << host.all_messages();
    const std::string all = host.all_messages();
    for (const char *said : {"keepgm", "KEEPGM", "parameter history", "score file", "AIDWVR", "brief report",
                             "aidcon_save", "restart file"})
      EXPECT_EQ(all.find(said), std::string::npos) << said << "\n" << all;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
      ADD_FAILURE() << "a file in the working folder: " << entry.path();

    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl) << all;
    EXPECT_TRUE(near_relative(*logl, o.loglik + 0.5 * (n - p) * std::log(2.0 * std::numbers::pi), 1e-6));
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_GE(sigma.size(), 2u);
    EXPECT_TRUE(near_relative(sigma.front(), o.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma.back(), o.sigma2, 1e-6));
  }
}

// The residual checks, variograms, tau reset and cross-validation store through codr.h: the plain job,
// and one whose tau names a term, whose "kcv" names the block with the block as its fold field and
// which asks for eight variogram sectors, fit to the dense REML estimates without a word of them and
// write nothing in the working folder.
TEST_F(report_files_fit, FieldTrialWithTauAndFoldsSaysNothingOfTheChecks) {
  const oracle::job_data d = field_trial_job();
  const oracle::fit o = oracle::reml_fit(d.pb);
  for (const std::string &extra :
       {std::string(""),
        std::string(
            R"(, "tau": "treatment", "kcv": "block", "vgsectors": 8}, "data_file": {"filter": "block")")}) {
    SCOPED_TRACE("job: " + extra);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int32_t status =
        host.process(R"({"model": {"response": "yield", "fixed": "mu + treatment", "random": "block"},)"
                     R"( "options": {)" +
                     converge_tightly + extra + "}}");
    EXPECT_LE(status, 0) << host.all_messages();
    const std::string all = host.all_messages();
    for (const char *said :
         {"not implemented", "RESCHK", "SPATVG", "spatvg", "crossval", "tau", "Tau", "spline", "kcv", "KCV"})
      EXPECT_EQ(all.find(said), std::string::npos) << said << "\n" << all;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
      ADD_FAILURE() << "a file in the working folder: " << entry.path();
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
    ASSERT_GE(sigma.size(), 2u) << all;
    EXPECT_TRUE(near_relative(sigma.front(), o.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma.back(), o.sigma2, 1e-6));
  }
}

} // namespace
} // namespace report_files_fit_test
} // namespace ondrel::fit_testing
