// The answer of a rewrite step that is not built yet: a clear "not implemented" (code 4), never a fake
// result.
#pragma once

#include "foundation/error_handler_type.hpp"

#include <string>
#include <string_view>

namespace ondrel {

inline void report_not_built_yet(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " is not implemented yet", .ecode = ehc_not_implemented});
}

} // namespace ondrel
