// The model block of a job: each model part's formula becomes a term tree whose model-function calls
// are processed; with the full rewrite the family texts become function nodes.
#pragma once

#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// The whole model; without a model node "missing key model".
void api_expand_model(error_handler &eh,         // in/out: messages
                      const communication &ct,   // in: the front end's symbols
                      json_core &json,           // in/out
                      json_value *model,         // in/out: the root's "model", or null
                      json_value *model_options, // in/out: the model options (may be unattached)
                      json_value *root,          // in/out: the job root
                      bool full);                // in: the rewrite for a run, not for INPUT_JSON

// One model part (or a formula argument of a call): formula to term tree, model-function calls
// processed (api_process_model_functions), duplicate terms dropped.
void api_expand_model_parts(error_handler &eh, const communication &ct, json_core &json,
                            json_value *part,           // in/out: the part's member of the model
                            json_value *model_options,  // in/out
                            json_value *root,           // in/out
                            std::string_view part_name, // in: "fixed", "random", ...
                            bool inside_function,       // in: a formula argument of a call
                            bool inside_interaction,    // in
                            bool full);                 // in

} // namespace ondrel
