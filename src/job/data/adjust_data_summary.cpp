/*
 * Turns per-field sums into statistics in place, then tests the response for variation. Row 2
 * enters as the sum and row 4 as the sum of squares, so a second pass over the same summary would
 * spoil it.
 */
#include "job/data/adjust_data_summary.hpp"

#include "foundation/error_handler_type.hpp"

#include <cmath>

namespace ondrel {

void adjust_data_summary(error_handler &eh, farray2<wp> &summary, i8b NS, i8b N, i8b external_records,
                         const farray1<i8b> &missing_counts, i8b response_field,
                         const farray1<i8b> &zero_counts) {
  eht_scope scope(eh, "ADJUST_DATA_SUMMARY");
  if (!summary.allocated())
    return;
  for (i8b j = 1; j <= NS; ++j) {
    // A minimum above the maximum marks a field that met no value.
    if (summary(1, j) > summary(3, j)) {
      for (i8b r = 1; r <= 4; ++r)
        summary(r, j) = 0.0;
      continue;
    }
    if (external_records != 0)
      continue;
    const i8b n = N - missing_counts(j);
    if (n <= 0)
      continue;
    const wp sum = summary(2, j);
    const wp mean = sum / static_cast<wp>(n);
    summary(2, j) = mean;
    // Values 2, 4, 6: 56 - 4 * 12 = 8, over 2 gives 4, deviation 2.
    wp v = summary(4, j) - mean * sum;
    if (n >= 3)
      v /= static_cast<wp>(n - 1);
    summary(4, j) = v < 1.0e-12 ? 0.0 : std::sqrt(v);
  }
  // An all-missing response, zeroed above, fails here too.
  const i8b r = response_field;
  if (r >= 1 && r <= NS && summary(3, r) - summary(1, r) == 0.0 &&
      (summary(3, r) == 0.0 || zero_counts(r) < 1))
    eh.eht_add({.message = "no variation in the response variable", .ecode = ehc_invalid_input});
}

} // namespace ondrel
