/*
 * Wipes one input's current line in place.
 */
#include "model_description/directives/gtline_mod.hpp"

#include <algorithm>

namespace ondrel {

void gtdat_reset_for_clarity(gtline_data &gd, error_handler &, std::optional<bool>) {
  // Covers the full buffer, whatever line_used says.
  std::fill(gd.line.begin(), gd.line.end(), ' ');
  gd.line_used = 0;
}

} // namespace ondrel
