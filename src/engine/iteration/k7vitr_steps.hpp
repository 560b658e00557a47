// The steps of one iteration that k7vitr does itself, each on the call's records: weights, term
// dropping, the ordering choice, the parameter map, the residual df and the REML log-likelihood, the
// record working variables, and the AI matrix around the score stages and the update.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/iteration/k7vitr.hpp"

namespace ondrel {

// The call's records as the engine's views show them: the design rows of all records, the equations by
// model term (the terms' status and the active status select the terms that take part), and the variance
// structures at the call's parameters.
inline design_rows_view k7vitr_design_rows(const k7vitr_call &c) {
  return {c.model.design_values, c.model.design_columns, c.model.record_starts};
}
inline equations_view k7vitr_equations(const k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  return {.NEQ = m.NEQ,
          .NDENSE = c.terms.NDENSE,
          .NT = m.NT,
          .term_sizes = m.term_sizes,
          .term_links = m.term_links,
          .term_status = fspan1<const i8b>(c.terms.status),
          .active_status = m.active_status};
}
inline structures_view k7vitr_structures_view(k7vitr_call &c) {
  return {.STRUC = c.st.STRUC,
          .GAMREF = c.st.GAMREF,
          .STRREF = c.st.STRREF,
          .GAMMAS = c.par.GAMMAS,
          .STRLDET = c.st.STRLDET,
          .known = *c.st.known,
          .work = c.st.work};
}

// Timers of the stages are children of this one.
inline constexpr const char *k7vitr_timer = "K7VITR";

// P7: the square-root weights entry of the call (when AIOPT(8) >= 1), the log-weight sum, the weight
// total and the zero-weight count.
void k7vitr_weights(error_handler &eh, k7vitr_call &c);

// P10: section scales below a tenth of their mean are raised to it (AIOPT(69) >= 1, NSECT >= 3).
void k7vitr_small_residual_variances(error_handler &eh, k7vitr_call &c);

// P12: drops terms with negligible variance and fills the per-equation status vector.
void k7vitr_drop_terms(error_handler &eh, k7vitr_call &c);

// Step 5: decides whether to order, sets the group sizes, runs the ordering stage; true when the order
// was rewritten.
bool l_reorder_matrix(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S);

// P3: the response placeholder, the parameter map, NAI and the AI array.
void k7vitr_parameter_map(error_handler &eh, k7vitr_call &c);

// Residual df (from the residual count, AIOPT(9), statistic 9, the fixed-term ranks and the known
// matrices' fixed groups) and the log|C| bookkeeping.
void k7vitr_residual_df(error_handler &eh, k7vitr_call &c);

// After the G working variables: statistic 15, σ², the log-likelihood, the initial-value hints of
// iteration 1 and the step control.
void k7vitr_likelihood(error_handler &eh, k7vitr_call &c);

// Steps 13 and 14: store B, the record working variables, store C. False when the iteration ends here
// (terminated, a workspace status raised, or AIOPT(5) = 2).
bool k7vitr_record_working_variables(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S);

// Step 19: the AI matrix times 0.5/σ² (0.5 with a fixed residual scale).
void k7vitr_ai_scaling(k7vitr_call &c);

// Step 22: row rescaling, prediction scaling, the response row moved into the scores, codes.
void k7vitr_ai_adjustments(k7vitr_call &c);

// Step 24 (after an update without terminating error): the placeholder removed, AIOPT(17), (23), (25),
// the XFA rotations.
void k7vitr_after_update(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S);

// A stage that is not built: a warning once per fit on the default path (the pass goes on), or a
// terminating error.
void k7vitr_stage_missing(error_handler &eh, const char *routine, bool terminating);

} // namespace ondrel
