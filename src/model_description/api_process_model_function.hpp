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
