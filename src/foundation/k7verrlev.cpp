/*
 * Counts in one pass; continuation entries carry 9999 and would otherwise pass ordinary
 * thresholds.
 */
#include "foundation/k7verrlev.hpp"

namespace ondrel {

i8b k7verrlev(const error_handler &handler, i8b level) {
  i8b n = 0;
  for (i8b i = 1; i <= handler.message_count; ++i) {
    const i8b e = handler.msg(i).etype;
    if (e != ehs_continuation && e >= level)
      ++n;
  }
  return n;
}

} // namespace ondrel
