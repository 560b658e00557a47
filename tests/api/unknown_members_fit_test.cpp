// Members of the model and of its family that no reader takes, through codr.h on the blocks job (y, trt,
// blk): a misspelt part or family setting would otherwise be left out of a fit that reports success
// for another model ("rnadom" fits no random term, "lnk" the family's default link), so each is
// refused with a message naming it (the model, its options and family, the Wald and missing-value
// requests, the start values); the members that are read still fit the dense blocks model.
#include "fit_host.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace {

std::string job(const std::string &model, const std::string &requests = {}) {
  return R"({"model": {"response": "y", )" + model + R"(}, )" + requests + R"("options": {)" +
         converge_tightly + "}}";
}

TEST(unknown_members, MembersNoReaderTakesAreRefused) {
  struct refused_case {
    const char *model;    // members of the model after its response
    const char *requests; // members of the job beside the model
    const char *message;
  };
  const refused_case cases[] = {
      {R"("fixed": "mu + trt", "rnadom": "blk")", "", "model.rnadom is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "residuals": "units")", "",
       "model.residuals is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "family": {"name": "gaussian", "lnk": "log"})", "",
       "family.lnk is an unknown key"},
      {R"j("fixed": "mu + trt", "random": "blk", "family": "gaussian(lnk = log)")j", "",
       "family.lnk is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "family": [{"name": "gaussian", "dispersal": 2}])", "",
       "family.dispersal is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "options": {"ofset": "x"})", "",
       "model.options.ofset is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("wald": {"ss_typ": "conditional"}, )",
       "wald.ss_typ is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("na_action": {"Y": "include"}, )",
       "na_action.Y is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")",
       R"("initial_values": [{"term": "blk", "value": 2, "constrant": "F"}], )",
       "initial_values.constrant is an unknown key"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(std::string(c.model) + c.requests);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    EXPECT_GT(host.process(job(c.model, c.requests)), 0);
    const std::vector<std::string> messages = host.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end()) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    EXPECT_TRUE(host.reals("TABLE_VARCOMP:SIGMA").empty());
  }
}

TEST(unknown_members, MembersThatAreReadStillFitTheDenseModel) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  const int32_t status = host.process(job(
      R"("fixed": "mu + trt", "random": "blk", "family": {"name": "gaussian", "link": "identity", "phi": 1}, )"
      R"("options": {"aod": false})",
      R"("wald": {"den_df": "algebraic"}, "na_action": {"x": "omit", "y": "omit"}, )"));
  ASSERT_LE(status, 0) << host.all_messages();
  expect_loglik_and_components(host, blocks_fit());
}

} // namespace
} // namespace ondrel::fit_testing
