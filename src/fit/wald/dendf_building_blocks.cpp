/*
 * Works on symmetric matrices stored as packed lower triangles, with the response in row and
 * column 1. The incremental tests alternate between aotss, which reads the block of one term, and
 * k7vkdr, which then sweeps that term out of a private copy, so the order of the terms decides
 * their F values. The Kenward-Roger adjustment is separate: it builds one product matrix per
 * variance parameter and subtracts the weighted pairs from the second-order sum before correcting
 * the coefficient matrix.
 */
#include "fit/wald/dendf_building_blocks.hpp"

#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/aotss.hpp"
#include "foundation/alloc_utils.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

namespace {

// Element (i, j), i >= j, of a packed view from its own lower bound.
template <class T> T &at(fspan1<T> p, i8b i, i8b j) {
  return p(p.lbound() - 1 + packed_index(i, j));
}

} // namespace

void k7vkds(fspan1<wp> P, i8b n, wp s, fspan1<const wp> v) {
  if (n < 1)
    return;
  at(P, 1, 1) = s;
  for (i8b i = 2; i <= n; ++i)
    at(P, i, 1) = v(i);
}

void k7vkzr(fspan1<const wp> D, fspan2<wp> A, i8b f, i8b k, i8b n) {
  if (k < 0 || n < 1)
    return;
  for (i8b c = 0; c <= k; ++c) {
    fspan1<wp> col(A.data() + (c - A.lbound(2)) * A.ld(), 1, f);
    at(col, 1, 1) = 0.0;
    for (i8b i = 2; i <= n; ++i) {
      if (D(i) == 0.0) {
        for (i8b j = 1; j <= i; ++j)
          at(col, i, j) = 0.0;
        continue;
      }
      // A kept row loses only its couplings to aliased equations; j starts at 2, so its response
      // entry stays.
      for (i8b j = 2; j < i; ++j)
        if (D(j) == 0.0)
          at(col, i, j) = 0.0;
    }
  }
}

void k7vkdr(error_handler &eh, fspan1<wp> C, i8b /*len*/, i8b n, i8b first, i8b last) {
  eht_scope scope(eh, "K7VKDR");
  if (first <= last && (first < 2 || last > n || C.size() < packed_length(n))) {
    eh.eht_add({.message = "equations to absorb lie outside the matrix", .etype = ehs_internal, .iv = last});
    return;
  }
  std::vector<wp> work;
  if (!alloc_guarded(eh, n, n, sizeof(wp),
                     [&] { work.assign(static_cast<std::size_t>(std::max<i8b>(n, 0)), 0.0); }))
    return;
  if (first > last || n < 2)
    return;
  wp *c = C.data() - 1; // c[packed_index(i, j)]
  wp *w = work.data() - 1;
  for (i8b h = first; h <= last; ++h) {
    const i8b hh = packed_index(h, h);
    const wp d = c[hh];
    // Clearing the pivot first makes the loop below pass over equation h itself, which is how its
    // response entry survives.
    c[hh] = 0.0;
    if (d == 0.0)
      continue;
    const wp rh = c[packed_index(h, 1)];
    for (i8b j = 2; j <= n; ++j) {
      const i8b row = packed_index(j, 0);
      if (c[row + j] == 0.0) {
        w[j] = 0.0;
        continue;
      }
      const i8b hj = packed_index_sym(h, j);
      const wp u = c[hj];
      c[hj] = 0.0;
      // With d = 4, rh = 8 and u = 2, a response entry of 10 becomes 10 - 8 * 2 / 4 = 6, and below
      // a diagonal of 5 becomes 5 - 0.5 * 2 = 4.
      c[row + 1] -= rh * u / d;
      w[j] = u / d;
      if (u == 0.0)
        continue;
      wp *cj = c + row;
      // Since j rises, w[2..j] are already set for this pivot, and equations with a zero diagonal
      // have w = 0 and so change nothing.
      for (i8b k = 2; k <= j; ++k)
        cj[k] -= w[k] * u;
    }
  }
}

void k7vkai(error_handler &eh, fspan1<const wp> C, i8b len, i8b n, fspan1<wp> F, fspan1<const i8b> df,
            fspan1<const i8b> sizes, i8b nterms) {
  eht_scope scope(eh, "K7VKAI");
  i8b t = nterms;
  // Drops trailing terms until the rest fit beside the response equation: with n = 6 and sizes 2,
  // 3, 4 the totals are 9, then 5, so t = 2.
  for (; t > 0; --t) {
    i8b total = 0;
    for (i8b k = 1; k <= t; ++k)
      total += sizes(k);
    if (total < n)
      break;
  }
  std::vector<wp> work;
  if (!alloc_guarded(eh, len, len, sizeof(wp),
                     [&] { work.assign(C.data(), C.data() + std::max<i8b>(len, 0)); }))
    return;
  fspan1<wp> copy(work);
  i8b g = 1;
  for (i8b k = 1; k <= t; ++k) {
    if (df(k) > 0) {
      F(k) = aotss(eh, copy, g + 1, sizes(k), df(k));
      if (eh.terminate)
        return;
    }
    // A term without numerator DF is not tested but is still absorbed, so later terms are adjusted
    // for it. The last term is not absorbed, as nothing reads the copy afterwards.
    if (k != t) {
      k7vkdr(eh, copy, len, n, g + 1, g + sizes(k));
      if (eh.terminate)
        return;
    }
    g += sizes(k);
  }
}

void k7vkpa(error_handler &eh, fspan1<wp> D0, fspan2<const wp> D, i8b f, i8b g, fspan1<const wp> GP,
            fspan1<const wp> CA, fspan1<wp> R, i8b /*nterms*/, fspan1<const i8b> /*sizes*/, i8b u,
            fspan1<const wp> VW, i8b K, wp s2, i8b c) {
  eht_scope scope(eh, "K7VKPA");
  fspan1<wp> R1(R.data(), 1, f);
  for (i8b e = 1; e <= f; ++e)
    R1(e) = CA(CA.lbound() - 1 + e);
  for (i8b i = 1; i <= u; ++i)
    at(R1, i, 1) = 0.0;
  fspan1<const wp> Ct(R1); // C~ until step 6 overwrites the adjusted rows

  std::vector<i8b> list;
  if (!alloc_guarded(eh, g - 1, std::max<i8b>(g - 1, 0), sizeof(i8b),
                     [&] { list.reserve(static_cast<std::size_t>(std::max<i8b>(g - 1, 0))); }))
    return;
  for (i8b a = 1; a < g; ++a)
    if (GP(a) != missing_value)
      list.push_back(a);
  const i8b M = std::min<i8b>(static_cast<i8b>(list.size()), K + 1);

  std::vector<wp> wstore, tstore;
  if (!alloc_guarded(eh, 0, u * u, sizeof(wp),
                     [&] { wstore.assign(static_cast<std::size_t>(u * u), 0.0); }) ||
      !alloc_guarded(eh, 0, f * std::max<i8b>(g, 0), sizeof(wp),
                     [&] { tstore.assign(static_cast<std::size_t>(f * std::max<i8b>(g, 0)), 0.0); }))
    return;
  fspan2<wp> W(wstore.data(), 1, u, 1, u);
  // Indexed by parameter number, not by list position, so the store also has room for excluded
  // parameters.
  auto T = [&](i8b a) { return fspan1<wp>(tstore.data() + (a - 1) * f, 1, f); };
  auto vw = [&](i8b a, i8b b) { return VW(VW.lbound() - 1 + packed_index_sym(a, b)); };

  fspan1<wp> d0(D0.data(), 1, f);
  k7vvaa_inplace(d0, Ct, W, u);
  for (i8b i = 1; i <= M; ++i) {
    const i8b a = list[static_cast<std::size_t>(i - 1)];
    // The scale parameter reads no derivative column; its product matrix is simply C~ / s2.
    if (a == c) {
      fspan1<wp> Ta = T(a);
      for (i8b e = 1; e <= f; ++e)
        Ta(e) = Ct(e) / s2;
      for (i8b j = 1; j <= i; ++j) {
        const i8b b = list[static_cast<std::size_t>(j - 1)];
        // Each unordered pair is met once, with b at or before a in the list, so a mixed pair
        // weighs twice as much as a parameter with itself. The k7vvas call below keeps the same
        // ratio with 1 and 1/2.
        const wp factor = (b == a ? 1.0 : 2.0) * vw(a, b) / s2;
        fspan1<wp> Tb = T(b);
        for (i8b e = 1; e <= f; ++e)
          d0(e) -= factor * Tb(e);
      }
    } else {
      fspan1<const wp> Da(D.data() + (a - D.lbound(2)) * D.ld(), 1, f);
      k7vvaa(T(a), Ct, Da, W, u);
      for (i8b j = 1; j <= i; ++j) {
        const i8b b = list[static_cast<std::size_t>(j - 1)];
        // W is the only matrix through which parameter a reaches this call, so k7vvaa for a has to
        // run just before the loop.
        k7vvas(d0, -vw(a, b) / (b == a ? 2.0 : 1.0), T(b), W, u);
      }
    }
  }
  for (i8b i = 2; i <= u; ++i) {
    // Row i is still unadjusted when its diagonal is tested, because a pass changes only its own
    // row.
    if (at(R1, i, i) <= 1e-12)
      continue;
    for (i8b j = 2; j <= i; ++j)
      at(R1, i, j) += 2.0 * at(d0, i, j);
  }
}

} // namespace ondrel
