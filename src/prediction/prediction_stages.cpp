#include "prediction/prediction_stages.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/design/design_stages.hpp"
#include "job/driver/job_driver_state.hpp"
#include "job/driver/job_stage_support.hpp"
#include "job/driver/job_stages.hpp"
#include "job/driver/job_state.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/directive_prediction_inputs.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/vpredict_driver.hpp"

namespace ondrel {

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
  handle_vpredict_item(eh, output_to_file(job), *job.call.otst, *job.call.json, job.call.root, file);
}

} // namespace ondrel
