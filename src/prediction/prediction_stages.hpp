// The stages of a model-fit job that read the prediction requests and compute the functions of
// variance components (see job/driver/job_stages.hpp).
#pragma once

namespace ondrel {

struct error_handler;
struct job_state;

void stage_term_order_and_requests(error_handler &eh, job_state &job);
void stage_variance_functions(error_handler &eh, job_state &job);

} // namespace ondrel
