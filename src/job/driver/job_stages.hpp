// The stages of a model-fit job, each `void stage(error_handler &, job_state &)`, in the order of the
// default stage table. Stages whose subsystem is not built yet answer "not implemented" (code 4) when
// the job uses what they handle and do nothing otherwise.
#pragma once

namespace ondrel {

struct error_handler;
struct job_state;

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
// Model terms and design.
void stage_term_checks(error_handler &eh, job_state &job);
void stage_conformity_check(error_handler &eh, job_state &job);
void stage_design_checks(error_handler &eh, job_state &job);
void stage_design_matrices(error_handler &eh, job_state &job);
void stage_design_run_stop(error_handler &eh, job_state &job);
void stage_quadrature(error_handler &eh, job_state &job);
void stage_nesting_notes(error_handler &eh, job_state &job);
void stage_close_design(error_handler &eh, job_state &job);
// After the fit.
void stage_label_release(error_handler &eh, job_state &job);
// Final block.
void stage_messages_dump(error_handler &eh, job_state &job);
void stage_messages_print(error_handler &eh, job_state &job);
void stage_final_message(error_handler &eh, job_state &job);
void stage_close_files(error_handler &eh, job_state &job);
void stage_timers_and_dumps(error_handler &eh, job_state &job);
void stage_release(error_handler &eh, job_state &job);

} // namespace ondrel
