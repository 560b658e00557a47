/*
 * Prints a stage's processor and wall-clock times, working entirely on the caller's stage_timing
 * record. Both clocks are read on each active call, but the last-line times move only when a line
 * is written, so short stages add up.
 */
#include "fit/stage_timing_report.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "job/stage_timing.hpp"

namespace ondrel {

namespace {

constexpr wp minutes_after = 6000.0;
// Beyond this many seconds of wall clock the last pair no longer fits a fixed field of width 11.
constexpr wp fixed_clock_limit = 9999999.0;

bool always_reported(std::string_view text) {
  std::string_view head = text.substr(0, 6);
  return head == "Finish" || head == " Itera";
}

} // namespace

void k7vtme(i4b unit, std::string_view text, stage_timing &t) {
  if (!t.active)
    return;
  t.current_cpu = t.processor_now();
  t.current_clock = t.wall_now();
  const wp now = t.current_clock;
  t.fresh = false;
  // Returning here leaves last_cpu and last_clock alone: after an ordinary stage of 0.03 s, which
  // stays silent, one of 0.04 s is reported as 0.07 s.
  if (t.last_cpu + 0.05f > t.current_cpu && !always_reported(text))
    return;

  float cpu_time = t.current_cpu - t.last_cpu;
  float sum_cpu = t.current_cpu - t.start_cpu;
  wp clock = now - t.last_clock;
  wp sum_clock = now - t.start_clock;
  const bool minutes = sum_clock > minutes_after;
  const char *fmt = "(' >>',' >>',A,A,2F11.2,2X,2F11.2)";
  if (minutes) {
    cpu_time /= 60.0f;
    sum_cpu /= 60.0f;
    clock /= 60.0;
    sum_clock /= 60.0;
    // sum_clock is already in minutes, so the limit, in seconds, is tested on the raw difference.
    fmt = now - t.start_clock > fixed_clock_limit ? "(' >>',' >>',A,A,2F11.3,2X,2E11.4)"
                                                  : "(' >>',' >>',A,A,2F11.3,2X,2F11.3)";
  }
  io_write_line(unit,
                format_text(fmt, {text, minutes ? ": min" : ": sec", cpu_time, sum_cpu, sum_clock, clock}));

  t.last_cpu = t.current_cpu;
  t.last_clock = now;
}

} // namespace ondrel
