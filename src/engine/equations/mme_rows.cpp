/*
 * Bounds check and column clearing for the assembled equations. fits compares the stores with the
 * equation count, and clear_columns finishes what mark_absent began by zeroing the couplings that
 * other sparse rows still hold.
 */
#include "engine/equations/mme_rows.hpp"

#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <string>

namespace ondrel {

bool mme_rows::fits(error_handler &eh, i8b neq) const {
  const i8b heads = neq - ndense;
  // With neq 5 and ndense 3 this asks for 6 packed values and 2 heads. Without sparse equations
  // the container is not looked at.
  const bool ok = ndense >= 0 && neq >= 1 && dense.size() >= packed_length(ndense) &&
                  (heads <= 0 || (sparse.sm_type == sm_linked_list && sparse.LX >= heads &&
                                  sparse.IX.allocated() && sparse.X.allocated()));
  if (!ok)
    eh.eht_add({.message = "the equations do not fit: " + to_string_integer_i8b(neq) + " equations, " +
                           to_string_integer_i8b(ndense) + " dense in " +
                           to_string_integer_i8b(dense.size()) + " values, " +
                           to_string_integer_i8b(sparse.LX) + " sparse cells in use (form " +
                           to_string_integer_i8b(sparse.sm_type) + ")",
                .etype = ehs_internal,
                .iv = neq});
  return ok;
}

void mme_rows::clear_columns(i8b neq, const std::vector<char> &gone) {
  const i8b heads = std::min(neq - ndense, sparse.LX);
  const auto leaves = [&](i8b c) {
    return c >= 1 && c < static_cast<i8b>(gone.size()) && gone[static_cast<std::size_t>(c)] != 0;
  };
  for (i8b r = 1; r <= heads; ++r) {
    // Only cells after the head are tested. Values become 0 but links and columns stay, so the
    // chains keep their shape.
    if (leaves(ndense + r))
      continue;
    // The chain is at most as long as the cells in use; a link out of them ends the walk.
    for (i8b c = sparse.IX(2, r), steps = 0; c > 0 && c <= sparse.LX && steps < sparse.LX;
         c = sparse.IX(2, c), ++steps)
      if (leaves(sparse.IX(1, c)))
        sparse.X(c) = 0.0;
  }
}

} // namespace ondrel
