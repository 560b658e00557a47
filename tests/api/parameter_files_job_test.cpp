// The blocks job run the way a stand-alone run does, writing its work files (the object's work-files
// switch set): its restart file and parameter-value tables hold the fitted values, a run with
// "continue" starts from them, and a run from an edited ".msv" holds the block ratio the edit fixed.
#include "report_files_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {
namespace parameter_files_job_test {
namespace {

class parameter_files_job : public scratch_cwd {
protected:
  // One run of the blocks job on a fresh object with its work files named "blocks".
  int32_t run(fit_host &host, const std::string &options) {
    EXPECT_EQ(host.dataset(blocks()), 0);
    EXPECT_TRUE(write_report_files(host, "blocks"));
    return host.process(blocks_text(options));
  }
  // The value field of the table line labelled `label`.
  static double table_value(const std::string &table, const std::string &label) {
    for (const std::string &line : scratch_lines(table))
      if (line.find("\"" + label + "\"") != std::string::npos) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string f; std::getline(in, f, ',');)
          fields.push_back(f);
        return fields.size() >= 5 ? std::stod(fields[4]) : std::nan("");
      }
    return std::nan("");
  }
  static std::vector<double> components(fit_host &host) { return host.reals("TABLE_VARCOMP:SIGMA"); }
};

TEST_F(parameter_files_job, the_blocks_job_writes_its_values_and_starts_again_from_them) {
  const oracle::fit &dense = blocks_fit();
  const double gamma = dense.sigma2_u() / dense.sigma2;
  double table_gamma = 0.0;
  {
    fit_host host;
    ASSERT_LE(run(host, converge_tightly), 0) << host.all_messages();
    const std::vector<double> sigma = components(host);
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
    table_gamma = sigma[0] / sigma[1];
  }
  // The .msv holds the fitted ratio and the residual scale, the .tsv the starting values.
  ASSERT_TRUE(scratch_exists("blocks.tsv") && scratch_exists("blocks.msv") && scratch_exists("blocks.rsv"));
  const std::string msv = scratch_read("blocks.msv");
  EXPECT_TRUE(near_relative(table_value(msv, "blk"), gamma, 1e-7)) << msv;
  EXPECT_EQ(table_value(msv, "Variance 1"), 1.0) << msv;
  EXPECT_EQ(scratch_read("blocks.tsv").substr(0, 24), "# This .tsv file is a me");
  // The restart file keeps the same values to the seven digits it is written with: the block ratio
  // and the residual scale, in the block of values after the header (by parameter number) and on their
  // labelled lines, are TABLE_VARCOMP's and the dense oracle's.
  const std::string rsv_text = scratch_read("blocks.rsv");
  const std::vector<std::string> rsv = scratch_lines(rsv_text);
  ASSERT_GT(rsv.size(), 7u) << rsv_text;
  std::vector<double> stored;
  std::stringstream block(rsv[7]);
  for (double v = 0.0; block >> v;)
    stored.push_back(v);
  // The parameter number and value of the line after the one starting with `label`.
  const auto labelled = [&](const std::string &label) -> std::pair<std::size_t, double> {
    for (std::size_t k = 8; k + 1 < rsv.size(); ++k)
      if (rsv[k].rfind(label, 0) == 0) {
        std::stringstream in(rsv[k + 1]);
        std::size_t number = 0;
        char comma = 0, kind = 0, code = 0;
        double value = std::nan("");
        in >> number >> comma >> kind >> comma >> code >> comma >> value;
        return {number, value};
      }
    return {0, std::nan("")};
  };
  const auto [blk_number, blk_value] = labelled("blk");
  const auto [residual_number, residual_value] = labelled(" VARIANCE");
  ASSERT_TRUE(blk_number >= 1 && blk_number <= stored.size()) << rsv_text;
  ASSERT_TRUE(residual_number >= 1 && residual_number <= stored.size()) << rsv_text;
  EXPECT_TRUE(near_relative(blk_value, gamma, 1e-7)) << rsv_text;
  EXPECT_TRUE(near_relative(blk_value, table_gamma, 1e-7)) << rsv_text;
  EXPECT_TRUE(near_relative(stored[blk_number - 1], gamma, 5e-7)) << rsv_text;
  EXPECT_EQ(residual_value, 1.0) << rsv_text;
  EXPECT_EQ(stored[residual_number - 1], 1.0) << rsv_text;

  // "continue" takes the values back from blocks.rsv and fits the same model.
  {
    fit_host host;
    ASSERT_LE(run(host, converge_tightly + R"(, "continue": 1)"), 0) << host.all_messages();
    // The template of its starting values holds the ratio taken back from the restart file.
    EXPECT_TRUE(near_relative(table_value(scratch_read("blocks.tsv"), "blk"), gamma, 1e-6));
    const std::vector<double> sigma = components(host);
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
  }

  // The .msv edited: the block ratio held at 2.0 with "F". The run from it keeps 2.0 and its
  // residual variance is y'Py/(n - p) at that ratio.
  std::vector<std::string> lines = scratch_lines(scratch_read("blocks.msv"));
  std::string edited;
  for (const std::string &line : lines) {
    if (line.find("\"blk\"") == std::string::npos) {
      edited += line + "\n";
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');)
      fields.push_back(f);
    ASSERT_GE(fields.size(), 7u) << line;
    fields[3] = " F";
    fields[4] = " 2.0";
    for (std::size_t k = 0; k < fields.size(); ++k)
      edited += (k > 0 ? "," : "") + fields[k];
    edited += "\n";
  }
  file("blocks.msv", edited);
  ASSERT_EQ(table_value(edited, "blk"), 2.0) << edited;
  {
    fit_host host;
    ASSERT_LE(run(host, R"("msv": 3)"), 0) << host.all_messages();
    const std::vector<double> sigma = components(host);
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    const oracle::profile at2 = oracle::reml_profile(blocks().pb, 2.0);
    EXPECT_TRUE(near_relative(sigma[1], at2.sigma2, 1e-8)) << host.all_messages();
    EXPECT_TRUE(near_relative(sigma[0], 2.0 * at2.sigma2, 1e-8));
    EXPECT_TRUE(near_relative(table_value(scratch_read("blocks.msv"), "blk"), 2.0, 1e-12));
  }
}

} // namespace
} // namespace parameter_files_job_test
} // namespace ondrel::fit_testing
