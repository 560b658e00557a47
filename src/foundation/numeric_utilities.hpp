// Conversions of reals to integers and the order of a packed symmetric matrix.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>

namespace ondrel {

// The nearest integer, halves away from zero; a NaN gives 0. Empty when the rounded value does not
// fit the result, so that no caller can take an out-of-range value for a count. to_nint serves
// 64-bit callers, to_nint_i4b those that need a 32-bit integer.
[[nodiscard]] std::optional<i8b> to_nint(wp x);
[[nodiscard]] std::optional<i4b> to_nint_i4b(wp x);

// True when x lies within 1e-10 of a 32-bit integer; NaN and values outside that range give false.
bool is_int(wp x);

// The order n of a packed symmetric matrix of packed_length = n(n+1)/2 stored elements (other lengths
// give the nearest order).
i8b packed_mtx_order(i8b packed_length);

} // namespace ondrel
