// The default stage table of a model-fit job: the stages of every subsystem in their order. It is
// assembled here, above the job, the fit and prediction, whose stages it lists.
#pragma once

#include "job/driver/job_stage_table.hpp"

namespace ondrel {

// The stages of the library, in their order.
job_stage_table default_job_stage_table();

} // namespace ondrel
