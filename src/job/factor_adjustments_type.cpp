/*
 * Resets and hands over adjustment records. Hand-overs swap the arrays instead of copying them, so
 * the giver loses them, and the flag is raised only once the entries are in place.
 */
#include "job/factor_adjustments_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "json_access/allocate_or_report.hpp"

namespace ondrel {

void factor_adjust::fat_populate_from(factor_adjust &source) {
  *this = factor_adjust{};
  index_shift = source.index_shift;
  source_column = source.source_column;
  if (source.level_map.allocated())
    level_map.swap(source.level_map);
  source.level_map.deallocate();
}

void factor_adjustments::famt_initialise(error_handler &eh, i8b n) {
  eht_scope scope(eh, "FAMT_INITIALISE");
  entries.deallocate();
  initialised = 0;
  // A negative n gives zero entries and still ends initialised; a failed allocation leaves the
  // flag at 0.
  if (!allocate_or_report(eh, entries, std::max<i8b>(n, 0)))
    return;
  for (i8b k = 1; k <= entries.size(); ++k)
    entries(k).source_column = k;
  initialised = 1;
}

void factor_adjustments::famt_populate_from(factor_adjustments &other) {
  entries.deallocate();
  initialised = 0;
  if (other.initialised == 0)
    return;
  entries.swap(other.entries);
  other.entries.deallocate();
  other.initialised = 0;
  initialised = 1;
}

} // namespace ondrel
