// The pedigree A-inverse reduced to the identities a fit needs: every identity not marked retained is
// absorbed into the others, leaving the inverse of A over the retained identities (the Schur
// complement of the A-inverse), renumbered 1..m in the order of their old codes.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <functional>
#include <string>

namespace ondrel {

struct error_handler;
struct ainv_mtx;

// reduceai: identities with retain flag 1 and the genetic groups 1..G are kept (a group is never
// absorbed: without a group offset its block of the A-inverse is singular).
//
// On success `n` becomes m, `entry` holds the reduced matrix of order m (storage code 7: m row starts,
// then the columns; each row its lower triangle in ascending column order, the diagonal last), its
// log-determinant that of A over the retained identities; name, group count and thrlev are kept.
// The parent table's third value of old code k is then k's new code, its second value of new code c
// the old code of c. Retained codes come from the front (1, 2, ...), absorbed ones from the back
// (n, n - 1, ...), both in old-code order.
//
// The stored pattern is structural: every pair of retained identities joined directly or through
// absorbed ones, plus the diagonal; a value that cancels is stored as it comes out (about 0).
//
// Nothing retained: a two-line notice, `reduce` cleared, nothing else changed. On any failure
// (allocation -999, a pivot of 0 or below, an entry that is not the sparse A-inverse of order n) the
// entry, n and the parent table are unchanged. `label` words an old code for the pivot message.
void reduceai(error_handler &eh,
              i8b &n,                                      // in/out: identities; m on success
              farray2<i8b> &parents,                       // in/out: 3 x n retain flag, sire, dam
              ainv_mtx &entry,                             // in/out: the A-inverse, order n
              bool &reduce,                                // in/out: cleared when nothing is retained
              i8b groups,                                  // in: G
              const std::function<std::string(i8b)> &label // in: label of an old code (may be empty)
);

} // namespace ondrel
