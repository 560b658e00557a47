// The sorted level order of the factors whose variable asked for "sort": one two-row translation
// table LEVORD over all label sets. For a sorted set at offset q with m labels, LEVORD(1, q + k) is the
// registration-order level of the k-th smallest label and LEVORD(2, q + level) the level's sorted
// position. FLLKEY row 3 of a sorted set becomes its offset q (0 for the first).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct ragged_column;

void reordd(error_handler &eh,                           // in/out: messages
            farray2<i8b> &LEVORD,                        // out: released and rebuilt, 2 x T (2 x 0: none)
            const farray1<ragged_column> &level_columns, // in: integer labels of each set of kind 2
            const farray1<std::string> &FCTRLL,          // in: text labels of all sets
            i8b NFLL,                                    // in: label sets (columns of FLLKEY)
            farray2<i8b> &FLLKEY,                        // in/out: row 3 of sorted sets := offset
            i8b &sort_count);                            // out: LEVORD columns in use (kept when none)

} // namespace ondrel
