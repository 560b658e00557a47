// Job items that define factors or name matrix files, end to end through codr.h: a contrast and a
// grouping of levels fit like the dense REML fit on the column built in the test; a marker file that no
// term uses leaves the plain fit; an unknown file extension stops the job with its answer.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace job_items_fit_test {
namespace {

// The blocks job's treatment level of each kept record (X holds the mean and levels 2..4).
int treatment(const oracle::problem &pb, int r) {
  for (int j = 1; j < pb.X.cols; ++j)
    if (pb.X(r, j) == 1.0)
      return j + 1;
  return 1;
}

int block(const oracle::problem &pb, int r) {
  for (int j = 0; j < pb.Z.cols; ++j)
    if (pb.Z(r, j) == 1.0)
      return j + 1;
  return 0;
}

std::string job(const std::string &items, const std::string &fixed, const std::string &random) {
  return "{" + items + R"(, "model": {"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random +
         R"("}, "options": {)" + converge_tightly + "}}";
}

void expect_components(fit_host &host, const oracle::fit &dense) {
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"), se = host.reals("TABLE_VARCOMP:SE");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  ASSERT_EQ(se.size(), 2u);
  EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
  EXPECT_TRUE(near_relative(se[0], dense.se_sigma2_u, 1e-6));
  EXPECT_TRUE(near_relative(se[1], dense.se_sigma2_e, 1e-6));
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), 1e-6));
}

// "!CON Cx trt 1 -1 0 0" fitted in place of trt: the contrast column is the coefficient of each
// record's treatment. trt itself is not fitted: the contrast replaces it.
TEST(job_items_fit, ContrastFitsLikeItsColumn) {
  const oracle::problem &blocks_pb = blocks().pb;
  const double coefficient[4] = {1.0, -1.0, 0.0, 0.0};
  oracle::problem pb = blocks_pb;
  pb.X = oracle::matrix(blocks_pb.X.rows, 2);
  for (int r = 0; r < pb.X.rows; ++r) {
    pb.X(r, 0) = 1.0;
    pb.X(r, 1) = coefficient[treatment(blocks_pb, r) - 1];
  }
  pb.term_columns = {1, 1};
  const oracle::fit dense = oracle::reml_fit(pb);

  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  ASSERT_LE(host.process(job(R"("contrast": "!CON Cx trt 1 -1 0 0")", "mu + Cx", "blk")), 0) << host.all_messages();
  expect_components(host, dense);
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), se = host.reals("TABLE_SLN:SE");
  const auto at = std::find(label.begin(), label.end(), "Cx");
  ASSERT_NE(at, label.end()) << ::testing::PrintToString(label);
  const std::size_t k = static_cast<std::size_t>(at - label.begin());
  EXPECT_TRUE(near_relative(effect[k], dense.beta[1], 1e-6));
  EXPECT_TRUE(near_relative(se[k], dense.se_beta[1], 1e-6));
  const std::vector<std::string> wald = host.texts("TABLE_WALD:LABEL");
  const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
  ASSERT_EQ(wald, (std::vector<std::string>{"mu", "Cx"}));
  ASSERT_EQ(finc.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t)
    EXPECT_TRUE(near_relative(finc[t], dense.wald_f[t], 1e-6)) << wald[t];
}

// The dense fit of the blocks job with its random blocks replaced by `columns` columns, block b
// falling in column column_of(b) (in none when 0).
oracle::fit blocks_with_random_columns(int columns, int (*column_of)(int)) {
  const oracle::problem &blocks_pb = blocks().pb;
  oracle::problem pb = blocks_pb;
  pb.Z = oracle::matrix(blocks_pb.Z.rows, columns);
  pb.G = oracle::matrix::identity(columns);
  for (int r = 0; r < pb.Z.rows; ++r)
    if (const int c = column_of(block(blocks_pb, r)); c >= 1)
      pb.Z(r, c - 1) = 1.0;
  return oracle::reml_fit(pb);
}

// The blocks job with `items`, mu + trt fixed and `random` the random term, fits like `dense`.
void expect_random_term_fits(const std::string &items, const std::string &random, const oracle::fit &dense) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  ASSERT_LE(host.process(job(items, "mu + trt", random)), 0) << host.all_messages();
  expect_components(host, dense);
}

// "!GROUP G blk 1 1 2 2 …" as the random term: blocks 2g - 1 and 2g make group g, and blk is not
// fitted beside it.
TEST(job_items_fit, GroupedLevelsFitLikeTheGroupedColumn) {
  std::string values;
  for (int b = 1; b <= 15; ++b)
    values += " " + std::to_string((b + 1) / 2);
  expect_random_term_fits(R"("contrast": "!GROUP G blk)" + values + "\"", "G",
                          blocks_with_random_columns(8, [](int b) { return (b + 1) / 2; }));
}

// "!SUBSET S blk 1 2 3" as the random term: blocks 1 to 3 have an effect each, the other blocks none,
// and blk is not fitted beside it.
TEST(job_items_fit, SubsetOfLevelsFitsLikeItsColumns) {
  expect_random_term_fits(R"("contrast": "!SUBSET S blk 1 2 3")", "S",
                          blocks_with_random_columns(3, [](int b) { return b <= 3 ? b : 0; }));
}

// Items whose factors or tables are read but not yet fitted as the model they state are refused.
TEST(job_items_fit, DefinedFactorsAreRefused) {
  for (const std::string &items :
       {std::string(R"("contrast": "!SUB 2")"),
        std::string(R"("spline": {"knot_points": {"name": "trt", "values": [1, 2]}})")}) {
    SCOPED_TRACE(items);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    EXPECT_EQ(host.process(job(items, "mu + trt", "blk")), 4);
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK")) << host.all_messages();
  }
}

class job_items_files : public ScratchDir {};

// A marker file is read and its genomic inverse formed, but no model term uses it: the genomic step
// switches itself off and the fit is the plain one-way fit.
TEST_F(job_items_files, MarkerFileWithoutGenomicTermFitsThePlainModel) {
  std::string text = "ID m1 m2 m3 m4 m5 m6 m7 m8 m9 m10 m11 m12 m13 m14 m15 m16 m17 m18 m19 m20\n";
  oracle::seeded rng(97);
  for (int g = 1; g <= 12; ++g) {
    text += std::to_string(g);
    for (int k = 1; k <= 20; ++k)
      text += " " + std::to_string(rng.integer(0, 2));
    text += "\n";
  }
  const std::string path = file("genotypes.grr", text);
  fit_host host;
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_LE(host.process(job(R"("marker_file": {"name": ")" + path + "\"}", "mu", "gen")), 0)
      << host.all_messages();
  expect_components(host, one_way_fit());
}

TEST_F(job_items_files, UnexpectedExtensionStopsTheJob) {
  struct stop_case {
    const char *label;
    std::string items;
    int32_t status;
    std::string message;
  };
  for (const stop_case &c : std::vector<stop_case>{
           {"extension", R"("grm_file": {"name": "matrix.txt"})", 6,
            "unexpected extension on file matrix.txt was expecting one of: giv, bgiv, sgiv, dgiv, grm, bgrm, sgrm, "
            "dgrm, mkr, mat or grr"},
       }) {
    SCOPED_TRACE(c.label);
    fit_host host;
    ASSERT_EQ(host.dataset(one_way()), 0);
    const int32_t status = host.process(job(c.items, "mu", "gen"));
    EXPECT_GT(status, 0);
    if (c.status == 4) {
      EXPECT_EQ(status, 4);
    }
    const std::string m = host.all_messages();
    EXPECT_NE(m.find(c.message), std::string::npos) << m;
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace job_items_fit_test
} // namespace ondrel::fit_testing
