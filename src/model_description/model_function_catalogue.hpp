// The catalogue of model functions and variance models: for a name, the description a call of it is
// checked and matched against.
#pragma once

#include <string_view>

namespace ondrel {

struct error_handler;
struct model_fun_info;

// `info` describes the function `name` (case kept, trailing blanks ignored); for a name not in the
// catalogue it is left reset, with an empty name, and nothing is reported.
void get_model_function_info(error_handler &eh,     // in/out: messages
                             std::string_view name, // in
                             model_fun_info &info); // out: replaced

} // namespace ondrel
