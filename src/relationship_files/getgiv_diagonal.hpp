// A relationship matrix that is diagonal: reported, stored as a diagonal known matrix and inverted
// element by element (zeros stay zero: a generalised inverse).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct ainv_mtx;

// "values " and the first four and last two of v(1..n) in G12.5, each existing value named once (all of
// them when n < 6, none for n = 0).
std::string diagonal_values_line(const farray1<wp> &v, i8b n);

// l_getgiv_create_and_invert_diagonal
//   out     entry      a diagonal entry (code 8) of order n holding the reciprocals, groups max(group, 0),
//                      ldet the sum of ln|v| over the non-zero values
//   in      n          order
//   in      ldet       the log-determinant the reader found (replaced by the computed one)
//   in/out  values     v(1..n); moved into the entry
//   in      group, add, tolerance, add_value, name: of the entry's options
//   in/out  severity   running severity
// Notes: "diagonal matrix of <n> rows from from <name>", the values line, the counts of negative,
// near-zero and zero values, and with add the "!ADD" notice. Never terminates but on allocation.
void l_getgiv_create_and_invert_diagonal(error_handler &eh, ainv_mtx &entry, i8b n, wp ldet,
                                         farray1<wp> &values, i8b group, i8b add, wp tolerance, wp add_value,
                                         std::string_view name, i8b &severity);

// l_invert_diagonal: the entry's values replaced by their reciprocals (0 and the missing value stay
// 0), its ldet set to the sum of ln|d| over the others; counts negative, near zero (0 < d <= tolerance)
// and zero values and reports them in one message at the running severity when any.
void l_invert_diagonal(error_handler &eh, ainv_mtx &entry, wp tolerance, i8b &severity);

} // namespace ondrel
