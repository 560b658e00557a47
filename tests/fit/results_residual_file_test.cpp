// The binary residual file of a fit: the job's data records with the fit's residuals, written when the
// job asks for it.
#include "fit/aiwork.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/job_state.hpp"

#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace ondrel {
namespace results_residual_file_test {
namespace {

class ResidualFileOfAFit : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    comm.ct_reset(false);
    // The tests still expect the binary file with this flag off, so writing it does not depend on
    // the flag.
    comm.output_to_file = false;
    // Three records of two fields (response, factor code) in the job's record store.
    jd.records.dst_initialise(eh, 3, 2, true);
    for (i8b r = 1; r <= 3; ++r) {
      // Record r holds (10 + r, r), so record 2 is (12, 2) and a swapped field or record shows up
      // in the comparison.
      const std::vector<wp> row = {10.0 + static_cast<wp>(r), static_cast<wp>(r)};
      jd.records.dst_write_row(eh, row, r, 2);
    }
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
    // half-filled store.
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    cdt.NYCOL = 1;
    job.cdt = &cdt;
    job.data = &jd;
    a.comm = &comm;
    a.job = &job;
    a.cdt = &cdt;
    a.results_job = &rj;
    a.NDATA = 3;
    cdt.NTRAIT = 1;
    a.WTS.allocate(1, 3, 1.0);
    cdt.base_name = dir_ + "/fit";
    // This is a view of the fixture's vector, which must not be resized while r is in use.
    r.residuals = fspan1<wp>(residuals);
  }
  // A file that cannot be opened gives an empty vector, which the size check in the test then
  // reports.
  std::vector<unsigned char> bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  error_handler eh;
  communication comm;
  core_data cdt = default_fit_options();
  job_data jd;
  job_state job;
  results_job_state rj;
  aiwork_args a;
  aiwork_state s;
  results_phase_state r{a, s};
  std::vector<wp> residuals = {0.5, -0.25, 1.5};
};

TEST_F(ResidualFileOfAFit, WritesEveryRecordWithItsResidual) {
  rj.BINRES = -1;
  results_callees c;
  connect_residual_file(c, a, s);
  ASSERT_TRUE(c.binary_residual_file);
  c.binary_residual_file(eh, r);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  const std::vector<unsigned char> b = bytes(dir_ + "/fit.drs");
  // Three records of 3 binary64 values, each framed by its byte count 24.
  ASSERT_EQ(b.size(), 3u * (24u + 8u));
  for (std::size_t k = 0; k < 3; ++k) {
    // A record takes 4 + 24 + 4 = 32 bytes, so record k starts at 32k, its values at offset 4 and
    // its closing count at offset 28.
    const unsigned char *p = b.data() + k * 32;
    EXPECT_EQ(p[0], 24);
    EXPECT_EQ(p[28], 24);
    wp v[3];
    // The values start 4 bytes into the record, where a wp may not be aligned, so they are copied
    // out instead of read through a cast pointer.
    std::memcpy(v, p + 4, sizeof v);
    EXPECT_EQ(v[0], 11.0 + static_cast<wp>(k));
    EXPECT_EQ(v[1], 1.0 + static_cast<wp>(k));
    // The residual follows the two data fields: for k = 1 the record reads 12, 2, -0.25.
    EXPECT_EQ(v[2], residuals[k]);
  }
}

TEST_F(ResidualFileOfAFit, AFitWithoutAJobHasNoRecordsToWrite) {
  // Cleared before connecting, because the connection decides whether there is a callee; it must
  // leave an empty one here, not one that would need the job later.
  a.job = nullptr;
  results_callees c;
  connect_residual_file(c, a, s);
  EXPECT_FALSE(c.binary_residual_file);
}

} // namespace
} // namespace results_residual_file_test
} // namespace ondrel
