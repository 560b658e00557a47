/*
 * Turns a vector of diagonal values into an inverted diagonal known matrix. The creating routine
 * reports the order and a sample of the values, hands the vector to the entry, applies the
 * diagonal addition in place and then calls the inverter, which overwrites each value and sets the
 * log-determinant. The order matters: the sample is taken while the caller's vector still holds
 * the values, and the addition must precede the reciprocals.
 */
#include "relationship_files/getgiv_diagonal.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

std::string diagonal_values_line(const farray1<wp> &v, i8b n) {
  std::string line = "values ";
  auto add = [&](i8b i) { line += to_string_real_wp(v(i), "G12.5") + ", "; };
  // At n = 5 the short form would show value 4 twice, as one of the first four and one of the last
  // two, so it starts at n = 6.
  if (n < 6) {
    for (i8b i = 1; i <= n; ++i)
      add(i);
    return line;
  }
  for (i8b i = 1; i <= 4; ++i)
    add(i);
  line += " ... ";
  add(n - 1);
  add(n);
  return line;
}

void l_invert_diagonal(error_handler &eh, ainv_mtx &entry, wp tolerance, i8b &severity) {
  const i8b n = entry.nrow;
  entry.ldet = 0.0;
  if (n <= 0)
    return;
  i8b negative = 0, near_zero = 0, zero = 0;
  wp sum = 0.0;
  for (i8b i = 1; i <= n; ++i) {
    wp &d = entry.AINV(i);
    // The missing value marks an empty row, as in the dense route: a zero, not a huge negative inverse.
    if (d == 0.0 || d == missing_value) {
      ++zero;
      d = 0.0;
      continue;
    }
    // Negative and near-zero values are only counted; they are still inverted and still enter the
    // log-determinant.
    if (d < 0.0)
      ++negative;
    else if (d <= tolerance)
      ++near_zero;
    // The absolute value lets negative elements contribute: 2, -4 and 0 become 0.5, -0.25 and 0,
    // with ldet = ln 2 + ln 4 = 2.079.
    sum += std::log(std::fabs(d));
    d = 1.0 / d;
  }
  entry.ldet = sum;
  if (negative + near_zero + zero > 0) {
    eh.eht_add({.message = "this matrix has " + to_string_integer_i8b(negative) + " negative, " +
                           to_string_integer_i8b(near_zero) + " near zero and " +
                           to_string_integer_i8b(zero) + " zero values on the diagonal",
                .etype = severity});
    severity = ehs_continuation;
  }
}

void l_getgiv_create_and_invert_diagonal(error_handler &eh, ainv_mtx &entry, i8b n, wp ldet,
                                         farray1<wp> &values, i8b group, i8b add, wp tolerance, wp add_value,
                                         std::string_view name, i8b &severity) {
  eht_scope scope(eh, "L_GETGIV_CREATE_AND_INVERT_DIAGONAL");
  entry = ainv_mtx{};
  eh.eht_add({.message = "diagonal matrix of " + to_string_integer_i8b(n) + " rows from from " +
                         std::string(rtrim_view(name)),
              .etype = ehs_note});
  severity = ehs_continuation;
  eh.eht_add({.message = diagonal_values_line(values, n), .etype = ehs_continuation});
  entry.amtx_create(eh, storage_diagonal,
                    {.nrow = n, .ngroups = std::max<i8b>(group, 0), .ldet = ldet, .values = &values});
  if (eh.terminate)
    return;
  if (add >= 1)
    for (i8b i = 1; i <= n; ++i) {
      wp &d = entry.AINV(i);
      // Empty rows are skipped so that they remain zeros for the inverter instead of becoming
      // 1/add_value.
      if (d != 0.0 && d != missing_value)
        d += add_value;
    }
  l_invert_diagonal(eh, entry, tolerance, severity);
  if (add >= 1)
    eh.eht_add({.message = "!ADD " + to_string_integer_i8b(add) + " has instructed Ondrel to add " +
                           to_string_real_wp(add_value, "F10.6") + " to non-zero diagonal",
                .etype = ehs_notice});
}

} // namespace ondrel
