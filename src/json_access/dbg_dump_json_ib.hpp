// Debug prints of a JSON tree or a JSON text on an output unit, between an opening and a closing title
// line. They report nothing.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string_view>

namespace ondrel {

class json_core;
class json_value;

// The tree below `jptr` in the library's indented layout.
void dbg_dump_json(const json_core &json, const json_value *jptr, std::optional<std::string_view> title = {},
                   i4b unit = unit_stdout);

// A JSON text as it is, cut into lines only when it is very long.
void dbg_dump_json_string(std::string_view text, std::optional<std::string_view> title = {},
                          i4b unit = unit_stdout);

} // namespace ondrel
