// Model-function calls of a model part: each call is checked against the catalogue, its arguments
// matched, its nested calls and formula arguments processed, and with the full rewrite renamed or
// rewritten into the form the model reader expects.
#pragma once

#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// One call node ({"name", "arguments"}, or a term wrapping it under "function"). `replaced` comes back
// true when the node at the caller's position was replaced or removed, so that the caller looks at
// that position again.
void api_process_model_function(error_handler &eh,          // in/out: messages
                                const communication &ct,    // in
                                json_core &json,            // in/out
                                json_value *call,           // in/out: may be replaced or removed
                                json_value *model_options,  // in/out: may gain "offset"
                                json_value *root,           // in/out: "dataset", "grm_file"
                                std::string_view part_name, // in: "fixed", "random", ...
                                bool inside_function,       // in
                                bool inside_interaction,    // in
                                bool &replaced,             // out
                                bool full);                 // in: rename and rewrite calls

using model_function_processor = decltype(&api_process_model_function);

// The rewrites of single calls for the model reader, run by api_process_model_function with the full
// rewrite. `arguments` is the call's matched "arguments" array; `prefix` opens their messages.

// The value of a "dist" argument becomes "coord" beside the first argument's value (a plain first
// value is wrapped as {"term_name": value, "coord": ...}); the call keeps the name the user wrote.
void l_dist_2_coord(error_handler &eh, json_core &json, json_value *call, json_value *arguments,
                    std::string_view user_facing_name);
// The call takes the place of a plain term naming its variable, with a note.
void l_adjust_grp(error_handler &eh, const communication &ct, json_core &json, json_value *call,
                  json_value *arguments, std::string_view prefix);
// The offset variable becomes the model option "offset" and the call goes; a second offset is an
// error and its call stays.
void l_adjust_offset(error_handler &eh, const communication &ct, json_core &json, json_value *call,
                     json_value *arguments, json_value *model_options, std::string_view prefix);

// The level values of an at() or sat() call become level numbers (a label by its position in the
// variable's "factor_labels"); the call is marked processed. A left-out level argument changes nothing.
void l_adjust_at(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                 json_value *call, json_value *arguments, std::string_view prefix,
                 std::string_view user_facing_name);
// A dsum() call becomes, after its own place, one interaction [sat(cond, level), term] per term of its
// formula and per level, and goes; `call` then names the first generated term (null when none). The
// calls inside the copied terms are marked processed, as they were with the formula.
void l_adjust_dsum(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                   json_value *&call, json_value *arguments, std::string_view prefix);
// The variable's entry in the first "dataset" that lists it, and its "factor_labels"; nothing for a
// reserved name, an error when no data set lists it.
void l_find_var_levels(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                       std::string_view variable, std::string_view prefix, json_value **levels = nullptr,
                       json_value **entry = nullptr);
// One level value (an integer, or a label string) becomes the level number.
void l_convert_jptr_value_to_level_id(error_handler &eh, const communication &ct, json_core &json,
                                      const json_value *root, json_value *value, std::string_view variable,
                                      std::string_view prefix, std::string *label = nullptr,
                                      bool *changed = nullptr);
// vm(v, source) becomes giv(v, k) on the k-th "grm_file" entry of the root (created for a new source)
// that takes the options singG, invert and ldet; v is flagged to be recoded by the matrix's labels.
void l_adjust_vm(error_handler &eh, const communication &ct, json_core &json, json_value *root,
                 json_value *call, json_value *arguments, std::string_view prefix,
                 std::string_view user_facing_name);
void l_flag_factor_for_recoding(error_handler &eh, json_core &json, json_value *root, std::string_view v,
                                std::string_view source, std::string_view N);

// Walks a term tree and hands every model-function call in it to `process` (the rewriter of one call
// unless a caller puts another in its place); it does not descend into calls. Interactions pass the
// inside-interaction flag down to what they hold.
void api_process_model_functions(error_handler &eh, const communication &ct, json_core &json,
                                 json_value *term,           // in/out: a term tree
                                 json_value *model_options,  // in/out
                                 json_value *root,           // in/out
                                 std::string_view part_name, // in
                                 bool inside_function,       // in
                                 bool inside_interaction,    // in
                                 bool full,                  // in
                                 model_function_processor process = &api_process_model_function);

} // namespace ondrel
