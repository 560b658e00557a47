/*
 * Moves a node within a JSON tree, either under a target or into its place. Refusals are raised as
 * exceptions on the json_core, and move_json_node reports whatever is pending as its last step.
 */
#include "json_access/move_json_node.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

namespace {

// A node counts as below itself, since the walk up the parents starts at the node.
bool is_below(const json_value *node, const json_value *ancestor) {
  for (const json_value *p = node; p != nullptr; p = p->parent())
    if (p == ancestor)
      return true;
  return false;
}

// Puts `jptr` in the place of `target`. Every check comes before the node leaves its parent, so that a
// refused move loses nothing.
void replace_node(json_core &json, json_value *jptr, json_value *&target,
                  std::optional<std::string_view> new_name) {
  if (target == nullptr)
    return json.throw_exception("move_json_node: the node to replace is null");
  // Handled before the is_below test, which would refuse it; only the renaming is left to do.
  if (target == jptr) {
    if (new_name)
      json.rename(jptr, *new_name);
    return;
  }
  // Detaching `jptr` would otherwise carry `target` away with it.
  if (is_below(target, jptr))
    return json.throw_exception("move_json_node: a node cannot replace a node below itself");
  json.detach(jptr);
  if (new_name)
    json.rename(jptr, *new_name);
  json.replace(target, jptr);
  // The old target is destroyed by now, so the caller's pointer must be moved on.
  target = jptr;
}

} // namespace

void move_json_node(error_handler &eht, json_core &json, json_value *jptr, json_value *&target,
                    std::optional<std::string_view> new_name, bool replace) {
  eht_scope scope(eht, "MOVE_JSON_NODE");
  if (jptr == nullptr) {
    eht.eht_add({.message = "move is not associated", .etype = ehs_internal});
  } else if (replace) {
    replace_node(json, jptr, target, new_name);
  } else {
    json.move(jptr, target, new_name);
  }
  parse_any_json_errors(eht, json);
}

} // namespace ondrel
