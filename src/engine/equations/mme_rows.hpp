// Where the assembly of the mixed-model equations puts an element (row equation e, column equation
// c <= e): equations 1..ndense form the dense block, a packed lower triangle; equation e > ndense is
// row e - ndense of a linked-list sparse container, whose head holds column 1 (the response), further
// cells ascending, and whose diagonal is its last cell once the row holds anything. k7vlli can only
// insert before an existing cell, so a row receives its diagonal (through k7vlld) before anything else.
//
// Head markers the assembly reads and writes: link -1, nothing but the head yet; column -1 with link
// -2, an absent equation (no part in the solution).
#pragma once

#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/k7vlli.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <vector>

namespace ondrel {

struct mme_rows {
  fspan1<wp> dense;         // packed lower triangle of equations 1..ndense, from the view's first
  sparse_mtx_llist &sparse; // linked-list rows of equations ndense + 1 ..
  i8b ndense;

  // Gives sparse equation e its diagonal cell (value 0) when its row holds nothing yet.
  void start_row(error_handler &eh, i8b e) {
    const i8b r = e - ndense;
    if (sparse.IX(2, r) == -1)
      k7vlld(eh, sparse, r, e, 0.0);
  }
  // Adds v at (e, c), c <= e. `cursor` carries the walk along a sparse row from one call to the next
  // (0: start at the head); a row's columns must then come in ascending order.
  void add(error_handler &eh, i8b e, i8b c, wp v, i8b &cursor) {
    if (e <= ndense) {
      dense(dense.lbound() - 1 + packed_index(e, c)) += v;
      return;
    }
    if (cursor == 0) {
      start_row(eh, e);
      if (eh.terminate)
        return;
      cursor = e - ndense;
    }
    k7vlli(eh, sparse, cursor, c, v);
  }
  // Equations 1..neq fit: the dense block holds ndense(ndense+1)/2 values and the container is a linked
  // list with a head for every sparse equation. False, with an internal error, otherwise.
  bool fits(error_handler &eh, i8b neq) const;
  // Marks sparse equation e absent: it takes no part in the solution, like a random effect fixed at 0.
  // A row that holds nothing yet (at most its diagonal cell, 0) gets the absent head (column -1, link
  // -2). A row that already holds something (the residual part's data, a response value) is eliminated
  // instead (head column 0, as the ordering and the factorisation leave such a row and its column out)
  // and its values are set to 0; true then, and its couplings in later rows must be cleared as well
  // (clear_columns).
  bool mark_absent(i8b e) {
    const i8b r = e - ndense, next = sparse.IX(2, r);
    const bool holds_data =
        sparse.X(r) != 0.0 || (next > 0 && (sparse.X(next) != 0.0 || sparse.IX(2, next) > 0));
    if (!holds_data) {
      sparse.IX(1, r) = -1;
      sparse.IX(2, r) = -2;
      return false;
    }
    sparse.IX(1, r) = 0;
    for (i8b c = r, steps = 0; c > 0 && c <= sparse.LX && steps <= sparse.LX; c = sparse.IX(2, c), ++steps)
      sparse.X(c) = 0.0;
    return true;
  }
  // Sets to 0 every cell of the sparse equations ndense + 1..neq whose column c has gone[c] set.
  void clear_columns(i8b neq, const std::vector<char> &gone);
};

} // namespace ondrel
