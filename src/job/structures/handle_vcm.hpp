// The VCM constraint model of a job and the constraint vector GMCON that goes to the fit.
//
// The entries are the members of "vcm_values" (else of "initial_values") with a non-empty "vcm": one row
// of X per variance parameter, named by "term_id" (its number) or else by "term" (its label). Their
// parameters must be consecutive: the block sigma = X theta. The block is marked in GAMLINK (every
// member -p_1), GMCON gets NGAMMA + 2RC + 2 elements and handle_vcm_ib turns the block into ties and
// the record the fit reads. Without entries GMCON has NGAMMA elements. Either way elements 1..NGAMMA
// are the tie coefficients: 1.0 where GAMLINK is positive, 0.0 elsewhere, unless a tie set them.
// A bad entry ends the job (code 6); GMCON exists after every call.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
struct string_array;
class json_core;
class json_value;

void handle_vcm(error_handler &eh,         // in/out: messages
                const communication &ct,   // in: output_to_file decides the .res lines
                json_core &json,           // in
                const json_value *root,    // in: the job root
                farray1<wp> &GMCON,        // out: released and made afresh
                farray1<i8b> &GAMLINK,     // in/out: tie vector (lengthened to NGAMMA with a block)
                i8b NGAMMA,                // in
                farray1<wp> &GAMMAS,       // in/out: the block's start values are refitted
                i8b first,                 // in: the lowest parameter an entry may name
                const string_array &labels // in: the parameter labels, for entries named by "term"
);

// GMCON of `length` elements: -99.99 everywhere, then 1.0 / 0.0 by GAMLINK in 1..NGAMMA.
void l_setup_gmcon(error_handler &eh, i8b NGAMMA, const farray1<i8b> &GAMLINK, farray1<wp> &GMCON,
                   i8b length);

} // namespace ondrel
