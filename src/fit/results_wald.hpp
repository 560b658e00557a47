// The Wald tests of a fit run by aiwork: the Wald test arrays filled from the converged fit and the
// last iteration's records, and the Wald test driver run over them for the results phase.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct aiwork_args;
struct aiwork_state;
struct results_phase_state;
struct wald_context;

// What the phase reads of the fit for its Wald steps: for the simple F column the sum of
// squares (the fall of the response row's diagonal as each dense term was absorbed) and the NumDF
// (its accepted pivots) of every dense term, as views over the last iteration's records.
void wald_phase_inputs(results_phase_state &r);

// Fills the Wald test arrays and the rest of the driver's context from the converged fit.
//   in     a, s (the last iteration's dense inverse, solutions, term sums and ranks, inverse AI matrix,
//          the derivative matrices it collected), r (S2, NEDF, NFIXT, DDFMETH, KADJ)
//   out    ctx; the derivative matrices move from the fit's records into it
// False with an internal error when the records do not hold what the counts promise.
bool wald_context_of_fit(error_handler &eh, const aiwork_args &a, aiwork_state &s,
                         const results_phase_state &r, wald_context &ctx);

// The phase's callee: k7vaovcalc over the fit, WALDF into r.AOVF, the DenDF into r.WALD_DDF, and
// DDFMETH and KADJ as the driver leaves them.
void wald_tests_of_fit(error_handler &eh, aiwork_args &a, aiwork_state &s, results_phase_state &r,
                       i4b aov_unit);

} // namespace ondrel
