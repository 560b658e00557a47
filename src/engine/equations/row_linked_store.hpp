// The primitives of the row-linked stores (working variables, solutions, equation rows): arrays of
// linklist cells (matrices/tylinklist.hpp) in which cells 1..n head rows 1..n, every row is a chain in
// ascending column, a head whose column is 0 is an empty row, and a new cell is always cell used + 1
// (or, for k7vwvv, a cell of the caller's free chain). Cells are never released one by one; an owner
// resets a store by zeroing its heads and setting used back to the number of rows.
//
// None of them enters the error handler or allocates except through growll.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/tylinklist.hpp"

namespace ondrel {

// k7vwvs: adds value at (row, column), column >= 1.
//   in/out eh        internal error (routine "K7VWVS") when a new cell is needed and none is left below
//                    capacity; nothing is written then
//   in/out cells, used
//   in/out hint      a cell of the row to start from when its column is at most the new one; a positive
//                    hint is left at the cell that now holds the value; 0 stays 0 (walk from the head)
//   in     capacity  cells usable (at most the array's length)
//   in     row, column, value
void k7vwvs(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &hint, i8b capacity, i8b row,
            i8b column, wp value);

// k7vwvv: adds scale * vector(j) at (row, j), j = 1..n; entries of magnitude 1e-15 or less are skipped,
// and nothing is done for |scale| < 1e-15. One walk along the row.
//   in/out eh        "reallocation error thrown in K7VWVV" (9999, after the growth's -999); "something went
//                    wrong, expected lx <= mx: lx = <used>, mx = <capacity>" (999, "K7VWVV"); an internal
//                    error when the free chain runs short of what the free count promised
//   in/out cells, used, capacity   grown (growll, at least doubling, at least to used + n) when used >
//                    capacity - 2n and the free count is below n
//   in/out free_cursor, free_count  the caller's chain of reusable cells: the cursor cell is taken while
//                    its next is not 0; an appended cell sets a positive count to 0
//   in     row, scale, vector (n values from its lower bound), n
void k7vwvv(error_handler &eh, farray1<linklist> &cells, i8b &used, i8b &free_cursor, i8b &free_count,
            i8b &capacity, i8b row, wp scale, fspan1<const wp> vector, i8b n);

// growll: allocates (when unallocated: max(new_size, 0) zero cells, used untouched) or enlarges the
// array to new_size cells, zero beyond the kept cells 1..used; never shrinks. A failed allocation is
// reported (-999 with new_size, "GROWLL") and leaves array and capacity as they were.
void growll(error_handler &eh, farray1<linklist> &cells, i8b used, i8b &capacity, i8b new_size);

// k7vybr: sum of values(k) * vector(columns(k)) for k = start + 1, ... while 2 <= columns(k) <= n and k
// lies in the arrays (the fitted value of a design row when start is its header position).
wp k7vybr(fspan1<const wp> values, fspan1<const i8b> columns, fspan1<const wp> vector, i8b n, i8b start);

} // namespace ondrel
