/*
 * Records each iteration's parameter values, log-likelihood and status in a small cycle of rows,
 * and pulls back parameters that swing from side to side. It is meant to run once per iteration
 * after the update, when GAMMA0 holds the values before it and GAMMAS those after it. The
 * oscillation tests read the five previous rows, so they run before the current iteration
 * overwrites the oldest.
 */
#include "fit/reports/parameter_history.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>
#include <new>

namespace ondrel {

namespace {

bool turning_point(wp a, wp b, wp c) {
  return (a < b && b > c) || (a > b && b < c);
}

// A strict zigzag of six successive values, starting either way.
bool zigzags(const wp v[6]) {
  bool down = true, up = true; // v1 > v2 < v3 ..., v1 < v2 > v3 ...
  // 5, 3, 4, 2, 6, 1 passes as a down start. A single equal pair neither falls nor rises and fails
  // both patterns.
  for (int k = 0; k < 5; ++k) {
    const bool falls = v[k] > v[k + 1], rises = v[k] < v[k + 1];
    if (k % 2 == 0) {
      down = down && falls;
      up = up && rises;
    } else {
      down = down && rises;
      up = up && falls;
    }
  }
  return down || up;
}

bool oscillates(const parameter_history &h, i8b i, wp g, wp x, i8b ptype, i8b pcon, i8b KGOPT) {
  const auto y = [&](i8b r) { return h.KGHIST(r, i); };
  if (ptype == 3 && KGOPT > 0 && (pcon < 4 || pcon > 7)) {
    // Period two: lag-two differences small against lag-one differences.
    const wp a = std::pow(y(2) - y(4), 2) + std::pow(y(3) - y(5), 2) + std::pow(y(4) - y(6), 2);
    const wp b = std::pow(y(2) - y(3), 2) + std::pow(y(4) - y(5), 2) + std::pow(y(5) - y(6), 2);
    // Values 0.9, 0.5, 0.9, 0.5, 0.9 give a = 0 and b = 0.48, which counts as oscillating. A
    // constant series gives 0 < 0 and does not.
    return a < 1e-6 * b;
  }
  const wp v[6] = {y(3), y(4), y(5), y(6), g, x};
  return zigzags(v);
}

} // namespace

bool parameter_history::allocate(error_handler &eh, i8b ngamma) {
  try {
    KGHIST.allocate(1, 7, 1, ngamma);
    KGLOGL.allocate(1, 7);
    KGSTAT.allocate(1, 7, 1, 4);
    return true;
  } catch (const std::bad_alloc &) {
    KGHIST.deallocate();
    KGLOGL.deallocate();
    KGSTAT.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 7 * ngamma});
    return false;
  }
}

void keepgm_save_and_adjust(error_handler &eh, parameter_history &h, k7vitr_parameters &par,
                            const k7vitr_control &ctl, wp LOGL, bool CHECK, i8b KGOPT) {
  eht_scope scope(eh, "KEEPGM_SAVE_AND_ADJUST");
  const farray1<wp> &OLD = par.GAMMA0;
  farray1<wp> &NEW = par.GAMMAS;
  const i8b NGAMMA = par.NG, ITER = ctl.ITER;
  i8b r = h.KGSLOT + 1;
  h.KGSLOT = r;
  h.KGSIX = r == 6 && CHECK;
  bool check = false;
  // Row 7 wraps to row 2, so row 1 keeps the starting values. Only at this wrap do rows 2 to 6
  // hold the last five iterations in order, so the check happens every fifth iteration.
  if (r == 7) {
    r = 2;
    h.KGSLOT = 2;
    h.KGFULL = 6;
    check = CHECK && turning_point(h.KGLOGL(5), h.KGLOGL(6), LOGL);
  }
  if (ITER == 1)
    for (i8b i = 1; i <= NGAMMA; ++i)
      h.KGHIST(1, i) = 0.0;

  bool reset_any = false;
  if (check && NGAMMA > 0 && h.KGSTAT(5, 4) == 1000 && h.KGSTAT(6, 4) == 1000) {
    for (i8b i = 1; i <= NGAMMA; ++i) {
      const wp g = OLD(i), x = NEW(i);
      if (g == h.KGHIST(1, i))
        continue; // still at its iteration-1 value
      const wp q = x / g;
      const wp c = std::abs((x - g) / (g + x));
      // Small moves are left alone unless the sign flips: from 1 to 1.2 gives c = 0.091 and goes
      // on, from 1 to 1.05 gives 0.024 and is skipped.
      if (!((c > 0.05 && q > 0) || q < 0))
        continue;
      if (!oscillates(h, i, g, x, par.PTYPE(i), par.PCON(i), KGOPT))
        continue;
      const wp m = 0.5 * (g + x);
      if (!reset_any)
        eh.eht_add({.message = "oscillating parameter reset at iteration " + to_string_integer_i8b(ITER),
                    .etype = ehs_note});
      eh.eht_add({.message = "given " + to_string_real_wp(g, "E12.6") + ", resetting " +
                             to_string_real_wp(x, "E12.6") + " to " + to_string_real_wp(m, "E12.6"),
                  .etype = ehs_continuation});
      NEW(i) = m;
      reset_any = true;
    }
  }

  // The values before the update are stored, as LOGL belongs to them.
  for (i8b i = 1; i <= NGAMMA; ++i)
    h.KGHIST(r, i) = OLD(i);
  h.KGLOGL(r) = LOGL;
  h.KGSTAT(r, 1) = ITER;
  h.KGSTAT(r, 2) = ctl.AIOPT(23);
  h.KGSTAT(r, 3) = ctl.AIOPT(25);
  h.KGSTAT(r, 4) = ctl.AIOPT(37);
  if (reset_any)
    par.step_factor *= 0.4;
}

} // namespace ondrel
