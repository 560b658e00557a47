// Completion of spatial grids while the data are read: the record loop hands fillgrid each record's
// section, row and column; after the last record fillgrid finds, section by section, the plots of the
// section's row and column range that no record holds, and then makes up one record per missing plot
// (level 1 in every factor, missing elsewhere) for the loop to store like a record read.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <vector>

namespace ondrel {

struct error_handler;

// A plot's position s * 1000000 + r * 1000 + c: sections 1 to 2000, rows and columns 1 to 999.
inline constexpr i8b grid_section_code = 1000000;
inline constexpr i8b grid_row_code = 1000;

struct grid_completion {
  std::vector<i8b> positions; // the position of each record, then of the made-up ones
  i8b required = -1;          // records the completed grid needs: 0 not known yet, -1 completion off
  i8b row_field = 0;          // fields of the work row (1..NS)
  i8b column_field = 0;
  i8b section_field = 0; // 0: every record is in section 1
};

// The calls of the record loop.
inline constexpr i8b grid_make_next = 0;     // before each further record while `required` > 0
inline constexpr i8b grid_note_record = -1;  // after each record read while `required` is 0
inline constexpr i8b grid_end_of_data = -2;  // once, after the last record, while `required` is 0

// `records` is the count of records so far (read and made up); `row` the loop's work row (place 0,
// then fields 1..NS); `declared_levels` the declared level count of each field (above 1: a factor).
// Returns true when it made up a record into `row` (modes 0 and -2), or found the record's grid
// values invalid (mode -1: the caller switches the completion off).
bool fillgrid(error_handler &eh, grid_completion &g, i8b records, i8b mode, i8b NS, std::span<wp> row,
              std::span<const i8b> declared_levels);

} // namespace ondrel
