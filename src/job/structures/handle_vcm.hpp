// The VCM constraint model of a job and the constraint vector GMCON that goes to the fit. Without VCM
// entries GMCON has one element per variance parameter: 1.0 where the tie vector GAMLINK is positive,
// 0.0 elsewhere. VCM entries (members with "vcm" under "vcm_values", else under "initial_values") are
// not implemented yet.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

void handle_vcm(error_handler &eh,           // in/out: messages
                const communication &ct,     // in
                json_core &json,             // in
                const json_value *root,      // in: the job root
                farray1<wp> &GMCON,          // out: released and made afresh
                const farray1<i8b> &GAMLINK, // in: tie vector (an element it lacks counts as 0)
                i8b NGAMMA                   // in
);

// GMCON of `length` elements: -99.99 everywhere, then 1.0 / 0.0 by GAMLINK in 1..NGAMMA.
void l_setup_gmcon(error_handler &eh, i8b NGAMMA, const farray1<i8b> &GAMLINK, farray1<wp> &GMCON,
                   i8b length);

} // namespace ondrel
