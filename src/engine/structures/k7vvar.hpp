// One full row of a sparse symmetric matrix held as its lower triangle by rows, scaled: the stored part
// of the row, then (unless lower_only) the entries of later rows in its column.
//
// Storage: p(i) (n entries) is the number of stored elements before row i; row i occupies positions
// p(i)+1 onward of c (columns) and v (values), its columns ascending and ending with its diagonal,
// which every row stores. Columns and positions are 64-bit, as the known-matrix store holds them.
//
// The later rows' entries are found through a column index that the caller keeps between calls:
// asking for row 1 builds it (the later entries of every column, rows ascending, with their values),
// and the rows of one pass must then be asked for in ascending order (a row may be asked again; one
// below the last served is an internal error). A pass over rows 1..n reads every stored element
// twice, sequentially, and costs O(n + stored elements).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <vector>

namespace ondrel {

struct k7vvar_cursors {
  std::vector<i8b> start{}; // n + 1: column c's later entries lie at start[c-1] .. start[c]-1
  std::vector<i8b> row{};   // the rows of those entries, ascending within a column
  std::vector<wp> value{};  // their stored values
  i8b last_row = 0;         // the last row served since row 1 set the index up (0: not set up)
  i8b order = 0;            // the order it was set up for
  // A direct product asks each of its terms for rows in an order of its own: the earlier terms' cursors
  // (term t < the last at t - 1), so that no two matrices share one.
  std::vector<k7vvar_cursors> earlier_terms{};
};

// out: row_values (n entries, by column: only the columns listed are written), row_cols (the columns,
// ascending), row_count; in: scale, row_number, n, v, p, c, lower_only (0: the full row);
// in/out: cursors. A failed allocation of the index (code -999) or a request out of order leaves the
// row with its stored part only, and the terminate state set. Malformed storage is an internal error.
// No threads.
void k7vvar(error_handler &eh, fspan1<wp> row_values, fspan1<i8b> row_cols, i8b &row_count, wp scale,
            i8b row_number, i8b n, fspan1<const wp> v, fspan1<const i8b> p, fspan1<const i8b> c,
            i8b lower_only, k7vvar_cursors &cursors);

} // namespace ondrel
