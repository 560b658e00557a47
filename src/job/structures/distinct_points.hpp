// The distinct points of a section of a spatial power structure: the records' coordinates must hold
// exactly the expected number of points, each repeated equally often, laid out as the points first
// and then their repeats, or as blocks of repeats one point after another.
#pragma once

#include "foundation/kinds.hpp"

#include <span>

namespace ondrel {

struct error_handler;

// xy: the section's nr records, nc coordinates each (1: x, 2: x and y), record after record. On
// success rows 1..np hold the np distinct points in the order they first occur; a layout that is not
// regular adds an error (severity 4) and leaves the rest as it is. Two records are one point when
// their first and their last coordinates are equal.
void aidpow(error_handler &eh, std::span<wp> xy, i8b nc, i8b np, i8b nr);

} // namespace ondrel
