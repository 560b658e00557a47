// The stages of a model-fit job in their order. aidata_body runs `steps` one after the other, testing
// the handler's terminate state after each stage that asks for it, and then always `final_block`.
// A stage may send the job elsewhere through job_driver_state::next.
//
// Each model-fit object holds its own table; a test replaces a stage in the table of its own object
// (stage("run_options") = recording_double) and nothing global changes.
#pragma once

#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct job_state;

using job_stage = void (*)(error_handler &, job_state &);

struct job_stage_entry {
  std::string_view name;
  job_stage run = nullptr;
  bool stop_on_terminate = true; // a terminated handler after this stage ends the job
};

struct job_stage_table {
  std::vector<job_stage_entry> steps;       // set-up, fit and after the fit
  std::vector<job_stage_entry> final_block; // every job passes these exactly once

  // The stage of that name in either list, null when there is none.
  job_stage *stage(std::string_view name);
};

} // namespace ondrel
