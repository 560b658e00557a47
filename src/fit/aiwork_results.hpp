// The results callee of a fit: the results phase run over the fit's arguments and state, which it views
// and sets in place.
#pragma once

namespace ondrel {

struct error_handler;
struct aiwork_args;
struct aiwork_state;

// aiwork_results: the results phase of a fit that has ended its iterations.
//   in     a, s: the fit's results (LOGL, S2, NEDF, GAMMAS, SOLS, the model tables, ...)
//   out    a: JOBSTAT, ERRTXT, FAULT, IFAIL, DDFMETH, KADJ; s: AIC
// The routines of the phase that are not connected yet answer "not implemented" (a warning, once).
void aiwork_results(error_handler &eh, aiwork_args &a, aiwork_state &s, bool with_notices);

} // namespace ondrel
