// The standardisation step of a model-fit run, which another subsystem provides. Each model-fit
// object holds its own record so that a test can put a stand-in into its object and see exactly what
// a run hands over; the library itself never changes it. The job driver's stages are in the object's
// stage table.
#pragma once

#include "model_description/api_standardise_and_expand_json.hpp"

namespace ondrel {

struct odr_run_steps {
  decltype(&api_standardise_and_expand_json) standardise = &api_standardise_and_expand_json;
};

} // namespace ondrel
