// A model-fit job with a "pedigree_file", driven through the C interface: the pedigree stage forms
// the A-inverse, reports it, gives the job its identities, and the job goes on to the next stages.
#include "../foundation/scratch_dir.hpp"
#include "odr_host.hpp"

#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel::odr_testing {
namespace odr_pedigree_job_test {
namespace {

class pedigree_job : public ScratchDir {
protected:
  // A job whose data set has an identifier variable; the host data set itself is not read before
  // the data stage.
  int32_t run(const std::string &pedigree) {
    const std::string path = file("ped.txt", pedigree);
    const std::string text = R"({"dataset": {"name": "d", "number_of_observations": 2, "storage_order":
        "so_column_major", "variables": [{"name": "y"}, {"name": "animal", "is_pedigree_factor": true}]},
        "pedigree_file": {"name": ")" +
                             path + R"("}, "model": {"response": "y", "fixed": "mu",
        "random": "animal"}})";
    EXPECT_EQ(host.input(text), 0);
    return host.process();
  }
  bool said(const std::string &text) {
    const std::vector<std::string> m = host.messages();
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  odr_host host;
};

TEST_F(pedigree_job, FormsTheInverseAndGoesOnToTheNextStage) {
  const int32_t status = run("a 0 0\nb 0 0\nc a b\nd a c\n");
  const std::vector<std::string> m = host.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_TRUE(said("PEDIGREE [" + dir_ + "/ped.txt] has 4 identities, 9 non zero elements")) << m.front();
  const odr_object &o = host.object();
  EXPECT_EQ(o.cdt.pedigree_size, 4);
  EXPECT_EQ(o.data.pedigree.n, 4);
  EXPECT_EQ(o.cdt.has_pedigree_factor, 1);
  ASSERT_EQ(o.data.pedigree.codes.size(), 4);
  EXPECT_TRUE(o.data.pedigree.labels.allocated());
  // The codes run in ascending order of the names a, b, c, d: the order of first appearance here.
  for (i8b k = 1; k <= 4; ++k)
    EXPECT_EQ(o.data.pedigree.codes(k), k);
  // The job goes on past the pedigree and stops cleanly where it finds no data.
  EXPECT_GT(status, 0);
  for (const std::string &s : m)
    EXPECT_EQ(s.find("is not implemented yet"), std::string::npos) << s;
}

TEST_F(pedigree_job, AConflictedPedigreeStopsTheJob) {
  const int32_t status = run("c a b\na c 0\n"); // c is its own ancestor
  EXPECT_EQ(status, 4);
  EXPECT_TRUE(said("pedigree is conflicted or out of order")) << host.messages().back();
}

TEST_F(pedigree_job, WithoutAPedigreeFactorThePedigreeIsNotRead) {
  const std::string text = R"({"dataset": {"name": "d", "variables": [{"name": "y"}]},
      "pedigree_file": {"name": "/no/such/file"}, "model": {"response": "y", "fixed": "mu"}})";
  ASSERT_EQ(host.input(text), 0);
  host.process();
  for (const std::string &m : host.messages())
    EXPECT_EQ(m.find("PEDIGREE"), std::string::npos) << m;
  EXPECT_EQ(host.object().cdt.pedigree_size, 0);
  EXPECT_EQ(host.object().data.pedigree.codes.size(), 0);
}

} // namespace
} // namespace odr_pedigree_job_test
} // namespace ondrel::odr_testing
