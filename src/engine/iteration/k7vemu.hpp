// The EM update of unstructured (US) variance matrices inside the variance-parameter update: for a US
// matrix G of order n whose partner structure has q levels, G + (2/q) G D G with D the scores of G's
// elements (the diagonal doubled), which is the EM step (1/q) Σ E[u u'] written through the scores;
// for a US crossed with an identity also iterated EM or parameter-expanded EM cycles on per-level
// statistics from the solutions and the selected inverse, without solving the equations again.
#pragma once

#include "engine/iteration/variance_parameter_update.hpp"

namespace ondrel {

// The update's arrays the EM steps read and write (see variance_parameter_update.hpp for their
// meaning).
struct k7vemu_arrays {
  farray1<wp> &E;        // (NGAMMA) restart copy of GAMMAS: receives the EM values
  const farray1<wp> &E0; // (NGAMMA) GAMMAS at entry to the update: EM steps start from it
  farray1<wp> &SCORES;   // (NAI) corrected for the EM change of the block
  const farray1<wp> &S;  // packed AI matrix of order NAI, as folded
  const farray2<i8b> &AIMAP;
  farray1<i8b> &PCON; // the block's codes raised by 60 (EM-updated), or by 7 (held, nearly singular)
  i8b &MAXCHG;        // raised by the parameters newly held out of the AI step
  i8b NAI;
  const farray2<i8b> &STRUC; // rows 1 size, 2 NP, 3 class, 4 first parameter, 15 divisor of the size
};

// k7vemu ("K7VEMU"): EM steps of the US matrices of the residual sections (identity then US, when
// NSPAT = 2) and of the model terms (a US with one partner structure, either order).
//   in/out eh        "NonPosDef US matrix: EM update aborted" (3), "US structure fixed; almost
//                    SINGULAR" (2); -999 on allocation; failures of the inversions end the call
//   in     em        solutions, selected inverse, sections and terms
//   in     m         method: 1 iterated EM, 2 iterated PX-EM, 3 and 4 as 1 and 2 for every structure,
//                    5 (or 0) one EM step, 6 one PX-EM cycle from the entry values, 7 one EM step and
//                    one EM cycle, 8 one EM step and one PX-EM cycle, 9 as 1; cycles only for a US
//                    crossed with an identity, every other case takes the single step
//   in/out em_count  raised by one per EM formula applied
//   in     PF        a parameter of the one US matrix to update; 0 every US matrix
//   in/out u         the update's arrays
// No threads; work of the order of q(n + n(n+1)/2) reals and n^2(n^2+1)/2 for PX-EM.
void k7vemu(error_handler &eh, const k7vupd_em_context &em, i8b m, i8b &em_count, i8b PF, k7vemu_arrays &u);

} // namespace ondrel
