#include "foundation/idle_processors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <omp.h>
#include <thread>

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
    EXPECT_LE(t, std::min<long long>(asked, procs));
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

} // namespace
} // namespace idle_processors_test
} // namespace ondrel
