/*
 * Forms a Wald F value by gathering the block rows with a non-zero response entry into a small
 * packed matrix M and vector v, then taking the quadratic form of v in the inverse of M. One or
 * two rows are solved in closed form; larger blocks are inverted in place by k7vsmi. An early exit
 * returns 0, which by itself does not tell the caller the reason.
 */
#include "fit/wald/aotss.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/alloc_utils.hpp"

#include <vector>

namespace ondrel {

namespace {

wp element(fspan1<const wp> A, i8b i, i8b j) {
  return A(A.lbound() - 1 + packed_index_sym(i, j));
}

} // namespace

wp aotss(error_handler &eh, fspan1<const wp> A, i8b first, i8b size, i8b q) {
  eht_scope scope(eh, "AOTSS");
  const wp s = element(A, 1, 1);
  if (s <= 0.0 || q <= 0)
    return 0.0;
  std::vector<i8b> rows_and_work;
  std::vector<wp> vm; // v(1..q), then M packed
  if (!alloc_guarded(eh, q, 2 * q, sizeof(i8b),
                     [&] { rows_and_work.assign(static_cast<std::size_t>(2 * q), 0); }))
    return 0.0;
  if (!alloc_guarded(eh, q, q * (q + 3) / 2, sizeof(wp),
                     [&] { vm.assign(static_cast<std::size_t>(q * (q + 3) / 2), 0.0); }))
    return 0.0;
  fspan1<i8b> sel(rows_and_work.data(), 1, q);
  fspan1<wp> v(vm.data(), 1, q);
  fspan1<wp> M(vm.data() + q, 1, packed_length(q));

  i8b r = 0;
  for (i8b i = first; i < first + size; ++i) {
    const wp rhs = element(A, i, 1);
    if (rhs == 0.0)
      continue;
    // Tested before sel, v and M are written, because they have room for q rows only.
    if (++r > q)
      return 0.0;
    // Must be set before the inner loop, whose last pass, k = r, reads it for the diagonal.
    sel(r) = i;
    v(r) = rhs;
    for (i8b k = 1; k <= r; ++k)
      M(packed_index(r, k)) = element(A, i, sel(k));
  }
  if (r < q)
    return 0.0;

  wp t = 0.0;
  if (q == 1) {
    if (M(1) == 0.0)
      return 0.0;
    t = v(1) * v(1) / M(1);
  } else if (q == 2) {
    const wp m11 = M(1), m21 = M(2), m22 = M(3);
    const wp det = m11 * m22 - m21 * m21;
    if (det == 0.0)
      return 0.0;
    // With M = (2, 1, 3) and v = (1, 2), det is 5 and t is (3 - 4 + 8) / 5 = 1.4.
    t = (m22 * v(1) * v(1) - 2.0 * m21 * v(1) * v(2) + m11 * v(2) * v(2)) / det;
  } else {
    fspan1<i8b> ipvt = sel; // the selected rows are no longer needed
    fspan1<i8b> index(rows_and_work.data() + q, 1, q);
    wp ldet = 0.0;
    i8b mode = 0, n = q, nneg = 0;
    k7vsmi(eh, M, ldet, ipvt, index, mode, n, nneg);
    if (eh.terminate || mode > 0)
      return 0.0;
    // M now holds the inverse. Only its lower triangle is stored, so an off-diagonal product
    // counts twice.
    for (i8b k = 1; k <= q; ++k) {
      t += v(k) * v(k) * M(packed_index(k, k));
      for (i8b j = 1; j < k; ++j)
        t += 2.0 * v(k) * v(j) * M(packed_index(k, j));
    }
  }
  return t / s / static_cast<wp>(q);
}

} // namespace ondrel
