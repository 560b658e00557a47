// The row server as the score kernels see it: one row of a variance structure's matrix (its own
// matrix, or a derivative for a parameter) per call. The kernels take it as a callable so that the
// structure library's server plugs in unchanged and tests can serve rows of their own.
#pragma once

#include "engine/structures/k7vvar.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <functional>

namespace ondrel {

struct ainv_mtxs;

// A call of the row server:
//   in/out eh       error handler; a failure sets `terminate`, which every caller tests after the call
//   out    values   row values at the positions of their column numbers (subscripts 1..order)
//   out    columns  the count column numbers of the row, ascending (subscripts from 1)
//   out    count    number of entries of the row
//   in/out index    in: row - 1 (counted from 0); out: index div order (the row is index mod order + 1)
//   in     order    order of the matrix
//   in     record   the structure's or parameter's record from the word the caller selects
//   in     struc    structure table from the structure concerned (column 1)
//   in/out work     the iteration's store of derived matrices
//   in     code     selector: 0, or the variance whose derivative the structure's scale step forms
//   in     extra    the structure's class code (negative: known matrix -class); nullptr reads as 0
//   in     amtxs    known-matrix store
//   in/out cursors  cursors of the sparse walk over a known matrix, one record per sequence of rows
using k7vvrw_fn =
    std::function<void(error_handler &eh, fspan1<wp> values, fspan1<i8b> columns, i8b &count, i8b &index,
                       i8b order, fspan1<const i8b> record, fspan2<const i8b> struc, ainv_mtxs &work,
                       i8b code, const i8b *extra, const ainv_mtxs &amtxs, k7vvar_cursors &cursors)>;

// The row server as a kernel calls it: the server, the working store its calls write, the known-matrix
// store, and the extra argument every request of the call carries unchanged.
struct row_requests {
  ainv_mtxs &work;
  const ainv_mtxs &known;
  const k7vvrw_fn &serve;
  const i8b *extra = nullptr;
};

} // namespace ondrel
