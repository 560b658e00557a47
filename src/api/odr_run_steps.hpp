// The two steps of a model-fit run that other subsystems provide: the standardisation of the merged
// job and the job driver. A run reaches them through this record so that tests can put stand-ins in
// their place and see exactly what a run hands over; the library itself never changes it.
#pragma once

#include "job/aidata_body.hpp"
#include "model_description/api_standardise_and_expand_json.hpp"

namespace ondrel {

struct odr_run_steps {
  decltype(&api_standardise_and_expand_json) standardise = &api_standardise_and_expand_json;
  decltype(&aidata_body) drive = &aidata_body;
};

// The steps in use (the real ones unless a test replaced them).
odr_run_steps &odr_run_steps_in_use();

} // namespace ondrel
