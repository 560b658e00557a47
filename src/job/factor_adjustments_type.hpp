// Adjustments the record loop applies to raw data values before coding them: per entry an index shift,
// an optional map from raw level codes to new ones, and the source column in the host data.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

struct factor_adjust {
  wp index_shift = 0.0;
  farray1<wp> level_map; // level_map(k): the new code of raw level k; unallocated when none
  i8b source_column = 0;

  // Copies the shift and the column and takes over the source's map (the source is left without one).
  void fat_populate_from(factor_adjust &source);
};

struct factor_adjustments {
  i4b initialised = 0; // logical: the record loop applies the set only when true
  farray1<factor_adjust> entries;

  // n fresh entries (shift 0, no map, source column k for entry k), initialised.
  void famt_initialise(error_handler &eh, i8b n);
  // Takes over the other set's entries when it is initialised (leaving it empty), else becomes empty.
  void famt_populate_from(factor_adjustments &other);
};

} // namespace ondrel
