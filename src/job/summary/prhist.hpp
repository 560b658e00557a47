// A frequency distribution drawn as text: bars of asterisks for up to ten classes, columns of asterisks
// (classes left to right, frequencies bottom to top) for more.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

// prhist: appends the histogram of `counts` (class 1 first) to `out`, headed by the trimmed `title` and
// the range lo..hi (printed only). Nothing when no count reaches 1. The counts are listed as well when
// a bar would need more than 1000 per asterisk pair (bars) or the largest count exceeds 1000 (columns).
void prhist(std::string_view title, std::span<const i8b> counts, wp lo, wp hi, std::string &out);

} // namespace ondrel
