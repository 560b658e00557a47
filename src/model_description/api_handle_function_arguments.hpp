// The arguments of a model-function call matched to its catalogue description: positional and named
// arguments in catalogue order, each value checked, blanks for arguments not given, paired arguments
// merged into a fac() call and starting values attached to the first argument.
#pragma once

#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct model_fun_info;
class json_core;
class json_value;

// Matches the "arguments" of `call` to `info`; `arguments` comes back as the call's (possibly rebuilt)
// "arguments" array, null when the call has none. Every message begins with `prefix`.
void api_handle_function_arguments(error_handler &eh,          // in/out: messages
                                   const communication &ct,    // in: the front end's symbols
                                   json_core &json,            // in/out
                                   std::string_view fun_name,  // in: the call's function name
                                   json_value *call,           // in/out: the call node
                                   const model_fun_info &info, // in: its catalogue description
                                   std::string_view prefix,    // in: "in the function call f(x), "
                                   json_value *&arguments);    // out

// A string "NA" (trailing blanks ignored) becomes "NoValueSupplied"; any other node stays.
void api_na_to_blank(json_core &json, json_value *node);

} // namespace ondrel
