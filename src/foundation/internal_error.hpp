// An internal error: a state the code does not expect (a fault of the library, never of the job).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>

namespace ondrel {

// Adds `message` with severity internal (999) and, where given, the value it concerns.
inline void add_internal_error(error_handler &eh, std::string message, std::optional<i8b> iv = {}) {
  eh.eht_add({.message = std::move(message), .etype = ehs_internal, .iv = iv});
}

} // namespace ondrel
