/*
 * Flattens a parsed family call: the value of every named argument moves up to become a member of
 * the family object, and the emptied "arguments" list is destroyed. For instance {"name": "f",
 * "arguments": [{"name": "s", "value": 2}]} becomes {"name": "f", "s": 2}. An error ends the loop,
 * leaving "arguments" in place with the earlier values already moved.
 */
#include "model_description/api_handle_family_arguments.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_handle_function_arguments.hpp"
#include "model_description/term_node_predicates.hpp"

#include <string>

namespace ondrel {

namespace {

void handle(error_handler &eh, json_core &json, json_value *family) {
  json_value *arguments = family == nullptr || !family->is_object() ? nullptr : family->member("arguments");
  if (arguments == nullptr) {
    report_json_error(eh,
                      {.key = "arguments", .kind = json_error_missing_key, .json = &json, .jptr = family});
    return;
  }
  for (json_value *entry = arguments->first_child(); entry != nullptr; entry = entry->next()) {
    if (!jptr_is_named_arg(json, entry)) {
      report_json_error(eh, {.message = "was expecting only named arguments in a family description",
                             .etype = ehs_internal,
                             .json = &json,
                             .jptr = entry});
      return;
    }
    const json_value *name = entry->member("name");
    if (name->kind() != json_kind::string) {
      report_json_error(eh, {.key = "name", .kind = json_error_invalid_value, .json = &json, .jptr = entry});
      return;
    }
    json_value *value = entry->member("value");
    // A setting given as "NA" is still moved, but as a blank value.
    api_na_to_blank(json, value);
    // A copy of the pointer is handed over, so `family` keeps naming the family object even if the
    // call changes its target.
    json_value *target = family;
    move_json_node(eh, json, value, target, name->string_value());
    if (eh.terminate)
      return;
  }
  // Destroyed after the loop, since the entries and their names are read from it until then.
  json.destroy(arguments);
}

} // namespace

void api_handle_family_arguments(error_handler &eh, json_core &json, json_value *family) {
  eht_scope scope(eh, "API_HANDLE_FAMILY_ARGUMENTS");
  handle(eh, json, family);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
