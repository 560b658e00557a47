// Restart values carried into a term structure whose form changed since the file was written: a
// diagonal into a factor-analytic one, one factor more, a reduced-rank or correlation form into an
// unstructured one, and the plain copy of an unchanged structure. Called by the restart reader once
// per stored structure record of a matched term.
#pragma once

#include "job/restart/restart_reader.hpp"

#include <span>

namespace ondrel {

// One stored structure record: its order o', class k' and values v_1..v_X (v[0..X-1]).
struct restart_stored_structure {
  i8b order = 0;
  i8b cls = 0;
  std::span<const wp> v;
};

// Applies the first rule that holds to structure column c of m.STRUC (its parameters in par); when
// none holds nothing changes.
//   in      stored, c
//   in/out  m.STRUC row 8, par.GAMMAS, settings (AI penalty, AIOPT(38))
// Returns false when the reading must end (a terminating failure in the handler).
bool restart_carry(error_handler &eh, const restart_stored_structure &stored, const restart_model &m, i8b c,
                   const restart_parameters &par, restart_settings &settings);

} // namespace ondrel
