// The job's "vpredict" item: read from the job's JSON into a vpredict_block, then handed to the
// driver, which works on the block alone.
#pragma once

#include "prediction/vpredict_driver.hpp"

namespace ondrel {

class json_core;
class json_value;

// read_vpredict_block: the "vpredict" member of root. An element that is not a text ends the list and
// leaves the JSON library's exception pending for the caller to report.
void read_vpredict_block(json_core &json, const json_value *root, vpredict_block &block);

// handle_vpredict_item: the job item read, the driver run, then a pending exception of the JSON
// library always ends as a message.
void handle_vpredict_item(error_handler &eh, bool write_files, output_table_store &store, json_core &json,
                          const json_value *root, const vpredict_file_context &file);

} // namespace ondrel
