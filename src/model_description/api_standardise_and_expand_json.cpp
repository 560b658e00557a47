#include "model_description/api_standardise_and_expand_json.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

void api_standardise_and_expand_json(error_handler &eh, const communication & /*ct*/, json_core &json,
                                     json_value *root, bool /*full*/) {
  eht_scope scope(eh, "API_STANDARDISE_AND_EXPAND_JSON");
  if (root == nullptr) {
    eh.eht_add({.message = "JPTR is not associated", .etype = ehs_internal});
  } else {
    // The canonical rewriting is not built yet: say so rather than hand on a job nobody checked.
    eh.eht_add({.message = "the standardisation of the job JSON is not implemented yet",
                .ecode = ehc_not_implemented});
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
