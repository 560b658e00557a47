#include "engine/structures/k7vvev.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

using vec = std::vector<wp>;

// Eigenvalues of equal value to this relative width share a cluster whose vectors are made orthogonal.
constexpr wp cluster_width = 1e-6;
constexpr wp pivot_floor = 1e-13;

// The tridiagonal form T (diagonal d, sub-diagonal e with e[i] coupling rows i-1 and i, e[0] = 0) and
// the Householder vectors left in the strictly lower triangle of A; reflected[k] is false where column
// k needed no reflection (its part below the diagonal was zero already, or the order is too small).
struct tridiagonal {
  vec d, e;
  std::vector<char> reflected;
};

void reduce(wp *A, i8b ld, i8b n, tridiagonal &t, vec &p) {
  auto a = [&](i8b i, i8b j) -> wp & { return A[i + j * ld]; };
  vec diag(static_cast<std::size_t>(n));
  for (i8b i = 0; i < n; ++i)
    diag[static_cast<std::size_t>(i)] = a(i, i);
  for (i8b k = 0; k + 2 < n; ++k) {
    wp sigma = 0.0;
    for (i8b i = k + 1; i < n; ++i)
      sigma += a(i, k) * a(i, k);
    if (sigma == 0.0)
      continue; // already reduced: e stays 0 and no reflection is applied
    t.reflected[static_cast<std::size_t>(k)] = 1;
    const wp s = std::sqrt(sigma), x = a(k + 1, k);
    const wp sign = x < 0.0 ? -1.0 : 1.0;
    t.e[static_cast<std::size_t>(k + 1)] = x > 0.0 ? -s : s;
    const wp v1 = std::sqrt(1.0 + std::abs(x) / s);
    a(k + 1, k) = v1;
    for (i8b i = k + 2; i < n; ++i)
      a(i, k) = sign * a(i, k) / (s * v1);
    // p = A v over the trailing block (lower triangle standing for the whole), then q = K v - p.
    wp K = 0.0;
    for (i8b j = k + 1; j < n; ++j) {
      wp sum = 0.0;
      for (i8b i = k + 1; i < j; ++i)
        sum += a(j, i) * a(i, k);
      for (i8b i = j; i < n; ++i)
        sum += a(i, j) * a(i, k);
      p[static_cast<std::size_t>(j)] = sum;
      K += a(j, k) * sum;
    }
    K *= 0.5;
    for (i8b j = k + 1; j < n; ++j)
      p[static_cast<std::size_t>(j)] = K * a(j, k) - p[static_cast<std::size_t>(j)];
    for (i8b j = k + 1; j < n; ++j) {
      const wp vj = a(j, k), qj = p[static_cast<std::size_t>(j)];
      for (i8b i = j; i < n; ++i)
        a(i, j) += a(i, k) * qj + p[static_cast<std::size_t>(i)] * vj;
    }
  }
  for (i8b i = 0; i < n; ++i) {
    t.d[static_cast<std::size_t>(i)] = a(i, i);
    a(i, i) = diag[static_cast<std::size_t>(i)];
  }
  if (n >= 2)
    t.e[static_cast<std::size_t>(n - 1)] = a(n - 1, n - 2);
}

// The number of eigenvalues of T below x (the signs of the Sturm ratios).
i8b below(const vec &d, const vec &e, wp x, wp floor) {
  i8b count = 0;
  wp q = 1.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    q = d[i] - x - (i > 0 ? e[i] * e[i] / q : 0.0);
    if (std::abs(q) < floor)
      q = -floor;
    if (q < 0.0)
      ++count;
  }
  return count;
}

// Eigenvalues of the scaled T (all inside (-1, 1)) in ascending order.
vec bisect(const vec &d, const vec &e) {
  const i8b n = static_cast<i8b>(d.size());
  vec lower(static_cast<std::size_t>(n), -1.0), upper(static_cast<std::size_t>(n), 1.0);
  const wp floor = 1e-300;
  for (i8b j = 0; j < n; ++j) {
    wp &l = lower[static_cast<std::size_t>(j)], &u = upper[static_cast<std::size_t>(j)];
    // Narrowed well past the method's 1e-6 so that one inverse-iteration step gives sound vectors.
    for (int step = 0; step < 200; ++step) {
      if ((u - l) / std::max({std::abs(u), std::abs(l), 1e-9}) <= 1e-14)
        break;
      const wp x = 0.5 * (l + u);
      if (x <= l || x >= u)
        break;
      const i8b less = below(d, e, x, floor);
      for (i8b i = j; i < less; ++i)
        upper[static_cast<std::size_t>(i)] = std::min(upper[static_cast<std::size_t>(i)], x);
      for (i8b i = less; i < n && lower[static_cast<std::size_t>(i)] < x; ++i)
        if (i >= j)
          lower[static_cast<std::size_t>(i)] = x;
    }
  }
  vec out(static_cast<std::size_t>(n));
  for (std::size_t j = 0; j < out.size(); ++j)
    out[j] = 0.5 * (lower[j] + upper[j]);
  return out;
}

// (T - lambda I) factored by Gaussian elimination with row exchanges: U with two super-diagonals, and
// the multipliers and exchanges to apply to a right-hand side.
struct tri_lu {
  vec u1, u2, u3, mult;
  std::vector<char> swapped;

  void factor(const vec &d, const vec &e, wp lambda) {
    const std::size_t n = d.size();
    u1.assign(n, 0.0);
    u2.assign(n, 0.0);
    u3.assign(n, 0.0);
    mult.assign(n, 0.0);
    swapped.assign(n, 0);
    wp u = d[0] - lambda, v = n > 1 ? e[1] : 0.0, w = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const wp sub = e[i + 1], dg = d[i + 1] - lambda, sup = i + 2 < n ? e[i + 2] : 0.0;
      if (std::abs(sub) > std::abs(u)) {
        u1[i] = sub;
        u2[i] = dg;
        u3[i] = sup;
        const wp m = u / sub;
        mult[i] = m;
        swapped[i] = 1;
        u = v - m * dg;
        v = w - m * sup;
      } else {
        if (u == 0.0)
          u = pivot_floor;
        u1[i] = u;
        u2[i] = v;
        u3[i] = w;
        const wp m = sub / u;
        mult[i] = m;
        u = dg - m * v;
        v = sup;
      }
      w = 0.0;
    }
    u1[n - 1] = u;
    // The eigenvalues are exact to rounding, so a pivot may vanish: it is kept just off zero (on the
    // scaled matrix), and the solution is normalised after each step rather than clipped.
    for (wp &x : u1)
      if (std::abs(x) < pivot_floor)
        x = x < 0.0 ? -pivot_floor : pivot_floor;
  }

  // x := U^-1 x, optionally after the elimination steps (a full solve of (T - lambda I) y = x).
  void solve(vec &x, bool eliminate) const {
    const std::size_t n = x.size();
    if (eliminate)
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (swapped[i])
          std::swap(x[i], x[i + 1]);
        x[i + 1] -= mult[i] * x[i];
      }
    for (std::size_t k = n; k-- > 0;) {
      wp s = x[k];
      if (k + 1 < n)
        s -= u2[k] * x[k + 1];
      if (k + 2 < n)
        s -= u3[k] * x[k + 2];
      x[k] = s / u1[k];
    }
  }
};

wp norm(const vec &x) {
  wp s = 0.0;
  for (wp v : x)
    s += v * v;
  return std::sqrt(s);
}

void scale_by(vec &x, wp f) {
  for (wp &v : x)
    v *= f;
}

// x minus its components along the unit vectors of `basis`, twice for accuracy.
void orthogonalise(vec &x, const std::vector<vec> &basis) {
  for (int pass = 0; pass < 2; ++pass)
    for (const vec &b : basis) {
      wp dot = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i)
        dot += b[i] * x[i];
      for (std::size_t i = 0; i < x.size(); ++i)
        x[i] -= dot * b[i];
    }
}

// The start vector of attempt a (0: ones): fixed values in [0.25, 1) of varying sign.
void start_vector(vec &x, int attempt) {
  unsigned s = 2654435761u * static_cast<unsigned>(attempt + 1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (attempt == 0) {
      x[i] = 1.0;
      continue;
    }
    s = s * 1664525u + 1013904223u;
    const wp r = 0.25 + 0.75 * static_cast<wp>(s >> 8) / static_cast<wp>(1u << 24);
    x[i] = (s & 0x80u) != 0u ? -r : r;
  }
}

} // namespace

void k7vvev(error_handler &eh, i8b n, i8b ld, i8b v, fspan1<wp> A, fspan1<wp> values, fspan1<wp> loadings,
            i8b &status) {
  eht_scope scope(eh, "K7VVEV");
  if (n <= 0) {
    status = 0;
    return;
  }
  const i8b want = std::clamp<i8b>(v, 0, n);
  if (ld < n || A.size() < ld * (n - 1) + n || values.size() < n ||
      (want > 0 && loadings.size() < ld * (want - 1) + n)) {
    eh.eht_add({.message = "the eigen-decomposition of order " + to_string_integer_i8b(n) +
                           " was given arrays too short for leading dimension " + to_string_integer_i8b(ld),
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  wp *a = A.data();
  if (n == 1) {
    values(values.lbound()) = a[0];
    if (want > 0)
      loadings(loadings.lbound()) = a[0];
    a[0] = 1.0;
    status = 0;
    return;
  }
  tridiagonal t;
  vec p, x, y;
  std::vector<vec> cluster;
  vec vectors;
  try {
    t.d.assign(static_cast<std::size_t>(n), 0.0);
    t.e.assign(static_cast<std::size_t>(n), 0.0);
    t.reflected.assign(static_cast<std::size_t>(n), 0);
    p.assign(static_cast<std::size_t>(n), 0.0);
    x.assign(static_cast<std::size_t>(n), 0.0);
    y.assign(static_cast<std::size_t>(n), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  reduce(a, ld, n, t, p);

  // Scaled so that every eigenvalue lies inside (-1, 1) (Gershgorin's bound).
  wp bound = 0.0;
  for (i8b i = 0; i < n; ++i)
    bound = std::max(bound, std::abs(t.d[static_cast<std::size_t>(i)]) + std::abs(t.e[static_cast<std::size_t>(i)]) +
                                (i + 1 < n ? std::abs(t.e[static_cast<std::size_t>(i + 1)]) : 0.0));
  const wp scale = bound + 1.0;
  scale_by(t.d, 1.0 / scale);
  scale_by(t.e, 1.0 / scale);
  const vec ascending = bisect(t.d, t.e);
  const i8b lv = values.lbound();
  for (i8b k = 0; k < n; ++k)
    values(lv + k) = ascending[static_cast<std::size_t>(n - 1 - k)] * scale;

  const i8b ll = loadings.lbound();
  tri_lu lu;
  for (i8b k = 0; k < want; ++k) {
    const wp lambda = ascending[static_cast<std::size_t>(n - 1 - k)];
    const bool joins =
        k > 0 && std::abs(lambda - ascending[static_cast<std::size_t>(n - k)]) <=
                     cluster_width * std::max({std::abs(lambda), std::abs(ascending[static_cast<std::size_t>(n - k)]), 1e-9});
    if (!joins)
      cluster.clear();
    lu.factor(t.d, t.e, lambda);
    for (int attempt = 0; attempt < 8; ++attempt) {
      start_vector(x, cluster.empty() ? 0 : attempt + 1);
      lu.solve(x, false);
      scale_by(x, 1.0 / norm(x));
      lu.solve(x, true);
      scale_by(x, 1.0 / norm(x));
      const wp before = norm(x);
      orthogonalise(x, cluster);
      if (norm(x) > 1e-3 * before)
        break;
    }
    scale_by(x, 1.0 / norm(x));
    cluster.push_back(x);
    y = x;
    for (i8b kk = n - 3; kk >= 0; --kk) {
      if (!t.reflected[static_cast<std::size_t>(kk)])
        continue;
      wp dot = 0.0;
      for (i8b i = kk + 1; i < n; ++i)
        dot += a[i + kk * ld] * y[static_cast<std::size_t>(i)];
      for (i8b i = kk + 1; i < n; ++i)
        y[static_cast<std::size_t>(i)] -= dot * a[i + kk * ld];
    }
    i8b non_negative = 0;
    for (wp c : y)
      non_negative += c >= 0.0 ? 1 : 0;
    if (non_negative <= n / 2)
      scale_by(y, -1.0);
    for (i8b i = 0; i < n; ++i)
      loadings(ll + k * ld + i) = y[static_cast<std::size_t>(i)];
  }
  for (i8b k = 0; k < want; ++k) {
    const wp root = std::sqrt(std::abs(values(lv + k)));
    for (i8b i = 0; i < n; ++i) {
      wp &l = loadings(ll + k * ld + i);
      a[i + k * ld] = l;
      l *= root;
    }
  }
  status = 0;
}

void k7vvpd(error_handler &eh, fspan1<wp> V, i8b n, i8b &status, i8b /*control*/, wp shrink) {
  eht_scope scope(eh, "K7VVPD");
  status = -1;
  if (n <= 0)
    return;
  if (V.size() < packed_length(n)) {
    eh.eht_add({.message = "the packed matrix of order " + to_string_integer_i8b(n) + " holds " +
                           to_string_integer_i8b(V.size()) + " values",
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  vec R, W, lambda, s;
  try {
    R.assign(static_cast<std::size_t>(n * n), 0.0);
    W.assign(static_cast<std::size_t>(n * n), 0.0);
    lambda.assign(static_cast<std::size_t>(n), 0.0);
    s.assign(static_cast<std::size_t>(n), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * n});
    return;
  }
  const i8b lb = V.lbound() - 1;
  auto v = [&](i8b i, i8b j) -> wp & { return V(lb + packed_index_sym(i, j)); };
  auto r = [&](i8b i, i8b j) -> wp & { return R[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; };
  auto w = [&](i8b i, i8b j) -> wp & { return W[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; };
  for (i8b j = 1; j <= n; ++j) {
    const wp d = v(j, j);
    if (d < 1e-8)
      return;
    s[static_cast<std::size_t>(j - 1)] = std::sqrt(d);
    for (i8b i = 1; i < j; ++i)
      r(i, j) = r(j, i) = v(j, i) / (s[static_cast<std::size_t>(j - 1)] * s[static_cast<std::size_t>(i - 1)]);
    r(j, j) = 1.0;
  }
  i8b info = 0;
  k7vvev(eh, n, n, n, fspan1<wp>(R.data(), 1, n * n), fspan1<wp>(lambda.data(), 1, n),
         fspan1<wp>(W.data(), 1, n * n), info);
  if (eh.terminate)
    return;
  status = -info;
  if (info >= 1)
    return;
  const wp first = lambda[0], last = lambda[static_cast<std::size_t>(n - 1)];
  if (last > first * 9.999999747378752e-6 / static_cast<wp>(n)) {
    status = 0;
    return;
  }
  status = 1;
  wp m = 0.0;
  for (wp l : lambda)
    m += l;
  m /= static_cast<wp>(n);
  const wp f = std::min(std::abs(shrink), 0.999);
  for (i8b j = 1; j <= n; ++j) {
    const wp l = m + (lambda[static_cast<std::size_t>(j - 1)] - m) * f * m / (m - last);
    for (i8b i = 1; i <= n; ++i)
      w(i, j) = r(i, j) * l;
  }
  for (i8b k = 1; k <= n; ++k)
    for (i8b l = 1; l <= k; ++l) {
      wp sum = 0.0;
      for (i8b q = 1; q <= n; ++q)
        sum += r(k, q) * w(l, q);
      v(k, l) = s[static_cast<std::size_t>(k - 1)] * s[static_cast<std::size_t>(l - 1)] * sum;
    }
}

void k7vvus(error_handler &eh, fspan1<wp> V, fspan1<wp> /*work*/, i8b n, i8b &status, i8b /*pair*/, wp shrink,
            i8b &repairs) {
  eht_scope scope(eh, "K7VVUS");
  k7vvpd(eh, V, n, status, status, shrink);
  if (!eh.terminate)
    repairs += std::max<i8b>(status, 0);
}

} // namespace ondrel
