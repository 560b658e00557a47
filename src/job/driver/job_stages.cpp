#include "job/driver/job_stages.hpp"

#include "fit/aiwork.hpp"
#include "fit/reports/opentxtcsv.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/k7verrlev.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/checks/cross_validation.hpp"
#include "job/checks/driver_checks.hpp"
#include "job/checks/job_checks.hpp"
#include "job/checks/unsupported_items.hpp"
#include "job/core_data_type.hpp"
#include "job/data/adjust_data_summary.hpp"
#include "job/data/job_data.hpp"
#include "job/data/read_data_file.hpp"
#include "job/design/design_stages.hpp"
#include "job/design/design_tables.hpp"
#include "job/design/handle_high.hpp"
#include "job/driver/driver_report_lines.hpp"
#include "job/driver/final_message.hpp"
#include "job/driver/initfll.hpp"
#include "job/driver/job_driver_state.hpp"
#include "job/driver/job_stage_table.hpp"
#include "job/driver/job_state.hpp"
#include "job/driver/new_aidtin.hpp"
#include "job/driver/new_parse_linear_model.hpp"
#include "job/driver/run_options.hpp"
#include "job/initial_values/force_gamma_initial_values.hpp"
#include "job/initial_values/store_initial_values_table.hpp"
#include "job/initial_values/structurecheck.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"
#include "job/ordering/reordd.hpp"
#include "job/output_files.hpp"
#include "job/structures/aivcc.hpp"
#include "job/structures/default_sections.hpp"
#include "job/structures/handle_vcc_constraints.hpp"
#include "job/structures/handle_vcm.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/structure_sections.hpp"
#include "job/structures/structure_tables.hpp"
#include "job/summary/aidsum.hpp"
#include "json_access/dbg_dump_json_ib.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_print.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"
#include "pedigree/aipeda.hpp"
#include "prediction/directive_prediction_inputs.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/vpredict_driver.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace ondrel {

namespace {

constexpr std::string_view timer_group = "AIDATA_BODY";

// The job root holds a member of that name with something in it.
bool job_has(const job_state &job, std::string_view key) {
  const json_value *root = job.call.root;
  const json_value *m = root != nullptr ? root->member(key) : nullptr;
  return m != nullptr && (!m->is_container() || m->first_child() != nullptr);
}

bool job_has_any(const job_state &job, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (job_has(job, k))
      return true;
  return false;
}

bool output_to_file(const job_state &job) {
  return job.call.ct->output_to_file;
}

// Runs `body` between the start and end of a stage timer.
template <class F> void timed(job_state &job, std::string_view timer, F body) {
  job.cdt->timers.ts_start(timer, timer_group);
  body();
  job.cdt->timers.ts_end(timer, timer_group);
}

// The stages after the design matrices need the job's design record.
bool has_design_record(error_handler &eh, const job_state &job) {
  if (job.design != nullptr)
    return true;
  eh.eht_add({.message = "the job has no record of its design matrix", .etype = ehs_internal});
  return false;
}

// The structure stages need the job's structure record.
bool has_structure_record(error_handler &eh, const job_state &job) {
  if (job.structures != nullptr)
    return true;
  eh.eht_add({.message = "the job has no record of its variance structures", .etype = ehs_internal});
  return false;
}

} // namespace

void stage_not_built(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " is not implemented yet", .ecode = ehc_not_implemented});
}

// ---- Set-up of the job ----------------------------------------------------------------------------

void stage_entry(error_handler &, job_state &job) {
  job.cdt->timers.ts_start("AIDATA_BODY", timer_group);
  job.driver->set_errtxt("");
}

void stage_job_nodes(error_handler &eh, job_state &job) {
  job_driver_state &d = *job.driver;
  json_value *root = job.call.root;
  d.P_MODEL = root != nullptr ? root->member("model") : nullptr;
  d.P_GENERAL = nullptr;
  d.P_DATA_DESCRIPTION = nullptr;
  if (d.P_MODEL == nullptr) {
    report_json_error(eh, {.key = "model", .kind = json_error_missing_key});
    d.next = job_next::final_block;
    return;
  }
  d.P_GENERAL = root->member("options");
  json_value *dataset = nullptr;
  get_primary_data_description(eh, *job.call.json, root, dataset);
  d.P_DATA_DESCRIPTION = dataset;
}

void stage_new_job_reset(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  cdt.missing_value = missing_value;
  cdt.best_logl_text.clear();
  cdt.data_settings.allocate(1, data_settings_size, 0);
  cdt.known_matrices.amtxs_reset();
  cdt.known_matrices.amtxs_register_to_ainv(eh, 1);
  cdt.ainv_part_2 = cdt.known_matrices.amtxs_register_to_ainv(eh, 2);
  if (!cdt.FCTRLL.allocated())
    cdt.FCTRLL.allocate(1, 0);
  *job.ivals = initial_values{};
  if (job.structures != nullptr)
    *job.structures = structure_tables{};
  if (job.design != nullptr)
    *job.design = design_tables{};
  job.driver->structure_status = job.driver->fit_status = job.driver->fault_code = 0;
}

void stage_title_and_part(error_handler &eh, job_state &job) {
  json_core &json = *job.call.json;
  get_value_from_jptr_string_by_key(eh, json, job.call.root, "title", job.driver->title,
                                    {.default_value = ""});
  get_value_from_jptr_string_by_key(eh, json, job.call.root, "part_id", job.driver->part_id,
                                    {.default_value = ""});
}

// The header of the stand-alone program: nothing to show for a library job.
void stage_header(error_handler &, job_state &) {}

void stage_core_reset(error_handler &eh, job_state &job) {
  job.cdt->cdt_initialise(eh, false);
}

void stage_run_options(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  update_options_from_jptr(eh, *job.call.json, job.driver->P_GENERAL, cdt);
  if (eh.terminate)
    return;
  if (eh.debug_level >= 9999) {
    eh.debug_level -= 9999;
    if (eh.debug_level == 0)
      eh.debug_level = 1023;
    job.driver->extended_debug = true;
  }
  cdt.timers.active = debug_dump(eh.debug_level, "TIMINGS");
  cdt.timers.verbose = debug_dump(eh.debug_level, "INTERMEDIATE_TIMINGS");
  // The fit's stage lines are timings too: they follow the timer set's switch.
  stage_timing_start(job.driver->stage_times, cdt.timers.active);
  // The job reset replaced the timer set that the entry started the job's timer in.
  cdt.timers.ts_start("AIDATA_BODY", timer_group);
  if (debug_dump(eh.debug_level, "STANDARDISED_JSON"))
    dbg_dump_json(*job.call.json, job.call.root, "STANDARDISED JSON");
  if (debug_dump(eh.debug_level, "USER_DATA"))
    cdt.host_data_sets.udst_dump(0, "USER SUPPLIED DATA");
}

void stage_variable_descriptions(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  model_tables &mt = *job.model;
  new_aidtin(eh, *job.call.ct, *job.call.json, job.driver->P_DATA_DESCRIPTION, cdt, mt, *job.data);
  if (!eh.terminate)
    set_data_variable_links(mt);
  cdt.data_settings(2) = mt.NFACT;
  cdt.data_settings(5) = cdt.number_of_keyed_factors;
}

void stage_output_files(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_driver_state &d = *job.driver;
  const bool append = d.run_number >= 2;
  d.base_name = d.job_name;
  aiopen(eh, *job.call.ct, *job.call.json, d.P_GENERAL, cdt.NYFAC, cdt.rename, d.part_id, d.base_name,
         cdt.base_name_length, append, cdt.base_name, d.output_folder);
  d.position_text = append ? "APPEND" : "ASIS";
  if (append && cdt.brief == 0)
    cdt.brief = 1;
}

void stage_job_comments(error_handler &eh, job_state &job) {
  if (output_to_file(job) && job_has(job, "comments"))
    output_json_array(eh, *job.call.json, job.call.root, {.name = "comments", .unit = report_file_unit});
}

void stage_pedigree(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  cdt.ainv_part_count = 2;
  // The identity lists exist after this stage, empty when there is no pedigree.
  auto ensure_lists = [&jd] {
    for (farray1<i8b> *list : {&jd.pedigree.codes, &jd.pedigree.labels})
      if (!list->allocated())
        list->allocate(1, 0);
  };
  if (cdt.has_pedigree_factor == 0) {
    cdt.pedigree_size = 0;
    ensure_lists();
    return;
  }
  timed(job, "AIPEDA", [&] {
    const pedigree_step_inputs in{.testmode = cdt.testmode != 0,
                                  .base_name = cdt.base_name,
                                  .outfolder = job.driver->output_folder,
                                  .version = job.driver->version};
    jd.pedigree.last_component = cdt.ainv_part_count;
    aipeda(eh, *job.call.ct, *job.call.json, job.call.root, cdt.known_matrices, in, jd.known_matrix_names,
           jd.pedigree);
    cdt.ainv_part_count = jd.pedigree.last_component;
    cdt.pedigree_size = jd.pedigree.n;
    cdt.pedigree_id_code = jd.pedigree.mode;
  });
  ensure_lists();
  if (eh.terminate)
    return;
  k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
  cdt.data_settings(6) = cdt.pedigree_size;
}

void stage_level_labels(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  if (cdt.number_of_keyed_factors < 1 && cdt.pedigree_id_code < 5)
    return;
  timed(job, "INITFLL", [&] {
    initfll(eh, *job.call.json, job.driver->P_DATA_DESCRIPTION, cdt.FCTRLL, cdt.number_of_label_slots,
            cdt.number_of_keyed_factors, job.data->FLLKEY, cdt.label_width);
  });
}

void stage_known_matrices(error_handler &eh, job_state &job) {
  if (job_has_any(job, {"grm_file", "marker_file"}))
    stage_not_built(eh, "reading known relationship matrices and marker files");
}

void stage_known_matrix_listing(error_handler &, job_state &job) {
  l_print_some_things(job.cdt->ainv_part_count, job.cdt->known_matrices, *job.call.ct);
}

void stage_factor_constants(error_handler &eh, job_state &job) {
  design_factor_constants(eh, job);
}

void stage_directive_items(error_handler &eh, job_state &job) {
  job.cdt->NTRAIT = 0;
  if (job_has_any(job, {"spline", "mbf", "fam", "gindex", "pval", "contrast", "subset", "group"}))
    stage_not_built(eh, "the directive-carrying job items (spline, mbf, fam, gindex, pval, contrast)");
}

void stage_part_and_cycle_notes(error_handler &eh, job_state &job) {
  const job_driver_state &d = *job.driver;
  json_core &json = *job.call.json;
  if (job.call.ct->sa_like) {
    i8b dopart = 0;
    get_value_from_jptr_integer_i8b_by_key(eh, json, job.call.root, "dopart", dopart, {.default_value = 0});
    if (dopart >= 1)
      eh.eht_add({.message = "Part " + trimmed_text(d.part_id) + " is active", .etype = ehs_note});
    if (job_has(job, "macro_variables"))
      output_json_object(eh, json, job.call.root, {.name = "macro_variables", .title = "macro variable"});
  }
  if (!d.cycle_value.empty())
    eh.eht_add({.message = "cycle " + to_string_integer_i8b(d.run_number) + " value is " + d.cycle_value,
                .etype = ehs_note});
}

void stage_model(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const job_driver_state &d = *job.driver;
  cdt.mv_term_index = 0;
  timed(job, "MODEL_PARSE", [&] {
    new_parse_linear_model(eh, *job.call.ct, *job.call.otst, *job.call.json, d.P_GENERAL, d.P_MODEL,
                           *job.model, cdt, job.ivals);
  });
  if (eh.terminate)
    return;
  update_model_based_options_from_jptr(eh, *job.call.ct, *job.model, *job.call.json, d.P_GENERAL, cdt);
  if (!eh.terminate && job_has(job, "fown"))
    stage_not_built(eh, "the user-ordered Wald test terms (fown)");
}

void stage_factor_information(error_handler &eh, job_state &job) {
  design_factor_information(eh, job);
}

void stage_mv_term_last(error_handler &eh, job_state &job) {
  design_mv_term_last(eh, job);
}

void stage_interaction_check(error_handler &eh, job_state &job) {
  if (job.cdt->largest_term_size == 0 && job.cdt->design == 0)
    check_for_interaction_no_main(eh, *job.model, job.cdt->term_sizes);
}

void stage_trait_maps(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const model_tables &mt = *job.model;
  set_trait_maps(eh, *job.call.ct, cdt, mt);
  if (!eh.terminate)
    validate_model_terms(eh, cdt, mt);
  if (!eh.terminate)
    check_response_field(eh, cdt, mt);
  if (!eh.terminate)
    set_missing_value_coding(cdt);
}

void stage_high_order_terms(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  handle_high(eh, cdt.known_matrices, cdt.pedigree_size, cdt.ainv_part_2, *job.model,
              cdt.last_absorbed_equations);
  if (!eh.terminate)
    last_absorbed_levels(eh, cdt.last_absorbed_equations, *job.model, cdt.last_absorbed_levels);
}

// ---- Data -------------------------------------------------------------------------------------------

void stage_grid_switch(error_handler &eh, job_state &job) {
  set_grid_completion(eh, *job.cdt, *job.model);
}

void stage_data(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  timed(job, "READ_DATA_FILE", [&] {
    read_data_file(eh, *job.call.ct, *job.call.json, job.call.root, job.driver->P_DATA_DESCRIPTION, cdt,
                   *job.model, jd, job.driver->path_text);
  });
  if (eh.terminate)
    return;
  if (cdt.number_of_transformations >= 1)
    checktrn(eh, cdt.LREAD, cdt.number_of_transformations, jd.transformation_codes,
             jd.transformation_targets);
  if (cdt.level_recoding_size >= 1) {
    reordd(eh, jd.level_order, jd.level_columns, cdt.FCTRLL, cdt.number_of_keyed_factors, jd.FLLKEY,
           cdt.level_recoding_size);
    if (eh.terminate)
      return;
  }
  cdt.data_settings(3) = jd.records_read;
  if (!jd.level_order.allocated())
    jd.level_order.allocate(1, 2, 1, 0);
}

void stage_threshold_models(error_handler &eh, job_state &job) {
  set_threshold_model(eh, *job.call.ct, *job.cdt, *job.model, *job.data);
}

void stage_data_summary(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  model_tables &mt = *job.model;
  const i8b y = cdt.response_count >= 1 && cdt.response_factors.size() >= 1 ? cdt.response_factors(1) : 0;
  const i8b response_field = y >= 1 && y <= mt.NFACT ? mt.INTER(3, y) + 1 : 0;
  adjust_data_summary(eh, jd.data_summary, cdt.LBIN, jd.records_retained, 0, jd.missing_counts,
                      response_field, jd.zero_counts);
  if (eh.terminate)
    return;
  k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
  const auto field_of = [&](i8b k) { return k >= 1 && k <= mt.NFACT ? mt.INTER(3, k) + 1 : 0; };
  std::vector<i8b> trait_fields;
  for (i8b r = 1; r <= cdt.response_count && r <= cdt.response_factors.size(); ++r)
    trait_fields.push_back(field_of(cdt.response_factors(r)));
  aidsum_args a{.model = job.model,
                .FSTAT = &jd.data_summary,
                .missing_counts = &jd.missing_counts,
                .zero_counts = &jd.zero_counts,
                .trcode = &jd.field_factor_slot,
                .FLLKEY = &jd.FLLKEY,
                .FCTRLL = &cdt.FCTRLL,
                .integer_labels = &jd.level_columns,
                .LEVORD = &jd.level_order,
                .known_matrices = &cdt.known_matrices,
                .SPREG_count = &jd.SPREG_count,
                .SPREG = &jd.SPREG,
                .qtl_weights = &jd.qtl_weights,
                .variate_mean = &jd.variate_mean,
                .pedigree_size = cdt.pedigree_size,
                .records = jd.records_retained,
                .weight_field_1 = cdt.weight_column,
                .offset_field = field_of(cdt.offset_factor),
                .weight_factor = cdt.weight_factor,
                .mv_factor_plus_1 = cdt.mv_term_index >= 1 ? cdt.mv_term_index + 1 : 0,
                .missing_value_action = cdt.missing_values,
                .traits = std::max(cdt.NTRAIT, cdt.response_count),
                .i_hint_limit = cdt.LBIN,
                // Factors the variable descriptions declared are held to their declared levels.
                .level_test_limit = jd.factor_marker.allocated() ? jd.factor_marker.size() + 1 : -1,
                .trait_fields = trait_fields};
  aidsum(eh, *job.call.ct, a);
}

void stage_binomial_counts(error_handler &, job_state &job) {
  set_binomial_counts(*job.cdt, *job.model, *job.data);
}

void stage_cross_validation_split(error_handler &eh, job_state &job) {
  if (job.driver->run_number >= 2)
    return;
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  const crossval_records in{.records = &jd.records,
                            .level_order = &jd.level_order,
                            .number_of_keyed_factors = cdt.number_of_keyed_factors,
                            .FLLKEY = &jd.FLLKEY,
                            .level_recoding_size = cdt.level_recoding_size,
                            .count = jd.records_retained,
                            .LBIN = cdt.LBIN};
  crossvala(eh, job.driver->run_number, in, cdt.level_fold, cdt.cv_effects, *job.model, jd.filter_field,
            jd.exclude_value, cdt.kcv);
  if (!eh.terminate)
    k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
}

// ---- Model terms and structures ----------------------------------------------------------------------

void stage_term_checks(error_handler &eh, job_state &job) {
  job.driver->set_errtxt(" Invalid factor in model");
  drop_repeated_terms(eh, *job.cdt, *job.model);
}

void stage_conformity_check(error_handler &eh, job_state &job) {
  check_and_conformity(eh, *job.model);
}

void stage_term_order_and_requests(error_handler &eh, job_state &job) {
  timed(job, "REORDER_MODEL_TERMS", [&] { design_term_order(eh, job); });
  if (eh.terminate)
    return;
  design_equation_layout(eh, job);
  if (eh.terminate)
    return;
  if (!has_structure_record(eh, job))
    return;
  core_data &cdt = *job.cdt;
  structure_tables &st = *job.structures;
  new_getrcov(eh, *job.call.ct, *job.call.json, job.driver->P_MODEL, st, cdt.number_of_records_read,
              *job.model, cdt.NTRAIT, cdt.trait_count, cdt.term_passthrough, cdt.variance_scaling,
              st.ASUVFLAG);
  if (eh.terminate)
    return;
  timed(job, "K7VPRS", [&] {
    new_k7vprs(eh, *job.call.ct, *job.call.json, job.call.root,
               {.default_link = job.cdt->link_code[0], .power_value = job.cdt->transform_power},
               *job.predictions);
  });
  if (!eh.terminate)
    handle_tpredict(eh, *job.call.json, job.call.root, job.cdt->SELINDEX);
  if (!eh.terminate && job_has(job, "tabulate"))
    stage_not_built(eh, "the tabulation of the data (tabulate)");
}

void stage_design_checks(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  check_columns_and_thresholds(eh, *job.call.ct, cdt, *job.model);
  if (!eh.terminate)
    size_working_vector(eh, cdt, job.data->records_retained);
  if (!eh.terminate)
    check_sorting_classes(eh, *job.model, cdt.number_of_keyed_factors, *job.data);
}

void stage_design_matrices(error_handler &eh, job_state &job) {
  job.cdt->timers.ts_start("AIDSGN", timer_group);
  job.driver->set_errtxt("Forming Design Matrices");
  design_formation(eh, job);
  job.cdt->timers.ts_end("AIDSGN", timer_group);
}

void stage_design_run_stop(error_handler &, job_state &job) {
  if (job.call.ct->sa_like && job.cdt->design != 0)
    job.driver->next = job_next::end_of_job;
}

void stage_quadrature(error_handler &eh, job_state &job) {
  design_quadrature(eh, job);
}

void stage_nesting_notes(error_handler &eh, job_state &job) {
  set_nesting_factor(eh, *job.call.ct, *job.cdt, *job.model);
  note_em_updates(eh, *job.cdt);
}

void stage_close_design(error_handler &eh, job_state &job) {
  design_close(eh, job);
}

// What the structure sections read of the design and of the data; the arrays the spans point into
// live here for the length of the stage.
struct section_input_store {
  structure_section_inputs in;
  default_section_inputs sections;
  farray1<i8b> blocks;        // per position: no term is left out of the coded equation count
  farray1<i8b> record_map;    // filled by the record-weight step
  std::vector<wp> weights;    // one per design row of the data
  std::vector<i8b> positions; // of each data row's response among the design values
  farray1<i8b> owner;         // the term that owns each of the terms' own parameters
  farray1<i8b> groups, ties;  // equality groups and ties of the initial values
};

// The user's starting values and constraints, applied when the sections have formed the parameters;
// every parameter gets its label in the job's parameter description list.
void apply_initial_values(error_handler &eh, job_state &job, section_input_store &s) {
  structure_tables &st = *job.structures;
  const model_tables &mt = *job.model;
  const design_tables &dt = *job.design;
  const core_data &cdt = *job.cdt;
  const i8b nterms = std::max<i8b>(mt.NFACTP, 0);
  const i8b n = std::max<i8b>(st.NGAMMA, nterms);
  if (!alloc_guarded(eh, 3 * (n + 1), 3 * (n + 1), sizeof(i8b), [&] {
        s.owner.allocate(1, std::max<i8b>(nterms, 1), 0);
        s.groups.allocate(1, n + 1, 0);
        s.ties.allocate(1, n + 1, 0);
      }))
    return;
  for (i8b k = 1; k <= nterms; ++k)
    s.owner(k) = k;
  if (!st.term_links.allocated() || st.term_links.ubound() < nterms || !dt.PLEVEL.allocated() ||
      dt.PLEVEL.ubound() < nterms || mt.NEWORD.ubound() < nterms) {
    eh.eht_add({.message = "the initial values need the model terms of the sections", .etype = ehs_internal});
    return;
  }
  std::vector<i8b> skip(static_cast<std::size_t>(std::max<i8b>(nterms, 1)), 0);
  const auto span_of = [](const farray1<i8b> &a, i8b upper) { return fspan1<const i8b>(a.data(), 1, upper); };
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  const varcomp_fit_state labelling{.NSECT = st.NSECT,
                                    .NRSTRUC = st.NDIM,
                                    .SECTIONS = st.NRSECT,
                                    .GGROUP = span_of(s.groups, s.groups.ubound()),
                                    .nterms = nterms,
                                    .term_struct = span_of(st.term_links, nterms),
                                    .term_neq = span_of(dt.PLEVEL, nterms),
                                    .term_name = span_of(mt.NEWORD, nterms),
                                    .term_skip = fspan1<const i8b>(skip.data(), 1, nterms),
                                    .FACTOR = fspan1<const std::string>(mt.FACTOR.data(), 1, nfact),
                                    .FLEVEL = fspan1<const i8b>(mt.FLEVEL.data(), 1, nfact),
                                    .INTER = mt.INTER,
                                    .model_names = model_names_by_code(cdt.variance_model_names),
                                    .NUNITS = dt.nrows_data,
                                    .weight_indicator = cdt.weight_column > 0 ? 1 : 0};
  const model_factor_view factors{.NFACT = nfact, .FACTOR = labelling.FACTOR, .FLEVEL = labelling.FLEVEL};
  force_gamma_initial_values(eh, *job.call.ct, *job.call.json, job.call.root, st, nterms,
                             fspan1<const i8b>(s.owner.data(), 1, nterms), factors,
                             {.links = &st.term_links, .groups = &s.groups, .ties = &s.ties}, *job.ivals,
                             job.driver->parameter_labels, labelling, job.cdt->known_matrices);
}

bool design_section_inputs(error_handler &eh, job_state &job, section_input_store &s) {
  const design_tables &dt = *job.design;
  const model_tables &mt = *job.model;
  core_data &cdt = *job.cdt;
  // A univariate job whose earlier stages left no trait count has one trait per response variate.
  if (cdt.NTRAIT < 1)
    cdt.NTRAIT = std::max<i8b>(cdt.response_count, 1);
  if (cdt.NTRAIT > 1) {
    stage_not_built(eh, "the variance-structure sections of a multivariate analysis");
    return false;
  }
  const i8b rows = dt.nrows_data;
  const design_mtx &d = dt.design;
  if (rows < 1 || !d.row_starts.allocated() || d.row_starts.ubound() < rows || !d.values.allocated()) {
    eh.eht_add({.message = "the variance-structure sections need the design matrix of the data",
                .etype = ehs_internal});
    return false;
  }
  const i8b terms = std::max<i8b>(mt.NFACTP, 0);
  if (!alloc_guarded(eh, rows, 2 * rows, sizeof(wp), [&] {
        s.weights.assign(static_cast<std::size_t>(rows), 1.0);
        s.positions.assign(static_cast<std::size_t>(rows), 0);
        s.blocks.allocate(1, std::max<i8b>(terms, 1), 0);
      }))
    return false;
  const i8b K = std::max<i8b>(dt.weight_stride, 1);
  for (i8b r = 1; r <= rows; ++r) {
    s.positions[static_cast<std::size_t>(r - 1)] = d.row_starts(r);
    if (dt.row_weights.allocated() && K * r <= dt.row_weights.ubound())
      s.weights[static_cast<std::size_t>(r - 1)] = dt.row_weights(K * r);
  }
  const structure_tables &st = *job.structures;
  s.sections = default_section_inputs{.cells = rows,
                                      .structure_columns = 0,
                                      .dimension_count = std::max<i8b>(st.NDIM, 1),
                                      .responses = fspan1<const wp>(d.values.data(), 1, d.values.ubound()),
                                      .s0 = missing_value,
                                      .T = 1};
  structure_section_inputs &in = s.in;
  in.analysis_records = rows;
  in.response_values = rows;
  in.record_map = &s.record_map;
  in.weights = fspan1<const wp>(s.weights.data(), 1, rows);
  in.responses = fspan1<const wp>(d.values.data(), 1, d.values.ubound());
  in.positions = fspan1<const i8b>(s.positions.data(), 1, rows);
  in.random_terms = std::max<i8b>(dt.NRANDT - 1, 0);
  in.dense_block = std::max<i8b>(dt.NEQD, 1);
  in.residual_given = st.NSECT > 0;
  in.sections = &s.sections;
  cdt.equation_count = dt.NEQ;
  in.apply_initial_values = [&job, &s](error_handler &e) { apply_initial_values(e, job, s); };
  return true;
}

void stage_structure_sections(error_handler &eh, job_state &job) {
  if (!has_structure_record(eh, job) || !has_design_record(eh, job))
    return;
  core_data &cdt = *job.cdt;
  structure_tables &st = *job.structures;
  section_input_store s;
  if (!design_section_inputs(eh, job, s))
    return;
  // The sections grow STRUC to this bound themselves; the default sections allocate it anew.
  s.sections.structure_columns = 3 * s.in.random_terms + std::max<i8b>(st.NSECT, 1) * 2 + 5;
  section_terms terms{.mt = job.model,
                      .sizes = &job.design->PLEVEL,
                      .blocks = &s.blocks,
                      .NFRSTG = cdt.NFRSTG,
                      .equations = cdt.equation_count};
  timed(job, "BIG_CHUNK_OF_AIDATA",
        [&] { job.driver->structure_status = big_chunk_of_aidata(eh, *job.call.ct, cdt, terms, st, s.in); });
  cdt.equation_count = terms.equations;
  cdt.variance_parameter_count = st.NGAMMA;
  if (job.driver->structure_status != 0) {
    job.driver->next = job_next::failure_report;
    return;
  }
  if (!eh.terminate)
    apply_glm_dispersion(cdt, st);
}

void stage_variance_models(error_handler &eh, job_state &job) {
  if (!has_structure_record(eh, job))
    return;
  structure_tables &st = *job.structures;
  if (job.cdt != nullptr)
    adjust_nfrstg(*job.cdt, st);
  handle_vcm(eh, *job.call.ct, *job.call.json, job.call.root, st.GMCON, st.GAMLINK, st.NGAMMA);
  if (eh.terminate)
    return;
  // Parameters are described through the structure table: the term-direct numbering is not formed yet.
  vcc_model_view view{.NT = -1};
  if (const model_tables *mt = job.model; mt != nullptr && mt->FACTOR.allocated())
    view.names = std::span(mt->FACTOR.data(), static_cast<std::size_t>(mt->FACTOR.size()));
  handle_vcc_constraints(eh, *job.call.ct, *job.call.json, job.call.root, st.VCCOFFSET, st, view);
  // Restart and parameter-value files are read or written only when the job asks for them.
  if (!eh.terminate && job.cdt != nullptr && (!job.cdt->restart_name.empty() || output_to_file(job)))
    stage_not_built(eh, "the variance-parameter files");
  if (eh.terminate || job.cdt == nullptr)
    return;
  core_data &cdt = *job.cdt;
  adjust_nfrstg(cdt, st);
  l_set_default_maxit(cdt, st);
  cdt.AIOPT(4) = 1;
  choose_solver(eh, cdt);
  release_held_parameters(cdt, st);
  set_em_default(cdt);
}

void dump_model_structures(error_handler &eh, const job_state &job) {
  const std::string_view title = "JUST PRIOR TO AIWORK";
  dump_title(title, true);
  const output_table_store &otst = *job.call.otst;
  if (const i8b t = otst.otst_find_table("TABLE_INITVALS"); t > 0) {
    dump_title("INITIAL VALUES");
    ott_pretty_print_table(otst.table(t), eh, debug_channel(), {});
    io_write_line(debug_channel(), "");
  } else {
    pp_dump_character_scalar_noalloc("INITIAL VALUES", "no information available");
  }
  const model_tables &mt = *job.model;
  const auto n = static_cast<std::size_t>(std::max<i8b>(mt.NFACT, 0));
  if (mt.NFACT > 0 && mt.FACTOR.size() >= mt.NFACT && mt.FLEVEL.size() >= mt.NFACT &&
      mt.NLEV.size() >= mt.NFACT)
    dump_term_info(mt.NFACT, std::span(mt.FACTOR.data(), n), std::span(mt.FLEVEL.data(), n),
                   std::span(mt.NLEV.data(), n), mt.INTER,
                   mt.FACONST.size() >= mt.NFACT ? std::optional(std::span(mt.FACONST.data(), n))
                                                 : std::nullopt,
                   mt.NFACTP, std::span(mt.NEWORD.data(), static_cast<std::size_t>(mt.NEWORD.size())));
  pp_dump_integer_i8b_scalar("NSTRUC", job.structures != nullptr ? job.structures->NSTRUC : 0);
  pp_dump_integer_i8b_scalar("NSECT", job.structures != nullptr ? job.structures->NSECT : 0);
  dump_title(title, true, true);
  flush_debug_channel();
}

void stage_error_level(error_handler &eh, job_state &job) {
  if (k7verrlev(eh, ehs_error) > 0) {
    eh.eht_add({.message = "variance structure does not match data", .ecode = ehc_invalid_input});
    job.driver->next = job_next::final_block;
    return;
  }
  check_selindex(eh, job.cdt->gindex_vector, *job.model);
  if (eh.terminate)
    return;
  if (!has_structure_record(eh, job) || !has_design_record(eh, job))
    return;
  structure_tables &st = *job.structures;
  const model_tables &mt = *job.model;
  const core_data &cdt = *job.cdt;
  const i8b nterms = std::max<i8b>(mt.NFACTP, 0);
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  const fspan1<const i8b> terms = st.term_links.allocated() && st.term_links.ubound() >= nterms
                                      ? fspan1<const i8b>(st.term_links.data(), 1, nterms)
                                      : fspan1<const i8b>();
  structurecheck(eh, st, terms, fspan1<const std::string>(mt.FACTOR.data(), 1, nfact),
                 {.aipenalty = static_cast<wp>(cdt.aipenalty),
                  .design_rows = job.design->nrows,
                  .missing_action = cdt.missing_values},
                 &job.driver->parameter_labels);
  if (eh.terminate)
    return;
  job.cdt->variance_parameter_count = st.NGAMMA;
  const i8b n = std::min({st.NGAMMA, st.GAMMAS.allocated() ? st.GAMMAS.ubound() : 0,
                          st.GCON.allocated() ? st.GCON.ubound() : 0});
  store_initial_values_table(eh, *job.call.otst, fspan1<const wp>(st.GAMMAS.data(), 1, n),
                             fspan1<const i8b>(st.GCON.data(), 1, n), job.driver->parameter_labels);
  if (eh.terminate)
    return;
  if (!eh.terminate && debug_dump(eh.debug_level, "MODEL_STRUCTURES"))
    dump_model_structures(eh, job);
}

// ---- Fit and after the fit ----------------------------------------------------------------------------

// The job's state as the fit reads it. Arrays are copied: the fit may change its own.
bool fit_arguments(error_handler &eh, job_state &job, aiwork_args &a) {
  core_data &cdt = *job.cdt;
  const model_tables &mt = *job.model;
  const design_tables &dt = *job.design;
  const structure_tables &st = *job.structures;
  const i8b nterms = std::max<i8b>(mt.NFACTP, 0);
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  if (mt.NEWORD.ubound() < nterms || !dt.PLEVEL.allocated() || dt.PLEVEL.ubound() < nterms ||
      !st.term_links.allocated() || st.term_links.ubound() < nterms || st.GAMMAS.ubound() < st.NGAMMA ||
      st.GCON.ubound() < st.NGAMMA || !st.GTYPE.allocated() || st.GTYPE.ubound() < st.NGAMMA) {
    eh.eht_add({.message = "the fit needs the model terms and the variance parameters of the job",
                .etype = ehs_internal});
    return false;
  }
  a.comm = job.call.ct;
  a.fopt = &cdt.fit_switches;
  a.otst = job.call.otst;
  a.records = &job.data->records;
  a.AMTXS = &cdt.known_matrices;
  a.TIMERS = &cdt.timers;
  a.stage_times = &job.driver->stage_times;
  const bool ok = alloc_guarded(eh, dt.design.nentries, 3 * dt.design.nentries + 8 * nterms, sizeof(wp), [&] {
    a.NDATA = dt.nrows;
    a.design_count = dt.design.nentries;
    a.record_starts = dt.design.row_starts;
    a.design_values = dt.design.values;
    a.design_columns = dt.design.columns;
    a.NSECT = st.NSECT;
    a.NSPAT = st.NDIM; // structures per residual section
    a.NRSECT = st.NRSECT;
    a.NGAMMA = st.NGAMMA;
    a.GAMMAS.allocate(1, std::max<i8b>(st.NGAMMA, 1), 0.0);
    a.PTYPE.allocate(1, std::max<i8b>(st.NGAMMA, 1), 0);
    a.PCON.allocate(1, std::max<i8b>(st.NGAMMA, 1), 0);
    for (i8b p = 1; p <= st.NGAMMA; ++p) {
      a.GAMMAS(p) = st.GAMMAS(p);
      a.PTYPE(p) = st.GTYPE(p);
      a.PCON(p) = st.GCON(p);
    }
    a.NFACT = nterms;
    const i8b m = std::max<i8b>(nterms, 1);
    a.TYFACT.allocate(1, m, 0);
    a.RLEVEL.allocate(1, m, 0);
    a.term_labels.allocate(1, m);
    a.term_flags.allocate(1, m, 0);
    a.factor_codes.allocate(1, m, 0);
    for (i8b k = 1; k <= nterms; ++k) {
      const i8b f = mt.NEWORD(k);
      a.TYFACT(k) = st.term_links(k);
      a.RLEVEL(k) = dt.PLEVEL(k);
      a.factor_codes(k) = f;
      a.term_labels(k) = f >= 1 && f <= nfact ? mt.FACTOR(f) : std::string();
    }
    a.factor_levels.allocate(1, std::max<i8b>(nfact, 1), 0);
    for (i8b f = 1; f <= nfact; ++f)
      a.factor_levels(f) = mt.FLEVEL(f);
    a.NSTRUC = st.NSTRUC;
    a.STRUC = st.STRUC;
    a.WTS.allocate(1, std::max<i8b>(dt.nrows, 1), 1.0);
    const i8b K = std::max<i8b>(dt.weight_stride, 1);
    for (i8b r = 1; r <= dt.nrows && dt.row_weights.allocated() && K * r <= dt.row_weights.ubound(); ++r)
      a.WTS(r) = dt.row_weights(K * r);
    a.AIOPT = cdt.AIOPT;
  });
  if (!ok)
    return false;
  a.NEQ = dt.NEQ;
  a.NEQD = dt.NEQD;
  a.NTRT = std::max<i8b>(cdt.NTRT, 1);
  a.NRESCOL = std::max<i8b>(cdt.NTRAIT, 1);
  a.FAMILY = cdt.family_code[0];
  a.LINK = cdt.link_code[0];
  a.FAMILY2 = cdt.family_code[1];
  a.LINK2 = cdt.link_code[1];
  a.S2 = cdt.working_dispersion > 0.0 ? cdt.working_dispersion : 1.0;
  a.S2_root = std::sqrt(a.S2);
  a.STEPF = cdt.step_size > 0.0 ? cdt.step_size : 1.0;
  a.MAXIT = cdt.maxiterations;
  a.NEXTRA = std::max<i8b>(cdt.extra, 0); // "extra": iterations once the log-likelihood has converged
  std::vector<i8b> last;
  last_absorbed_fit_equations(cdt.last_absorbed_levels, mt.NEWORD, nterms, dt.PLEVEL, last);
  const i8b nlast = static_cast<i8b>(last.size());
  if (nlast > 0 && !alloc_guarded(eh, nlast, nlast, sizeof(i8b), [&] {
        a.last_absorbed.allocate(1, nlast);
        std::copy(last.begin(), last.end(), a.last_absorbed.data());
      }))
    return false;
  a.BLUP = cdt.blup;
  a.CINVREQ = cdt.cinv;
  a.KADJ = cdt.kadj;
  // The Wald tests: "kenward"/"ddf" ask for a denominator-DF method (0: the fit's default rule),
  // "fcon" for conditional tests. The fixed terms are the leading terms of the dense block; the
  // variance parameters start after their entries in GAMMAS.
  a.DDFMETH = cdt.kenward;
  a.FCON = cdt.typeiii;
  a.EQBOUND = dt.NEQD;
  a.NGFIRST = 1;
  for (i8b k = 1, eqs = 1; k <= nterms && eqs + dt.PLEVEL(k) <= dt.NEQD; ++k) {
    eqs += dt.PLEVEL(k);
    a.NGFIRST = k + 1;
  }
  a.offset_field =
      cdt.offset_factor >= 1 && cdt.offset_factor <= nfact ? mt.INTER(3, cdt.offset_factor) + 1 : 0;
  a.ERRTXT = job.driver->ERRTXT;
  a.job_stem = cdt.base_name;
  return true;
}

// What the fit hands back to the job: its parameters, status, fault code and final message.
void take_fit_results(job_state &job, const aiwork_args &a) {
  structure_tables &st = *job.structures;
  for (i8b p = 1; p <= std::min({a.NGAMMA, st.NGAMMA, a.GAMMAS.allocated() ? a.GAMMAS.ubound() : 0}); ++p)
    st.GAMMAS(p) = a.GAMMAS(p);
  job.cdt->AIOPT = a.AIOPT;
  job.driver->fit_status = a.JOBSTAT;
  job.driver->fault_code = a.FAULT;
  if (a.JOBSTAT == 1)
    job.cdt->fit_failure_count = std::max<i8b>(job.cdt->fit_failure_count, 1);
  job.driver->set_errtxt(a.ERRTXT);
}

void stage_fit(error_handler &eh, job_state &job) {
  if (job.cdt->process_stage == process_stage_preprocess) {
    job.driver->set_errtxt("Finished Preprocessing");
    job.driver->next = job_next::final_block;
    return;
  }
  if (!has_structure_record(eh, job) || !has_design_record(eh, job))
    return;
  aiwork_args a;
  if (!fit_arguments(eh, job, a))
    return;
  a.job = &job;
  a.results_job = &job.driver->results_job;
  aiwork(eh, a);
  take_fit_results(job, a);
  if (eh.terminate)
    return;
  if (job.driver->fit_status == 2)
    job.driver->next = job_next::end_of_job;
}

void stage_failure_report(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const job_driver_state &d = *job.driver;
  if (cdt.fit_failure_count <= 0 && eh.message_count == 0)
    return;
  prterrtxt_listing listing;
  listing.factors = job.model->NFACT;
  listing.factor_levels = &job.model->FLEVEL;
  listing.names = &job.model->FACTOR;
  listing.parameters = cdt.variance_parameter_count;
  listing.base_name = trimmed_text(cdt.base_name);
  prterrtxt(eh, *job.call.ct, d.fault_code, d.ERRTXT, listing);
  cdt.rename = 0;
}

// "TABLE_KCV" from the fold tables, printed to the job's "kcv" file when reports go to files.
void table_cross_validation(error_handler &eh, job_state &job) {
  output_table_store &otst = *job.call.otst;
  const i8b pos = otst.otst_register_table(eh);
  if (eh.terminate || pos == 0)
    return;
  const core_data &cdt = *job.cdt;
  output_table &t = otst.table(pos);
  crossvalc(eh, t, cdt.cv_effects, cdt.level_fold, *job.model, job.data->filter_field, cdt.kcv);
  if (eh.terminate || !output_to_file(job))
    return;
  std::string separator;
  i4b unit = 0;
  opentxtcsv(eh, cdt.base_name, "kcv", 0, separator, "ASIS", std::nullopt, &unit);
  if (eh.terminate)
    return;
  t.ott_pretty_print(eh, unit);
  io_close(unit);
}

void stage_end_of_job(error_handler &eh, job_state &job) {
  const job_driver_state &d = *job.driver;
  if (d.run_number != d.last_run_number)
    return;
  if (d.position_text == "APPEND" && d.run_number >= 1 && output_to_file(job))
    io_write_line(report_file_unit, " Best LogL " + trimmed_text(job.cdt->best_logl_text));
  if (job.cdt->kcv >= 1)
    table_cross_validation(eh, job);
}

void stage_label_release(error_handler &, job_state &job) {
  core_data &cdt = *job.cdt;
  if (cdt.data_settings.allocated() && cdt.data_settings(20) != 0)
    return;
  cdt.FCTRLL.deallocate();
  cdt.number_of_keyed_factors = 0;
}

void stage_variance_functions(error_handler &eh, job_state &job) {
  if (eh.terminate)
    return;
  const job_driver_state &d = *job.driver;
  const core_data &cdt = *job.cdt;
  vpredict_file_context file;
  file.output_directory = d.output_folder;
  file.file_stem = cdt.base_name;
  file.date_time = d.date_time;
  file.position = d.position_text;
  file.response_names = &cdt.response_factors;
  file.column_names = &job.model->FACTOR;
  new_handle_vpredict(eh, output_to_file(job), *job.call.otst, *job.call.json, job.call.root, file);
}

// ---- Final block -------------------------------------------------------------------------------------

void stage_messages_dump(error_handler &eh, job_state &job) {
  if (output_to_file(job) && eh.terminate)
    eh.eht_dump();
}

void stage_messages_print(error_handler &eh, job_state &job) {
  k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
}

void stage_final_message(error_handler &eh, job_state &job) {
  process_errtxt(eh, *job.call.ct, *job.call.otst, job.driver->ERRTXT);
}

void stage_close_files(error_handler &, job_state &job) {
  if (!output_to_file(job))
    return;
  if (job.data != nullptr)
    job.data->records.dst_reset(true);
  for (i4b unit : {report_file_unit, vvp_file_unit, residual_file_unit, unit_16, veo_file_unit})
    io_close(unit);
}

void stage_timers_and_dumps(error_handler &eh, job_state &job) {
  timing_store &timers = job.cdt->timers;
  timers.ts_end("AIDATA_BODY", timer_group);
  timers.ts_dump({}, timer_group, 0, "END OF AIDATA_BODY");
  if (debug_dump(eh.debug_level, "ALL_OUTPUT_FULL"))
    job.call.otst->otst_dump("ALL OUTPUT", 0, true);
  else if (debug_dump(eh.debug_level, "ALL_OUTPUT_INFO"))
    job.call.otst->otst_dump("ALL OUTPUT", 0, false);
}

void stage_release(error_handler &, job_state &job) {
  *job.ivals = initial_values{};
}

// ---- The table ---------------------------------------------------------------------------------------

job_stage_table default_job_stage_table() {
  job_stage_table t;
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
  t.final_block = {
      {"messages_dump", stage_messages_dump, false},       {"messages_print", stage_messages_print, false},
      {"final_message", stage_final_message, false},       {"close_files", stage_close_files, false},
      {"timers_and_dumps", stage_timers_and_dumps, false}, {"release", stage_release, false},
  };
  return t;
}

} // namespace ondrel
