// The stages of a model-fit job that read, summarise and split the data (see job/driver/job_stages.hpp).
#pragma once

namespace ondrel {

struct error_handler;
struct job_state;

// Data.
void stage_grid_switch(error_handler &eh, job_state &job);
void stage_data(error_handler &eh, job_state &job);
void stage_threshold_models(error_handler &eh, job_state &job);
void stage_data_summary(error_handler &eh, job_state &job);
void stage_binomial_counts(error_handler &eh, job_state &job);
void stage_cross_validation_split(error_handler &eh, job_state &job);

} // namespace ondrel
