/*
 * Builds the per-field constants in one running pass over the data fields, and rotates the mv
 * term, found by its code in row 1 of INTER, to the end of the model order.
 */
#include "job/design/factor_constants.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <new>

namespace ondrel {

void initialise_inter_faconst(error_handler &eh, i8b NFACT, i8b pedigree_size, farray1<i8b> &FLEVEL,
                              const farray1<i8b> &NLEV, farray2<i8b> &INTER, farray1<wp> &FACONST,
                              const farray1<std::string> &FACTOR) {
  eht_scope scope(eh, "INITIALISE_INTER_FACONST");
  const i8b n = std::max<i8b>(NFACT, 0);
  INTER.deallocate();
  FACONST.deallocate();
  try {
    INTER.allocate(1, 4, 1, n);
    FACONST.allocate(1, n, 0.0);
  } catch (const std::bad_alloc &) {
    INTER.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = NFACT});
    return;
  }
  i8b s = 0;
  for (i8b t = 1; t <= n; ++t) {
    // Only fields of two or more columns are tested, which also avoids a remainder by 0: 4 columns
    // with 12 levels pass, with 10 they fail.
    if (NLEV(t) >= 2 && FLEVEL(t) % NLEV(t) != 0) {
      eh.eht_add({.message = "invalid definition for " + std::string(rtrim_view(FACTOR(t))),
                  .etype = ehs_error,
                  .terminate = true});
      return;
    }
    // Stored before FLEVEL may be replaced by the pedigree size, so row 1 keeps the -1.
    INTER(1, t) = FLEVEL(t);
    // Columns used by the fields before t: widths 1, 3, 1 give offsets 0, 1, 4.
    INTER(3, t) = s;
    if (FLEVEL(t) == -1) {
      INTER(2, t) = -1;
      if (NLEV(t) == 1) {
        FLEVEL(t) = pedigree_size;
        INTER(4, t) = 1;
      }
    }
    s += NLEV(t);
  }
}

namespace {

template <class T> void l_shift_array(farray1<T> &a, i8b k, i8b n) {
  if (!a.allocated() || a.lbound() > k || a.ubound() < n)
    return;
  std::rotate(&a(k), &a(k) + 1, &a(n) + 1);
}

} // namespace

void shift_mv_to_end(i8b NFACTP, const farray2<i8b> &INTER, farray1<i8b> &NEWORD, farray1<i8b> &first,
                     farray1<i8b> &second, farray1<wp> &reals) {
  if (NFACTP < 2 || NEWORD.size() < NFACTP)
    return;
  for (i8b k = 1; k < NFACTP; ++k) {
    const i8b t = NEWORD(k);
    if (t > 0 && t <= INTER.ubound(2) && INTER(1, t) == -4) {
      // The entries behind k close up by one and the term lands at NFACTP; a second mv term is not
      // looked for.
      l_shift_array(NEWORD, k, NFACTP);
      l_shift_array(first, k, NFACTP);
      l_shift_array(second, k, NFACTP);
      l_shift_array(reals, k, NFACTP);
      return;
    }
  }
}

} // namespace ondrel
