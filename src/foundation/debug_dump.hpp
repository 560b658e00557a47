// Selection of debug sections: the debug level is a bit mask held by the caller (the API objects
// carry it in their options), and each section of debug output has a keyword and a bit.
#pragma once

#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

// True when the bit of `section` is set in `flags`. Sections and their bits:
//   0 "STANDARDISED_JSON"  1 "USER_DATA"        2 "MODEL_STRUCTURES"  3 "EINFO"
//   4 "INPUT_JSON"         5 "ALL_OUTPUT_FULL"  6 "ALL_OUTPUT_INFO"   7 "INTERMEDIATE_TIMINGS"
//   8 "TIMINGS"            9 "DATA_SUMMARY"
// Letter case and trailing blanks of `section` do not matter; leading blanks do, and any other text
// answers false. Cheap enough to ask before every dump: no allocation.
bool debug_dump(i8b flags, std::string_view section);

} // namespace ondrel
