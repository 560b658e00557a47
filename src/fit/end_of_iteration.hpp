// The end of one pass of the fit, once the iteration and the after-iteration steps have run:
// singular equations of the design, a !BLUP run, the trace line, a log-likelihood that is not a
// number, singularities of the AI matrix, the restart and parameter-value files, the parameter
// history, the convergence tests and the user's stop request. It sends control to exactly one
// place.
#pragma once

namespace ondrel {

struct error_handler;
struct aiwork_args;
struct aiwork_state;
enum class aiwork_next;

aiwork_next end_of_iteration(error_handler &eh, aiwork_args &a, aiwork_state &s);

// The restart file and the parameter-value table of the current parameters, when the job writes its
// work files (also after the summary of imputation rounds).
void save_fit_files(error_handler &eh, aiwork_args &a, const aiwork_state &s);

} // namespace ondrel
