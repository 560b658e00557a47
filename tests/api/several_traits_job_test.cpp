// A job of several responses through the C interface: the variance-structure sections of records of
// several traits are not yet formed from a job, so the fit answers "not implemented" (code 4) and
// reports no likelihood, rather than fitting another model than the one asked.
#include "fit_host.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace {

// Three traits on 60 units in six groups, about a fifth of the trait values missing.
oracle::job_data three_traits() {
  oracle::job_data d;
  d.names = {"y1", "y2", "y3", "group"};
  d.nrow = 60;
  d.data.assign(static_cast<std::size_t>(4 * d.nrow), 0.0);
  for (int u = 0; u < d.nrow; ++u) {
    const int g = u % 6 + 1;
    for (int t = 0; t < 3; ++t) {
      const bool missing = (u * 7 + t * 3) % 5 == 0;
      d.data[static_cast<std::size_t>(t * d.nrow + u)] =
          missing ? std::nan("") : 10.0 + 2.0 * t + 0.8 * ((g * 7 + t) % 5) + 0.1 * ((u * 13 + t) % 11);
    }
    d.data[static_cast<std::size_t>(3 * d.nrow + u)] = g;
  }
  d.dataset = R"({"dataset": {"name": "traits", "number_of_observations": 60, "number_of_variables": 4,
    "variables": [{"name": "y1"}, {"name": "y2"}, {"name": "y3"},
                  {"name": "group", "field_type": "vt_integer_factor", "number_of_levels": 6}]}})";
  return d;
}

TEST(SeveralTraitsJob, IsRefusedAsNotImplemented) {
  const oracle::job_data d = three_traits();
  for (const char *residual : {"", R"j(, "residual": "id(units):diag(trait)")j"}) {
    SCOPED_TRACE(*residual ? residual : "default residual");
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const std::string job = std::string(R"j({"model": {"response": ["y1", "y2", "y3"], "fixed": "trait",)j") +
                            R"j( "random": "diag(trait):id(group)")j" + residual + "}}";
    EXPECT_EQ(host.process(job), 4) << host.all_messages();
    EXPECT_NE(host.all_messages().find("not implemented"), std::string::npos) << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace ondrel::fit_testing
