// The short history of the variance parameters that a fit keeps: the values and status of the first
// and the last five iterations, for the convergence listings and to recognise a parameter that
// oscillates under full AI steps.
#pragma once

#include "engine/iteration/iteration_parameters.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

// Rows: 1 the values at which iteration 1 was evaluated; 2..6 the last iterations, written in a
// cycle (2, 3, 4, 5, 6, 2, ...); row 7 is never written.
struct parameter_history {
  farray2<wp> KGHIST;  // (7, NGAMMA), a column per parameter
  farray1<wp> KGLOGL;  // (7) the log-likelihood of each row
  farray2<i8b> KGSTAT; // (7, 4) per row: iteration, AIOPT(23), AIOPT(25), AIOPT(37)
  i8b KGSLOT = 0;      // row written last
  i8b KGFULL = 0;      // 6 once the rows have cycled
  bool KGSIX = false;  // the row just written is row 6 (and the check is on)
  i8b KGCOUNT = 0;     // the history printers' counter

  // Allocates the rows for `ngamma` parameters, zeroed; nothing else changes. False (with code -999)
  // when memory runs out.
  bool allocate(error_handler &eh, i8b ngamma);
};

// keepgm_save_and_adjust: stores the iteration in the next row and, on a cycle whose log-likelihood
// turned, resets every parameter that zigzags (or, for a correlation with KGOPT > 0, repeats with
// period two) to the midpoint of its value before and after the update, with one note and a line per
// parameter, and damps the next step once (step_factor x 0.4).
//   in:     par.NG, par.GAMMA0 (values this iteration was evaluated at), par.PTYPE, par.PCON,
//           ctl.ITER, ctl.AIOPT(23), (25), (37) (the update's status values), LOGL, CHECK, KGOPT
//   in/out: h, par.GAMMAS (parameters after the update), par.step_factor
void keepgm_save_and_adjust(error_handler &eh, parameter_history &h, k7vitr_parameters &par,
                            const k7vitr_control &ctl, wp LOGL, bool CHECK, i8b KGOPT);

} // namespace ondrel
