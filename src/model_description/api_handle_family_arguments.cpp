#include "model_description/api_handle_family_arguments.hpp"

#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"

namespace ondrel {

void api_handle_family_arguments(error_handler &eh, json_core &json, json_value *) {
  eht_scope scope(eh, "API_HANDLE_FAMILY_ARGUMENTS");
  report_not_built_yet(eh, "the rewriting of family arguments");
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
