/*
 * Builds the table that lists the stages of a job, each entry pairing a text name with the
 * function that carries it out. Nothing runs here: the function only fills two ordered lists,
 * `steps` and `final_block`, and hands them back. The order of the initializers is the order of
 * the entries, so moving a line changes the sequence that a reader of the table sees.
 */
#include "api/default_job_stages.hpp"

#include "fit/fit_stages.hpp"
#include "job/checks/unsupported_items.hpp"
#include "job/driver/job_stage_table.hpp"
#include "job/driver/job_stages.hpp"
#include "job/stages/data_stages.hpp"
#include "job/stages/design_stages.hpp"
#include "job/stages/structure_stages.hpp"
#include "prediction/prediction_stages.hpp"

namespace ondrel {

// The table is built anew and returned by value, so changing one result has no effect on what a
// later call returns.
job_stage_table default_job_stage_table() {
  job_stage_table t;
  // An entry written with two values leaves its third member at the default. `failure_report`,
  // `end_of_job` and `label_release` pass false instead, and `variance_functions` after them goes
  // back to the default, so a new entry near the end needs a deliberate choice of both place and
  // flag.
  t.steps = {
      {"entry", stage_entry},
      {"job_nodes", stage_job_nodes},
      {"new_job_reset", stage_new_job_reset},
      {"title_and_part", stage_title_and_part},
      {"header", stage_header},
      {"core_reset", stage_core_reset},
      {"run_options", stage_run_options},
      {"variable_descriptions", stage_variable_descriptions},
      {"output_files", stage_output_files},
      {"job_comments", stage_job_comments},
      {"pedigree", stage_pedigree},
      {"level_labels", stage_level_labels},
      {"known_matrices", stage_known_matrices},
      {"known_matrix_listing", stage_known_matrix_listing},
      {"factor_constants", stage_factor_constants},
      {"directive_items", stage_directive_items},
      {"part_and_cycle_notes", stage_part_and_cycle_notes},
      {"model", stage_model},
      {"unsupported_items", refuse_unsupported_items},
      {"factor_information", stage_factor_information},
      {"mv_term_last", stage_mv_term_last},
      {"interaction_check", stage_interaction_check},
      {"trait_maps", stage_trait_maps},
      {"high_order_terms", stage_high_order_terms},
      {"grid_switch", stage_grid_switch},
      {"data", stage_data},
      {"threshold_models", stage_threshold_models},
      {"data_summary", stage_data_summary},
      {"binomial_counts", stage_binomial_counts},
      {"cross_validation_split", stage_cross_validation_split},
      {"term_checks", stage_term_checks},
      {"conformity_check", stage_conformity_check},
      {"term_order_and_requests", stage_term_order_and_requests},
      {"design_checks", stage_design_checks},
      {"design_matrices", stage_design_matrices},
      {"design_run_stop", stage_design_run_stop},
      {"quadrature", stage_quadrature},
      {"nesting_notes", stage_nesting_notes},
      {"close_design", stage_close_design},
      {"structure_sections", stage_structure_sections},
      {"variance_models", stage_variance_models},
      {"error_level", stage_error_level},
      {"fit", stage_fit},
      {"failure_report", stage_failure_report, false},
      {"end_of_job", stage_end_of_job, false},
      {"label_release", stage_label_release, false},
      {"variance_functions", stage_variance_functions},
  };
  // Kept apart from `steps`, with false given in each entry. The rows hold two entries and read
  // left to right: the three message entries come before `close_files`, and `release` stays last.
  t.final_block = {
      {"messages_dump", stage_messages_dump, false},       {"messages_print", stage_messages_print, false},
      {"final_message", stage_final_message, false},       {"close_files", stage_close_files, false},
      {"timers_and_dumps", stage_timers_and_dumps, false}, {"release", stage_release, false},
  };
  return t;
}

} // namespace ondrel
