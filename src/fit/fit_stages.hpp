// The stages of a model-fit job that run the fit and report after it (see job/driver/job_stages.hpp).
#pragma once

namespace ondrel {

struct error_handler;
struct job_state;
struct aiwork_args;

// Fit and after the fit.
void stage_fit(error_handler &eh, job_state &job);
// The fit's records from the job's (the design and the job's options viewed, the variance parameters
// and the option vector moved into the fit until stage_fit moves them back); false after an internal
// error, with the job's tables untouched.
bool prepare_fit_records(error_handler &eh, job_state &job, aiwork_args &a);
void stage_failure_report(error_handler &eh, job_state &job);
void stage_end_of_job(error_handler &eh, job_state &job);

} // namespace ondrel
