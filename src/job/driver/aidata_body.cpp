/*
 * Runs a job's stages in table order and then its final block. Stages steer the loop through the
 * next field of the driver's record: they may go on, jump to a named stage or leave for the final
 * block. Exceptions become messages in eh, so one failing stage cannot keep the final block from
 * running.
 */
#include "job/driver/aidata_body.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/driver/job_stage_table.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_state.hpp"

#include <exception>
#include <new>

namespace ondrel {

namespace {

// Runs one stage; an exception becomes a terminating message so the job still reaches its final block.
void run_stage(error_handler &eh, job_state &job, const job_stage_entry &entry) {
  try {
    entry.run(eh, job);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.message = "Memory allocation failure in the job stage " + std::string(entry.name),
                .ecode = ehc_alloc_fail,
                .terminate = true});
  } catch (const std::exception &e) {
    eh.eht_add({.message = "the job stage " + std::string(entry.name) + " failed: " + e.what(),
                .etype = ehs_internal});
  } catch (...) {
    eh.eht_add({.message = "the job stage " + std::string(entry.name) + " failed", .etype = ehs_internal});
  }
}

// An unknown name gives the list's size, which ends the loop in aidata_body and leads straight to
// the final block.
std::size_t position_of(const std::vector<job_stage_entry> &steps, std::string_view name) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].name == name)
      return i;
  return steps.size();
}

} // namespace

// The pointer refers into the table's own vectors, so it goes stale when their elements are moved.
job_stage *job_stage_table::stage(std::string_view name) {
  for (auto *list : {&steps, &final_block})
    for (job_stage_entry &e : *list)
      if (e.name == name)
        return &e.run;
  return nullptr;
}

void aidata_body(error_handler &eh, const communication &ct, output_table_store &otst, json_core &json,
                 json_value *root, job_state &job, const job_stage_table &stages) {
  eht_scope scope(eh, "AIDATA_BODY");
  job.call = {.ct = &ct, .json = &json, .root = root, .otst = &otst};
  job_driver_state &d = *job.driver;
  const std::vector<job_stage_entry> &steps = stages.steps;
  for (std::size_t i = 0; i < steps.size();) {
    // Reset before each stage so that an earlier request is not obeyed twice, which could repeat a
    // jump forever.
    d.next = job_next::go_on;
    if (steps[i].run != nullptr)
      run_stage(eh, job, steps[i]);
    if (d.next == job_next::final_block)
      break;
    // Jumps are handled before the terminate test, so a stage that fails and asks for the failure
    // report still gets there.
    if (d.next == job_next::failure_report || d.next == job_next::end_of_job) {
      i = position_of(steps, d.next == job_next::failure_report ? "failure_report" : "end_of_job");
      continue;
    }
    if (steps[i].stop_on_terminate && eh.terminate)
      break;
    ++i;
  }
  d.next = job_next::go_on;
  for (const job_stage_entry &entry : stages.final_block)
    if (entry.run != nullptr)
      run_stage(eh, job, entry);
}

} // namespace ondrel
