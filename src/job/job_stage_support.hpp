// What the stages of a model-fit job share, wherever their subsystem keeps them: the timer group of
// the stage timers, the tests of the job tree, and the checks that the records a stage needs are there.
#pragma once

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/core_data_type.hpp"
#include "job/job_state.hpp"

#include <initializer_list>
#include <string_view>

namespace ondrel {

inline constexpr std::string_view timer_group = "AIDATA_BODY";

// Adds "<what> is not implemented yet" with code 4, which ends the job.
void stage_not_built(error_handler &eh, std::string_view what);

// The job root holds a member of that name with something in it.
inline bool job_has(const job_state &job, std::string_view key) {
  const json_value *root = job.call.root;
  const json_value *m = root != nullptr ? root->member(key) : nullptr;
  return m != nullptr && (!m->is_container() || m->first_child() != nullptr);
}

inline bool job_has_any(const job_state &job, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (job_has(job, k))
      return true;
  return false;
}

inline bool output_to_file(const job_state &job) {
  return job.call.ct->output_to_file;
}

// Runs `body` between the start and end of a stage timer.
template <class F> inline void timed(job_state &job, std::string_view timer, F body) {
  job.cdt->timers.ts_start(timer, timer_group);
  body();
  job.cdt->timers.ts_end(timer, timer_group);
}

// The stages after the design matrices need the job's design record.
inline bool has_design_record(error_handler &eh, const job_state &job) {
  if (job.design != nullptr)
    return true;
  eh.eht_add({.message = "the job has no record of its design matrix", .etype = ehs_internal});
  return false;
}

// The structure stages need the job's structure record.
inline bool has_structure_record(error_handler &eh, const job_state &job) {
  if (job.structures != nullptr)
    return true;
  eh.eht_add({.message = "the job has no record of its variance structures", .etype = ehs_internal});
  return false;
}

} // namespace ondrel
