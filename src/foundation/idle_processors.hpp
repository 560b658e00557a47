// How many of this machine's processors other processes leave idle at this moment, for the thread
// count of a numerical kernel: a team larger than the idle cores waits at every join for threads the
// system has descheduled, and ends slower than one thread.
#pragma once

#include <sched.h>
#include <string_view>

namespace ondrel {

// The processors (omp_get_num_procs) less the other tasks running now (procs_running of /proc/stat,
// the median of three readings a fraction of a millisecond apart, the caller itself not counted), at
// least 1. A process confined to some of the machine's processors counts only the tasks last run on
// those (one pass over /proc's task list, at most once a second). Where the count cannot be read, every
// processor.
int idle_processors();

namespace idle_detail {
// The state letter and the processor last run on (field 39) of a task's /proc stat line; false when
// the line holds no such fields.
bool task_state(std::string_view line, char &state, int &cpu);
// The tasks in state R whose last processor is in `mask`, the calling thread not counted, or -1 when
// /proc cannot be read.
int running_tasks_on(const cpu_set_t &mask);
} // namespace idle_detail

// min(asked, idle_processors(), OpenMP's thread limit), at least 1; asks nothing of the system when
// asked <= 1.
int threads_for(long long asked);

// After a threaded stage run on `used` threads (> 1), outside any parallel region: the OpenMP team's
// threads are ended. Left alone they spin for milliseconds waiting for the next region while the caller
// goes on alone, taking cores from other processes and, counted as running, from the next
// idle_processors() of the caller itself. The next region starts them again.
void release_threads(long long used);

// The OpenMP settings a call of the library runs under, the host's own back at the end of the scope.
// The BLAS provider's OpenMP build shares a product out for the thread count it reads and then waits
// for every one of those threads: a team the runtime makes smaller never ends. The runtime may do so
// when the host lets it size teams (OMP_DYNAMIC) or when the count is above OMP_THREAD_LIMIT, so the
// scope turns the first off and brings the count within the limit.
class openmp_call_scope {
public:
  openmp_call_scope();
  ~openmp_call_scope();
  openmp_call_scope(const openmp_call_scope &) = delete;
  openmp_call_scope &operator=(const openmp_call_scope &) = delete;

private:
  int dynamic_;
  int threads_;
};

} // namespace ondrel
