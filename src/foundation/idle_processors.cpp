#include "foundation/idle_processors.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace ondrel {

namespace {

// Tasks running now, or -1. A system query, not a data file: read with plain POSIX calls.
int running_tasks() {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  std::array<char, 8192> buf{};
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - 1 - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
    if (got >= buf.size() - 1)
      break;
  }
  ::close(fd);
  buf[got] = '\0';
  const char *key = std::strstr(buf.data(), "procs_running ");
  if (key == nullptr)
    return -1;
  return static_cast<int>(std::strtol(key + std::strlen("procs_running "), nullptr, 10));
}

// OpenMP's thread limit (OMP_THREAD_LIMIT), at least 1.
int thread_limit() {
  return std::max(omp_get_thread_limit(), 1);
}

} // namespace

int idle_processors() {
  const int procs = std::max(omp_get_num_procs(), 1);
  std::array<int, 3> r{};
  for (std::size_t k = 0; k < r.size(); ++k) {
    if (k > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    r[k] = running_tasks();
    if (r[k] < 0)
      return procs;
  }
  std::sort(r.begin(), r.end());
  const int others = std::max(r[1] - 1, 0);
  return std::clamp(procs - others, 1, procs);
}

int threads_for(long long asked) {
  if (asked <= 1)
    return 1;
  return static_cast<int>(std::min<long long>({asked, idle_processors(), thread_limit()}));
}

void release_threads(long long used) {
  if (used > 1 && !omp_in_parallel())
    omp_pause_resource_all(omp_pause_soft);
}

openmp_call_scope::openmp_call_scope() : dynamic_(omp_get_dynamic()), threads_(omp_get_max_threads()) {
  omp_set_dynamic(0);
  if (threads_ > thread_limit())
    omp_set_num_threads(thread_limit());
}

openmp_call_scope::~openmp_call_scope() {
  omp_set_num_threads(threads_);
  omp_set_dynamic(dynamic_);
}

} // namespace ondrel
