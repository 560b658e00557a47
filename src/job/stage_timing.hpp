// The stage-timing record of a job: processor and wall-clock times of the last stage line and of the
// start, which the fit's stage lines (k7vtme) read and advance. The job driver owns one per job and
// starts it when the job starts.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

// Where the record takes its times from: the process's processor seconds and the wall clock in
// seconds. A record without one reads the system's; tests give their own.
struct stage_clock {
  float (*processor_seconds)() = nullptr;
  wp (*wall_seconds)() = nullptr;
};

struct stage_timing {
  float last_cpu = 0.0f;    // processor time when the previous line was written
  float current_cpu = 0.0f; // processor time of the latest call
  float start_cpu = 0.0f;   // processor time at the start of the job
  wp last_clock = 0.0;      // wall clock when the previous line was written
  wp start_clock = 0.0;     // wall clock at the start of the job
  wp current_clock = 0.0;   // wall clock of the latest call
  bool fresh = false;       // cleared by every call that measures
  bool active = false;      // nothing is measured or written while false
  const stage_clock *clock = nullptr;

  float processor_now() const;
  wp wall_now() const;
};

// Sets the start and last values to now and the active flag; the clock stays.
void stage_timing_start(stage_timing &t, bool active);

} // namespace ondrel
