/*
 * Completes the solutions of the equations at the end of a range by substituting already solved
 * ones into the absorbed rows. The scan over the rows fixes s at the first row of two or more
 * entries that closes with key 0, and s then decides which keys count as solved for that row and
 * the later ones. Solutions are read and written in the same array, so those of the keys below s
 * must be in place before the call.
 */
#include "engine/iteration/k7vwve.hpp"

#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <string>

namespace ondrel {

namespace {

std::string text(i8b v) {
  return to_string_integer_i8b(v);
}

} // namespace

void k7vwve(error_handler &eh, fspan1<wp> solution, const sparse_mtx_llist &absorbed, i8b first_eq,
            i8b last_eq, fspan1<const i8b> row_end, fspan2<const i8b> equation_table) {
  eht_scope scope(eh, "K7VWVE");
  if (last_eq <= first_eq)
    return;
  // Row e starts just after row_end(e - 1), so first_eq itself must be in range although its row
  // is not visited.
  if (first_eq < row_end.lbound() || last_eq > row_end.ubound()) {
    add_internal_error(eh,
                       "the row ends " + text(row_end.lbound()) + " to " + text(row_end.ubound()) +
                           " do not cover equations " + text(first_eq) + " to " + text(last_eq),
                       last_eq);
    return;
  }
  const i8b stored = absorbed.IX.allocated() ? absorbed.IX.ubound(2) : 0;
  const i8b t1 = equation_table.lbound(2), t2 = equation_table.ubound(2);
  const i8b tr = equation_table.lbound(1) + 1;
  // The solution position of key k, 0 when the tables do not have it.
  auto position = [&](i8b k) -> i8b {
    if (k < t1 || k > t2)
      return 0;
    const i8b p = equation_table(tr, k);
    return p >= solution.lbound() && p <= solution.ubound() ? p : 0;
  };
  i8b s = 0, misplaced = 0;
  for (i8b e = first_eq + 1; e <= last_eq; ++e) {
    const i8b a = row_end(e - 1) + 1, z = row_end(e);
    if (z < a + 1)
      continue;
    if (a < 1 || z > stored || z > absorbed.X.ubound()) {
      add_internal_error(
          eh, "row " + text(e) + " ends at " + text(z) + ", beyond the " + text(stored) + " stored entries",
          e);
      return;
    }
    if (absorbed.IX(1, z) != 0) {
      if (s > 0)
        ++misplaced;
      continue;
    }
    if (s == 0)
      s = e;
    wp v = absorbed.X(z);
    i8b j = z - 1;
    // The first key at or above s stops the walk. With s = 5, keys 5, 2, 3, 0 and values 1, 2, 4,
    // 10, solutions of 0.5 for key 2 and 1 for key 3 give 10 - 4 - 1 = 5.
    for (; j >= a && absorbed.IX(1, j) < s; --j) {
      const i8b p = position(absorbed.IX(1, j));
      if (p == 0) {
        add_internal_error(
            eh, "row " + text(e) + " holds key " + text(absorbed.IX(1, j)) + ", which has no solution", e);
        return;
      }
      v -= absorbed.X(j) * solution(p);
    }
    // The row must hold a key of the trailing block ahead of the keys of earlier equations; a walk that
    // reaches the row's start would go on into the row before it.
    const i8b pe = position(e);
    if (j < a || pe == 0) {
      add_internal_error(
          eh, "trailing row " + text(e) + " holds no key from " + text(s) + " ahead of earlier keys", e);
      return;
    }
    solution(pe) = v;
  }
  if (misplaced > 0)
    eh.eht_add(
        {.message = "K7VWVE XFA Equation order error.", .etype = ehs_error, .terminate = true, .iv = 3015});
}

} // namespace ondrel
