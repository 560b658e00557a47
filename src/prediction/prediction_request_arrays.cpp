/*
 * Clears and grows the storage for predict requests and encodes the per-statement control column
 * that design_statement later reads and updates.
 */
#include "prediction/prediction_request_arrays.hpp"

#include "foundation/alloc_utils.hpp"

namespace ondrel {

void prediction_request_arrays::reset() {
  NPRED = 0;
  NBASE = 0;
  NPTABL.deallocate();
  FREC.deallocate();
  PVALS.deallocate();
  LPVALS = 0;
  IVALS.deallocate();
  LIVALS = 0;
  kernel_origin = 0.0;
}

bool grow_pvals(error_handler &eh, prediction_request_arrays &p, i8b position) {
  if (p.PVALS.allocated() && position <= p.PVALS.ubound())
    return true;
  reallocate_real_wp_1d(eh, p.PVALS, {.upper = position, .keep = true, .exact = false});
  return !eh.terminate;
}

void initialise_nptabl(i8b *column, i8b default_link) {
  for (i8b r = 0; r < nptabl_rows; ++r)
    column[r] = 0;
  // Row constants count from 1 but the pointer from 0, hence the subtraction.
  column[nptabl_dec - 1] = -1;
  column[nptabl_link - 1] = default_link >= 2 ? default_link : 0;
  column[nptabl_random - 1] = 1;
}

void skip_this_predict(i8b *column) {
  for (i8b r = 0; r < 15; ++r)
    column[r] = 0;
  // A negative outcome makes design_statement return before forming any rows.
  column[nptabl_outcome - 1] = -1;
}

// Subtracting 99 puts the boundary after -100: -100 gives -199 / 100 = -1, -101 gives -200 / 100 =
// -2.
i8b present_code_group(i8b code) {
  if (code >= 0)
    return 0;
  // Division truncating towards zero, as the codes are numbered: -1..-100 group -1, -101..-200 -2.
  return (code - 99) / 100;
}

} // namespace ondrel
