// The stages of a model-fit job that read the prediction requests and compute the functions of
// variance components (see job/driver/job_stages.hpp).
#pragma once

#include "prediction/vpredict_driver.hpp"

namespace ondrel {

struct job_state;
class json_core;
class json_value;

void stage_term_order_and_requests(error_handler &eh, job_state &job);
void stage_variance_functions(error_handler &eh, job_state &job);

// The job's "vpredict" item, read here, where the job's items are read, so that the driver works on
// the block alone.
// read_vpredict_block: the "vpredict" member of root. An element that is not a text ends the list and
// leaves the JSON library's exception pending for the caller to report.
void read_vpredict_block(json_core &json, const json_value *root, vpredict_block &block);

// handle_vpredict_item: the item read, the driver run, then a pending exception of the JSON library
// always ends as a message.
void handle_vpredict_item(error_handler &eh, bool write_files, output_table_store &store, json_core &json,
                          const json_value *root, const vpredict_file_context &file);

} // namespace ondrel
