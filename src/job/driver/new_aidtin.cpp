#include "job/driver/new_aidtin.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

void update_number_of_levels(error_handler &eh, json_core &json, const json_value *variable, i8b &nlevels) {
  eht_scope scope(eh, "UPDATE_NUMBER_OF_LEVELS");
  if (variable == nullptr || !variable->is_object())
    return;
  if (variable->member("number_of_levels") != nullptr) {
    i8b given = 0;
    get_value_from_jptr_integer_i8b_by_key(eh, json, variable, "number_of_levels", given);
    if (given > 1)
      nlevels = given;
  } else if (const json_value *labels = variable->member("factor_labels")) {
    // A single label may be written without its array.
    nlevels = labels->is_array() ? labels->child_count() : 1;
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
