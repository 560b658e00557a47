// The k7vitr records a fit keeps from its first iteration to its closing sequence, with what the fit
// adds to them. Included only by the sources that read the iteration's own records.
#pragma once

#include "engine/iteration/k7vitr.hpp"
#include "foundation/time_utilities.hpp"

#include <vector>

namespace ondrel {

struct aiwork_iteration_records : k7vitr_records {
  farray2<wp> DOTD;
  timing_store own_timers; // used when the job gives none
};

} // namespace ondrel
