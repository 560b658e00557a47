// Identity codes of a fit's pedigree back to their text labels.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string>

namespace ondrel {

// aipstr: the label of identity `code` from the closed key list: "0" (length 4) for a code below 1,
// "Extra_" + (code - mode_or_base) above n, the integer right-justified in 12 characters (16 for long
// integers; wider when it needs more), or the packed name (length 4 per word, trailing blanks of the
// last word counted). The label is 256 characters, blank-padded; `length` says how much is meaningful.
std::string aipstr(std::span<const i8b> keys, i8b &length, i8b code, i8b mode_or_base, i8b n);

} // namespace ondrel
