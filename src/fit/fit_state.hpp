// The fit's records in the job: what the fit driver reads and sets (the model and data it is given,
// the variance parameters and option vector the iteration works on, the solutions, likelihood and
// status), and the driver's own state, which holds the iteration's records (the equations, their
// order and factor, the selected inverse, the AI matrix). The job keeps them from the fit to the end
// of the job, so that the stages after the fit read what the fit left instead of a copy of it. The
// variance parameters (values, constraint and type codes) and the option vector are the job's own
// (structure_tables, core_data): they move into `args.par` and `args.ctl` for the fit and back after it.
// Within the fit nothing is copied back per iteration: the iteration works on `args` in place (the
// parameters, the options, the structure table and the term states lent to its records for a call),
// and the results phase and the report view the same arrays.
#pragma once

#include "fit/aiwork.hpp"

namespace ondrel {

struct fit_state {
  aiwork_args args;    // subsystems 20-21: the fit's inputs, parameters, options and results
  aiwork_state driver; // subsystem 21, with the iteration's records (18-20) from its first iteration
};

} // namespace ondrel
