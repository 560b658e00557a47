// Counting a handler's messages by severity, so that a caller can tell whether errors were recorded.
#pragma once

#include "foundation/error_handler_type.hpp"

namespace ondrel {

// The number of messages, continuation entries apart, whose severity is at least `level`.
i8b k7verrlev(const error_handler &handler, i8b level);

} // namespace ondrel
