// The small checks the job driver runs between its set-up stages: main effects of factors met only
// inside interactions, transformations that overwrite input fields, the level counts of the factors
// joined by `and`, and the selection-index coefficients against the model.
//
// The term lists are the model tables' NEWORD (factor of each term), TERMLINK (overlay group) and
// TERMINIT (starting value) with the job's per-term size list; factor numbers index FACTOR, FLEVEL,
// NLEV and INTER(1..4, f).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct model_tables;

// Appends, as fixed terms of size 1, the main effects of the data factors that occur only inside
// interactions (left operand before right), then drops the trailing run of size -1 positions by
// moving the last term down over them. An allocation failure is reported (code -999) and leaves what
// was appended so far.
void check_for_interaction_no_main(error_handler &eh,       // in/out: messages
                                   model_tables &mt,        // in/out: NFACTP, NEWORD, TERMLINK,
                                                            //         TERMINIT; in: NLEV, FLEVEL, INTER
                                   farray1<i8b> &term_sizes // in/out: per term
);

// A notice for every transformation of code 6 or 22 that writes a field read from the data.
void checktrn(error_handler &eh, i8b LREAD, i8b number_of_transformations,
              const farray1<i8b> &transformation_codes, const farray1<i8b> &transformation_targets);

// Compares each `and` term (code -12) with its partner term; differing level counts become the larger
// of the two (with a warning), and then every interaction's operand counts and levels are recomputed.
void check_and_conformity(error_handler &eh, // in/out: messages
                          model_tables &mt   // in: NFACT, NFACTP, NEWORD, NLEV, FACTOR;
                                             // in/out: FLEVEL, INTER(3..4, f)
);

// The "gindex" coefficients (gindex(0) of them) must be a multiple of the smaller operand count of the
// interaction gindex(1) names; a factor not in the model only gets a notice.
void check_selindex(error_handler &eh,         // in/out: messages (a terminating error)
                    const farray1<wp> &gindex, // in: indexed from -1
                    const model_tables &mt     // in: NFACT, NFACTP, NEWORD, NLEV, INTER, FACTOR
);

} // namespace ondrel
