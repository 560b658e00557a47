// The iteration callee of a fit: the records of one REML average-information iteration (k7vitr),
// kept in the fit's state from its first iteration to its closing sequence. The parameters, the
// option vector, the structure table, the term states and the iteration statistics are the fit's own
// records, which the iteration works on in place.
#pragma once

namespace ondrel {

struct error_handler;
struct aiwork_args;
struct aiwork_state;

// The k7vitr records of one fit (fit/aiwork_iteration_records.hpp, included only where they are read).
struct aiwork_iteration_records;

// aiwork_iteration: one iteration over the fit's state.
//   in     a: the model, the data and the design store; the counts and the fit's switches
//   in/out a: par (the parameters, worked on in place; par.NAISING out), ctl (AIOPT and ITER, in
//             place), S2, STRUC (given at least 16 rows and NSTRUC columns in the first call),
//             term_flags, SOLS (columns 1..2)
//   out    a: LOGL, NEDF, FAULT, PRINTLEVEL (the AI matrix order)
//   in/out s: the records (created in the first call), RSTAT (in place), DETC, NSING
// A terminated handler leaves the outputs as the iteration left them.
void aiwork_iteration(error_handler &eh, aiwork_args &a, aiwork_state &s);

} // namespace ondrel
