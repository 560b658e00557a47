// The file name that a directive line of a file-reading job item carries after its first 11 columns.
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

} // namespace ondrel
