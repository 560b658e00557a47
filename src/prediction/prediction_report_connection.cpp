#include "prediction/prediction_report_connection.hpp"

#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/driver/job_driver_state.hpp"
#include "job/driver/job_state.hpp"
#include "prediction/prediction_report_file.hpp"

#include <string>

namespace ondrel {

namespace {

void open_report_file(error_handler &eh, const prediction_report_call &call) {
  const job_state *job = call.args.job;
  if (job == nullptr || job->cdt == nullptr || job->driver == nullptr)
    return;
  std::string separator;
  open_pvslu(eh, call.comm, prediction_report_unit, call.opened, job->cdt->base_name,
             job->driver->position_text, job->driver->title, job->cdt->pvsform, separator);
}

// The fit keeps no prediction design for the report yet (cells, design records, term statuses).
void report(error_handler &eh, const prediction_report_call &) {
  eh.eht_add({.message = "the prediction report of a fit is not implemented yet",
              .etype = ehs_warning,
              .ecode = ehc_not_implemented});
}

} // namespace

const prediction_report_hooks &prediction_report_routines() {
  static const prediction_report_hooks hooks{.open = open_report_file, .report = report};
  return hooks;
}

} // namespace ondrel
