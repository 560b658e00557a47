#include "engine/structures/dense_inverse.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/parallel_guard.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace dense_inverse_detail {

void rank_one_update(wp *a, i8b k, wp inv_d, i8b last, bool threaded) {
  const wp *pk = a + packed_index(k, 1) - 1; // pk[j - 1] = a(k, j)
  for_rows(last, threaded, [&](i8b i) {
    const wp f = pk[i - 1] * inv_d;
    if (f == 0.0)
      return;
    wp *pi = a + packed_index(i, 1) - 1;
    for (i8b j = 0; j < i; ++j)
      pi[j] -= f * pk[j];
  });
}

void packed_symv_rows(const wp *a, i8b lo, i8b hi, const wp *v, wp *w, const wp *skip_pivots) {
  for (i8b i = lo; i <= hi; ++i) {
    if (skip_pivots && skip_pivots[i - 1] == 0.0)
      continue;
    const wp *pi = a + packed_index(i, 1) - 1;
    const wp vi = v[i - 1];
    wp s = 0.0;
    for (i8b j = 0; j < i - 1; ++j) {
      s += pi[j] * v[j];
      w[j] += pi[j] * vi;
    }
    w[i - 1] += s + pi[i - 1] * vi;
  }
}

void packed_symv(const wp *a, i8b m, const wp *v, wp *w, const wp *skip_pivots) {
  std::fill(w, w + m, 0.0);
  packed_symv_rows(a, 1, m, v, w, skip_pivots);
  if (skip_pivots)
    for (i8b i = 1; i <= m; ++i)
      if (skip_pivots[i - 1] == 0.0)
        w[i - 1] = 0.0;
}

} // namespace dense_inverse_detail

namespace {

using dense_inverse_detail::for_rows;
using dense_inverse_detail::packed_symv;
using dense_inverse_detail::rank_one_update;

// Rows from which the single-row updates of k7vsmige go to the OpenMP threads.
constexpr i8b threaded_from = 100;

bool bad_array(error_handler &eh, fspan1<wp> a, i8b n, std::string_view what) {
  if (n >= 0 && n <= 3037000499 && a.size() >= packed_length(n))
    return false;
  eh.eht_add({.message = std::string(what) + ": the packed matrix of order " + to_string_integer_i8b(n) +
                         " holds " + to_string_integer_i8b(a.size()) + " elements",
              .etype = ehs_internal,
              .iv = n});
  return true;
}

struct packed {
  wp *p; // 0-based data
  wp &operator()(i8b i, i8b j) const { return p[packed_index(i, j) - 1]; }
  wp *row(i8b i) const { return p + packed_index(i, 1) - 1; } // row(i)[j - 1] = (i, j)
};

// --- k7vsmige ------------------------------------------------------------------------------------------

struct sge_state {
  packed A;
  i8b n;
  std::vector<wp> tol;
  std::vector<i8b> status; // status[i - 1]
  wp log_det = 0.0;
  i8b n_singular = 0;
  i8b n_negative = 0;
  i8b &st(i8b i) { return status[static_cast<std::size_t>(i - 1)]; }
  wp tl(i8b i) const { return tol[static_cast<std::size_t>(i - 1)]; }
};

void single_pivot(sge_state &s, i8b k, wp d, bool may_thread) {
  s.log_det += std::log(std::fabs(d));
  const wp inv_d = 1.0 / d;
  s.A(k, k) = inv_d;
  rank_one_update(s.A.p, k, inv_d, k - 1, may_thread && k >= threaded_from);
}

// Rows 1..last receive the update of the m pivot rows r[0..m-1] whose inverted block is Q (m x m,
// column-major): a(i, j) -= sum_t g_t a(r_t, j) with g = Q u, u_t = a(r_t, i).
void block_update(sge_state &s, const i8b *r, int m, const wp *Q, i8b last) {
  packed A = s.A;
  auto row = [&](i8b i) {
    wp u[4], g[4];
    bool any = false;
    for (int t = 0; t < m; ++t) {
      u[t] = A(r[t], i);
      any = any || u[t] != 0.0;
    }
    if (!any)
      return;
    for (int t = 0; t < m; ++t) {
      g[t] = 0.0;
      for (int q = 0; q < m; ++q)
        g[t] += Q[t + q * m] * u[q];
    }
    wp *pi = A.row(i);
    const wp *pr[4];
    for (int t = 0; t < m; ++t)
      pr[t] = A.row(r[t]);
    for (i8b j = 0; j < i; ++j) {
      wp x = 0.0;
      for (int t = 0; t < m; ++t)
        x += g[t] * pr[t][j];
      pi[j] -= x;
    }
  };
  for_rows(last, last >= threaded_from, row);
}

void two_row_block(sge_state &s, i8b k, wp det2) {
  const wp a = s.A(k - 1, k - 1), b = s.A(k, k - 1), d = s.A(k, k);
  s.log_det += std::log(std::fabs(det2));
  const wp Q[4] = {d / det2, -b / det2, -b / det2, a / det2};
  s.A(k - 1, k - 1) = Q[0];
  s.A(k, k - 1) = Q[1];
  s.A(k, k) = Q[3];
  const i8b r[2] = {k - 1, k};
  block_update(s, r, 2, Q, k - 2);
  s.st(k - 1) = 2;
}

// The four-row block of rows k-3..k, tried once rows k-1, k pass as a pair; false leaves all as it was.
bool l_asn4(sge_state &s, i8b k, wp det2) {
  packed A = s.A;
  if (s.tl(k - 3) > A(k - 3, k - 3) || s.tl(k - 2) > A(k - 2, k - 2))
    return false;
  // P = rows k-1, k; C = rows k-3, k-2; E(c, p) = A(row p of P, row c of C).
  const wp p11 = A(k - 1, k - 1), p21 = A(k, k - 1), p22 = A(k, k);
  const wp Pi[4] = {p22 / det2, -p21 / det2, -p21 / det2, p11 / det2};
  const wp E[4] = {A(k - 1, k - 3), A(k - 1, k - 2), A(k, k - 3), A(k, k - 2)}; // E(c, p) at c + 2p
  // F = E inv(P) (2 x 2), S = C - F E'.
  wp F[4];
  for (int c = 0; c < 2; ++c)
    for (int p = 0; p < 2; ++p)
      F[c + 2 * p] = E[c] * Pi[0 + 2 * p] + E[c + 2] * Pi[1 + 2 * p];
  wp S[4];
  S[0] = A(k - 3, k - 3) - (F[0] * E[0] + F[2] * E[2]);
  S[1] = A(k - 2, k - 3) - (F[1] * E[0] + F[3] * E[2]);
  S[2] = S[1];
  S[3] = A(k - 2, k - 2) - (F[1] * E[1] + F[3] * E[3]);
  const wp detS = S[0] * S[3] - S[1] * S[2];
  // S must be positive definite too (S11 > 0 with det S > 0): a negative definite S would hide two
  // negative pivots from the count that callers read as "not positive definite".
  if (detS < s.tl(k - 2) * A(k - 2, k - 2) || !(S[0] > 0.0))
    return false;
  s.log_det += std::log(std::fabs(det2 * detS));
  const wp Si[4] = {S[3] / detS, -S[1] / detS, -S[1] / detS, S[0] / detS};
  // inverse = [Si, -Si F; -F' Si, inv(P) + F' Si F], in the order rows k-3, k-2, k-1, k.
  wp Q[16];
  auto q = [&](int i, int j) -> wp & { return Q[i + 4 * j]; };
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      q(i, j) = Si[i + 2 * j];
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 2; ++p) {
      const wp x = -(Si[i] * F[0 + 2 * p] + Si[i + 2] * F[1 + 2 * p]);
      q(i, 2 + p) = x;
      q(2 + p, i) = x;
    }
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < 2; ++r) {
      // (F' Si F)(p, r) = sum_c sum_e F(c, p) Si(c, e) F(e, r)
      wp x = 0.0;
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e)
          x += F[c + 2 * p] * Si[c + 2 * e] * F[e + 2 * r];
      q(2 + p, 2 + r) = Pi[p + 2 * r] + x;
    }
  const i8b r[4] = {k - 3, k - 2, k - 1, k};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j)
      A(r[i], r[j]) = q(i, j);
  block_update(s, r, 4, Q, k - 4);
  s.st(k - 3) = s.st(k - 2) = s.st(k - 1) = 3;
  s.st(k) = 4;
  return true;
}

void zero_singular(packed A, i8b n, i8b k) {
  std::fill(A.row(k), A.row(k) + k, 0.0);
  for (i8b j = k + 1; j <= n; ++j)
    A(j, k) = 0.0;
}

void sge_first_phase(sge_state &s) {
  packed A = s.A;
  const i8b n = s.n;
  for (i8b k = n; k >= 2; --k) {
    if (s.st(k) > 1)
      continue;
    const wp d = A(k, k);
    if (s.tl(k) > std::fabs(d)) {
      ++s.n_singular;
      s.st(k) = 0;
      zero_singular(A, n, k);
      continue;
    }
    if (s.tl(k) > d) {
      ++s.n_negative;
      s.st(k) = -1;
      single_pivot(s, k, d, true);
      continue;
    }
    if (k < 10) {
      single_pivot(s, k, d, true);
      continue;
    }
    const wp b = A(k, k - 1);
    const wp det2 = A(k - 1, k - 1) * d - b * b;
    if (s.tl(k) * d > det2) {
      single_pivot(s, k, d, true);
      continue;
    }
    if (l_asn4(s, k, det2))
      continue;
    two_row_block(s, k, det2);
  }
  if (s.st(1) == 1) {
    const wp d = A(1, 1);
    if (s.tl(1) > std::fabs(d)) {
      A(1, 1) = 0.0;
      s.st(1) = 0;
      ++s.n_singular;
    } else {
      s.log_det += std::log(std::fabs(d));
      A(1, 1) = 1.0 / d;
      if (A(1, 1) < 0.0) {
        s.st(1) = -1;
        ++s.n_negative;
      }
    }
  }
}

// The bordering goes up in groups of consecutive pivots holding at most border_width vectors: the
// products of the already inverted leading rows 1..r0-1 with all vectors of a group come from one pass
// over those rows, the rest row by row. Each sum is formed in the same order as one product per vector
// would form it, so the result does not depend on the grouping.
constexpr int border_width = 8;

// W(j, t) += (M v_t)(j) for the contributions of rows 1..last of the inverse M, j = 1..last, with V and
// W interleaved: V[(j - 1) border_width + t].
void packed_symm_lead(const wp *__restrict a, i8b last, const wp *__restrict V, wp *__restrict W) {
  // Two lanes per register, kept by hand: left to itself the compiler vectorises across j and spills.
  using v2 = wp __attribute__((vector_size(16), aligned(8), may_alias));
  constexpr int B = border_width;
  static_assert(B == 8);
  for (i8b i = 1; i <= last; ++i) {
    const wp *__restrict pi = a + packed_index(i, 1) - 1;
    const v2 *vi = reinterpret_cast<const v2 *>(V + (i - 1) * B);
    const v2 u0 = vi[0], u1 = vi[1], u2 = vi[2], u3 = vi[3];
    v2 s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    for (i8b j = 0; j < i - 1; ++j) {
      const v2 x = {pi[j], pi[j]};
      const v2 *vj = reinterpret_cast<const v2 *>(V + j * B);
      v2 *wj = reinterpret_cast<v2 *>(W + j * B);
      s0 += x * vj[0];
      s1 += x * vj[1];
      s2 += x * vj[2];
      s3 += x * vj[3];
      wj[0] += x * u0;
      wj[1] += x * u1;
      wj[2] += x * u2;
      wj[3] += x * u3;
    }
    const v2 d = {pi[i - 1], pi[i - 1]};
    v2 *wi = reinterpret_cast<v2 *>(W + (i - 1) * B);
    wi[0] += s0 + d * u0;
    wi[1] += s1 + d * u1;
    wi[2] += s2 + d * u2;
    wi[3] += s3 + d * u3;
  }
}

struct border_item {
  i8b r; // first row
  int m; // rows r..r+m-1
};

struct border_work {
  std::vector<wp> v, w; // border_width vectors of n
  std::vector<wp> V, W; // interleaved, n border_width
};

// The pivot block of rows r..r+m-1 as an m x m matrix (column-major).
void block_of(packed A, i8b r, int m, wp *Q) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= i; ++j)
      Q[i + m * j] = Q[j + m * i] = A(r + i, r + j);
}

// v_t = B' Q for a block (B its unscaled rows), b/p for a single row with 1/p on its diagonal.
void border_vectors(packed A, const border_item &it, wp *v, i8b stride) {
  const i8b lead = it.r - 1;
  wp Q[16];
  block_of(A, it.r, it.m, Q);
  for (int t = 0; t < it.m; ++t) {
    wp *vt = v + t * stride;
    for (i8b j = 1; j <= lead; ++j) {
      wp x = 0.0;
      for (int q = 0; q < it.m; ++q)
        x += A(it.r + q, j) * Q[q + it.m * t];
      vt[j - 1] = x;
    }
  }
}

// With w_t = M v_t over the leading r - 1 rows: the block's leading entries become -W' and the block
// Q + V'W (for a single row 1/p + v.w).
void border_finish(packed A, const border_item &it, const wp *v, const wp *w, i8b stride) {
  const i8b lead = it.r - 1;
  const int m = it.m;
  wp Q[16];
  block_of(A, it.r, m, Q);
  for (int t = 0; t < m; ++t)
    for (int u = 0; u <= t; ++u) {
      wp x = 0.0;
      const wp *vt = v + t * stride, *wu = w + u * stride;
      for (i8b j = 0; j < lead; ++j)
        x += vt[j] * wu[j];
      A(it.r + t, it.r + u) = Q[t + m * u] + x;
    }
  for (int t = 0; t < m; ++t) {
    wp *pr = A.row(it.r + t);
    const wp *wt = w + t * stride;
    for (i8b j = 0; j < lead; ++j)
      pr[j] = -wt[j];
  }
}

// Items g[0..count-1] (consecutive, in increasing row order, at most border_width vectors) bordered onto
// the inverse of the rows above them.
void border_group(packed A, i8b n, const border_item *g, int count, border_work &bw) {
  constexpr int B = border_width;
  const i8b r0 = g[0].r;
  const i8b lead0 = r0 - 1;
  std::fill(bw.V.begin(), bw.V.begin() + lead0 * B, 0.0);
  std::fill(bw.W.begin(), bw.W.begin() + lead0 * B, 0.0);
  int c = 0;
  for (int k = 0; k < count; ++k) {
    border_vectors(A, g[k], bw.v.data() + c * n, n);
    for (int t = 0; t < g[k].m; ++t, ++c) {
      const wp *vt = bw.v.data() + c * n;
      for (i8b j = 0; j < lead0; ++j)
        bw.V[static_cast<std::size_t>(j * B + c)] = vt[j];
    }
  }
  packed_symm_lead(A.p, lead0, bw.V.data(), bw.W.data());
  c = 0;
  for (int k = 0; k < count; ++k) {
    const i8b lead = g[k].r - 1;
    for (int t = 0; t < g[k].m; ++t) {
      wp *wt = bw.w.data() + (c + t) * n;
      for (i8b j = 0; j < lead0; ++j)
        wt[j] = bw.W[static_cast<std::size_t>(j * B + c + t)];
      std::fill(wt + lead0, wt + lead, 0.0);
      dense_inverse_detail::packed_symv_rows(A.p, r0, lead, bw.v.data() + (c + t) * n, wt);
    }
    border_finish(A, g[k], bw.v.data() + c * n, bw.w.data() + c * n, n);
    c += g[k].m;
  }
}

// A single row r with 1/p on its diagonal and its unscaled entries b: v = b/p in place, w = M v,
// a(r, j) = -w(j), a(r, r) = 1/p + v.w.
void border_row(packed A, i8b r, std::vector<wp> &w) {
  wp *pr = A.row(r);
  const wp inv_p = pr[r - 1];
  for (i8b j = 0; j < r - 1; ++j)
    pr[j] *= inv_p;
  packed_symv(A.p, r - 1, pr, w.data());
  wp s = 0.0;
  for (i8b j = 0; j < r - 1; ++j) {
    s += pr[j] * w[static_cast<std::size_t>(j)];
    pr[j] = -w[static_cast<std::size_t>(j)];
  }
  pr[r - 1] = inv_p + s;
}

} // namespace

void smilm(error_handler &eh, fspan1<wp> a, i8b n, wp &log_det, bool det_only, i8b &info) {
  eht_scope scope(eh, "SMILM");
  log_det = 0.0;
  info = 0;
  if (bad_array(eh, a, n, "SMILM")) {
    info = -1;
    return;
  }
  if (n == 0)
    return;
  blas_int m = 0;
  if (!blas_int_from(n, m)) {
    eh.eht_add({.message = "SMILM: order " + to_string_integer_i8b(n) + " does not fit a 32-bit BLAS integer",
                .etype = ehs_internal,
                .iv = n});
    info = -1;
    return;
  }
  std::vector<wp> F;
  try {
    F.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * n});
    info = ehc_alloc_fail;
    return;
  }
  const wp *p = a.data();
  for (i8b i = 1; i <= n; ++i)
    std::copy(p + packed_index(i, 1) - 1, p + packed_index(i, i), F.data() + (i - 1) * n);
  blas_int st = 0;
  dpotrf_("U", &m, F.data(), &m, &st, blas_char_len);
  if (st != 0) {
    info = st;
    if (st < 0)
      eh.eht_add({.message = "DPOTRF error = " + to_string_integer_i8b(st), .etype = ehs_internal, .iv = st});
    return;
  }
  wp sum = 0.0;
  for (i8b i = 0; i < n; ++i)
    sum += std::log(F[static_cast<std::size_t>(i * n + i)]);
  log_det = 2.0 * sum;
  if (det_only)
    return;
  dtrtri_("U", "N", &m, F.data(), &m, &st, blas_char_len, blas_char_len);
  if (st != 0) {
    info = st;
    eh.eht_add({.message = "DTRTRI error = " + to_string_integer_i8b(st), .etype = ehs_internal, .iv = st});
    return;
  }
  dlauum_("U", &m, F.data(), &m, &st, blas_char_len);
  if (st != 0) {
    info = st;
    eh.eht_add({.message = "DLAUUM error = " + to_string_integer_i8b(st), .etype = ehs_internal, .iv = st});
    return;
  }
  wp *q = a.data();
  for (i8b i = 1; i <= n; ++i)
    std::copy(F.data() + (i - 1) * n, F.data() + (i - 1) * n + i, q + packed_index(i, 1) - 1);
}

void k7vsmige(error_handler &eh, fspan1<wp> a, wp &log_det, i8b &n_singular, i8b n, i8b &n_negative,
              farray1<i8b> *pivot_list) {
  eht_scope scope(eh, "K7VSMIGE");
  if (n < 1 || bad_array(eh, a, n, "K7VSMIGE")) {
    if (n < 1)
      eh.eht_add({.message = "K7VSMIGE: order " + to_string_integer_i8b(n) + " is below 1",
                  .etype = ehs_internal,
                  .iv = n});
    return;
  }
  sge_state s{.A = {a.data()}, .n = n, .tol = {}, .status = {}};
  border_work bw;
  try {
    s.tol.resize(static_cast<std::size_t>(n));
    s.status.assign(static_cast<std::size_t>(n), 1);
    bw.v.resize(static_cast<std::size_t>(border_width * n));
    bw.w.resize(static_cast<std::size_t>(border_width * n));
    bw.V.resize(static_cast<std::size_t>(border_width * n));
    bw.W.resize(static_cast<std::size_t>(border_width * n));
    if (pivot_list) {
      pivot_list->deallocate();
      pivot_list->allocate(1, n);
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = packed_length(n)});
    return;
  }
  packed A = s.A;
  for (i8b i = 1; i <= n; ++i)
    s.tol[static_cast<std::size_t>(i - 1)] = std::max(1e-10 * std::fabs(A(i, i)), 1e-12);
  sge_first_phase(s);
  border_item group[border_width];
  int count = 0, width = 0;
  for (i8b r = 2; r <= n; ++r) {
    const i8b st = s.st(r);
    if (st == 0 || s.st(r - 1) == 2 || st == 3)
      continue;
    const border_item it = st == 2 ? border_item{r, 2} : st == 4 ? border_item{r - 3, 4} : border_item{r, 1};
    if (width + it.m > border_width) {
      border_group(A, n, group, count, bw);
      count = width = 0;
    }
    group[count++] = it;
    width += it.m;
  }
  if (count > 0)
    border_group(A, n, group, count, bw);
  log_det = s.log_det;
  n_singular = s.n_singular;
  n_negative = s.n_negative;
  if (pivot_list) {
    for (i8b i = 1; i <= n; ++i)
      (*pivot_list)(i) = s.st(i);
    i8b c = 0;
    if (n_singular + n_negative > 0)
      for (i8b i = 1; i <= n; ++i) {
        if (s.st(i) == 0)
          (*pivot_list)(++c) = i;
        else if (s.st(i) == -1)
          (*pivot_list)(++c) = -i;
      }
  }
}

void k7vsmige1(error_handler &eh, fspan1<wp> a, wp &log_det, fspan1<i8b> row_list, i8b &n_singular, i8b n,
               i8b &n_negative) {
  eht_scope scope(eh, "K7VSMIGE1");
  log_det = 0.0;
  n_singular = 0;
  n_negative = 0;
  if (n < 1 || bad_array(eh, a, n, "K7VSMIGE1") || row_list.size() < n) {
    if (!eh.terminate)
      eh.eht_add({.message = "K7VSMIGE1: order " + to_string_integer_i8b(n) + " with a row list of " +
                             to_string_integer_i8b(row_list.size()),
                  .etype = ehs_internal,
                  .iv = n});
    return;
  }
  std::vector<wp> tol, w;
  try {
    tol.resize(static_cast<std::size_t>(n));
    w.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = packed_length(n)});
    return;
  }
  packed A{a.data()};
  i8b *list = row_list.data();
  for (i8b i = 1; i <= n; ++i)
    tol[static_cast<std::size_t>(i - 1)] = std::max(1e-10 * std::fabs(A(i, i)), 1e-12);
  for (i8b k = n; k >= 1; --k) {
    const wp d = A(k, k);
    const wp t = tol[static_cast<std::size_t>(k - 1)];
    if (t > std::fabs(d)) {
      ++n_singular;
      list[n_singular + n_negative - 1] = k;
      zero_singular(A, n, k);
      continue;
    }
    if (t > d) {
      ++n_negative;
      list[n_singular + n_negative - 1] = -k;
    }
    log_det += std::log(std::fabs(d));
    const wp inv_d = 1.0 / d;
    A(k, k) = inv_d;
    rank_one_update(A.p, k, inv_d, k - 1, false);
  }
  for (i8b r = 2; r <= n; ++r)
    if (A(r, r) != 0.0)
      border_row(A, r, w);
}

} // namespace ondrel
