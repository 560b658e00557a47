// The stages of a model-fit job that read the prediction requests and compute the functions of
// variance components (see job/driver/job_stages.hpp).
#pragma once

#include "prediction/vpredict_driver.hpp"

namespace ondrel {

struct job_state;

void stage_term_order_and_requests(error_handler &eh, job_state &job);
void stage_variance_functions(error_handler &eh, job_state &job);

// The variance-function driver on the job's "vpredict" block (read by read_vpredict_item,
// job/driver/vpredict_item.hpp), then the complaint about an element that could not be read, after the
// statements before it have run.
void run_vpredict(error_handler &eh, bool write_files, output_table_store &store, const vpredict_block &block,
                  const vpredict_file_context &file);

} // namespace ondrel
