/*
 * Two separate entry points work on factor loadings through the same eigenvalue routine, k7vvev.
 * One turns the eigenvectors of Λ'Λ into an orthonormal rotation and applies it to the loadings;
 * the other derives loadings and ψ from a given matrix. Workspace is local to each call, and the
 * caller's array is written only after the decomposition succeeds, so an early return leaves it as
 * it was.
 */
#include "engine/structures/xfa_rotation.hpp"

#include "engine/structures/k7vvev.hpp"
#include "engine/structures/packed_triangle.hpp"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// At least one element is allocated even for len 0; a failure reports the size in report, not len.
bool sized(error_handler &eh, std::vector<wp> &v, i8b len, i8b report) {
  try {
    v.assign(static_cast<std::size_t>(std::max<i8b>(len, 1)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = report});
    return false;
  }
  return true;
}

// The columns of the k x k matrix V made orthonormal again in their order, so that the rotation
// leaves Λ Λ' unchanged to rounding whatever the accuracy of the eigenvectors.
void orthonormalise(std::vector<wp> &V, i8b k) {
  const auto at = [&](i8b i, i8b j) -> wp & { return V[static_cast<std::size_t>((j - 1) * k + i - 1)]; };
  // Each projection uses the column as already reduced by the earlier ones, and the second pass
  // removes what rounding left behind in the first. A column of zero length stays zero rather than
  // being divided.
  for (int pass = 0; pass < 2; ++pass)
    for (i8b j = 1; j <= k; ++j) {
      for (i8b c = 1; c < j; ++c) {
        wp d = 0.0;
        for (i8b i = 1; i <= k; ++i)
          d += at(i, c) * at(i, j);
        for (i8b i = 1; i <= k; ++i)
          at(i, j) -= d * at(i, c);
      }
      wp s = 0.0;
      for (i8b i = 1; i <= k; ++i)
        s += at(i, j) * at(i, j);
      s = std::sqrt(s);
      if (s > 0.0)
        for (i8b i = 1; i <= k; ++i)
          at(i, j) /= s;
    }
}

} // namespace

void k7vvxfar(error_handler &eh, fspan1<wp> loadings, i8b t, i8b k) {
  eht_scope scope(eh, "K7VVXFAR");
  if (t < 1 || k < 1 || loadings.size() < t * k)
    return;
  std::vector<wp> V, values, scaled;
  if (!sized(eh, V, k * k, k) || !sized(eh, values, k, k) || !sized(eh, scaled, k * k, k))
    return;
  const auto L = [&](i8b i, i8b f) -> wp & { return loadings(loadings.lbound() + (f - 1) * t + i - 1); };
  const auto v = [&](i8b i, i8b j) -> wp & { return V[static_cast<std::size_t>((j - 1) * k + i - 1)]; };
  for (i8b a = 1; a <= k; ++a)
    for (i8b b = 1; b <= k; ++b) {
      wp s = 0.0;
      for (i8b i = 1; i <= t; ++i)
        s += L(i, a) * L(i, b);
      v(a, b) = s;
    }
  i8b status = 0;
  k7vvev(eh, k, k, k, fspan1<wp>(V), fspan1<wp>(values), fspan1<wp>(scaled), status);
  if (eh.terminate || status != 0)
    return;
  orthonormalise(V, k);
  for (i8b j = 1; j <= k; ++j) {
    bool pivoted = true;
    // A swap is made only for a strictly larger |v(j, j)|, so the loop must end. With columns
    // (0.6, 0.8) and (0.8, -0.6), the two change places and the diagonal 0.8 is the largest of its
    // column. Swaps and sign changes keep V orthonormal.
    for (;;) {
      wp largest = 0.0;
      for (i8b i = j; i <= k; ++i)
        largest = std::max(largest, std::abs(v(i, j)));
      if (!(std::abs(v(j, j)) < largest))
        break;
      i8b c = j + 1;
      while (c <= k && !(std::abs(v(j, c)) > std::abs(v(j, j))))
        ++c;
      if (c > k) {
        eh.eht_add({.message = "Failed to rotate XFA loadings", .etype = ehs_error});
        pivoted = false;
        break;
      }
      for (i8b i = 1; i <= k; ++i)
        std::swap(v(i, j), v(i, c));
    }
    if (pivoted && v(j, j) < 0.0)
      for (i8b i = 1; i <= k; ++i)
        v(i, j) = -v(i, j);
  }
  // Each new loading needs all k old ones of its row, so the row is built aside before it is
  // written back.
  std::vector<wp> row(static_cast<std::size_t>(k));
  for (i8b i = 1; i <= t; ++i) {
    for (i8b f = 1; f <= k; ++f) {
      wp s = 0.0;
      for (i8b a = 1; a <= k; ++a)
        s += L(i, a) * v(a, f);
      row[static_cast<std::size_t>(f - 1)] = s;
    }
    for (i8b f = 1; f <= k; ++f)
      L(i, f) = row[static_cast<std::size_t>(f - 1)];
  }
  for (i8b f = 1; f <= k; ++f) {
    i8b positive = 0;
    for (i8b i = 1; i <= t; ++i)
      positive += L(i, f) > 0.0 ? 1 : 0;
    // For t = 5 the limit is 2: one positive loading gets the factor negated, two keep it. Zeros
    // count as not positive.
    if (positive < t / 2)
      for (i8b i = 1; i <= t; ++i)
        L(i, f) = -L(i, f);
  }
}

void us2xfa(error_handler &eh, fspan1<const wp> unstructured, i8b t, fspan1<wp> out, i8b k) {
  eht_scope scope(eh, "US2XFA");
  if (t > 20 || t < 1 || k < 1 || k > t || unstructured.size() < packed_length(t) || out.size() < (k + 1) * t)
    return;
  std::vector<wp> A, values, scaled;
  if (!sized(eh, A, t * t, t * t) || !sized(eh, values, t, t * t) || !sized(eh, scaled, t * t, t * t))
    return;
  const auto g = [&](i8b i, i8b j) {
    return unstructured(unstructured.lbound() - 1 + packed_index_sym(i, j));
  };
  // Adding 1 to the diagonal raises each eigenvalue by 1 and leaves the eigenvectors alone; mu
  // takes it off again below.
  for (i8b i = 1; i <= t; ++i)
    for (i8b j = 1; j <= t; ++j)
      A[static_cast<std::size_t>((j - 1) * t + i - 1)] = g(i, j) + (i == j ? 1.0 : 0.0);
  i8b status = 0;
  k7vvev(eh, t, t, k, fspan1<wp>(A), fspan1<wp>(values), fspan1<wp>(scaled), status);
  if (eh.terminate || status != 0)
    return;
  const auto o = [&](i8b p) -> wp & { return out(out.lbound() + p - 1); };
  for (i8b f = 1; f <= k; ++f) {
    const wp mu = values[static_cast<std::size_t>(f - 1)] - 1.0;
    wp s = 0.0;
    for (i8b i = 1; i <= t; ++i) {
      const wp u = A[static_cast<std::size_t>((f - 1) * t + i - 1)];
      s += u * u;
    }
    if (!(s > 1e-8))
      continue;
    // A factor whose eigenvalue is not positive explains nothing: zero loadings.
    const wp w = mu > 0.0 ? std::sqrt(mu / s) : 0.0;
    // Dividing by s makes the squared loadings add up to mu whatever the eigenvector's length: mu
    // = 4 and s = 4 give w = 1 and a sum of 4.
    for (i8b i = 1; i <= t; ++i)
      o(f * t + i) = A[static_cast<std::size_t>((f - 1) * t + i - 1)] * w;
  }
  // ψ is computed last because it is what the finished loadings leave of the diagonal.
  for (i8b i = 1; i <= t; ++i) {
    wp s = 0.0;
    for (i8b f = 1; f <= k; ++f)
      s += o(f * t + i) * o(f * t + i);
    o(i) = g(i, i) - s;
  }
}

} // namespace ondrel
