/*
 * Three helpers around the compressed-reverse store: a cursor-based look-up, a chain copy that
 * counts before it writes, and a permutation through a temporary copy.
 */
#include "engine/solver/k7vxij.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace ondrel {

namespace {
void not_as_expected(error_handler &eh) {
  eh.eht_add({.message = "representation of sparse matrix not as expected",
              .etype = ehs_internal,
              .routine = "K7VXIJ"});
}
} // namespace

wp k7vxij(error_handler &eh, const sparse_mtx_llist &store, i8b &pos, i8b key) {
  i8b i = pos;
  if (i < 1 || i > store.IX.ubound(2)) {
    not_as_expected(eh);
    return 0.0;
  }
  // A key past the row's last would otherwise be sought in the next row, whose keys restart low.
  while (store.IX(1, i) < key && i > 1) {
    if (store.IX(1, i - 1) < store.IX(1, i)) {
      not_as_expected(eh);
      return 0.0;
    }
    --i;
  }
  const i8b found = store.IX(1, i);
  if (found > key)
    return 0.0;
  if (found == key) {
    // With keys 1, 3, 7 at positions 9, 8, 7, seeking 3 from 9 returns X(8) and leaves pos at 7,
    // so look-ups in ascending key order never rescan.
    pos = i - 1;
    return store.X(i);
  }
  not_as_expected(eh);
  return 0.0;
}

void k7vxil(error_handler &eh, const sparse_mtx_llist &from, sparse_mtx_llist &to, i8b first, i8b &count) {
  count = 0;
  if (first <= 0)
    return;
  i8b g = 0;
  // The bound on g ends the count even if the links form a cycle.
  for (i8b p = first; p > 0 && g <= from.LX; p = from.IX(2, p))
    ++g;
  count = g;
  // Room for the whole chain is secured first, so a failed growth leaves no partial row.
  if (to.LX + g > to.SIZE) {
    to.spmt_reserve(eh, std::max<i8b>(g, 10), {.form = sm_compressed_reverse});
    if (eh.terminate)
      return;
  }
  i8b at = 0;
  for (i8b p = first, k = 0; k < g; p = from.IX(2, p), ++k)
    to.spmt_fast_add_compressed_rev(from.IX(1, p), from.X(p), at);
}

void k7vxxi(error_handler &eh, wp *x, const farray2<i8b> &IORD, i8b N) {
  if (N < 2)
    return;
  std::vector<wp> t;
  try {
    // Scattering in place would overwrite values not yet moved; t[k - 2] keeps the old x(k).
    t.assign(x + 1, x + N);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N, .routine = "K7VXXI"});
    return;
  }
  for (i8b k = 2; k <= N; ++k)
    x[IORD(2, k) - 1] = t[static_cast<std::size_t>(k - 2)];
}

} // namespace ondrel
