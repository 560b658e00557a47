#include "prediction/prediction_report.hpp"

#include "foundation/error_handler_type.hpp"

namespace ondrel {

void new_k7vprr(error_handler &eh, const communication &, output_table_store &, i8b ncells) {
  eht_scope scope(eh, "NEW_K7VPRR");
  if (ncells < 1)
    return;
  eh.eht_add({.message = "the prediction report is not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

} // namespace ondrel
