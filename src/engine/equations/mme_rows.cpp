#include "engine/equations/mme_rows.hpp"

#include "foundation/to_string_utilities.hpp"

#include <string>

namespace ondrel {

bool mme_rows::fits(error_handler &eh, i8b neq) const {
  const i8b heads = neq - ndense;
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

} // namespace ondrel
