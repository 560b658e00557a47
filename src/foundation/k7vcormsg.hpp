// Printing a handler's messages into report files and onto the screen: one line per message, led by a
// severity word, with extra lines for internal errors.
#pragma once

#include "foundation/error_handler_type.hpp"

#include <optional>

namespace ondrel {

// Optional arguments of k7vcormsg_print, in the order of its interface.
struct k7vcormsg_args {
  std::optional<i4b> unit2{};
  std::optional<i4b> unit3{};
  std::optional<i8b> location{};      // only the messages of this location
  std::optional<bool> blank_before{}; // default true
  std::optional<bool> blank_after{};  // default false
  std::optional<bool> remove{};       // default false; only when no second or third unit is given
};

// Writes the messages on `unit` when `enabled`; a second and third unit get every message. With
// `remove` (and no further unit) the messages printed are then removed from the handler.
void k7vcormsg_print(error_handler &handler, bool enabled, i4b unit, const k7vcormsg_args &a = {});

} // namespace ondrel
