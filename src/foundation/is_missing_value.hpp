// The missing-value test: data marked missing hold exactly the missing-value code.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

// Exact equality, never a tolerance; a NaN is not the missing value.
constexpr bool is_missing_value(wp x) {
  return x == missing_value;
}

} // namespace ondrel
