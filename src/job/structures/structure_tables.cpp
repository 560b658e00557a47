/*
 * Grows the parameter vectors and the structure table to a wanted size and blanks the structures
 * named by a packed code. The growing functions do nothing once eh.terminate is set, so calls can
 * be chained and the flag tested after the last one.
 */
#include "job/structures/structure_tables.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/structures/structure_formation.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// Room for `wanted` elements from `lb`, by the growth rule of the parameter arrays.
template <class T> void grow_to(error_handler &eh, farray1<T> &a, i8b lb, i8b wanted) {
  if (eh.terminate || wanted < 0)
    return;
  if (!a.allocated()) {
    alloc_guarded(eh, wanted, wanted, sizeof(T), [&] { a.allocate(lb, lb + wanted - 1); });
    return;
  }
  if (a.size() >= wanted)
    return;
  // Ten elements with 12 wanted become 20; with 25 wanted they become 25.
  const i8b size = std::max(wanted, sat_mul(2, a.size()));
  alloc_guarded(eh, size, size, sizeof(T), [&] { a.resize_upper(a.lbound() + size - 1); });
}

} // namespace

void grow_gamma_arrays(error_handler &eh, i8b k, i8b n, farray1<wp> &GAMMAS, farray1<i8b> &GCON,
                       farray1<i8b> *GTYPE) {
  const i8b wanted = n + k;
  grow_to(eh, GAMMAS, 1, wanted);
  grow_to(eh, GCON, 1, wanted);
  // GTYPE starts at 0, so n + k = 5 asks for six elements, indices 0 to 5.
  if (GTYPE != nullptr)
    grow_to(eh, *GTYPE, 0, wanted + 1);
}

void nullstr(farray1<wp> &GAMMAS, farray1<i8b> &GCON, i8b code, farray2<i8b> &STRUC) {
  if (code < 10001 || !STRUC.allocated())
    return;
  // Code 30007 gives m = 3 and f = 7, so columns 9, 8 and 7 are cleared in that order.
  const i8b m = code / 10000, f = code % 10000;
  for (i8b s = f + m - 1; s >= f; --s) {
    if (s < STRUC.lbound(2) || s > STRUC.ubound(2))
      continue;
    const i8b p = STRUC(struc_nparam, s), first = STRUC(struc_first_param, s);
    for (i8b i = first; p > 0 && i < first + p; ++i) {
      if (i < 1 || i > GAMMAS.ubound() || i > GCON.ubound())
        continue;
      GAMMAS(i) = missing_value;
      GCON(i) = gcon_fixed;
    }
    // Zeroed only after the loop has used p and first; a second call on the same code then finds
    // no parameters to change.
    STRUC(struc_nparam, s) = STRUC(struc_class, s) = STRUC(struc_first_param, s) = 0;
  }
}

i8b struc_at(const structure_tables &st, i8b row, i8b s) {
  return s >= 1 && st.STRUC.allocated() && s <= st.STRUC.ubound(2) ? st.STRUC(row, s) : 0;
}

void grow_struc(error_handler &eh, farray2<i8b> &STRUC, i8b columns) {
  if (eh.terminate)
    return;
  if (!STRUC.allocated()) {
    alloc_guarded(eh, columns, sat_mul(struc_rows, columns), sizeof(i8b),
                  [&] { STRUC.allocate(1, struc_rows, 1, std::max<i8b>(columns, 0)); });
    return;
  }
  if (STRUC.ubound(2) >= columns)
    return;
  const i8b want = std::max(columns, sat_mul(2, STRUC.extent(2)));
  alloc_guarded(eh, want, sat_mul(struc_rows, want), sizeof(i8b),
                [&] { STRUC.resize_columns(STRUC.lbound(2) + want - 1); });
}

} // namespace ondrel
