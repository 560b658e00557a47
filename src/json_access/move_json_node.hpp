// Restructuring of a JSON tree: a node leaves its parent and goes under another node, or takes the
// place of another node.
#pragma once

#include <optional>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Moves `jptr` to the end of `target`, or with `replace` into the place of `target`, which is destroyed
// with everything below it; the caller's `target` then points at the moved node. `new_name` renames
// the node on the way. Failures of the tree operations are reported as JSON library errors.
void move_json_node(error_handler &eht, json_core &json, json_value *jptr, json_value *&target,
                    std::optional<std::string_view> new_name = {}, bool replace = false);

} // namespace ondrel
