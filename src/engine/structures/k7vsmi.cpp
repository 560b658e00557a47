#include "engine/structures/k7vsmi.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// The largest order whose packed length fits 64 bits.
constexpr i8b largest_order = 3037000499;

// The sum of x[k] y[k], k < len, in four chains so that the additions overlap.
inline wp dot(const wp *x, const wp *y, iwb len) {
  wp s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  iwb k = 0;
  for (; k + 4 <= len; k += 4) {
    s0 += x[k] * y[k];
    s1 += x[k + 1] * y[k + 1];
    s2 += x[k + 2] * y[k + 2];
    s3 += x[k + 3] * y[k + 3];
  }
  for (; k < len; ++k)
    s0 += x[k] * y[k];
  return (s0 + s1) + (s2 + s3);
}

bool too_short(error_handler &eh, std::string_view what, iwb given, iwb needed, i8b n) {
  if (given >= needed)
    return false;
  eh.eht_add({.message = std::string(what) + " holds " + to_string_integer_i8b(given) + " elements, order " +
                         to_string_integer_i8b(n) + " needs " + to_string_integer_i8b(needed),
              .etype = ehs_internal,
              .iv = n});
  return true;
}

struct factor_result {
  iwb rank = 0;
  i8b negative = 0;
  bool interchanged = false;
  wp ldet = 0.0;
};

// The tolerance of the pivots: 1e-7 times the smallest diagonal magnitude above 1e-7, capped at 1.
wp pivot_tolerance(const wp *a, iwb n) {
  wp m = 1.0;
  for (iwb i = 1; i <= n; ++i) {
    const wp v = std::fabs(a[packed_index(i, i) - 1]);
    if (v > 1e-7 && v < m)
      m = v;
  }
  return 1e-7 * m;
}

// Rows reduced together against the rows factorised before them, so that each of those is read once
// for all of them.
constexpr iwb row_block = 16;

// u(j) = a(i, j) - sum_{k<j} L(j, k) u(k) for j = from..to: the reduction of row i (ai points at its
// first element) by the factorised rows from..to.
inline void reduce(const wp *a, const wp *ai, wp *u, iwb from, iwb to) {
  for (iwb j = from; j <= to; ++j)
    u[j - 1] = ai[j - 1] - dot(a + packed_index(j, 1) - 1, u, j - 1);
}

// L D L' row by row in place, with the interchanges. Row i is reduced in its own work row (each row of
// a block has one, of n reals) and written back only when its pivot is accepted, so that a failed row
// is still the input row when it is exchanged.
factor_result factorise(fspan1<wp> view, i8b *ipvt, iwb n, wp *work) {
  wp *a = view.data();
  const wp tol = pivot_tolerance(a, n);
  factor_result f;
  for (iwb i = 1; i <= n; ++i)
    ipvt[i - 1] = i;
  for (iwb i0 = 1; i0 <= n; i0 += row_block) {
    const iwb i1 = std::min(n, i0 + row_block - 1);
    auto work_row = [&](iwb i) { return work + (i - i0) * n; };
    for (iwb j = 1; j < i0; ++j) { // the rows above the block, each read once
      const wp *lj = a + packed_index(j, 1) - 1;
      for (iwb i = i0; i <= i1; ++i) {
        wp *u = work_row(i);
        u[j - 1] = a[packed_index(i, j) - 1] - dot(lj, u, j - 1);
      }
    }
    for (iwb i = i0; i <= i1; ++i) {
      iwb last_tried = i;
      for (;;) {
        wp *ai = a + packed_index(i, 1) - 1;
        wp *u = work_row(i);
        reduce(a, ai, u, i0, i - 1);
        // d = a(i, i) - sum_j l(j) u(j), l(j) = u(j) / d(j)
        wp d = ai[i - 1];
        for (iwb j = 1; j < i; ++j)
          d -= (u[j - 1] / a[packed_index(j, j) - 1]) * u[j - 1];
        if (std::fabs(d) > tol) {
          f.ldet += std::log(std::fabs(d));
          if (d < 0.0)
            ++f.negative;
          for (iwb j = 1; j < i; ++j)
            ai[j - 1] = u[j - 1] / a[packed_index(j, j) - 1];
          ai[i - 1] = d;
          break;
        }
        // A later row whose own diagonal passes takes the place.
        iwb k = last_tried + 1;
        while (k <= n && !(std::fabs(a[packed_index(k, k) - 1]) > tol))
          ++k;
        if (k > n) {
          f.rank = i - 1;
          return f;
        }
        k7vsmp(view, i, k, n);
        std::swap(ipvt[i - 1], ipvt[k - 1]);
        f.interchanged = true;
        last_tried = k;
        // The rows' reductions by the rows above the block move with them; a row from beyond the
        // block has none yet.
        if (k <= i1)
          std::swap_ranges(u, u + (i0 - 1), work_row(k));
        else
          reduce(a, ai, u, 1, i0 - 1);
      }
    }
  }
  f.rank = n;
  return f;
}

} // namespace

void k7vsmp(fspan1<wp> a, iwb i, iwb j, iwb n) {
  if (i == j || n <= 0)
    return;
  if (i > j)
    std::swap(i, j);
  const iwb lb = a.lbound() - 1;
  auto at = [&](iwb r, iwb c) -> wp & { return a(lb + packed_index(r, c)); };
  std::swap(at(i, i), at(j, j));
  for (iwb m = 1; m < i; ++m)
    std::swap(at(i, m), at(j, m));
  for (iwb m = i + 1; m < j; ++m)
    std::swap(at(m, i), at(j, m));
  for (iwb m = j + 1; m <= n; ++m)
    std::swap(at(m, i), at(m, j));
}

void k7vsmi(error_handler &eh, fspan1<wp> a, wp &ldet, fspan1<i8b> ipvt, fspan1<i8b> index, i8b &mode, i8b &n,
            i8b &nneg) {
  eht_scope scope(eh, "K7VSMI");
  const i8b order = n;
  const i8b chosen = mode;
  if (order <= 0) {
    ldet = 0.0;
    mode = 0;
    nneg = 0;
    return;
  }
  if (order > largest_order) {
    eh.eht_add({.message = "the order " + to_string_integer_i8b(order) + " is too large for a packed matrix",
                .etype = ehs_internal,
                .iv = order});
    return;
  }
  if (too_short(eh, "the packed matrix", a.size(), packed_length(order), order) ||
      too_short(eh, "the pivot order list", ipvt.size(), order, order) ||
      (chosen != -98 && too_short(eh, "the index list", index.size(), order, order)))
    return;
  std::vector<wp> work;
  try {
    work.resize(static_cast<std::size_t>(std::min<i8b>(order, row_block) * order));
  } catch (const std::exception &) { // bad_alloc, or length_error beyond what a vector can hold
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = order});
    return;
  }

  i8b *piv = ipvt.data();
  const factor_result f = factorise(a, piv, order, work.data());
  const iwb rank = f.rank, nsing = order - rank;
  ldet = f.ldet;
  nneg = f.interchanged ? -(f.negative + 1) : f.negative;
  mode = nsing;
  n = chosen == -100 ? order : rank;
  if (chosen == -98)
    return;
  i8b *idx = index.data();
  std::copy_n(piv, rank, idx + nsing);

  // The leading rank rows of the packed array are the packed factor of the non-singular block.
  wp unused = 0.0;
  k7vldi(a, unused, rank);
  if (chosen == -99)
    return;
  k7vudu(a, rank);
  if (nsing > 0) {
    std::copy_n(piv + rank, nsing, idx);
    std::fill(a.data() + packed_length(rank), a.data() + packed_length(order), 0.0);
  }
  // Back to input order by an insertion sort of the pivot order, each exchange of neighbours made on
  // the matrix too.
  const iwb sorted = chosen == -100 ? order : rank;
  for (iwb p = 2; p <= sorted; ++p)
    for (iwb q = p; q > 1 && piv[q - 2] > piv[q - 1]; --q) {
      std::swap(piv[q - 2], piv[q - 1]);
      k7vsmp(a, q - 1, q, sorted);
    }
}

} // namespace ondrel
