// Job items the fit does not act on yet are refused before any iteration, through codr.h: status 4,
// the message naming the item, and no iteration traced. One job per row of the library's table; the
// table and this list must hold the same items, so a feature that lands takes its row from both.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include "job/checks/unsupported_items.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace unsupported_items_test {
namespace {

struct refused_case {
  const char *item;    // the row of the table
  std::string job;     // a blocks job asking for it
  std::string message; // what the host reads
};

// The blocks job (y, trt, blk) with `model` members added to the model and `root` members to the job.
std::string job_with(const std::string &model, const std::string &root = "") {
  return R"j({"model": {"response": "y", "fixed": "mu + trt", "random": "blk")j" +
         (model.empty() ? "" : ", " + model) + "}" + (root.empty() ? "" : ", " + root) + "}";
}

std::string option_job(const std::string &key, const std::string &value = "1") {
  return job_with("", R"j("options": {")j" + key + R"j(": )j" + value + "}");
}

std::vector<refused_case> refused_cases() {
  std::vector<refused_case> cases = {
      {"residual", job_with(R"j("residual": "ante(trt):ar1(blk)")j"),
       "the residual model ante(trt):ar1(blk) is not implemented yet"},
      {"residual qualifiers",
       job_with(R"j("residual": {"terms": [{"interaction": [{"name": "id", "arguments": ["blk"]}, )j"
                R"j({"name": "ar1", "arguments": [{"term_name": "trt", "subsection": "blk"}]}]}]})j"),
       "the subsection of the residual term ar1(trt) is not implemented yet"},
      {"residual qualifiers",
       job_with(R"j("residual": {"terms": [{"interaction": [{"name": "id", "arguments": ["blk"]}, )j"
                R"j({"name": "ar1", "arguments": [{"term_name": "trt", "ps_constraints": "F"}]}]}]})j"),
       "the constraint of the residual term ar1(trt) is not implemented yet"},
      {"residual qualifiers", job_with(R"j("residual": "id(blk):ar1(trt, init = 0.3)")j"),
       "the start value of the residual term ar1(trt) is not implemented yet"},
      {"vcm", job_with("", R"j("vcm": "1 2")j"), "the VCM constraint vcm (1 2) is not implemented yet"},
      {"weights",
       R"j({"model": {"response": ["y", "trt"], "fixed": "trait", "random": "blk", "weights": "blk"}})j",
       "the weight variable blk with several traits is not implemented yet"},
      {"offset", R"j({"model": {"response": "y", "fixed": "mu + trt + offset(y)", "random": "blk"}})j",
       "the offset y of a normal response with the identity link is not implemented yet"},
      {"idv product", R"j({"model": {"response": "y", "fixed": "mu + trt", "random": "idv(blk):idv(trt)"}})j",
       "the product of variance models idv(blk):idv(trt) is not implemented yet"},
      {"family dispersion",
       R"j({"model": {"response": ["y", "y"], "fixed": "trait", "random": "blk", )j"
       R"j("family": "poisson(dispersion = 2)"}})j",
       "the dispersion of the family with several traits is not implemented yet"},
      {"quadrature family", job_with(R"j("family": "gamma()", "options": {"quadgf": "blk"})j"),
       "the GLMM quadrature pass of the gamma family is not implemented yet"},
      {"grouped response",
       R"j({"contrast": "!GROUP G trt 1 2 2", "model": {"response": "G", "fixed": "mu", "random": "blk", )j"
       R"j("family": "binomial()"}})j",
       "the grouped response G of several categories of a generalised model other than a threshold model is "
       "not "
       "implemented yet"},
      {"threshold terms",
       R"j({"model": {"response": "trt", "fixed": "trait", "random": "us(trait):blk", "family": "multinomial()", )j"
       R"j("residual": "units:mthr(trait)"}})j",
       "the model term us(trait):blk of a threshold model is not implemented yet"},
      {"asmv", option_job("asmv", "2"), "the option asmv (2) is not implemented yet"},
      {"several traits",
       R"j({"model": {"response": ["y", "y"], "fixed": "trait", "random": "ar1(trait):id(blk)"}})j",
       "the model function ar1(trait) with several traits is not implemented yet"},
      {"fixed variance model", R"j({"model": {"response": "y", "fixed": "mu + ar1(trt)", "random": "blk"}})j",
       "the variance model ar1(trt) of the fixed term ar1(trt) is not implemented yet"},
      {"fixed variance model",
       R"j({"model": {"response": "y", "fixed": "mu + trt + exp(y):trt", "random": "blk"}})j",
       "the variance model exp(y) of the fixed term exp(y):trt is not implemented yet"},
      {"dev", R"j({"model": {"response": "y", "fixed": "mu + trt", "random": "blk + dev(trt)"}})j",
       "the model function dev(trt) is not implemented yet"},
      {"aod", job_with(R"j("options": {"aod": true})j"), "the model option aod is not implemented yet"},
      {"yvar", option_job("yvar", "2"), "the option yvar (2) is not implemented yet"},
  };
  for (const char *option :
       {"bend", "gkrige", "imregress", "nocheck", "oscillate", "spatial", "twoway", "yss", "aiv"})
    cases.push_back(
        {option, option_job(option, "1"), "the option " + std::string(option) + " is not implemented yet"});
  cases.push_back({"and",
                   R"j({"model": {"response": "y", "fixed": "mu + trt + and(trt)", "random": "blk"}})j",
                   "the model function and(trt) in the fixed model is not implemented yet"});
  return cases;
}

class unsupported_items_refused : public ScratchDir {
protected:
  fit_host host;
};

TEST_F(unsupported_items_refused, EachItemEndsTheJobBeforeAnyIteration) {
  ASSERT_EQ(host.dataset(blocks()), 0);
  ASSERT_EQ(host.monitor(), 0);
  for (const refused_case &c : refused_cases()) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(host.process(c.job), 4);
    const std::vector<std::string> m = host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end()) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
    for (const std::string &text : monitor_texts())
      EXPECT_EQ(text.find("\"trace\""), std::string::npos) << text;
  }
  // The same object fits the plain job afterwards.
  EXPECT_LE(host.process(blocks_text()), 0) << host.all_messages();
  EXPECT_TRUE(host.real_scalar("SCALAR_LOGLIK"));
}

TEST_F(unsupported_items_refused, EveryRowOfTheTableHasItsJob) {
  std::set<std::string> table, tested;
  for (const unsupported_item &row : unsupported_items())
    table.emplace(row.item);
  for (const refused_case &c : refused_cases())
    tested.emplace(c.item);
  EXPECT_EQ(table, tested);
}

// An option switched off asks for nothing; a switch the fit acts on still fits; the identity on a fixed
// term (the plain factor) and a variance model on a random one are not refused.
TEST_F(unsupported_items_refused, OptionsSwitchedOffAreNotRefused) {
  ASSERT_EQ(host.dataset(blocks()), 0);
  for (const std::string &job :
       {option_job("fcon", "false"), option_job("spatial", "false"), option_job("knots", "0"),
        option_job("maxiterations", "30"), option_job("asmv", "1"), option_job("impute", "0"),
        option_job("yvar", "1"),
        std::string(R"j({"model": {"response": "y", "fixed": "mu + id(trt)", "random": "ar1v(blk)"}})j")}) {
    SCOPED_TRACE(job);
    EXPECT_LE(host.process(job), 0) << host.all_messages();
    EXPECT_TRUE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

// A plain fit with nothing to warn about ends with status 0, and every trace message carries the
// variance parameters.
TEST_F(unsupported_items_refused, PlainFitIsCleanAndTracesItsParameters) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_EQ(host.monitor(), 0);
  EXPECT_EQ(host.process(one_way_text()), 0) << host.all_messages();
  int traces = 0;
  for (const std::string &text : monitor_texts()) {
    if (text.find("\"trace\"") == std::string::npos)
      continue;
    ++traces;
    EXPECT_EQ(text.find("\"gammas\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"gammas\""), std::string::npos) << text;
  }
  EXPECT_GE(traces, 2);
}

} // namespace
} // namespace unsupported_items_test
} // namespace ondrel::fit_testing
