/*
 * Translates storage order codes to names and names back to codes.
 */
#include "json_access/info_consts.hpp"

#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

namespace ondrel {

std::string storage_order_int_2_string(i8b code, bool with_code) {
  // The number is appended even for a code with no name, so 7 reads "UNKNOWN (7)".
  std::string s = code == so_column_major ? "so_column_major"
                  : code == so_row_major  ? "so_row_major"
                  : code == so_unknown    ? "so_unknown"
                                          : "UNKNOWN";
  if (with_code)
    s += " (" + to_string_integer_i8b(code) + ")";
  return s;
}

i8b storage_order_string_2_int(std::string_view name) {
  if (equal_trimmed(name, "so_column_major"))
    return so_column_major;
  if (equal_trimmed(name, "so_row_major"))
    return so_row_major;
  return so_unknown;
}

} // namespace ondrel
