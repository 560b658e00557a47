#include "prediction/vpredict_driver.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

void new_handle_vpredict(error_handler &eh, bool, output_table_store &, json_core &json,
                         const json_value *root, const vpredict_file_context &) {
  eht_scope scope(eh, "NEW_HANDLE_VPREDICT");
  bool found = false;
  const json_value *vpredict = json.get(root, "vpredict", &found);
  // An empty array asks for nothing; any other value is a request.
  const bool requested = found && vpredict != nullptr && vpredict->kind() != json_kind::null &&
                         !(vpredict->is_container() && vpredict->child_count() == 0);
  if (requested)
    eh.eht_add({.message = "vpredict (functions of variance components) is not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
