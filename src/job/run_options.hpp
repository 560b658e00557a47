// The run options of a model fit: the members of the job's "options" object read into the core job
// record, its option and status vector AIOPT, the fit switches and the handler's debug level, with
// the rules that tie some of them together, and the six options that name model factors once the
// model is known.
#pragma once

namespace ondrel {

struct error_handler;
struct communication;
struct core_data;
struct model_tables;
class json_core;
class json_value;

// Every option field, `hold`, `restart_name`, the real options, the summary settings and AIOPT back
// to their reset values. No messages.
void initialise_options(core_data &cdt);

// Reads the options node (which may be null); an unknown key is a warning (code 4) and is skipped.
// A value the getters refuse stops the reading, and the rules after the last member are then not
// applied.
void update_options_from_jptr(error_handler &eh, json_core &json, const json_value *options, core_data &cdt);

// "kcv", "rowfactor", "columnfactor", "cinv", "section" and "tau" from the options node, each a factor
// given by number or by name in the model's factor table.
void update_model_based_options_from_jptr(error_handler &eh, const communication &ct, const model_tables &mt,
                                          json_core &json, const json_value *options, core_data &cdt);

} // namespace ondrel
