// The opener of formatted result files named from the job base name: the kind code chooses the name
// and the field separator the writer puts between values.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

// opentxtcsv: opens base + name part for formatted writing, status "unknown", at `position` ("ASIS" or
// "APPEND"), on `unit` or, with `new_unit`, on a free unit returned there (exactly one of the two).
//   kind 0 (and below): base "." ext, separator two blanks; 1: base "_" ext ".txt", a tab and three
//   blanks; 3: base "_" ext ".tex", "& \\"; any other: base "_" ext ".csv", ", ".
// The base loses its trailing blanks and a trailing "." + ext. `separator` comes back four characters
// long, blank-filled. Errors: "unable to open file " + name (terminating); "expected exactly one of
// unitno and newunitno" (internal).
void opentxtcsv(error_handler &eh, std::string_view base, std::string_view ext, i8b kind,
                std::string &separator, std::string_view position, std::optional<i4b> unit,
                i4b *new_unit = nullptr);

// The file name opentxtcsv opens.
std::string opentxtcsv_name(std::string_view base, std::string_view ext, i8b kind);

} // namespace ondrel
