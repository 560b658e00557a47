// The Wald F value of one block of consecutive equations of a packed augmented matrix (the form of
// CAUG, wald_test_arrays.hpp): t = v' M^-1 v over the block rows whose response entry is non-zero,
// divided by the scale A(1,1) and by q.
//
//   in  A      packed augmented matrix; A(1,1) the scale; not changed
//   in  first  first row of the block
//   in  size   rows in the block
//   in  q      rows expected to take part (the term's NumDF)
// Returns F, or 0 when no value is formed: scale <= 0, not exactly q rows with a non-zero response
// entry, a singular block (a zero pivot or determinant for q <= 2, a singular pivot of k7vsmi for
// q >= 3), or an allocation failure (code -999, value q). Workspace: 2q integers and q(q+3)/2 reals,
// owned by the call. No threads.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

wp aotss(error_handler &eh, fspan1<const wp> A, i8b first, i8b size, i8b q);

} // namespace ondrel
