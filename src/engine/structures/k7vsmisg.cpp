#include "engine/structures/k7vsmisg.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

struct sg_work {
  i8b n;
  std::vector<wp> W;           // packed triangle of order 2n, 0-based
  std::vector<i8b> first, row; // index pairs of lower-block positions n+1..2n, at [pos - n - 1]
  wp &w(i8b i, i8b j) { return W[static_cast<std::size_t>(packed_index(i, j) - 1)]; }
  wp *row_of(i8b i) { return W.data() + packed_index(i, 1) - 1; }
  i8b &f(i8b pos) { return first[static_cast<std::size_t>(pos - n - 1)]; }
  i8b &g(i8b pos) { return row[static_cast<std::size_t>(pos - n - 1)]; }
};

// Symmetric interchange of positions a and b (both in the lower block) within order m, with their pairs.
void l_sgswap(sg_work &s, i8b a, i8b b, i8b m) {
  if (a == b)
    return;
  const i8b lo = std::min(a, b), hi = std::max(a, b);
  std::swap(s.w(lo, lo), s.w(hi, hi));
  for (i8b j = 1; j < lo; ++j)
    std::swap(s.w(lo, j), s.w(hi, j));
  for (i8b j = lo + 1; j < hi; ++j)
    std::swap(s.w(j, lo), s.w(hi, j));
  for (i8b j = hi + 1; j <= m; ++j)
    std::swap(s.w(j, lo), s.w(j, hi));
  std::swap(s.f(lo), s.f(hi));
  std::swap(s.g(lo), s.g(hi));
}

// Pivots eliminated but not yet applied to the rows above them. Applying a batch row by row reads each
// row of W once per batch instead of once per pivot (the elimination is memory-bound), and subtracts the
// pivots' terms from every entry in pivot order, so the values are those of one pivot at a time.
struct pending_pivots {
  struct pivot {
    i8b p, lo;
    wp d;
  };
  static constexpr std::size_t batch = 32;
  std::vector<pivot> list;
};

// The updates of the pending pivots on row q (columns lo..q of each pivot with lo <= q), in pivot order.
void apply_pending(sg_work &s, const pending_pivots &pend, i8b q) {
  wp *rq = s.row_of(q);
  for (const auto &k : pend.list) {
    if (q < k.lo)
      continue;
    const wp *rp = s.row_of(k.p);
    const wp m = rp[q - 1] / k.d;
    if (m == 0.0)
      continue;
    for (i8b j = k.lo; j <= q; ++j)
      rq[j - 1] -= m * rp[j - 1];
    if (q > s.n && s.f(q) > k.lo)
      s.f(q) = k.lo;
  }
}

// Rows up to last brought up to date with every pending pivot; the batch is then empty.
void flush(sg_work &s, pending_pivots &pend, i8b last) {
  if (pend.list.empty())
    return;
  i8b lo = last + 1;
  for (const auto &k : pend.list)
    lo = std::min(lo, k.lo);
  if (last - lo < 200) {
    for (i8b q = lo; q <= last; ++q)
      apply_pending(s, pend, q);
  } else {
    // Each row q is written by one thread only and reads the pivot rows; nothing inside can throw.
#pragma omp parallel for schedule(dynamic, 16)
    for (i8b q = lo; q <= last; ++q)
      apply_pending(s, pend, q);
  }
  pend.list.clear();
}

} // namespace

void k7vsmisg(error_handler &eh, ainv_mtx &grm, i8b &n_negative, i8b &empty_out, i8b n_empty, wp tol,
              i8b &n_kept, i8b &n_negative_out) {
  eht_scope scope(eh, "K7VSMISG");
  const i8b n = grm.nrow;
  if (n < 1 || n > 1500000000 || grm.storage_type != storage_dense || !grm.AINV.allocated() ||
      grm.AINV.size() < packed_length(n) || n_empty < 0 || n_empty > n) {
    eh.eht_add({.message = "K7VSMISG: the relationship matrix of order " + to_string_integer_i8b(n) +
                           " is not a dense matrix holding its values",
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  sg_work s{.n = n, .W = {}, .first = {}, .row = {}};
  try {
    s.first.resize(static_cast<std::size_t>(n));
    s.row.resize(static_cast<std::size_t>(n));
    s.W.assign(static_cast<std::size_t>(packed_length(2 * n)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * (n + 1) + n * n});
    return;
  }
  const wp *G = grm.AINV.data();
  auto g = [G](i8b i, i8b j) { return G[packed_index(i, j) - 1]; };
  i8b e = 0;
  for (i8b i = 1; i <= n; ++i) {
    const i8b pos = n + i;
    s.w(pos, i) = 1.0;
    if (g(i, i) == missing_value) {
      s.w(i, i) = 1.0;
      s.f(pos) = 0;
      ++e;
    } else {
      for (i8b j = 1; j <= i; ++j)
        s.w(pos, n + j) = -g(i, j);
      s.f(pos) = i;
    }
    s.g(pos) = i;
  }
  // The empty rows to the front of the lower block.
  i8b c = n;
  for (i8b i = 1; i <= n; ++i)
    if (s.f(n + i) == 0) {
      ++c;
      if (n + i > c)
        l_sgswap(s, c, n + i, 2 * n);
    }
  i8b B = c;
  n_negative = 0;
  wp log_det = 0.0;
  i8b N = -1;
  pending_pivots pend;
  pend.list.reserve(pending_pivots::batch);
  for (i8b cur = n; cur >= n_empty + 1; --cur) {
    const i8b p = n + cur;
    apply_pending(s, pend, p);
    {
      const wp d = s.w(p, p);
      // A swap or a search for a replacement pivot reads other rows: they must be up to date first.
      if (s.f(p) == 0 || !(d > tol || d <= -tol))
        flush(s, pend, p - 1);
    }
    if (s.f(p) == 0) {
      for (i8b q = n + 1; q < p; ++q)
        if (s.f(q) != 0) {
          l_sgswap(s, q, p, p);
          ++B;
          break;
        }
    }
    const wp d = s.w(p, p);
    if (d > tol) {
      ++n_negative;
    } else if (!(d <= -tol)) {
      i8b j = 0;
      bool from_first = false;
      for (i8b q = B + 1; q < p && j == 0; ++q)
        if (std::fabs(s.w(q, q)) >= tol) {
          j = q;
          from_first = true;
        }
      for (i8b q = n + 1; q < p && j == 0; ++q)
        if (std::fabs(s.w(q, q)) > tol)
          j = q;
      if (j == 0) {
        N = p;
        break;
      }
      l_sgswap(s, j, p, p);
      if (s.w(p, p) > tol)
        ++n_negative;
      B = from_first ? j : p;
    }
    const wp pivot = s.w(p, p);
    log_det += std::log(std::fabs(pivot));
    pend.list.push_back({.p = p, .lo = std::max<i8b>(1, s.f(p)), .d = pivot});
    if (pend.list.size() == pending_pivots::batch)
      flush(s, pend, p - 1);
  }
  if (!pend.list.empty())
    flush(s, pend, pend.list.back().p - 1);
  if (N < 0)
    N = B;
  const i8b kept = N - n;
  if (kept > 0 || n_negative > 0) {
    eh.eht_add({.message = to_string_integer_i8b(kept) + " singularities and " +
                           to_string_integer_i8b(n_negative) +
                           " negative pivots found inverting the GRM matrix, " +
                           "the inverse matrix has been augmented to order " + to_string_integer_i8b(N),
                .etype = ehs_notice});
    if (n_empty > 0)
      eh.eht_add({.message = "includes the " + to_string_integer_i8b(n_empty) + " empty rows",
                  .etype = ehs_continuation});
    eh.eht_add({.message = "singularity declared when |pivot| < " + to_string_real_wp(tol, "e8.1"),
                .etype = ehs_continuation});
    n_kept = kept;
    n_negative_out = n_negative;
    for (i8b q = packed_length(n); q < packed_length(N); ++q)
      if (std::fabs(s.W[static_cast<std::size_t>(q)]) < tol)
        s.W[static_cast<std::size_t>(q)] = 0.0;
  } else if (n_empty > 0) {
    empty_out = n_empty;
  }
  grm.nrow = N;
  grm.amtx_reserve(eh);
  if (eh.terminate)
    return;
  std::copy(s.W.begin(), s.W.begin() + packed_length(N), grm.AINV.data());
  grm.ldet = log_det;
}

} // namespace ondrel
