// A plain model-fit job driven through the C interface (response y, fixed mu, random gen, a host data
// set of 30 records): every stage before the fit runs for real and the job reaches the fit driver.
#include "odr_host.hpp"

#include "job/design/design_tables.hpp"
#include "job/structures/structure_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::odr_testing {
namespace odr_fit_job_test {
namespace {

// What the driver's own stand-ins say when a stage is missing; a plain job must meet none of them.
const std::vector<std::string> driver_stand_ins = {
    "sizing the factor and term information for the data is not implemented yet",
    "the design's records for the variance-structure sections is not implemented yet",
    "the variance-parameter files is not implemented yet",
    "the structure checks and the table of initial values is not implemented yet",
    "the fit of a model is not implemented yet",
};

class fit_job : public ::testing::Test {
protected:
  // 30 records: gen cycles through 6 levels; y has a level effect and a within-level spread.
  int32_t run(const std::string &options = "") { return run_on(host, options); }
  static int32_t run_on(odr_host &host, const std::string &options) {
    std::vector<double> data(60);
    for (int r = 0; r < 30; ++r) {
      const int g = r % 6 + 1;
      data[static_cast<std::size_t>(r)] = 10.0 + 0.5 * g + 0.3 * ((r * 7) % 5) - 0.6;
      data[static_cast<std::size_t>(30 + r)] = g;
    }
    EXPECT_EQ(host.dataset(R"({"name": "d", "number_of_observations": 30, "storage_order": "so_column_major",
        "variables": [{"name": "y"}, {"name": "gen", "field_type": "vt_integer_factor",
        "number_of_levels": 6}]})",
                           data, 30, 2),
              0);
    EXPECT_EQ(host.input(R"({"model": {"response": "y", "fixed": "mu", "random": "gen"})" + options + "}"),
              0);
    return host.process();
  }
  std::string all_messages() { return host.all_messages(); }
  odr_host host;
};

TEST_F(fit_job, PassesEveryStageAndRunsTheFit) {
  const int32_t status = run();
  const std::vector<std::string> m = host.messages();
  for (const std::string &s : driver_stand_ins)
    EXPECT_EQ(std::find(m.begin(), m.end(), s), m.end()) << all_messages();
  // The fit runs to its end; the routines of later work (restart and parameter files) leave warnings only.
  EXPECT_LE(status, 0) << all_messages();
  EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string &s) {
    return s.find("processor threads") != std::string::npos;
  })) << all_messages();
  odr_object &o = host.object();
  // Equation 1 is the response, then mu and the six levels of gen.
  EXPECT_EQ(o.design.NEQ, 8);
  EXPECT_EQ(o.design.nrows_data, 30);
  EXPECT_EQ(o.cdt.equation_count, 8);
  ASSERT_EQ(o.model.NFACTP, 2);
  EXPECT_EQ(o.cdt.term_sizes.size(), 2);
  // Parameters: the terms' own (mu, gen) and the residual variance; gen's own is free.
  EXPECT_GE(o.structures.NGAMMA, 3);
  EXPECT_EQ(o.cdt.variance_parameter_count, o.structures.NGAMMA);
  EXPECT_GT(o.otst.otst_find_table("TABLE_INITVALS"), 0);
}

TEST_F(fit_job, StopsAfterPreprocessingWithItsFinalMessage) {
  const int32_t status = run(R"(, "options": {"process_stage": "preprocess"})");
  const std::vector<std::string> m = host.messages();
  for (const std::string &s : driver_stand_ins)
    EXPECT_EQ(std::find(m.begin(), m.end(), s), m.end()) << all_messages();
  EXPECT_LE(status, 0) << all_messages(); // notes only
  EXPECT_EQ(host.object().driver.ERRTXT.substr(0, 22), "Finished Preprocessing");
  EXPECT_GT(host.object().otst.otst_find_table("TABLE_INITVALS"), 0);
}

// A host's job writes no files, so a job asking for values to be read back ends before the fit with
// the reader that would have been called; the fit's records are never reached.
TEST_F(fit_job, AskingForValuesFromFilesEndsBeforeTheFit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("continue": 1)", "attempting to call AIDCON_RETRIEVE when there are no files to read from"},
      {R"("continue": "old.rsv")", "attempting to call AIDCON_RETRIEVE when there are no files to read from"},
      {R"("final": 1)", "attempting to call AIDCON_RETRIEVE when there are no files to read from"},
      {R"("tsv": 2)", "attempting to call TSVIO_READ when there are no files to read from"},
      {R"("msv": 3)", "attempting to call TSVIO_READ when there are no files to read from"},
  };
  for (const auto &[option, text] : cases) {
    SCOPED_TRACE(option);
    odr_host h;
    const int32_t status = run_on(h, R"(, "options": {)" + option + "}");
    EXPECT_GT(status, 0);
    const std::vector<std::string> m = h.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), text), m.end()) << h.all_messages();
    EXPECT_FALSE(std::any_of(m.begin(), m.end(), [](const std::string &s) {
      return s.find("processor threads") != std::string::npos;
    })) << h.all_messages();
  }
  // "continue": 0 asks for nothing: the job fits.
  EXPECT_LE(run(R"(, "options": {"continue": 0})"), 0) << all_messages();
}

} // namespace
} // namespace odr_fit_job_test
} // namespace ondrel::odr_testing
