// The canonical "model" object of a job read into the factor and term tables and the model settings
// of the core job record: responses, the families of up to two traits and the settings of generalised
// models derived from them, the terms of every "fixed", "random" and "sparse" part in the order of
// the model's members, and the model options. The response is recorded in the output store as the
// JSON scalar "INFO_RESPONSE".
//
// The job driver calls it once per fit, after the variable descriptions have filled the factor table
// with the data variables (NFACT of them), and tests the handler afterwards. A failure in one model
// part does not stop the others or the options from being read; any other failure ends the reading,
// and the tables keep what was filled.
#pragma once

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;
struct model_tables;
struct core_data;
struct initial_values;
class json_core;
class json_value;

void new_parse_linear_model(error_handler &eh,              // in/out: messages
                            const communication &ct,        // in: the front end's symbols
                            output_table_store &ots,        // in/out: gets "INFO_RESPONSE"
                            json_core &json,                // in/out: pending errors
                            const json_value *job_options,  // in: the job's "options", or null
                            const json_value *model,        // in: the job's "model"
                            model_tables &mt,               // in/out: factor table; out: term table
                            core_data &cd,                  // in/out: the model settings
                            initial_values *ivs = nullptr); // in/out: passed to the term handlers

} // namespace ondrel
