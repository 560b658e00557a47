#include "foundation/idle_processors.hpp"

#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <omp.h>
#include <thread>
#include <vector>

namespace ondrel {
namespace idle_processors_test {
namespace {

// The threads of this process now.
int process_threads() {
  int n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// How many threads a region asking for `asked` was given.
int run_region(int asked) {
  std::atomic<int> seen{0};
#pragma omp parallel num_threads(asked)
  seen.fetch_add(1);
  return seen.load();
}

TEST(ThreadsFor, OneAskedOrNoneIsOneAndMoreIsCappedByTheProcessors) {
  EXPECT_EQ(threads_for(0), 1);
  EXPECT_EQ(threads_for(1), 1);
  EXPECT_EQ(threads_for(-3), 1);
  const int procs = omp_get_num_procs();
  for (const long long asked : {2LL, 4LL, 1000LL}) {
    const int t = threads_for(asked);
    EXPECT_GE(t, 1);
    EXPECT_LE(t, std::min<long long>({asked, procs, std::max(omp_get_thread_limit(), 1)}));
  }
}

// The team a region left behind is ended by release_threads (GNU OpenMP ends its pool's threads;
// another runtime may only park them), and a one-thread stage leaves it alone.
TEST(ReleaseThreads, EndsTheTeamOfAThreadedStageOnly) {
  omp_set_dynamic(0);
  // A team that an earlier test of this program left is ended first, or its threads would be counted
  // as there before and the new region would reuse them; its threads leave the task list shortly.
  release_threads(2);
  int before = process_threads();
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = process_threads();
    if (now == before)
      break;
    before = now;
  }
  const int team = run_region(4);
  if (team < 2)
    GTEST_SKIP() << "the runtime gave one thread";
  // LLVM's runtime also answers to the GNU entry points, and parks its threads instead.
  const bool gnu_runtime =
      dlsym(RTLD_DEFAULT, "GOMP_parallel") != nullptr && dlsym(RTLD_DEFAULT, "__kmpc_fork_call") == nullptr;
  if (gnu_runtime) {
    EXPECT_EQ(process_threads(), before + team - 1);
  }
  release_threads(1);
  if (gnu_runtime) {
    EXPECT_EQ(process_threads(), before + team - 1);
  }
  release_threads(team);
  if (gnu_runtime) {
    // The pool's threads are told to end before the call returns; they leave the task list shortly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_threads() != before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(process_threads(), before);
  }
  // The next region starts its team again.
  EXPECT_EQ(run_region(team), team);
  release_threads(team);
}

// A call of the library runs without dynamic teams and within the thread limit, and the host's own
// settings come back. The product inside takes the BLAS provider's threaded path at the count the scope
// leaves; run also under OMP_THREAD_LIMIT=1 (the test openmp_thread_limit), where a count above the
// limit leaves it waiting for ever.
TEST(OpenmpCallScope, NoDynamicTeamsAndACountWithinTheLimitThenTheHostsOwnBack) {
  omp_set_dynamic(1);
  const bool dynamic_kept = omp_get_dynamic() != 0; // a runtime may not offer dynamic teams
  omp_set_num_threads(64);
  {
    const openmp_call_scope scope;
    EXPECT_EQ(omp_get_dynamic(), 0);
    EXPECT_LE(omp_get_max_threads(), std::max(omp_get_thread_limit(), 1));
    const blas_int n = 256;
    std::vector<double> a(static_cast<std::size_t>(n * n)), b(a.size()), c(a.size(), 0.0);
    for (std::size_t k = 0; k < a.size(); ++k) {
      a[k] = static_cast<double>(k % 7) - 3.0;
      b[k] = static_cast<double>(k % 5) - 2.0;
    }
    const double one = 1.0, zero = 0.0;
    dgemm_("N", "N", &n, &n, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n, blas_char_len,
           blas_char_len);
    for (const blas_int j : {0, 101, 255})
      for (const blas_int i : {0, 77, 255}) {
        double x = 0.0;
        for (blas_int k = 0; k < n; ++k)
          x += a[static_cast<std::size_t>(i + k * n)] * b[static_cast<std::size_t>(k + j * n)];
        EXPECT_EQ(c[static_cast<std::size_t>(i + j * n)], x) << i << ", " << j;
      }
  }
  EXPECT_EQ(omp_get_max_threads(), 64);
  EXPECT_EQ(omp_get_dynamic() != 0, dynamic_kept);
  omp_set_dynamic(0);
  omp_set_num_threads(omp_get_num_procs());
}

} // namespace
} // namespace idle_processors_test
} // namespace ondrel
