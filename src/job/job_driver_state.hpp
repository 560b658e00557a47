// The job driver's own record: the final-message text, the job nodes, the texts and numbers of the
// run, and how the stage table goes on after a stage. The model-fit object owns one; every job sets it
// afresh, and it keeps its values after the job.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"
#include "job/fit_failure_texts.hpp"
#include "job/results_job_state.hpp"
#include "job/stage_timing.hpp"

#include <string>
#include <string_view>

namespace ondrel {

class json_value;

// Where the stage table goes after the stage that just ran.
enum class job_next {
  go_on,          // the next stage (unless the handler terminated)
  final_block,    // straight to the final block
  failure_report, // to the failure report, also when the handler terminated
  end_of_job,     // to the end-of-job steps
};

// Its fit_outcome (fit_status, fault_code, ERRTXT: the final message) is set by the fit in place.
struct job_driver_state : fit_outcome {
  const json_value *P_MODEL = nullptr;
  const json_value *P_GENERAL = nullptr; // "options", null when the job has none
  const json_value *P_DATA_DESCRIPTION = nullptr;

  // The run, as the caller gives it.
  std::string path_text;              // prefix of the paths of files read
  std::string date_time;              // 24 characters
  std::string job_name;               // initial base name
  std::string base_name;              // working base name of the job's files
  std::string position_text = "ASIS"; // "ASIS" or "APPEND"
  std::string banner = "XXXX";
  i8b version = 0;
  i8b run_number = 1;
  i8b last_run_number = 0;
  std::string cycle_value;

  // Read or derived by the stages.
  std::string title;
  std::string part_id;
  std::string output_folder; // "outfolder"
  bool extended_debug = false;
  i8b structure_status = 0; // of the structure sections; not 0 skips the fit

  job_next next = job_next::go_on;
  string_array parameter_labels; // one label per variance parameter, for this job only

  stage_timing stage_times;      // of the fit's stage lines; started with the job
  results_job_state results_job; // what the results phase keeps from one fit of the job to the next
  // (2, NEQ): the equation order a restart file gave back, which the fit takes when AIOPT(27) is set.
  farray2<i8b> retrieved_order;

  // Sets the final message, blank-padded or cut to its length.
  void set_errtxt(std::string_view text) {
    ERRTXT.assign(text.substr(0, errtxt_length));
    ERRTXT.resize(errtxt_length, ' ');
  }
};

} // namespace ondrel
