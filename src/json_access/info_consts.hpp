// Storage orders of a host data set: how the host's column-major array holds observations and variables.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

inline constexpr i8b so_column_major = 1; // one observation per row: a variable's values are contiguous
inline constexpr i8b so_row_major = 2;    // one variable per row: an observation's values are contiguous
inline constexpr i8b so_unknown = -99;

// "so_column_major", "so_row_major", "so_unknown" or "UNKNOWN", with " (code)" unless with_code is false.
std::string storage_order_int_2_string(i8b code, bool with_code = true);
// The code of a name (exact, trailing blanks ignored); so_unknown for anything else.
i8b storage_order_string_2_int(std::string_view name);

} // namespace ondrel
