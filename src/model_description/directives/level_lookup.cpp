#include "model_description/directives/level_lookup.hpp"

#include "foundation/error_handler_type.hpp"

namespace ondrel {

i8b ox_levnum(error_handler &eh, std::string &, i8b &, i8b, const level_lookup_tables *, i8b) {
  eht_scope scope(eh, "OX_LEVNUM");
  eh.eht_add(
      {.message = "looking up level names in a list is not implemented yet", .ecode = ehc_not_implemented});
  return -1;
}

} // namespace ondrel
