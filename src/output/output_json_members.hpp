// Building the output records' own JSON objects, and reading their members back. A required member that is
// absent raises the JSON library's exception, which the reader reports through parse_any_json_errors when it
// leaves; a member of the wrong kind does the same through the library's typed reads.
#pragma once

#include "foundation/kinds.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

class json_core;
class json_value;
struct error_handler;

// The JSON text of a fresh tree whose root `build` makes (it is handed a null root to fill);
// empty when it made none. Pending library errors are reported.
std::string root_to_jstr(error_handler &eh, const std::function<void(json_core &, json_value *&)> &build);

// A new object named `name` as the last member (element) of `parent`, or, when `parent` is null, as
// a new root that `parent` then points to. Null when the library failed.
json_value *add_object_or_root(json_core &json, json_value *&parent, std::string_view name);

// The member `key` of `node`; when it is absent and `required`, null with the exception set.
const json_value *output_member(json_core &json, const json_value *node, std::string_view key, bool required);

// Each reads the member into `out` when it is present (and leaves `out` alone when it is not) and
// answers whether it was read.
bool read_member(json_core &json, const json_value *node, std::string_view key,
                 std::optional<std::string> &out, bool required);
bool read_member(json_core &json, const json_value *node, std::string_view key, i8b &out, bool required);
bool read_member(json_core &json, const json_value *node, std::string_view key, wp &out, bool required);
bool read_member(json_core &json, const json_value *node, std::string_view key, bool &out, bool required);

} // namespace ondrel
