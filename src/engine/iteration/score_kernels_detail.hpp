// Helpers shared by the score kernels' sources: checked allocation, one row of the row server, and
// the guard that turns an exception of a callee into a message.
#pragma once

#include "engine/iteration/row_server.hpp"
#include "foundation/error_handler_type.hpp"

#include <exception>
#include <new>
#include <vector>

namespace ondrel::score_detail {

inline void memory_failure(error_handler &eh, i8b size) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
}

// v resized to n elements of `fill`; false (with -999 and `size`) when that fails.
template <class T> bool allocate(error_handler &eh, std::vector<T> &v, i8b n, i8b size, T fill = T{}) {
  try {
    v.assign(static_cast<std::size_t>(n > 0 ? n : 0), fill);
  } catch (const std::bad_alloc &) {
    memory_failure(eh, size);
    return false;
  }
  return true;
}

// a + b and a * b with overflow reported as a memory failure of the operands.
bool checked_sum(error_handler &eh, i8b a, i8b b, i8b &r);
bool checked_product(error_handler &eh, i8b a, i8b b, i8b &r);

// Row `row` (1-based) of a matrix of order `order`: values at vals[col - 1], columns at cols[0..count-1].
// False when the server failed or returned a row it cannot have (reported as an internal error).
bool fetch_row(error_handler &eh, const k7vvrw_fn &k7vvrw, i8b row, i8b order, wp *vals, i8b *cols,
               i8b &count, fspan1<const i8b> record, fspan2<const i8b> struc, ainv_mtxs &work, i8b code,
               const i8b *extra, const ainv_mtxs &amtxs, k7vvar_cursors &wv);

// The columns k.. of a table section, renumbered from 1.
inline fspan2<const i8b> columns_from(fspan2<const i8b> a, i8b k) {
  return fspan2<const i8b>(&a(a.lbound(1), k), a.lbound(1), a.ubound(1), 1, a.ubound(2) - k + 1, a.ld());
}

// Runs body(); an exception escaping it becomes a message (-999 for bad_alloc, else internal).
template <class F> void guarded(error_handler &eh, F &&body) {
  try {
    body();
  } catch (const std::bad_alloc &) {
    memory_failure(eh, 0);
  } catch (const std::exception &e) {
    eh.eht_add({.message = e.what(), .etype = ehs_internal});
  }
}

} // namespace ondrel::score_detail
