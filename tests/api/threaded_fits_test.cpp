// Fits on separate handles from several threads at once, as an R or Python session running fits in
// parallel does: each thread's results are bit for bit those of the same job run alone, and nothing
// of one object leaks into another (the sanitized build checks the memory on the way).
#include "../foundation/scratch_dir.hpp"
#include "codr_host.hpp"
#include "field_trial.hpp"
#include "ondrel/codr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace threaded_fits_test {

namespace {

using field_trial_data::description;
using field_trial_data::plots;
std::vector<double> field_trial() {
  return field_trial_data::values();
}

// Four jobs with different equations, parameters and iteration counts.
const std::vector<std::string> jobs = {
    R"({"model": {"response": "yield", "fixed": "mu + treatment", "random": "block"}})",
    R"({"model": {"response": "yield", "fixed": "mu", "random": "block + treatment"}})",
    R"({"model": {"response": "yield", "fixed": "mu + block", "random": "treatment"}})",
    R"({"model": {"response": "yield", "fixed": "mu + treatment + block"}})",
};

// What a fit leaves, as raw bits: its status, log-likelihood, components and solutions.
struct fit_bits {
  int32_t status = -12345;
  std::vector<double> values;
  bool operator==(const fit_bits &) const = default;
};

void append_reals(codr_handle *h, const std::string &id, std::vector<double> &out) {
  int32_t status = 0, n = 0;
  codr_output_real(&status, h, id.data(), static_cast<int32_t>(id.size()), nullptr, &n);
  if (status != 4 || n <= 0) {
    out.push_back(-1.0);
    return;
  }
  std::vector<double> v(static_cast<std::size_t>(n));
  codr_output_real(&status, h, id.data(), static_cast<int32_t>(id.size()), v.data(), &n);
  out.insert(out.end(), v.begin(), v.end());
}

fit_bits fit(const std::vector<double> &data, const std::string &job) {
  fit_bits b;
  codr_handle h = nullptr;
  int32_t status = -1;
  codr_initialise(&status, &h, "ODR", 3);
  codr_input_real_2d(&status, &h, description.data(), static_cast<int32_t>(description.size()), data.data(),
                     plots, 3);
  codr_process(&b.status, &h, job.data(), static_cast<int32_t>(job.size()));
  double logl = 0.0;
  const std::string id = "SCALAR_LOGLIK";
  codr_output_real_scalar(&status, &h, id.data(), static_cast<int32_t>(id.size()), &logl);
  b.values.push_back(logl);
  for (const char *column : {"TABLE_VARCOMP:SIGMA", "TABLE_VARCOMP:SE", "TABLE_SLN:EFFECT", "TABLE_SLN:SE"})
    append_reals(&h, column, b.values);
  codr_cleanup(&h);
  return b;
}

class threaded_fits : public ScratchDir {};

TEST_F(threaded_fits, separate_handles_from_eight_threads_give_the_results_of_single_runs) {
  const std::vector<double> data = field_trial();
  std::vector<fit_bits> single;
  for (const std::string &job : jobs) {
    single.push_back(fit(data, job));
    ASSERT_LE(single.back().status, 0) << job;
    ASSERT_GT(single.back().values.size(), 4u) << job;
  }
  constexpr int threads = 8, fits_per_thread = 25;
  std::vector<std::vector<fit_bits>> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int k = 0; k < fits_per_thread; ++k)
        results[t].push_back(fit(data, jobs[(t + k) % jobs.size()]));
    });
  for (std::thread &th : pool)
    th.join();
  for (int t = 0; t < threads; ++t)
    for (int k = 0; k < fits_per_thread; ++k) {
      const fit_bits &expected = single[(t + k) % jobs.size()];
      const fit_bits &got = results[t][k];
      ASSERT_EQ(got.status, expected.status) << "thread " << t << " fit " << k;
      ASSERT_EQ(got.values.size(), expected.values.size()) << "thread " << t << " fit " << k;
      EXPECT_EQ(std::memcmp(got.values.data(), expected.values.data(), got.values.size() * sizeof(double)), 0)
          << "thread " << t << " fit " << k;
    }
}

} // namespace

} // namespace threaded_fits_test
