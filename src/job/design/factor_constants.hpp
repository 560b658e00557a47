// The factor constants of the data fields, and the mv term moved behind every other model term.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;

// initialise_inter_faconst ("INITIALISE_INTER_FACONST"): INTER and FACONST created afresh for the NFACT
// data fields: INTER(1) the declared levels, INTER(2) -1 for a pedigree-coded field, INTER(3) the
// field's column offset in a record, INTER(4) 1 when its levels came from the pedigree.
//   in/out eh            "invalid definition for <field>" (4, terminate) when a field of several columns
//                        has levels that are not a multiple of them; -999
//   in     NFACT, pedigree_size
//   in/out FLEVEL        a one-column pedigree-coded field (-1) gets the pedigree size
//   in     NLEV, FACTOR
//   out    INTER (4 x NFACT), FACONST (NFACT)
void initialise_inter_faconst(error_handler &eh, i8b NFACT, i8b pedigree_size, farray1<i8b> &FLEVEL,
                              const farray1<i8b> &NLEV, farray2<i8b> &INTER, farray1<wp> &FACONST,
                              const farray1<std::string> &FACTOR);

// shift_mv_to_end: the first mv term (kind -4) at positions 1..NFACTP-1 rotated to position NFACTP,
// the companion lists with it. Lists shorter than NFACTP are left alone.
void shift_mv_to_end(i8b NFACTP, const farray2<i8b> &INTER, farray1<i8b> &NEWORD, farray1<i8b> &first,
                     farray1<i8b> &second, farray1<wp> &reals);

} // namespace ondrel
