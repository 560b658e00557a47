// The row of a keyed basis-function table that each data record's key value names.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <vector>

namespace ondrel {

// mbf_sbf_zed: for every record position i (holding data record n + 1 - i of n = values.size()) the row
// of `keys` (ascending, at least one) that equals its value within 1e-7 (x - 1e-7 <= key <= x + 1e-7),
// found by halving; 0 for a missing value (-1e-37, not counted) and for a value in no row, unless
// `nearest`: then the nearer of the two rows around it (the first or last row beyond the ends).
// `unmatched` counts the values in no row; the first 49 of them are listed, two lines each, in
// `listing` (a value below the first key always, the others only with `print`), naming the data
// record read.
void mbf_sbf_zed(std::span<const wp> values, std::span<const wp> keys, bool nearest, bool print,
                 std::vector<i8b> &rows, i8b &unmatched, std::vector<std::string> &listing);

} // namespace ondrel
