/*
 * Carries out the steps of one model-fit job, from locating its JSON nodes to closing its files,
 * as free functions that share nothing but the job state they are handed. Early stages reset that
 * state and read options, data description, pedigree and known matrices; the middle ones add
 * directive factors, parse the model and form the design; the last ones report and clean up.
 * Failure travels in the error handler: a stage with dependent steps tests `terminate` between
 * them, and a stage can divert the job by setting `next` in the driver state. Order matters,
 * because later stages read counts and tables that earlier ones left in the core data.
 */
#include "job/driver/job_stages.hpp"

#include "foundation/debug_dump.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/checks/driver_checks.hpp"
#include "job/checks/job_checks.hpp"
#include "job/core_data_type.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_tables.hpp"
#include "job/design/handle_high.hpp"
#include "job/driver/driver_report_lines.hpp"
#include "job/driver/final_message.hpp"
#include "job/driver/job_items.hpp"
#include "job/driver/known_matrix_files.hpp"
#include "job/driver/new_aidtin.hpp"
#include "job/driver/new_parse_linear_model.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_stage_support.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "job/restart/parameter_tables.hpp"
#include "job/run_options.hpp"
#include "job/stages/design_stages.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/dbg_dump_json_ib.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/marker_data_type.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"
#include "pedigree/aipeda.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace ondrel {

// ---- Set-up of the job ----------------------------------------------------------------------------

void stage_entry(error_handler &, job_state &job) {
  job.cdt->timers.ts_start("AIDATA_BODY", timer_group);
  // Starts the job with no fault text; later stages overwrite it with the step they are about to
  // try, and stage_final_message passes on whatever was set last.
  job.driver->set_errtxt("");
}

// Looks up the nodes the later stages read. A null root is handled like a root without "model":
// the error is reported, the other two pointers stay null and the job goes straight to the final
// block.
void stage_job_nodes(error_handler &eh, job_state &job) {
  job_driver_state &d = *job.driver;
  json_value *root = job.call.root;
  d.P_MODEL = root != nullptr ? root->member("model") : nullptr;
  // Cleared before the model test, so that the early return leaves no pointers from a previous job
  // tree.
  d.P_GENERAL = nullptr;
  d.P_DATA_DESCRIPTION = nullptr;
  if (d.P_MODEL == nullptr) {
    report_json_error(eh, {.key = "model", .kind = json_error_missing_key});
    d.next = job_next::final_block;
    return;
  }
  // The root cannot be null here, since a model member was found in it; "options" may still be
  // absent, which leaves a null pointer.
  d.P_GENERAL = root->member("options");
  json_value *dataset = nullptr;
  get_primary_data_description(eh, *job.call.json, root, dataset);
  d.P_DATA_DESCRIPTION = dataset;
}

// Puts the job's tables back to their starting values. The initial values must exist, as they are
// assigned without a test, while structures, design and markers are optional and reset only when
// the job has them.
void stage_new_job_reset(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  cdt.missing_value = missing_value;
  cdt.best_logl_text.clear();
  cdt.data_settings.allocate(1, data_settings_size, 0);
  // The store is emptied first, then parts 1 and 2 are registered in it. The result for part 2 is
  // kept for stage_high_order_terms, and stage_pedigree starts its part count at 2 to follow on
  // from these entries.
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
  if (job.markers != nullptr)
    *job.markers = marker_data{};
  cdt.marker_matrix = 0;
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
  // The options come first because the debug level tested below may be set by them.
  update_options_from_jptr(eh, *job.call.json, job.driver->P_GENERAL, cdt);
  if (eh.terminate)
    return;
  // A level of 9999 or more carries a request for extended debugging on top of an ordinary level.
  // For example 10004 becomes level 5 with the flag set, and exactly 9999 leaves 0, which is
  // replaced by 1023.
  if (eh.debug_level >= 9999) {
    eh.debug_level -= 9999;
    if (eh.debug_level == 0)
      eh.debug_level = 1023;
    job.driver->extended_debug = true;
  }
  // Has to follow the adjustment above, since the switches are looked up with the reduced level,
  // and to precede the timer starts below, which depend on the timer set's switch.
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
  // Fills the model tables and job data from the data description; the links between variables are
  // set only when that succeeded, as they work on the same tables.
  new_aidtin(eh, *job.call.ct, *job.call.json, job.driver->P_DATA_DESCRIPTION, cdt, mt, *job.data);
  if (!eh.terminate)
    set_data_variable_links(mt);
  // Both counts are recorded even when reading the description failed.
  cdt.data_settings(2) = mt.NFACT;
  cdt.data_settings(5) = cdt.number_of_keyed_factors;
}

void stage_output_files(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  job_driver_state &d = *job.driver;
  // The first run opens its files afresh as "ASIS"; from run 2 on, output is appended.
  const bool append = d.run_number >= 2;
  // Taken from the job name on each run, so that aiopen does not start from the base name an
  // earlier run left.
  d.base_name = d.job_name;
  aiopen(eh, *job.call.ct, *job.call.json, d.P_GENERAL, cdt.NYFAC, cdt.rename, d.part_id, d.base_name,
         cdt.base_name_length, append, cdt.base_name, d.output_folder);
  d.position_text = append ? "APPEND" : "ASIS";
  // Only a setting of 0 is raised for repeated runs; other values stay as they are.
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
  // Counts the two parts registered by stage_new_job_reset; the pedigree and the matrix files go
  // on from here.
  cdt.ainv_part_count = 2;
  // The identity lists exist after this stage, empty when there is no pedigree.
  auto ensure_lists = [&jd] {
    for (farray1<i8b> *list : {&jd.pedigree.codes, &jd.pedigree.labels})
      if (!list->allocated())
        list->allocate(1, 0);
  };
  // Without a pedigree factor the size is set to 0 explicitly, because later stages read it
  // whether or not there is a pedigree.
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
    // The part count goes in and comes back through `last_component`: aipeda receives the count so
    // far and the value it leaves becomes the new count.
    jd.pedigree.last_component = cdt.ainv_part_count;
    aipeda(eh, *job.call.ct, *job.call.json, job.call.root, cdt.known_matrices, in, jd.known_matrix_names,
           jd.pedigree);
    cdt.ainv_part_count = jd.pedigree.last_component;
    cdt.pedigree_size = jd.pedigree.n;
    cdt.pedigree_id_code = jd.pedigree.mode;
  });
  // Placed before the terminate test, so the lists exist even when aipeda failed.
  ensure_lists();
  if (eh.terminate)
    return;
  k7vcormsg_print(eh, output_to_file(job), report_file_unit, {.remove = true});
  cdt.data_settings(6) = cdt.pedigree_size;
}

void stage_level_labels(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  // Labels are read when there are keyed factors or when the pedigree's id code is 5 or more. With
  // no keyed factors, code 4 skips the step and code 5 runs it, so this stage has to follow
  // stage_pedigree, which sets the code.
  if (cdt.number_of_keyed_factors < 1 && cdt.pedigree_id_code < 5)
    return;
  timed(job, "INITFLL", [&] {
    initfll(eh, *job.call.json, job.driver->P_DATA_DESCRIPTION, cdt.FCTRLL, cdt.number_of_label_slots,
            cdt.number_of_keyed_factors, job.data->FLLKEY, cdt.label_width);
  });
}

// Gathers what the matrix and marker file reader needs into one input record. The spans and
// pointers in it refer to the job's own tables and own nothing, so those tables must not be
// reallocated while the spans are in use.
void stage_known_matrices(error_handler &eh, job_state &job) {
  if (!job_has_any(job, {"grm_file", "marker_file"}))
    return;
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  const model_tables &mt = *job.model;
  // Gives a read-only view of an array, with length 0 when the array is not allocated.
  const auto span_of = [](const auto &a) {
    return std::span(a.data(), a.allocated() ? static_cast<std::size_t>(a.size()) : std::size_t{0});
  };
  marker_file_inputs marker;
  marker.markers = job.markers;
  getmarkers_inputs &in = marker.reader;
  in.echo = output_to_file(job);
  in.factors.NFACT = mt.NFACT;
  in.factors.FLEVEL = span_of(mt.FLEVEL);
  in.factors.FACTOR = span_of(mt.FACTOR);
  in.factors.kinds = span_of(jd.field_factor_slot);
  // Label tables and their capacity go in by address, so that changes made through them reach the
  // job itself and not a copy.
  in.labels.FLLKEY = &jd.FLLKEY;
  in.labels.FCTRLL = &cdt.FCTRLL;
  in.labels.capacity = &cdt.number_of_label_slots;
  in.labels.field_factor_slot = span_of(jd.field_factor_slot);
  in.base_name = cdt.base_name;
  in.label_length = cdt.label_width;
  in.pedigree_ids = cdt.pedigree_size;
  in.res_unit = residual_file_unit;
  marker.files.output_to_file = output_to_file(job);
  marker.files.res_unit = residual_file_unit;
  marker.files.folder = job.driver->output_folder;
  // Starts at 0 for each job and is dropped after the call, unlike the part count, which carries
  // on from the pedigree's value.
  i8b file_number = 0;
  handle_giv_grm_marker_files(eh, *job.call.json, job.call.root, cdt.known_matrices, cdt.host_data_sets,
                              cdt.ainv_part_count, file_number, jd.known_matrix_names, marker,
                              cdt.marker_matrix);
}

void stage_known_matrix_listing(error_handler &, job_state &job) {
  l_print_some_things(job.cdt->ainv_part_count, job.cdt->known_matrices, *job.call.ct);
}

void stage_factor_constants(error_handler &eh, job_state &job) {
  design_factor_constants(eh, job);
}

// The tables the job-item handlers read and extend.
static job_item_tables job_items_of(job_state &job) {
  core_data &cdt = *job.cdt;
  // Trait count, last added factor and matrix store are references into the core data: what a
  // handler changes through the record is changed in the job at once.
  return {.ct = *job.call.ct,
          .json = *job.call.json,
          .root = job.call.root,
          .mt = *job.model,
          .store = cdt.known_matrices,
          .trait_count = cdt.NTRAIT,
          .last_added = cdt.last_added_factor};
}

void stage_directive_items(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  // The handlers count traits from 0 through the record built below; if the count is still below 1
  // after the model is parsed, stage_trait_maps fills it in.
  cdt.NTRAIT = 0;
  // Subsets and groups are "contrast" members ("!SUB", "!GROUP"); members of these names are not read.
  if (job_has_any(job, {"subset", "group"})) {
    stage_not_built(eh, "the job items subset and group");
    return;
  }
  const job_item_tables t = job_items_of(job);
  const special_term_register reg{.count = job.data->SPREG_count, .table = job.data->SPREG};
  handle_spline(eh, t);
  if (!eh.terminate)
    handle_mbf(eh, t, reg);
  if (!eh.terminate)
    handle_fam(eh, t, reg);
  if (!eh.terminate)
    handle_gindex(eh, t, cdt.gindex_vector);
  if (!eh.terminate)
    handle_pval(eh, t, cdt.pval_marks);
  // Taken after the other handlers and just before the contrasts, so the loop below sees only
  // factors that contrast definitions added. With 6 factors here and 8 afterwards it examines 7
  // and 8.
  const i8b factors = job.model->NFACT;
  if (!eh.terminate)
    handle_contrast_subgroup_group(eh, t, cdt.subset_number);
  if (eh.terminate)
    return;
  // Contrasts, groupings and subsets of the levels of a job's factors fit the model they state. The
  // fits of a subset number, of subsets of several fields, of definitions on a factor the definition
  // itself added (such as the traits) and of the files' tables are not checked against
  // that model yet: refused rather than fitted as another.
  bool unchecked_definition = cdt.subset_number != 0;
  for (i8b f = factors + 1; f <= job.model->NFACT; ++f) {
    // Contrasts and groups pass, and a subset passes with at most one level in NLEV; a subset with
    // NLEV 2, or a factor of another kind, sets the flag, which then stays set.
    const i8b kind = job.model->INTER(1, f);
    const bool level_subset = kind == inter_subset && job.model->NLEV(f) <= 1;
    unchecked_definition =
        unchecked_definition || (kind != inter_contrast && kind != inter_group && !level_subset);
  }
  // At most one refusal is reported: the family file is looked at only when the definitions
  // passed.
  if (unchecked_definition)
    stage_not_built(eh, "fitting a subset number, subsets of several fields and definitions on the traits");
  else if (job_has(job, "fam"))
    stage_not_built(eh, "fitting family files");
}

void stage_part_and_cycle_notes(error_handler &eh, job_state &job) {
  const job_driver_state &d = *job.driver;
  json_core &json = *job.call.json;
  if (job.call.ct->sa_like) {
    i8b dopart = 0;
    // The default of 0 means a job without "dopart" gets no note about an active part.
    get_value_from_jptr_integer_i8b_by_key(eh, json, job.call.root, "dopart", dopart, {.default_value = 0});
    if (dopart >= 1)
      eh.eht_add({.message = "Part " + trimmed_text(d.part_id) + " is active", .etype = ehs_note});
    if (job_has(job, "macro_variables"))
      output_json_object(eh, json, job.call.root, {.name = "macro_variables", .title = "macro variable"});
  }
  // Applies to every kind of job, not only the `sa_like` ones, and depends only on a cycle value
  // being present.
  if (!d.cycle_value.empty())
    eh.eht_add({.message = "cycle " + to_string_integer_i8b(d.run_number) + " value is " + d.cycle_value,
                .etype = ehs_note});
}

void stage_model(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const job_driver_state &d = *job.driver;
  // Cleared before the parse, so that an index from an earlier model cannot remain.
  cdt.mv_term_index = 0;
  timed(job, "MODEL_PARSE", [&] {
    new_parse_linear_model(eh, *job.call.ct, *job.call.otst, *job.call.json, d.P_GENERAL, d.P_MODEL,
                           *job.model, cdt, job.ivals);
  });
  if (eh.terminate)
    return;
  // These options depend on the parsed model tables, so they cannot be read in stage_run_options.
  // The "fown" members come last, once model and options are both in place.
  update_model_based_options_from_jptr(eh, *job.call.ct, *job.model, *job.call.json, d.P_GENERAL, cdt);
  if (!eh.terminate)
    handle_fown(eh, job_items_of(job), cdt.fown_flag, cdt.fown_text, cdt.FOWNL, cdt.typeiii);
}

void stage_factor_information(error_handler &eh, job_state &job) {
  design_factor_information(eh, job);
}

void stage_mv_term_last(error_handler &eh, job_state &job) {
  design_mv_term_last(eh, job);
}

void stage_interaction_check(error_handler &eh, job_state &job) {
  // The check runs only when both settings are 0; any other value of either skips it.
  if (job.cdt->largest_term_size == 0 && job.cdt->design == 0)
    check_for_interaction_no_main(eh, *job.model, job.cdt->term_sizes);
}

// Settles the trait count, then runs the checks that rely on it, stopping at the first that
// terminates. A count of 1 or more is kept; otherwise a response count of 2 gives 2, and a
// response count of 0 still gives 1.
void stage_trait_maps(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  const model_tables &mt = *job.model;
  // The model's response variates are its traits; the stages from here on read the count.
  if (cdt.NTRAIT < 1)
    cdt.NTRAIT = std::max<i8b>(cdt.response_count, 1);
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
  // Finds the last absorbed equations, which the next step turns into levels; the second step is
  // therefore skipped when the first fails.
  handle_high(eh, cdt.known_matrices, cdt.pedigree_size, cdt.ainv_part_2, *job.model,
              cdt.last_absorbed_equations);
  if (!eh.terminate)
    last_absorbed_levels(eh, cdt.last_absorbed_equations, *job.model, cdt.last_absorbed_levels);
}

// ---- Data -------------------------------------------------------------------------------------------

// ---- Model terms and structures ----------------------------------------------------------------------

void stage_term_checks(error_handler &eh, job_state &job) {
  // Set before the check, so the text is in place if the check ends the job. It is not cleared on
  // success and stays until another stage replaces it.
  job.driver->set_errtxt(" Invalid factor in model");
  drop_repeated_terms(eh, *job.cdt, *job.model);
}

void stage_conformity_check(error_handler &eh, job_state &job) {
  check_and_conformity(eh, *job.model);
}

void stage_design_checks(error_handler &eh, job_state &job) {
  core_data &cdt = *job.cdt;
  // Three checks in sequence, each run only while the handler has not been terminated. The working
  // vector is sized from the number of retained records, so the data must have been read by then.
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
  // Reached after a failed formation too, so the timer started above is closed in either case.
  job.cdt->timers.ts_end("AIDSGN", timer_group);
}

void stage_design_run_stop(error_handler &, job_state &job) {
  // A job that asks for the design alone ends here without a fit; `design` has this effect only in
  // `sa_like` mode.
  if (job.call.ct->sa_like && job.cdt->design != 0)
    job.driver->next = job_next::end_of_job;
}

void stage_quadrature(error_handler &eh, job_state &job) {
  design_quadrature(eh, job);
}

void stage_nesting_notes(error_handler &eh, job_state &job) {
  // There is no terminate test between the two calls, so the notes on EM updates are made even
  // when setting the nesting factor fails.
  set_nesting_factor(eh, *job.call.ct, *job.cdt, *job.model);
  note_em_updates(eh, *job.cdt);
}

void stage_close_design(error_handler &eh, job_state &job) {
  design_close(eh, job);
}

// ---- Fit and after the fit ----------------------------------------------------------------------------

void stage_label_release(error_handler &, job_state &job) {
  core_data &cdt = *job.cdt;
  // A non-zero setting 20 keeps the labels for later use. The allocation test comes first because
  // the element can be read only from an allocated array; without the array the labels are
  // released.
  if (cdt.data_settings.allocated() && cdt.data_settings(20) != 0)
    return;
  cdt.FCTRLL.deallocate();
  // Goes to 0 together with the labels, so that the count does not promise labels that are gone.
  // The copy in `data_settings(5)` is not changed here.
  cdt.number_of_keyed_factors = 0;
}

// ---- Final block -------------------------------------------------------------------------------------

void stage_messages_dump(error_handler &eh, job_state &job) {
  // Dumps the messages only for a terminated job that writes files. It belongs before
  // stage_messages_print, which prints with `remove` set.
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
  // A job without file output leaves both the record store and the units as they are.
  if (!output_to_file(job))
    return;
  // The final block also serves jobs that were diverted early, so the job data is tested before
  // use.
  if (job.data != nullptr)
    job.data->records.dst_reset(true);
  for (i4b unit :
       {report_file_unit, vvp_file_unit, residual_file_unit, unit_16, veo_file_unit, parameter_table_unit})
    io_close(unit);
}

void stage_timers_and_dumps(error_handler &eh, job_state &job) {
  timing_store &timers = job.cdt->timers;
  // The job's timer is ended before the dump, so that its time is part of the listing.
  timers.ts_end("AIDATA_BODY", timer_group);
  timers.ts_dump({}, timer_group, 0, "END OF AIDATA_BODY");
  // The full dump takes precedence: with both switches on, the output store is dumped once, in
  // full.
  if (debug_dump(eh.debug_level, "ALL_OUTPUT_FULL"))
    job.call.otst->otst_dump("ALL OUTPUT", 0, true);
  else if (debug_dump(eh.debug_level, "ALL_OUTPUT_INFO"))
    job.call.otst->otst_dump("ALL OUTPUT", 0, false);
}

// Replaces the initial values with empty ones, which frees what they held; the object itself stays
// with the job, ready for the next reset.
void stage_release(error_handler &, job_state &job) {
  *job.ivals = initial_values{};
}

// ---- The table ---------------------------------------------------------------------------------------

} // namespace ondrel
