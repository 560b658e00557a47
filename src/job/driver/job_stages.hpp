// The stages of a model-fit job, each `void stage(error_handler &, job_state &)`, in the order of the
// default stage table. Stages whose subsystem is not built yet answer "not implemented" (code 4) when
// the job uses what they handle and do nothing otherwise.
#pragma once

#include <string_view>

namespace ondrel {

struct error_handler;
struct job_state;
struct aiwork_args;

// Adds "<what> is not implemented yet" with code 4, which ends the job.
void stage_not_built(error_handler &eh, std::string_view what);

// The section "MODEL_STRUCTURES" on the debug channel: the initial values, the model terms and the
// structure tables just before the fit.
void dump_model_structures(error_handler &eh, const job_state &job);

// Set-up of the job.
void stage_entry(error_handler &eh, job_state &job);
void stage_job_nodes(error_handler &eh, job_state &job);
void stage_new_job_reset(error_handler &eh, job_state &job);
void stage_title_and_part(error_handler &eh, job_state &job);
void stage_header(error_handler &eh, job_state &job);
void stage_core_reset(error_handler &eh, job_state &job);
void stage_run_options(error_handler &eh, job_state &job);
void stage_variable_descriptions(error_handler &eh, job_state &job);
void stage_output_files(error_handler &eh, job_state &job);
void stage_job_comments(error_handler &eh, job_state &job);
void stage_pedigree(error_handler &eh, job_state &job);
void stage_level_labels(error_handler &eh, job_state &job);
void stage_known_matrices(error_handler &eh, job_state &job);
void stage_known_matrix_listing(error_handler &eh, job_state &job);
void stage_factor_constants(error_handler &eh, job_state &job);
void stage_directive_items(error_handler &eh, job_state &job);
void stage_part_and_cycle_notes(error_handler &eh, job_state &job);
void stage_model(error_handler &eh, job_state &job);
void stage_factor_information(error_handler &eh, job_state &job);
void stage_mv_term_last(error_handler &eh, job_state &job);
void stage_interaction_check(error_handler &eh, job_state &job);
void stage_trait_maps(error_handler &eh, job_state &job);
void stage_high_order_terms(error_handler &eh, job_state &job);
// Data.
void stage_grid_switch(error_handler &eh, job_state &job);
void stage_data(error_handler &eh, job_state &job);
void stage_threshold_models(error_handler &eh, job_state &job);
void stage_data_summary(error_handler &eh, job_state &job);
void stage_binomial_counts(error_handler &eh, job_state &job);
void stage_cross_validation_split(error_handler &eh, job_state &job);
// Model terms and structures.
void stage_term_checks(error_handler &eh, job_state &job);
void stage_conformity_check(error_handler &eh, job_state &job);
void stage_term_order_and_requests(error_handler &eh, job_state &job);
void stage_design_matrices(error_handler &eh, job_state &job);
void stage_design_run_stop(error_handler &eh, job_state &job);
void stage_quadrature(error_handler &eh, job_state &job);
void stage_nesting_notes(error_handler &eh, job_state &job);
void stage_close_design(error_handler &eh, job_state &job);
void stage_structure_sections(error_handler &eh, job_state &job);
void stage_variance_models(error_handler &eh, job_state &job);
void stage_error_level(error_handler &eh, job_state &job);
// Fit and after the fit.
void stage_fit(error_handler &eh, job_state &job);
// The job's state as the fit reads it (arrays copied); false after an internal error.
bool fit_arguments(error_handler &eh, job_state &job, aiwork_args &a);
void stage_failure_report(error_handler &eh, job_state &job);
void stage_end_of_job(error_handler &eh, job_state &job);
void stage_label_release(error_handler &eh, job_state &job);
void stage_variance_functions(error_handler &eh, job_state &job);
// Final block.
void stage_messages_dump(error_handler &eh, job_state &job);
void stage_messages_print(error_handler &eh, job_state &job);
void stage_final_message(error_handler &eh, job_state &job);
void stage_close_files(error_handler &eh, job_state &job);
void stage_timers_and_dumps(error_handler &eh, job_state &job);
void stage_release(error_handler &eh, job_state &job);

} // namespace ondrel
