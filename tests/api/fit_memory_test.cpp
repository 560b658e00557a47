// The memory a fit needs is weighed before it is asked for: a fit whose equations cannot fit in what the
// machine, or a process limit, leaves is refused at once with a message naming the need and what is
// available (code -999), not grown until the system kills the process.
#include "codr_host.hpp"
#include "field_trial.hpp"
#include "ondrel/codr.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace fit_memory_test {

namespace {

using field_trial_data::plots;

// The field trial with block declared to have `levels` levels and record 1 in block `code`.
std::string dataset(long long levels) {
  return R"({"name": "field_trial", "number_of_observations": 24, "number_of_variables": 3, "variables": [)"
         R"({"name": "yield"}, {"name": "treatment", "field_type": "vt_integer_factor", "number_of_levels": 4},)"
         R"({"name": "block", "field_type": "vt_integer_factor", "number_of_levels": )" +
         std::to_string(levels) + "}]}";
}

const std::string job = R"({"model": {"response": "yield", "fixed": "mu + treatment", "random": "block"}})";

struct outcome {
  int32_t status = -12345;
  std::string messages;
};

outcome fit(long long levels) {
  std::vector<double> data = field_trial_data::values();
  data[2 * plots] = static_cast<double>(levels);
  const std::string d = dataset(levels);
  outcome o;
  codr_handle h = nullptr;
  int32_t status = -1;
  codr_initialise(&status, &h, "ODR", 3);
  codr_input_real_2d(&status, &h, d.data(), static_cast<int32_t>(d.size()), data.data(), plots, 3);
  codr_process(&o.status, &h, job.data(), static_cast<int32_t>(job.size()));
  for (const std::string &m : codr_testing::message_texts(&h))
    o.messages += m + "\n";
  codr_cleanup(&h);
  return o;
}

long peak_kilobytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Two thousand million declared levels in use: about 300 GB of equations, refused before the design.
TEST(fit_memory, EquationsBeyondTheMachineAreRefusedBeforeTheyAreAskedFor) {
  const long before = peak_kilobytes();
  const outcome o = fit(2000000000LL);
  EXPECT_EQ(o.status, 4) << o.messages;
  EXPECT_NE(o.messages.find("the fit needs at least "), std::string::npos) << o.messages;
  EXPECT_NE(o.messages.find(" GB of memory for the design and the mixed-model equations (2000000006 equations, "
                            "6 of them dense, 21 records), but only "),
            std::string::npos)
      << o.messages;
  EXPECT_NE(o.messages.find(" are available ("), std::string::npos) << o.messages;
  EXPECT_LT(peak_kilobytes() - before, 200L * 1024) << "the refused fit grew the process";
}

[[maybe_unused]] std::uint64_t virtual_size() { // used only where the build is not sanitized
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) * 1024u;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ONDREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ONDREL_SANITIZED 1
#endif
#endif

// Under a process limit (a child with RLIMIT_AS a little above what it maps) the same weighing uses
// the room left under the limit: a million levels, which the machine could hold, are refused there.
TEST(fit_memory, AProcessLimitIsTheMemoryAvailable) {
#ifdef ONDREL_SANITIZED
  GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory: an address-space limit would stop it";
#else
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    const rlimit limit{virtual_size() + (std::uint64_t{96} << 20), virtual_size() + (std::uint64_t{96} << 20)};
    const outcome o = setrlimit(RLIMIT_AS, &limit) == 0 ? fit(1000000LL) : outcome{};
    const std::string text = std::to_string(o.status) + "\n" + o.messages;
    const ssize_t written = write(pipe_ends[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "the child did not end normally: " << text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "4") << text;
  EXPECT_NE(text.find("the fit needs at least "), std::string::npos) << text;
  EXPECT_NE(text.find("(1000006 equations, 6 of them dense, 21 records), but only "), std::string::npos) << text;
  EXPECT_NE(text.find("(the room left under the process limit RLIMIT_AS of "), std::string::npos) << text;
#endif
}

} // namespace

} // namespace fit_memory_test
