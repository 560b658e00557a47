#include "foundation/idle_processors.hpp"

#include "foundation/blas_lapack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <omp.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

// A stat line of a task: pid, name, state, then fields 4.. with the processor (field 39) as given.
std::string stat_line(std::string_view name, char state, std::string_view processor) {
  std::string line = "4242 (" + std::string(name) + ") " + state;
  for (int field = 4; field <= 52; ++field)
    line += " " + (field == 39 ? std::string(processor) : std::to_string(field * 7));
  return line + "\n";
}

TEST(TaskState, ReadsStateAndProcessorAfterTheLastParenthesis) {
  struct row {
    std::string line;
    bool read;
    char state;
    int cpu;
  };
  const std::vector<row> rows{
      {stat_line("bash", 'R', "5"), true, 'R', 5},
      {stat_line("a) b (c", 'S', "12"), true, 'S', 12}, // a name with blanks and parentheses
      {stat_line("x)", 'D', "0"), true, 'D', 0},
      {stat_line(") R 1 2 3", 'R', "3"), true, 'R', 3}, // fields inside the name are not fields
      {"4242 (bash) R 1 2 3\n", false, 0, -1},           // cut short before the processor
      {"4242 bash R 1 2 3\n", false, 0, -1},             // no name
      {stat_line("bash", 'R', "-1"), false, 0, -1},
      {stat_line("bash", 'R', "7x"), false, 0, -1},
  };
  for (const row &r : rows) {
    char state = 0;
    int cpu = -1;
    EXPECT_EQ(idle_detail::task_state(r.line, state, cpu), r.read) << r.line;
    if (r.read) {
      EXPECT_EQ(state, r.state) << r.line;
      EXPECT_EQ(cpu, r.cpu) << r.line;
    }
  }
}

// The first processor this thread may run on, or -1.
int first_own_processor() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0)
    return -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &own))
      return c;
  return -1;
}

// A busy process pinned to a processor is counted for a mask holding that processor: the processor
// is read from the right field of a real task list.
TEST(RunningTasksOn, CountsABusyProcessOnTheMasksProcessor) {
  const int cpu = first_own_processor();
  ASSERT_GE(cpu, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    volatile unsigned long spin = 0;
    for (;;)
      spin = spin + 1;
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(cpu, &mask);
  // The child is on its processor once its own stat line says so.
  const std::string own_stat = "/proc/" + std::to_string(child) + "/stat";
  bool placed = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !placed && std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(own_stat);
    std::string line;
    std::getline(in, line);
    char state = 0;
    int at = -1;
    placed = idle_detail::task_state(line, state, at) && state == 'R' && at == cpu;
    if (!placed)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int counted = -1;
  if (placed)
    for (int attempt = 0; attempt < 50 && counted < 1; ++attempt)
      counted = idle_detail::running_tasks_on(mask);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(placed) << "the busy child never ran on processor " << cpu;
  EXPECT_GE(counted, 1);
}

// A busy thread of this very process counts as well (a host's own work occupies the cores too).
TEST(RunningTasksOn, CountsABusyThreadOfThisProcess) {
  const int cpu = first_own_processor();
  ASSERT_GE(cpu, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> tid{0};
  std::thread spinner([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    tid = static_cast<long>(gettid());
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(cpu, &mask);
  int counted = -1;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       counted < 1 && std::chrono::steady_clock::now() < deadline;) {
    if (tid.load() != 0)
      counted = idle_detail::running_tasks_on(mask);
  }
  stop = true;
  spinner.join();
  EXPECT_GE(counted, 1);
}

} // namespace
} // namespace idle_processors_test
} // namespace ondrel
