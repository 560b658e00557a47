/*
 * Takes times from the record's own stage_clock where that supplies a function, otherwise from the
 * system; starting a record gives its start, last and current times one shared reading, so elapsed
 * time begins at zero.
 */
#include "job/stage_timing.hpp"

#include <ctime>
#include <omp.h>

namespace ondrel {

float stage_timing::processor_now() const {
  if (clock != nullptr && clock->processor_seconds != nullptr)
    return clock->processor_seconds();
  timespec ts{};
  // A failed clock read yields zero seconds and reports no error.
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    return 0.0f;
  return static_cast<float>(static_cast<wp>(ts.tv_sec) + static_cast<wp>(ts.tv_nsec) * 1e-9);
}

wp stage_timing::wall_now() const {
  if (clock != nullptr && clock->wall_seconds != nullptr)
    return clock->wall_seconds();
  return omp_get_wtime();
}

void stage_timing_start(stage_timing &t, bool active) {
  t.start_cpu = t.last_cpu = t.current_cpu = t.processor_now();
  t.start_clock = t.last_clock = t.current_clock = t.wall_now();
  t.fresh = true;
  t.active = active;
}

} // namespace ondrel
