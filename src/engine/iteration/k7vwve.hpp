// The solutions of the trailing equations of extended factor-analytic terms: equations ordered after
// all others whose absorbed row closes with key 0 are completed from the solutions of the equations
// before them, once the absorption has solved those.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// k7vwve ("K7VWVE"): equations first_eq + 1 .. last_eq. Row e of `absorbed` (keys IX(1, .), values X)
// occupies positions row_end(e - 1) + 1 .. row_end(e); a row of two or more entries whose last key is 0
// is a trailing equation: its solution becomes the closing value less the products of the entries
// before it, walked back while their keys lie below the first trailing equation s, with the solutions
// of those keys. The solution of equation k sits at position equation_table(2, k).
//   in/out eh         "K7VWVE XFA Equation order error." (4, terminating, 3015) when an ordinary row of
//                     two or more entries follows the first trailing one, after all trailing rows are
//                     written; internal errors (999) for a walk that would leave its row (it reads
//                     nothing before the row's first entry), a key or position outside the tables,
//                     or row ends outside the store
//   in/out solution   trailing positions overwritten
//   in     row_end    row_end(first_eq .. last_eq)
// No threads.
void k7vwve(error_handler &eh, fspan1<wp> solution, const sparse_mtx_llist &absorbed, i8b first_eq,
            i8b last_eq, fspan1<const i8b> row_end, fspan2<const i8b> equation_table);

} // namespace ondrel
