// The Kenward-Roger denominator DF of an animal model (G the relationship matrix) end to end through
// codr.h, against the dense REML computation at the dense fit's components.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace {

class wald_adjustments : public ScratchDir {
protected:
  fit_host host;
};

// The animal job's records with a fixed treatment of 3 levels beside mu (record k in level k mod 3 + 1,
// shifted by 0.7 per level), so the default rule computes denominator DF.
oracle::job_data animals_with_treatments() {
  const oracle::job_data &a = animals();
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < a.nrow; ++i) {
    const int level = i % 3 + 1;
    rows.push_back({a.column(i, 0) + 0.7 * level, static_cast<double>(level), a.column(i, 1)});
  }
  oracle::job_data d = oracle::detail::assemble({"y", "trt", "animal"}, rows, 3, 1, a.pb.Z.cols, 2, a.pb.G);
  d.pedigree = a.pedigree;
  d.dataset = oracle::detail::describe("animals", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("trt", 3),
                                        R"({"name": "animal", "is_pedigree_factor": true})"});
  return d;
}

// mu + trt with a random animal term: the DenDF (numerical derivatives, the known matrix making the
// algebraic ones unavailable) and P-inc of both terms equal the dense Kenward-Roger computation with
// G = A; no message says denominator DF are missing. The derivatives are differences of absorbed
// blocks, good to about 1e-5.
TEST_F(wald_adjustments, AnimalModelDenominatorDF) {
  const oracle::job_data d = animals_with_treatments();
  ASSERT_EQ(host.dataset(d), 0);
  const std::string job = R"({"pedigree_file": {"name": ")" + file("pedigree.txt", d.pedigree) +
                          R"("}, "model": {"response": "y", "fixed": "mu + trt", "random": "animal"},)"
                          R"( "options": {"extra": 10}})";
  ASSERT_LE(host.process(job), 0) << host.all_messages();
  EXPECT_EQ(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
  const oracle::fit full = oracle::reml_fit(d.pb);
  const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), pinc = host.reals("TABLE_WALD:PINC");
  const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
  const std::vector<oracle::kr_test> kr = oracle::kenward_roger(d.pb, full);
  ASSERT_EQ(dendf.size(), 2u) << host.all_messages();
  ASSERT_EQ(pinc.size(), 2u);
  ASSERT_EQ(finc.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-4));
    EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * full.wald_f[k], 1e-6));
    EXPECT_TRUE(near_relative(
        pinc[k], oracle::f_upper_tail(kr[k].lambda * full.wald_f[k], d.pb.term_columns[k], kr[k].dendf),
        1e-3));
  }
}

} // namespace
} // namespace ondrel::fit_testing

namespace ondrel::fit_testing {
namespace {

// What the Wald tests do not form is said, and no column is filled in its place: algebraic DenDF
// of a term with a correlation structure, and the adjusted F statistics of "kadj".
TEST_F(wald_adjustments, UnformedPiecesAreNamed) {
  struct refused_case {
    std::string random, wald, options, message;
    bool dendf; // a DenDF column is still there (from the unadjusted tests)
  };
  const std::vector<refused_case> cases = {
      {"ar1(blk)", R"("den_df": "algebraic")", "", "denominator DF for ar1(blk) are not implemented", false},
      {"blk", R"("den_df": "numeric")", R"(, "testmode": true, "kadj": 1)",
       "Kenward-Roger adjusted F statistics are not implemented", true}};
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.message);
    fit_host h;
    ASSERT_EQ(h.dataset(blocks()), 0);
    const std::string job = R"j({"model": {"response": "y", "fixed": "mu + trt", "random": ")j" + c.random +
                            R"j("}, "wald": {)j" + c.wald + R"j(}, "options": {"extra": 10)j" + c.options +
                            "}}";
    ASSERT_LE(h.process(job), 0) << h.all_messages();
    EXPECT_NE(h.all_messages().find(c.message), std::string::npos) << h.all_messages();
    const std::vector<double> finc = h.reals("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), 2u) << h.all_messages();
    EXPECT_EQ(h.reals("TABLE_WALD:DENDF").size(), c.dendf ? 2u : 0u);
    if (c.dendf) {
      const std::vector<oracle::kr_test> kr = oracle::kenward_roger(blocks().pb, blocks_fit());
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_TRUE(near_relative(finc[k], kr[k].lambda * blocks_fit().wald_f[k], 1e-6));
    }
  }
}

} // namespace
} // namespace ondrel::fit_testing
