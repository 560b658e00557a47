// The records of the average-information iteration that its callers hold as their own: the variance
// parameters with what the update keeps, and the option vector with the iteration number. The fit
// driver keeps them in its state and the iteration works on them in place; light enough for the
// driver's header.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

// The variance parameters and what the update keeps (in/out).
struct k7vitr_parameters {
  i8b NG = 0;
  farray1<wp> GAMMAS;    // current values, updated in place
  farray1<wp> GAMMA0;    // previous values
  farray1<i8b> eligible; // 0: may stand in for the response row
  farray1<i8b> PCON;     // constraint codes
  farray1<i8b> PTYPE;    // parameter type codes
  wp step_factor = 1.0;  // adjusted by the step control, used by the update
  farray1<i8b> GAMLINK;  // the update's links, coefficients and bounds
  farray1<wp> GAMCOEF;
  i8b COEFDIM1 = 0, COEFDIM2 = 0;
  farray1<wp> GAMLOWER;
  farray1<wp> AIOUT; // update outputs (released on entry)
  farray2<wp> SCOREOUT;
  farray1<wp> STRVAL; // (NSTR) zeroed on entry
  wp NESTIM = 0.0;
  wp DAMPUSED = 0.0;
  wp STEPPREV = 0.0;
  i8b NAISING = 0;
};

// The caller's option vector and the iteration number (in; AIOPT copied back at every exit).
struct k7vitr_control {
  i8b ITER = 1;
  farray1<i8b> AIOPT; // (1..NAIOPT), NAIOPT <= 80
};

} // namespace ondrel
