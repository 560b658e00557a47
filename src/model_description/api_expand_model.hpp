// The model block of a job: each model part's formula becomes a term tree whose model-function calls
// are processed; with the full rewrite the family texts become function nodes.
#pragma once

#include <optional>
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
// processed (api_process_model_functions), duplicate terms dropped. A part written as a string is
// replaced in its parent by its term tree, so callers find it again by position.
void api_expand_model_parts(error_handler &eh, const communication &ct, json_core &json,
                            json_value *part,           // in/out: the part's member of the model
                            json_value *model_options,  // in/out
                            json_value *root,           // in/out
                            std::string_view part_name, // in: "fixed", "random", ...
                            bool inside_function,       // in: a formula argument of a call
                            bool inside_interaction,    // in
                            bool full);                 // in

// A part written as a string becomes its formula node; "fixed" gets the intercept first unless it holds
// "mu" or the trait, and a "response" of a single term becomes that term. `part` follows the
// replacement.
void api_expand_model_part(error_handler &eh, const communication &ct, json_core &json,
                           json_value *&part,           // in/out
                           std::string_view part_name); // in

// A string node replaced by its expansion: an object holding the term list ("terms" for model parts,
// else the array `name`) or, without `use_object`, the term array itself. Other nodes stay, and so does
// the string after an error. `node` follows the replacement.
void api_expand_formula_string(error_handler &eh, const communication &ct, json_core &json,
                               json_value *&node,         // in/out
                               std::string_view name,     // in
                               bool use_object = true,    // in
                               bool *expanded = nullptr); // out: the node was replaced

// Removes repeated terms of a formula node's "terms" (or of a term array), keeping the first, and warns
// naming them. A drop entry takes away its term: in the default mode the drop entry itself stays for
// the model reader; in `drop_mode` (predict statements) no drop entry is left.
void api_drop_duplicate_terms(error_handler &eh, const communication &ct, json_core &json,
                              json_value *node,        // in/out
                              std::string_view name,   // in: the part or predict statement name
                              bool drop_mode = false); // in

} // namespace ondrel
