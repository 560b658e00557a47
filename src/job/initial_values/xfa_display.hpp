// The variance partitioning of an XFA structure, level by level, as text on a report unit: a bar of
// the factors' cumulative shares of each level's total variance on a 50-column scale, the total,
// the share explained, the specific variance and the loadings, then a line of averages.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

// aixfad: writes the display on `unit`.
//   in X      the p specific variances, then the loadings factor by factor (p values each), from 1
//   in order  p + k; k the factors (at most the first 10 are shown and counted)
//   in name   the term's name, shown in 24 characters
// Writes nothing when p < 1 or X holds fewer than p (1 + min(k, 10)) values. No message, no table.
void aixfad(fspan1<const wp> X, i8b order, i8b k, i4b unit, std::string_view name);

} // namespace ondrel
