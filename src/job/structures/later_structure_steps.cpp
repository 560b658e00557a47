#include "job/structures/later_structure_steps.hpp"

#include "foundation/error_handler_type.hpp"

namespace ondrel {

void sortrcov(error_handler &eh, structure_tables &, model_tables &) {
  eht_scope scope(eh, "SORTRCOV");
  eh.eht_add({.message =
                  "sorting the data records into the order of a sectioned or two-dimensional residual is "
                  "not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

void setup_power_structures(error_handler &eh, i8b, ainv_mtxs &, structure_tables &) {
  eht_scope scope(eh, "SETUP_POWER_STRUCTURES");
  eh.eht_add({.message = "the coordinates of spatial power and distance structures are not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

} // namespace ondrel
