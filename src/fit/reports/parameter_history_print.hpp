// The convergence sequence of the variance parameters in the residual file (unit 11): a heading once
// per fit, a block of six iterations whenever the history store has just been filled, and at the end
// of the fit the iterations the store holds in the order they were run. Nothing is written unless
// the communication record asks for report files.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct communication;
struct parameter_history;

// keepgm_to_resfile: called after every iteration, before the iteration is saved into `h`. Counts the
// call in h.KGCOUNT; writes the heading on the first call and the block of slots 1..6 when the last
// save filled slot 6 (h.KGSIX).
//   in: current (the values the iteration was evaluated at), reference (the updated values: they only
//       choose the precision of a row), ptype (type codes), n parameters
void keepgm_to_resfile(const communication &ct, parameter_history &h, const farray1<wp> &current,
                       const farray1<wp> &reference, i8b n, const farray1<i8b> &ptype);

// keepgm_print: once, when the iterations have ended: the columns held in chronological order, each
// moved parameter's newest value and its change in per mille of the last evaluated value, and a note
// when iteration numbers were repeated (iter differs from the block counter).
void keepgm_print(const communication &ct, const parameter_history &h, const farray1<wp> &current,
                  const farray1<wp> &newest, i8b n, const farray1<i8b> &ptype, i8b iter);

// The letter shown for a parameter type code: "VGRCPLUKNzzz" for 1..12, a blank for any other code.
char parameter_type_letter(i8b code);

} // namespace ondrel
