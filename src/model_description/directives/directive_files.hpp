// What the readers of files named in directive lines share: the file name after the line's first 11
// columns, and the free-format reading of one numeric field.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

// The name that starts at the first non-blank character within columns 12 to `last_column` (1-based)
// and runs to the character before the first run of three blanks, or to the end of the line. With
// `unquote`, a leading single or double quotation mark and the matching closing one are not part of it.
// Empty when the columns are blank.
std::string directive_file_name(std::string_view line, i8b last_column, bool unquote);

// One field read as a free-format real: optional sign, digits with an optional point, an optional E or D
// exponent. False (value unspecified) when the whole field is not such a number.
bool free_format_real(std::string_view field, wp &value);

} // namespace ondrel
