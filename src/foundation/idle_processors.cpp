#include "foundation/idle_processors.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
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

namespace idle_detail {

bool task_state(std::string_view line, char &state, int &cpu) {
  // "pid (name) state ..." where the name may hold blanks and parentheses: the fields start after the
  // last ')'. The processor is field 39, the 37th after the name.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos)
    return false;
  std::size_t at = close + 1;
  for (int field = 3; field <= 39; ++field) {
    while (at < line.size() && line[at] == ' ')
      ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\n')
      ++at;
    if (start == at)
      return false;
    if (field == 3) {
      if (at - start != 1)
        return false;
      state = line[start];
    } else if (field == 39) {
      int v = 0;
      for (std::size_t i = start; i < at; ++i) {
        if (line[i] < '0' || line[i] > '9' || v > 1000000)
          return false;
        v = v * 10 + (line[i] - '0');
      }
      cpu = v;
    }
  }
  return true;
}

// Tasks running now on the processors of `mask`, the calling thread not counted, or -1 when /proc
// cannot be read. Each task's stat line gives its state and the processor it last ran on. The host's
// own busy threads count as much as other processes'.
int running_tasks_on(const cpu_set_t &mask) {
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr)
    return -1;
  const long self = static_cast<long>(::getpid());
  const long caller = static_cast<long>(::gettid());
  int running = 0;
  std::array<char, 96> path{};
  std::array<char, 1024> buf{};
  while (const dirent *d = ::readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0)
      continue;
    std::snprintf(path.data(), path.size(), "/proc/%ld/task", pid);
    DIR *tasks = ::opendir(path.data());
    if (tasks == nullptr)
      continue; // ended since the listing
    while (const dirent *t = ::readdir(tasks)) {
      if (t->d_name[0] < '0' || t->d_name[0] > '9' || (pid == self && std::strtol(t->d_name, nullptr, 10) == caller))
        continue;
      std::snprintf(path.data(), path.size(), "/proc/%ld/task/%.20s/stat", pid, t->d_name);
      const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
      ::close(fd);
      char state = 0;
      int cpu = -1;
      if (n > 0 && task_state(std::string_view(buf.data(), static_cast<std::size_t>(n)), state, cpu) &&
          state == 'R' && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mask))
        ++running;
    }
    ::closedir(tasks);
  }
  ::closedir(proc);
  return running;
}

} // namespace idle_detail

namespace {

// The other tasks running on the whole machine (the median of three readings of procs_running a fraction
// of a millisecond apart, the caller not counted), or -1 when /proc/stat cannot be read.
int machine_others() {
  std::array<int, 3> r{};
  for (std::size_t k = 0; k < r.size(); ++k) {
    if (k > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    r[k] = running_tasks();
    if (r[k] < 0)
      return -1;
  }
  std::sort(r.begin(), r.end());
  return std::max(r[1] - 1, 0);
}

// The tasks on the processors of `mask`, counted at most once a second: the pass over /proc's task
// list costs milliseconds, more than an iteration of a small fit.
int tasks_on_mask(const cpu_set_t &mask) {
  static std::mutex m;
  static cpu_set_t counted_mask;
  static std::chrono::steady_clock::time_point counted_at;
  static int count = -1;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(m);
  if (count < 0 || !CPU_EQUAL(&counted_mask, &mask) || now - counted_at >= std::chrono::seconds(1)) {
    count = idle_detail::running_tasks_on(mask);
    counted_mask = mask;
    counted_at = now;
  }
  return count;
}

} // namespace

int idle_processors() {
  const int procs = std::max(omp_get_num_procs(), 1);
  const int others = machine_others();
  if (others < 0)
    return procs;
  // Confined to some of the machine's processors (a cpuset of a shared node or a container, taskset),
  // the tasks running on the others are not this process's concern: count those on its own, when the
  // machine's count would leave it fewer than all.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (others > 0 && ::sched_getaffinity(0, sizeof mask, &mask) == 0 && online > 0 && CPU_COUNT(&mask) < online) {
    const int own = tasks_on_mask(mask);
    if (own >= 0)
      return std::clamp(procs - own, 1, procs);
  }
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
