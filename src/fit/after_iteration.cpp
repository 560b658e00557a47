/*
 * Settles the fit's state after an iteration and picks the next phase. The raw log-likelihood is
 * saved first, since LOGL is overwritten with its value relative to the base while LOGLMAX stays
 * raw. Positive faults leave before the US and genomic steps, so a failed iteration changes
 * neither NUSMOD nor NEXTRA. The base, maximum and counts in s carry over to the next call.
 */
#include "fit/after_iteration.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>
#include <cstdint>

namespace ondrel {

after_iteration_next after_iteration_steps(error_handler &eh, const communication &comm,
                                           const farray1<i8b> &AIOPT, fit_iteration_state &s,
                                           const genomic_effects_fn &genomic_effects) {
  eht_scope scope(eh, "AIWORK");
  // 1. A directive-style front end reports the log-likelihood relative to a multiple of 100000
  //    once it has moved far from the current base.
  const wp raw = s.LOGL;
  if (comm.sa_like && std::abs(raw - s.logl_base) >= 120000.0 && AIOPT(5) == 0) {
    // The quotient is cut towards zero: raw = -250000 gives base -200000 and a reported -50000.
    // LOGLP is moved before the old base is lost. The remainder is under 100000, so the limit of
    // 120000 keeps a small further change from rebasing again.
    const wp base = static_cast<wp>(static_cast<std::int32_t>(raw / 100000.0)) * 100000.0;
    s.LOGLP = s.logl_base + s.LOGLP - base;
    s.logl_base = base;
    eh.eht_add(
        {.message = "LogL values are reported relative to a base of " + to_string_real_wp(base, "g15.8"),
         .etype = ehs_notice});
  }
  // 2.-4.
  if (s.FAULT < 1 && raw > s.LOGLMAX)
    s.LOGLMAX = raw;
  s.LOGL = raw - s.logl_base;
  // 32 is the blank; with the 16 added below, 1 to 9 modifications become digits, as 3 + 32 + 16 =
  // 51 is '3'.
  s.FLAGCH = AIOPT(10) + 32;
  // 5.-6.
  if (AIOPT(49) >= 1)
    eh.eht_add({.message = to_string_integer_i8b(AIOPT(49)) + " negative pivot(s) in MME treated as singular",
                .etype = ehs_notice});
  if (s.FAULT == 2130)
    eh.eht_add({.message = "residual Sum of squares is " + to_string_real_wp(s.residual_ss, "g13.6"),
                .etype = ehs_error,
                .terminate = false});
  // 7. Dispatch.
  if (s.FAULT == 1006) {
    eh.eht_add({.message = "failed to invert a spatially indexed correlation structure, , the data may have "
                           "duplicate points or the correlations may be too high",
                .etype = ehs_error,
                .terminate = true});
    return after_iteration_next::common_exit;
  }
  if (s.FAULT >= 1)
    return after_iteration_next::results_with_notices;
  // 8. US modifications.
  if (AIOPT(10) >= 1) {
    s.NUSMOD += AIOPT(10);
    s.FLAGCH += 16;
    // The count runs over the whole fit, so the notes stop once it reaches 10.
    if (s.NUSMOD < 10) {
      std::string text = "US matrix updates modified " + to_string_integer_i8b(AIOPT(10)) + " time(s)";
      if (!comm.sa_like)
        text += " at iteration " + to_string_integer_i8b(s.ITER);
      eh.eht_add({.message = text + " to keep them positive definite", .etype = ehs_notice});
    }
  }
  // 9. Genomic effects.
  if (s.genomic_position >= 1 && s.genomic_effect_count >= 1) {
    if (s.ITER == 1 && s.NEXTRA == 0)
      s.NEXTRA = 6;
    if (!genomic_effects) {
      eh.eht_add({.message = "the genomic term's marker effects have no routine", .etype = ehs_internal});
      return after_iteration_next::common_exit;
    }
    genomic_effects(eh, s.genomic_position);
    if (eh.terminate)
      return after_iteration_next::common_exit;
  }
  // 10.-11.
  if (s.NIMP <= 0)
    return after_iteration_next::end_of_iteration;
  // Positive faults have left by now, so this sends negative ones to the results in a RUZEDOZ run;
  // an ordinary fit carries on with them.
  if (s.FAULT != 0)
    return after_iteration_next::results_with_notices;
  return s.ISUB < s.NSUBMD ? after_iteration_next::next_submodel : after_iteration_next::round_summary;
}

} // namespace ondrel
