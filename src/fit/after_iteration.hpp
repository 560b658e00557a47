// What the fit driver does after every return of the iteration: the log-likelihood put on its
// reporting base, the fault dispatch, the notes on negative pivots and modified US matrices, the
// genomic effects, and the rounds of a RUZEDOZ run.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <functional>

namespace ondrel {

struct error_handler;
struct communication;

// The values of the fit that these steps read and write; they live for one fit.
struct fit_iteration_state {
  wp LOGL = 0.0;      // on entry the iteration's raw value; on exit relative to the base
  wp logl_base = 0.0; // a multiple of 100000, kept for the fit
  wp LOGLP = 0.0;     // previous log-likelihood, relative to the base
  wp LOGLMAX = -1e62; // largest raw log-likelihood of the fit
  i8b FAULT = 0;      // > 0 failure (1006 and 2130 special); <= 0 usable
  i8b FLAGCH = ' ';   // character code of the trace flag
  i8b NUSMOD = 0;     // US-matrix modifications over the fit
  i8b ITER = 0;
  i8b NEDF = 0;
  wp S2 = 0.0;
  i8b NEXTRA = 0;               // iterations still to run once the log-likelihood has converged
  i8b NIMP = 0;                 // RUZEDOZ rounds requested
  i8b ISUB = 0;                 // the submodel just fitted in a RUZEDOZ round
  i8b NSUBMD = 0;               // submodels of a RUZEDOZ round
  i8b genomic_position = 0;     // known-matrix position of the genomic part (0: none)
  i8b genomic_effect_count = 0; // effects the genomic record asks for
  wp residual_ss = 0.0;         // element 1 of the iteration's working vector
};

// Where control goes after the steps.
enum class after_iteration_next {
  end_of_iteration,     // the end-of-iteration logic
  results_with_notices, // the results phase, entered with notices
  common_exit,          // the fit ends without results (the handler is terminated)
  next_submodel,        // a RUZEDOZ run: sum the submodel's solutions, then its next submodel's pass
  round_summary,        // a RUZEDOZ run: sum the last submodel's solutions, then the round summary
};

// The marker effects of the genomic term on matrix g from the current solutions (and, under the
// reweighting methods, the marker weights the next G-inverse is formed from); sets g to 0 when no term is
// on it.
using genomic_effects_fn = std::function<void(error_handler &, i8b &g)>;

// The after-iteration steps.
//   in:     comm (sa_like: the rebasing; output_to_file), AIOPT (5: blocks rebasing, 10: US
//           modifications, 49: negative pivots), genomic_effects (called when the genomic position
//           and count are 1 or more)
//   in/out: s
// A terminated handler on return means the fit ends.
after_iteration_next after_iteration_steps(error_handler &eh, const communication &comm,
                                           const farray1<i8b> &AIOPT, fit_iteration_state &s,
                                           const genomic_effects_fn &genomic_effects = {});

} // namespace ondrel
