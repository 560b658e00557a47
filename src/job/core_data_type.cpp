#include "job/core_data_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

namespace ondrel {

void core_data::cdt_initialise(error_handler &eh, bool full_reset) {
  eht_scope scope(eh, "CDT_INITIALISE");
  if (full_reset)
    front_end = front_end_unknown;
}

void core_data::cdt_destroy() {
  *this = core_data{};
}

std::string fend_to_str(i8b code) {
  const char *name = "<INVALID>";
  switch (code) {
  case front_end_unknown:
    name = "<UNKNOWN>";
    break;
  case front_end_stand_alone:
    name = "stand alone";
    break;
  case front_end_api:
    name = "API";
    break;
  case front_end_python:
    name = "python";
    break;
  default:
    break;
  }
  return std::string(name) + " (" + to_string_integer_i8b(code) + ")";
}

} // namespace ondrel
