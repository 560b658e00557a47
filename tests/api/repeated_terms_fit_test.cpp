// A term written more than once in a model, through codr.h on the blocks job (y, trt, blk): a term in
// two parts of the model (fixed and random, either order, or fixed and sparse) is refused with a
// message naming it, since leaving one of them out fits another model; a term repeated in one part
// is dropped with a warning the host reads, and the fit is the dense one of the model without it.
#include "fit_host.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace repeated_terms_fit_test {
namespace {

std::string job(const std::string &model) {
  return R"({"model": {"response": "y", )" + model + R"(}, "options": {)" + converge_tightly + "}}";
}

TEST(repeated_terms, ATermInTwoPartsOfTheModelIsRefused) {
  struct refused_case {
    const char *model; // members of the model after its response
    const char *message;
  };
  const refused_case cases[] = {
      {R"("fixed": "mu + trt + blk", "random": "blk")",
       "the term blk is in both the fixed and the random part of the model, a term belongs to one part only"},
      {R"("random": "blk", "fixed": "mu + trt + blk")",
       "the term blk is in both the random and the fixed part of the model, a term belongs to one part only"},
      {R"("fixed": "mu + trt", "random": "blk + trt")",
       "the term trt is in both the fixed and the random part of the model, a term belongs to one part only"},
      {R"("fixed": "mu + trt + trt:blk", "random": "blk + trt:blk")",
       "the term trt:blk is in both the fixed and the random part of the model, a term belongs to one part "
       "only"},
      {R"("fixed": "mu + trt", "sparse": "trt", "random": "blk")",
       "the term trt is in both the fixed and the sparse part of the model, a term belongs to one part only"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.model);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    expect_job_refused(host, job(c.model), c.message);
  }
}

// The duplicate is the same model: the fit is the dense blocks fit, and the host is told what was
// dropped.
TEST(repeated_terms, ATermRepeatedInOnePartIsDroppedWithAWarning) {
  struct dropped_case {
    const char *model;
    const char *warning;
    const char *dropped;
  };
  const dropped_case cases[] = {
      {R"("fixed": "mu + trt", "random": "blk + blk")",
       "duplicate terms were dropped from the random part of the model", "terms dropped: blk"},
      {R"("fixed": "mu + trt + trt", "random": "blk")",
       "duplicate terms were dropped from the fixed part of the model", "terms dropped: trt"},
  };
  for (const dropped_case &c : cases) {
    SCOPED_TRACE(c.model);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    const int32_t status = host.process(job(c.model));
    ASSERT_LE(status, 0) << host.all_messages();
    const std::vector<std::string> messages = host.messages();
    const auto warning = std::find(messages.begin(), messages.end(), c.warning);
    ASSERT_NE(warning, messages.end()) << host.all_messages();
    ASSERT_NE(warning + 1, messages.end());
    EXPECT_EQ(warning[1], c.dropped);
    expect_loglik_and_components(host, blocks_fit());
    EXPECT_EQ(host.texts("TABLE_WALD:LABEL"), (std::vector<std::string>{"mu", "trt"}));
  }
}

} // namespace
} // namespace repeated_terms_fit_test
} // namespace ondrel::fit_testing
