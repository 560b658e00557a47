/*
 * Computes the matrix products, the in-place solve and the score shifts that an EM update of a
 * variance matrix needs, all on packed lower triangles. One index rule maps both halves of a
 * matrix to the same stored cell, so loops can read full rows while matrix results are formed for
 * the lower half only. Scratch space is obtained before the first write to an output, so a failed
 * allocation leaves the output as it was. The EM step feeds a modified copy of the scores through
 * the triple product and then adds the old matrix.
 */
#include "engine/iteration/em_kernels.hpp"

#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

// Positions count from 1, and swapping the subscripts when i < k makes (2, 3) and (3, 2) both give
// 3*2/2 + 2 = 5.
inline i8b pk(i8b i, i8b k) {
  return i >= k ? i * (i - 1) / 2 + k : k * (k - 1) / 2 + i;
}

// Element (i, k) of a packed view, either order.
template <class T> inline T &at(fspan1<T> a, i8b i, i8b k) {
  return a(a.lbound() - 1 + pk(i, k));
}

// n is the length allocated, while size is only the number reported on failure.
bool work_vector(error_handler &eh, std::vector<wp> &v, i8b n, i8b size) {
  try {
    v.assign(static_cast<std::size_t>(n > 0 ? n : 0), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
    return false;
  }
  return true;
}

} // namespace

void k7vemp(error_handler &eh, fspan1<wp> P, fspan1<const wp> G, fspan1<const wp> X, i8b n) {
  eht_scope scope(eh, "K7VEMP");
  std::vector<wp> w;
  if (!work_vector(eh, w, n, n))
    return;
  for (i8b i = 1; i <= n; ++i) {
    // w = X g, g column i of G.
    for (i8b j = 1; j <= n; ++j) {
      wp s = 0.0;
      for (i8b k = 1; k <= n; ++k)
        s += at(X, j, k) * at(G, i, k);
      w[static_cast<std::size_t>(j - 1)] = s;
    }
    // One w serves the whole of row i, which keeps the double product at order n^3 instead of n^4.
    for (i8b l = 1; l <= i; ++l) {
      wp s = 0.0;
      for (i8b k = 1; k <= n; ++k)
        s += at(G, l, k) * w[static_cast<std::size_t>(k - 1)];
      at(P, i, l) = s;
    }
  }
}

void k7vems(fspan1<const wp> A, fspan1<const wp> x, fspan1<wp> y, i8b n) {
  const i8b x0 = x.lbound() - 1, y0 = y.lbound() - 1;
  for (i8b i = 1; i <= n; ++i) {
    wp s = 0.0;
    for (i8b k = 1; k <= n; ++k)
      s += at(A, i, k) * x(x0 + k);
    y(y0 + i) = s;
  }
}

bool k7vemb(fspan1<wp> b, fspan1<wp> A, i8b n) {
  const i8b b0 = b.lbound() - 1;
  const auto B = [&](i8b i) -> wp & { return b(b0 + i); };
  if (n < 1)
    return true;
  if (n >= 2) {
    for (i8b m = n; m >= 2; --m) {
      const wp p = at(A, m, m);
      // Written as a negated test so that a NaN pivot is skipped too.
      if (!(p > 1e-8))
        continue;
      // The update touches only rows above m, so row m stays intact for the remaining j. With A
      // packed as (4, 2, 2) and b = (6, 4), f is 2/2 = 1 and both A(1, 1) and b(1) become 2; the
      // substitution then gives x(1) = 1 and x(2) = (4 - 2*1)/2 = 1.
      for (i8b j = 1; j <= m - 1; ++j) {
        const wp f = at(A, m, j) / p;
        if (f == 0.0)
          continue;
        for (i8b k = 1; k <= j; ++k)
          at(A, j, k) -= at(A, m, k) * f;
        B(j) -= f * B(m);
      }
    }
  }
  // The eliminated matrix is lower triangular in its rows' leading parts.
  B(1) /= at(A, 1, 1);
  for (i8b i = 2; i <= n; ++i) {
    wp s = B(i);
    for (i8b k = 1; k <= i - 1; ++k)
      s -= at(A, i, k) * B(k);
    B(i) = s / at(A, i, i);
  }
  for (i8b i = 1; i <= n; ++i)
    if (!std::isfinite(B(i)))
      return false;
  return true;
}

void k7vemm(error_handler &eh, fspan1<const wp> P, fspan1<wp> S, i8b n) {
  eht_scope scope(eh, "K7VEMM");
  const i8b np = n * (n + 1) / 2;
  std::vector<wp> R, v;
  if (!work_vector(eh, R, np, np) || !work_vector(eh, v, n, np))
    return;
  const i8b p0 = P.lbound() - 1;
  const auto p = [&](i8b i, i8b j) { return P(p0 + (j - 1) * n + i); };
  for (i8b h = 1; h <= n; ++h) {
    // v = row h of S P' = (P S)(., h) by symmetry.
    for (i8b k = 1; k <= n; ++k) {
      wp s = 0.0;
      for (i8b i = 1; i <= n; ++i)
        s += at(S, h, i) * p(k, i);
      v[static_cast<std::size_t>(k - 1)] = s;
    }
    // The terms gather in R because S is still read for every later h.
    for (i8b j = 1; j <= n; ++j)
      for (i8b k = 1; k <= j; ++k)
        R[static_cast<std::size_t>(pk(j, k) - 1)] += p(j, h) * v[static_cast<std::size_t>(k - 1)];
  }
  for (i8b k = 1; k <= np; ++k)
    S(S.lbound() - 1 + k) = R[static_cast<std::size_t>(k - 1)];
}

bool em_basic_step(error_handler &eh, fspan1<wp> out, fspan1<const wp> scores, fspan1<const wp> G, i8b n, wp q) {
  const i8b np = n * (n + 1) / 2;
  std::vector<wp> W, P;
  if (!work_vector(eh, W, np, np) || !work_vector(eh, P, np, np))
    return false;
  for (i8b k = 1; k <= np; ++k)
    W[static_cast<std::size_t>(k - 1)] = scores(scores.lbound() - 1 + k);
  // The diagonal cells are 1, 3, 6 and so on. With n = 1, G = 2, a score of 0.5 and q = 4, W is 1,
  // G W G is 4 and the result is 4/4 + 2 = 3.
  for (i8b k = 1; k <= n; ++k)
    W[static_cast<std::size_t>(k * (k + 1) / 2 - 1)] *= 2.0;
  k7vemp(eh, fspan1<wp>(P), G, fspan1<const wp>(W), n);
  if (eh.terminate)
    return false;
  for (i8b k = 1; k <= np; ++k)
    out(out.lbound() - 1 + k) = P[static_cast<std::size_t>(k - 1)] / q + G(G.lbound() - 1 + k);
  return true;
}

void em_score_correction(fspan1<wp> SCORES, fspan1<const wp> S, const farray2<i8b> &AIMAP,
                         const farray1<i8b> &PCON, i8b NAI, i8b F, i8b NP, const farray1<wp> &now,
                         const farray1<wp> &before) {
  const i8b s0 = SCORES.lbound() - 1, a0 = S.lbound() - 1;
  for (i8b k = F; k <= F + NP - 1; ++k) {
    const wp delta = now(k) - before(k);
    const i8b r = AIMAP(1, k);
    for (i8b j = 1; j <= NAI; ++j)
      if (j != r && PCON(AIMAP(2, j)) <= 9)
        SCORES(s0 + j) -= S(a0 + pk(j, r)) * delta;
  }
}

} // namespace ondrel
