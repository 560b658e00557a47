// Lines of the listings of the sparse containers, the cell arrays and the known matrices, all on
// standard output.
#pragma once

#include "foundation/fortran_format.hpp"

#include <string_view>

namespace ondrel {

// One free-format line (each item after one blank); with `open` the line is left for the next write.
void put_list_line(fmt_items items, bool open = false);
// Text as the formatter writes records: lines ended by '\n' (a last line without one stays open).
void put_records(std::string_view records);
// One plain line.
void put_line(std::string_view text);

} // namespace ondrel
