// The stages of a model-fit job that form the variance structures and check them against the data
// (see job/driver/job_stages.hpp).
#pragma once

namespace ondrel {

struct error_handler;
struct job_state;

// The section "MODEL_STRUCTURES" on the debug channel: the initial values, the model terms and the
// structure tables just before the fit.
void dump_model_structures(error_handler &eh, const job_state &job);
void stage_structure_sections(error_handler &eh, job_state &job);
void stage_variance_models(error_handler &eh, job_state &job);
void stage_error_level(error_handler &eh, job_state &job);

} // namespace ondrel
