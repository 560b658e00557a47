#include "model_description/api_handle_function_arguments.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/model_fun_info_type.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/term_node_predicates.hpp"

namespace ondrel {

namespace {

// Whether the call's arguments already stand as matching would leave them: positional values only,
// none of them "NA", none for an argument that is paired, dropped from the factor name or "init",
// and no argument left out that must be given.
bool needs_no_matching(const json_core &json, const model_fun_info &info, const json_value *arguments) {
  const i8b given = arguments->child_count();
  if (given > info.nargs)
    return false;
  i8b k = 0;
  for (const json_value *entry = arguments->first_child(); entry != nullptr; entry = entry->next()) {
    const model_arg_info &a = info.args(++k);
    if (jptr_is_named_arg(json, entry) || a.paired_id != 0 || a.drop_from_facname ||
        equal_trimmed(a.name, "init"))
      return false;
    if (entry->kind() == json_kind::string && equal_trimmed(entry->string_value(), "NA"))
      return false;
  }
  for (++k; k <= info.nargs; ++k)
    if (info.args(k).required && !info.args(k).has_default)
      return false;
  return true;
}

} // namespace

void api_handle_function_arguments(error_handler &eh, const communication &ct, json_core &json,
                                   std::string_view, json_value *call, const model_fun_info &info,
                                   std::string_view prefix, json_value *&arguments) {
  eht_scope scope(eh, "API_HANDLE_FUNCTION_ARGUMENTS");
  arguments = call == nullptr || !call->is_object() ? nullptr : call->member("arguments");
  if (arguments == nullptr) {
    report_json_error(eh, {.key = "arguments", .kind = json_error_missing_key, .json = &json, .jptr = call});
  } else if (!needs_no_matching(json, info, arguments)) {
    report_not_built_yet(eh, "the matching of named, paired, dropped, initial-value or missing arguments of "
                             "model-function calls");
  } else {
    i8b k = 0;
    for (const json_value *entry = arguments->first_child(); entry != nullptr && !eh.terminate;
         entry = entry->next())
      info.args(++k).mat_validate(eh, ct, json, entry, prefix);
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
