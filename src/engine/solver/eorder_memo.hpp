// The last order of the equations together with everything k7veorb formed it from, so that a later
// pass over the same equations takes it back instead of forming it again. The ordering is a function
// of the store's pattern (the cells of each row and which of them hold an exact zero), the counts, the
// term table, rows 1, 3 and 6 of the structure table, the equations placed first, the method, the
// nesting block and the known matrices' storage codes: equal inputs give the order it would form.
#pragma once

#include "engine/solver/k7veorb.hpp"

#include <vector>

namespace ondrel {

struct eorder_memo {
  std::vector<i8b> inputs; // the inputs the order was formed from, flattened (empty: nothing kept)
  std::vector<i8b> order;  // IORD(1..2, 1..N) as the ordering left it, column after column
  i8b formed = 0;          // orders formed through the memo; a recalled order does not count
  void forget() {
    inputs.clear();
    order.clear();
  }
};

// Orders the equations as k7veorb does (the same arguments and results), or, when the inputs are those
// of the memo's order, writes the table the ordering left then into IORD without forming it again.
//   in/out: memo   kept when the ordering succeeds without a message, forgotten otherwise
//   out:    IORD   2 x N, as k7veorb leaves it (a recall needs it allocated to 2 x N at least)
// Answers true when the order was recalled. Single-threaded. A memo that cannot be kept (no memory,
// a store whose chains cannot be walked) is forgotten and the order is formed: it is never an error.
// Work: the inputs are read in the order of the memo's key and compared with it as they come; only
// inputs that differ are written out as a key of their own (about the store's stored elements plus the
// term and structure tables). The memo keeps that key and the 2 x N order while they stand.
bool k7veorb_recalled(error_handler &eh, eorder_memo &memo, const sparse_mtx_llist &store, farray2<i8b> &IORD,
                      const equations_view &eq, const farray2<i8b> &structures, const farray1<i8b> &first,
                      i8b ISORT, const std::array<i8b, 3> &nest, const ainv_mtxs &known);

} // namespace ondrel
