// A response given through a model function, through codr.h on the blocks job (y, trt, blk): log(y)
// and sqrt(y) are fitted as the variates they name (the dense REML fit of the transformed values), and
// a variance model, which names a structure and no values, is refused as a response.
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace transformed_response_fit_test {
namespace {

std::string job(const std::string &response) {
  return R"({"model": {"response": ")" + response +
         R"(", "fixed": "mu + trt", "random": "blk"}, "options": {)" + converge_tightly + "}}";
}

TEST(transformed_response, TransformsAreFittedAsTheVariatesTheyName) {
  struct transform_case {
    const char *response;
    double (*f)(double);
  };
  const transform_case cases[] = {{"log(y)", [](double v) { return std::log(v); }},
                                  {"sqrt(y)", [](double v) { return std::sqrt(v); }}};
  for (const transform_case &c : cases) {
    SCOPED_TRACE(c.response);
    oracle::problem pb = blocks().pb;
    for (double &v : pb.y)
      v = c.f(v);
    const oracle::fit dense = oracle::reml_fit(pb);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    ASSERT_LE(host.process(job(c.response)), 0) << host.all_messages();
    expect_component_near(host, "blk", dense.sigma2_u(), 1e-6);
    expect_component_near(host, "Residual", dense.sigma2, 1e-6);
  }
}

TEST(transformed_response, AVarianceModelIsNoResponse) {
  for (const char *response : {"exp(y)", "ar1(y)"}) {
    SCOPED_TRACE(response);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    EXPECT_GT(host.process(job(response)), 0);
    const std::vector<std::string> messages = host.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "the variance model " + std::string(response) + " cannot be a response"),
              messages.end())
        << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace transformed_response_fit_test
} // namespace ondrel::fit_testing
