#include "prediction/prediction_stages.hpp"

#include "fit/job_level_labels.hpp"
#include "fit/reports/level_labels.hpp"
#include "fit/reports/tabulate.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_tables.hpp"
#include "job/driver/predict_item.hpp"
#include "job/driver/vpredict_item.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_stage_support.hpp"
#include "job/job_state.hpp"
#include "job/stages/design_stages.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/directive_prediction_inputs.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/prediction_comparisons.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/prediction_term_walk.hpp"
#include "prediction/prediction_value_columns.hpp"
#include "prediction/vpredict_driver.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// The "tabulate" members of the job, in order (any scalar written as text), checked and (when reports go
// to files) tabulated; a member that is no scalar is complained about after them.
void tabulate_job_lines(error_handler &eh, job_state &job) {
  job_item_lines tabulate;
  read_job_item_lines(job, "tabulate", false, tabulate);
  const std::vector<std::string> &lines = tabulate.lines;
  core_data &cdt = *job.cdt;
  job_data &jd = *job.data;
  level_label_tables labels;
  farray1<i2b> FCLASS;
  job_level_labels(job, labels, FCLASS);
  const tabulate_inputs in{.ct = job.call.ct,
                           .mt = job.model,
                           .trait_count = cdt.trait_count,
                           .known = &cdt.known_matrices,
                           .SPREG = &jd.SPREG,
                           .records = &jd.records,
                           .level_order = &jd.level_order,
                           .number_of_keyed_factors = cdt.number_of_keyed_factors,
                           .FLLKEY = &jd.FLLKEY,
                           .level_recoding_size = cdt.level_recoding_size,
                           .nfields = jd.records.max_nval,
                           .nrec = jd.records_retained,
                           .labels = &labels,
                           .FCLASS = FCLASS.allocated() ? fspan1<const i2b>(FCLASS) : fspan1<const i2b>{},
                           .output_to_file = output_to_file(job),
                           .tabform = cdt.tabform,
                           .title = job.driver->title,
                           .base_name = cdt.base_name,
                           .position = job.driver->position_text};
  handle_tabulate(eh, in, lines);
  if (!tabulate.unread.empty())
    report_json_library_error(eh, tabulate.unread);
}

// The forms of a predict statement whose design, numerics and report have been checked against a
// dense computation of the fitted model; anything else is refused before the fit rather than
// predicted from a design nobody has verified. Returns what is refused ("" when the form is checked).
std::string unchecked_predict_form(const job_state &job, i8b j) {
  const prediction_request_arrays &p = *job.predictions;
  const model_tables &mt = *job.model;
  const core_data &cdt = *job.cdt;
  const auto row = [&](i8b r) { return p.NPTABL(r, j); };
  // The report sizes a turning-point array for such a statement and nothing fills or shows it.
  if (row(nptabl_turning_points) != 0)
    return "the turning points of predict statement " + std::to_string(j);
  // The comparisons "vpv", "sed", "twostageweights" and "tdiff", fitted margins and the estimability
  // choices are checked.
  if ((row(nptabl_print_selection) & ~(psel_varpv | psel_sed | psel_heron | psel_tdiff)) != 0 ||
      row(nptabl_link) < 0 || (row(nptabl_link) > glm_link_inverse && row(nptabl_link) != retran_power) ||
      row(nptabl_debug) != 0)
    return "the options of predict statement " + std::to_string(j);
  // Model terms whose design values the walk forms as the fit's design does; fa, xfa, rr, and(),
  // uni() and the kinds the walk aborts on stay out.
  const i8b nfields = job.data != nullptr ? job.data->records.max_nval : 0;
  for (i8b t = 1; t <= mt.NFACTP; ++t)
    if (!walk_checked_term(mt, mt.NEWORD(t), cdt.NTRAIT, nfields))
      return "predictions of a model with the term " + std::string(rtrim_view(mt.FACTOR(mt.NEWORD(t))));
  // Statement records: factors and covariates classified, averaged (equal or given weights) or
  // walked over a present table.
  const i8b n = p.NBASE;
  for (i8b i = 1; i <= n; ++i) {
    const i8b c = j * n + i;
    if (p.FREC(1, c) < 0)
      return "the classify form of predict statement " + std::to_string(j);
    // A present covariate is taken at 1 at every point, which its own listed values would label.
    const i8b f = p.FREC(1, i);
    const bool covariate = f < 1 || f > mt.NFACT || mt.FLEVEL(f) < 2;
    if (p.FREC(4, c) < 0 && p.FREC(1, c) != 0 && covariate)
      return "a covariate both classified and present in predict statement " + std::to_string(j);
    // The job reader takes one "present" member per statement, so later lists have not been checked.
    if (present_code_group(p.FREC(4, c)) != -1 && p.FREC(4, c) < 0)
      return "a second present list in predict statement " + std::to_string(j);
  }
  // Term selections ("use" 1, "ignore" -1) name model terms; each random term not named is classified,
  // averaged in or left out by the walk's rules.
  const i8b w = row(nptabl_term_selection);
  for (i8b t = 1; w >= 1 && t <= mt.NFACTP; ++t) {
    const i8b code = p.IVALS(w + t);
    if (code != 0 && code != -1 && code != 1)
      return "the term selection of predict statement " + std::to_string(j);
  }
  return {};
}

// The walk takes an averaged covariate at its mean over the data, so weights given for one would not be
// used: such a statement is refused with the reason ("" when it has none).
std::string unused_covariate_weights(const job_state &job, i8b j) {
  const prediction_request_arrays &p = *job.predictions;
  const model_tables &mt = *job.model;
  for (i8b i = 1; i <= p.NBASE; ++i) {
    const i8b f = p.FREC(1, i);
    if (p.FREC(5, j * p.NBASE + i) < 1 || (f >= 1 && f <= mt.NFACT && mt.FLEVEL(f) >= 2))
      continue;
    return "averaging weights are given for the covariate " +
           (f >= 1 && f <= mt.NFACT ? std::string(rtrim_view(mt.FACTOR(f))) : std::to_string(f)) +
           " in predict statement " + std::to_string(j) +
           ", but an averaged covariate is taken at its mean; name its values with \"levels\"";
  }
  return {};
}

} // namespace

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
  const predict_model_view model{.mt = job.model,
                                 .SUBMDS = &job.design->SUBMDS,
                                 .sub_model = 0,
                                 .random_values = &job.model->TERMINIT,
                                 .data_summary = &job.data->data_summary,
                                 .pval_marks = &cdt.pval_marks,
                                 .transformation_values = &job.data->transformation_values,
                                 .transformation_count = cdt.number_of_transformations,
                                 .special_terms = &job.data->SPREG,
                                 .known = &cdt.known_matrices};
  timed(job, "K7VPRS", [&] {
    predict_item statements;
    read_predict_item(job, statements);
    new_k7vprs(eh, statements,
               {.default_link = cdt.link_code[0], .power_value = cdt.transform_power, .model = model},
               *job.predictions);
  });
  // The selection index belongs to this job: one "tpredict" line at most, each a string.
  cdt.SELINDEX.deallocate();
  if (!eh.terminate) {
    job_item_lines tpredict;
    read_job_item_lines(job, "tpredict", true, tpredict);
    if (!tpredict.unread.empty())
      report_json_library_error(eh, tpredict.unread);
    if (!eh.terminate)
      handle_tpredict(eh, tpredict.lines, *job.model, cdt.SELINDEX);
  }
  // The requests are read; the fit predicts only the forms checked against a dense computation.
  for (i8b j = 1; !eh.terminate && j <= job.predictions->NPRED; ++j) {
    if (job.predictions->NPTABL(nptabl_outcome, j) < 0)
      continue;
    const std::string unused = unused_covariate_weights(job, j);
    if (!unused.empty()) {
      eh.eht_add({.message = unused, .ecode = ehc_invalid_syntax});
      continue;
    }
    const std::string refused = unchecked_predict_form(job, j);
    if (!refused.empty())
      eh.eht_add(
          {.message = refused + " is not implemented yet", .ecode = ehc_not_implemented, .terminate = true});
  }
  if (!eh.terminate && job_has(job, "tabulate"))
    tabulate_job_lines(eh, job);
}

void run_vpredict(error_handler &eh, bool write_files, output_table_store &store, const vpredict_block &block,
                  const vpredict_file_context &file) {
  new_handle_vpredict(eh, write_files, store, block, file);
  if (!block.unread.empty())
    report_json_library_error(eh, block.unread);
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
  file.header_count = d.last_run_number;
  file.trailing_header = d.cycle_value;
  file.no_created_line = cdt.brief;
  file.label_separator = job.call.ct->var_sep_symbol;
  file.response_names = &cdt.response_factors;
  file.column_names = &job.model->FACTOR;
  file.places = &d.results_job.varcomp_places;
  vpredict_block block;
  read_vpredict_item(*job.call.json, job.call.root, block);
  run_vpredict(eh, output_to_file(job), *job.call.otst, block, file);
}

} // namespace ondrel
