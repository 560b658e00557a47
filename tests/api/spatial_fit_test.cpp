// Random terms with power and distance correlation structures through the C interface.
#include "fit_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ondrel {
namespace {

using fit_testing::fit_host;

constexpr int positions = 60, plots_per_position = 4;

// Plots along a transect: 60 positions (a factor whose level k sits at coordinate k), 4 plots each;
// y = 10 + an exponentially correlated trend + noise.
oracle::job_data transect() {
  oracle::seeded rng(17);
  oracle::job_data d;
  d.names = {"y", "pos"};
  d.nrow = positions * plots_per_position;
  d.data.resize(2 * static_cast<std::size_t>(d.nrow));
  std::vector<double> trend(positions);
  double u = rng.normal();
  for (int k = 0; k < positions; ++k) {
    u = 0.8 * u + 0.6 * rng.normal();
    trend[static_cast<std::size_t>(k)] = 1.2 * u;
  }
  for (int r = 0; r < d.nrow; ++r) {
    const int k = r % positions;
    d.data[static_cast<std::size_t>(r)] = 10.0 + trend[static_cast<std::size_t>(k)] + 0.8 * rng.normal();
    d.data[static_cast<std::size_t>(d.nrow + r)] = k + 1;
  }
  d.dataset = oracle::detail::describe("transect", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("pos", positions)});
  return d;
}

// The fit of these structures does not yet agree with the dense REML computation of the model asked for:
// a job that asks for one is refused as not implemented, with no likelihood reported.
TEST(SpatialFits, JobsWithDistanceStructuresAreRefusedNotFitted) {
  for (const std::string term : {"exp(pos)", "gau(pos)", "ar1(pos)"}) {
    SCOPED_TRACE(term);
    const oracle::job_data d = transect();
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    const int status = host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": ")j" + term +
                                    R"j("}, "options": {"extra": 10}})j");
    if (term == "ar1(pos)") { // the same data with a serial structure fit: the refusal is the structure's
      EXPECT_GE(status, -3) << host.all_messages();
      EXPECT_TRUE(host.real_scalar("SCALAR_LOGLIK"));
      continue;
    }
    EXPECT_GT(status, 0);
    EXPECT_NE(host.all_messages().find("the fit of spatial power and distance structures is not implemented yet"),
              std::string::npos)
        << host.all_messages();
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  }
}

} // namespace
} // namespace ondrel
