#include "prediction/prediction_stages.hpp"

#include "fit/job_level_labels.hpp"
#include "fit/reports/level_labels.hpp"
#include "fit/reports/tabulate.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_stages.hpp"
#include "job/design/design_tables.hpp"
#include "job/driver/job_driver_state.hpp"
#include "job/driver/job_stage_support.hpp"
#include "job/driver/job_stages.hpp"
#include "job/driver/job_state.hpp"
#include "job/driver/predict_item.hpp"
#include "job/driver/vpredict_item.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/directive_prediction_inputs.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/vpredict_driver.hpp"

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
  // The requests are read; the prediction design and its report are not built yet.
  if (!eh.terminate && job.predictions->NPRED > 0)
    eh.eht_add({.message = "predict statements are not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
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
