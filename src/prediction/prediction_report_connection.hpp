// The prediction report routines a fit's results phase calls (see fit/prediction_report_call.hpp).
#pragma once

#include "fit/prediction_report_call.hpp"

namespace ondrel {

// open_pvslu on the job's base name, position text, title and prediction-file form, and the report,
// which answers "not implemented" (code 4, not terminating) while the fit keeps no prediction design.
const prediction_report_hooks &prediction_report_routines();

} // namespace ondrel
