// The arguments of a parsed family call become plain members of the family object.
#pragma once

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// The family function node {"name", "arguments"} rewritten in place as {"name", setting: value, ...}.
void api_handle_family_arguments(error_handler &eh,   // in/out: messages
                                 json_core &json,     // in/out
                                 json_value *family); // in/out

} // namespace ondrel
