/*
 * Computes the log-determinant of a symmetric matrix together with counts of its singular and
 * negative pivots. For a sparse triangle, k7vld7 checks the index arrays, then hands the work to a
 * packed dense factorisation or to an elimination on linked cells. The linked-cell form renumbers
 * the rows, loads them into a link_store and lets l_ld7 eliminate from the highest node down, each
 * node subtracting its update from the rows of lower nodes before those are reached. Scalar and
 * block elimination share count_pivot, so they apply one threshold. k7vvsd9 is a separate entry
 * for a matrix that is already dense and packed.
 */
#include "engine/structures/giv_log_det.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/smidense.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/sort_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Pivots at or below this magnitude are skipped by the sparse form.
constexpr wp sparse_pivot_floor = 1e-7;
// Nodes of a dense block, and rows of an update panel.
constexpr i8b log_det_block_width = 120;
// Structures shorter than this are eliminated one node at a time.
constexpr i8b block_min_structure = 20;

std::string text(i8b v) {
  return to_string_integer_i8b(v);
}

// Checks the sparse triangle; false (reported) when it is not the form k7vld7 reads.
bool valid_triangle(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
                    fspan1<const i8b> columns) {
  // Returns false so that a failing check can report and leave in one statement; iv is the
  // offending row, or 0 when the array sizes or the order are at fault.
  auto issue = [&](i8b row) {
    eh.eht_add({.message = "issue calculating the log determinant", .etype = ehs_internal, .iv = row});
    return false;
  };
  if (n < 1 || row_end.size() < n + 1)
    return issue(0);
  const i8b *re = row_end.data();
  const i8b base = re[0];
  if (base < 0)
    return issue(0);
  const i8b nnz = re[n] - base;
  // Each row stores at least its diagonal, so fewer than n elements cannot be valid. The sizes are
  // settled here before any column or value is read.
  if (nnz < n || columns.size() < nnz || values.size() < nnz)
    return issue(0);
  const i8b *col = columns.data();
  for (i8b i = 1; i <= n; ++i) {
    const i8b first = re[i - 1] - base, last = re[i] - base; // 0-based [first, last)
    // The range tests come first so that col[last - 1] is read within bounds. With the last column
    // equal to i and the strict ascent checked below, no column can exceed its row and none can
    // repeat.
    if (last <= first || last > nnz || col[last - 1] != i)
      return issue(i);
    for (i8b q = first; q < last; ++q)
      if (col[q] < 1 || (q > first && col[q] <= col[q - 1]))
        return issue(i);
  }
  const wp *v = values.data();
  for (i8b q = 0; q < nnz; ++q)
    if (!std::isfinite(v[q])) {
      eh.eht_add({.message = "the GIV matrix of order " + text(n) + " holds a value that is not finite",
                  .etype = ehs_error,
                  .ecode = ehc_invalid_input,
                  .terminate = true,
                  .iv = q + 1});
      return false;
    }
  return true;
}

// Uses ln|d|, so a negative pivot contributes to the sum as well as to its count. Callers repeat
// the same threshold test to skip the update of a singular pivot; the two tests must stay
// identical, or a pivot could be counted as singular and still be divided by.
void count_pivot(wp d, wp &log_det, i8b &n_singular, i8b &n_negative) {
  if (std::fabs(d) <= sparse_pivot_floor) {
    ++n_singular;
    return;
  }
  log_det += std::log(std::fabs(d));
  if (d < 0.0)
    ++n_negative;
}

using k7vld7_ib::link_store;

// A new cell at the end of the store, growing it geometrically.
i8b new_cell(link_store &s) {
  // Cell 0 is unused, so the arrays must be longer than n_links: with size 5 and n_links 4, the
  // new cell 5 does not fit and the arrays grow to 16. Growth moves the vectors, so callers keep
  // cell numbers rather than references.
  const i8b t = ++s.n_links;
  if (static_cast<std::size_t>(t) >= s.column.size()) {
    const std::size_t cap = std::max<std::size_t>(2 * s.column.size(), 16);
    s.column.resize(cap, 0);
    s.next.resize(cap, 0);
    s.value.resize(cap, 0.0);
  }
  return t;
}

// Adds x at column f of the row whose walk starts at cell b (its head, or a cell of the row holding a
// column <= f); inserts a cell before the first larger column when f is missing. Returns the cell that
// holds f. The row must hold a column >= f (its diagonal).
i8b add_at(link_store &s, i8b b, i8b f, wp x) {
  // There is no test for the end of the row; the diagonal, whose column is at least f, stops the
  // walk.
  while (s.column[static_cast<std::size_t>(b)] < f)
    b = s.next[static_cast<std::size_t>(b)];
  if (s.column[static_cast<std::size_t>(b)] == f) {
    s.value[static_cast<std::size_t>(b)] += x;
    return b;
  }
  // The list has no backward links, so the larger column moves to the new cell and b takes over f.
  // Inserting 3 into a row with columns 2, 5 copies 5 to t and turns its old cell into 3, linked
  // to t. A row's head therefore keeps its cell number even when the new column becomes the first.
  const i8b t = new_cell(s);
  const auto B = static_cast<std::size_t>(b), T = static_cast<std::size_t>(t);
  s.column[T] = s.column[B];
  s.next[T] = s.next[B];
  s.value[T] = s.value[B];
  s.column[B] = f;
  s.next[B] = t;
  s.value[B] = x;
  return b;
}

// Scalar elimination of node j with row list cells (u, v).
void eliminate_node(link_store &s, const std::vector<i8b> &u, const std::vector<wp> &v, i8b o, wp &log_det,
                    i8b &n_singular, i8b &n_negative) {
  // The diagonal is the last cell of a row, so the pivot is the last gathered value.
  const wp d = v[static_cast<std::size_t>(o - 1)];
  count_pivot(d, log_det, n_singular, n_negative);
  if (std::fabs(d) <= sparse_pivot_floor)
    return;
  const wp inv_d = 1.0 / d;
  // Subtracts v(a) v(b) / d from the lower triangle spanned by the other columns. With u = (1, 3,
  // j) and v = (2, 4, 8), row 1 receives -0.5 at column 1, and row 3 receives -1 at column 1 and
  // -2 at column 3.
  for (i8b a = 0; a < o - 1; ++a) {
    const i8b r = u[static_cast<std::size_t>(a)];
    const wp va = v[static_cast<std::size_t>(a)];
    // Row r's head is cell r. As u ascends, each search resumes at the cell just returned, so a
    // row is walked once; the last target is its own diagonal.
    i8b cell = r;
    for (i8b b = 0; b <= a; ++b)
      cell =
          add_at(s, cell, u[static_cast<std::size_t>(b)], (v[static_cast<std::size_t>(b)] * inv_d) * (-va));
  }
}

// Work arrays kept from block to block. W has 120 rows more than the structure needs, which hold
// the scaled panel passed to dgemm.
struct block_work {
  std::vector<wp> W, C, inv;
  i8b ldw = 0, ldc = 0;
  std::vector<i8b> S, merged;
  // W of (rows) x 120 and C of rows x 120; false when they cannot be had.
  bool ensure(i8b rows) {
    if (rows + log_det_block_width <= ldw)
      return true;
    try {
      // At least doubling the leading dimension limits how often the arrays are rebuilt. Growth
      // clears the contents, so W must be filled after this call.
      const i8b ld = std::max(rows + log_det_block_width, 2 * ldw);
      W.assign(static_cast<std::size_t>(ld * log_det_block_width), 0.0);
      C.assign(static_cast<std::size_t>(ld * log_det_block_width), 0.0);
      ldw = ld;
      ldc = ld;
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
};

} // namespace

namespace k7vld7_ib {

// When the loop reaches node j, the higher nodes have already subtracted their updates, so its row
// is final. The caller must have set up cells 1..n as heads, with each row ending in its diagonal.
// A block clears the flags of its members, and the outer loop then passes over them.
void l_ld7(error_handler &eh, link_store &links, i8b n, std::vector<i8b> &flags, wp &log_det, i8b &n_singular,
           i8b &n_negative) {
  eht_scope scope(eh, "L_LD7");
  log_det = 0.0;
  n_singular = 0;
  n_negative = 0;
  if (n < 1)
    return;
  block_work bw;
  std::vector<i8b> u;
  std::vector<wp> v;
  try {
    flags.assign(static_cast<std::size_t>(n + 1), 1);
    bw.inv.resize(log_det_block_width + 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * log_det_block_width});
    return;
  }
  // Copies a row into contiguous arrays, since add_at may reallocate the store while the row is
  // still in use.
  auto gather = [&](i8b row) {
    u.clear();
    v.clear();
    for (i8b c = row; c != 0; c = links.next[static_cast<std::size_t>(c)]) {
      u.push_back(links.column[static_cast<std::size_t>(c)]);
      v.push_back(links.value[static_cast<std::size_t>(c)]);
    }
  };
  try {
    for (i8b j = n; j >= 1; --j) {
      if (flags[static_cast<std::size_t>(j)] < 1)
        continue;
      gather(j);
      const i8b o = static_cast<i8b>(u.size());
      // A row holding only its diagonal has nothing to update.
      if (o == 1) {
        count_pivot(v[0], log_det, n_singular, n_negative);
        flags[static_cast<std::size_t>(j)] = 0;
        continue;
      }
      // A block is made of consecutive nodes, so it can start only if the largest column below the
      // diagonal is j - 1.
      if (o < block_min_structure || u[static_cast<std::size_t>(o - 2)] != j - 1) {
        eliminate_node(links, u, v, o, log_det, n_singular, n_negative);
        flags[static_cast<std::size_t>(j)] = 0;
        continue;
      }
      // A node block j, j-1, ..., m while the largest structure entry below the block is m - 1.
      std::vector<i8b> &S = bw.S;
      S = u;
      i8b m = j;
      while (j - m + 1 < log_det_block_width && m >= 2) {
        const i8b nb = j - m, so = static_cast<i8b>(S.size());
        // The last nb + 1 entries of S are the block nodes m..j, so position so - nb - 2 holds the
        // largest entry below them. The block stops growing when that entry is not m - 1.
        if (so - nb - 2 < 0 || S[static_cast<std::size_t>(so - nb - 2)] != m - 1)
          break;
        const i8b mp = m - 1;
        gather(mp);
        // Row mp has not yet received the updates of nodes m..j, so its stored columns are united
        // with the part of S below m, giving the pattern it would have after them. With S = (2, 5,
        // 9, 10), m = 10 and row 9 holding (3, 5, 9), the merge gives (2, 3, 5, 9), and 10 is
        // appended afterwards.
        bw.merged.clear();
        std::size_t a = 0;
        const std::size_t below = static_cast<std::size_t>(so - nb - 1); // entries of S below m
        for (std::size_t b = 0; b < u.size(); ++b) {
          while (a < below && S[a] < u[b])
            bw.merged.push_back(S[a++]);
          if (a < below && S[a] == u[b])
            ++a;
          bw.merged.push_back(u[b]);
        }
        while (a < below)
          bw.merged.push_back(S[a++]); // cannot happen: S(below) = mp ends u too
        for (i8b q = mp + 1; q <= j; ++q)
          bw.merged.push_back(q);
        S.swap(bw.merged);
        m = mp;
      }
      // nb is one less than the number of nodes in the block; o2 counts the whole structure, block
      // nodes included.
      const i8b nb = j - m, o2 = static_cast<i8b>(S.size());
      if (!bw.ensure(o2)) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = (o2 + log_det_block_width) * log_det_block_width});
        return;
      }
      const i8b ld = bw.ldw;
      // Column k of W holds the row of node j - k + 1 spread over the columns in S, column-major
      // and 1-based.
      auto W = [&](i8b p, i8b k) -> wp & { return bw.W[static_cast<std::size_t>((p - 1) + (k - 1) * ld)]; };
      for (i8b k = 1; k <= nb + 1; ++k) {
        const i8b node = j - k + 1;
        flags[static_cast<std::size_t>(node)] = 0;
        i8b c = node;
        // Both S and the cells ascend, so one pass matches them. Columns the row lacks, including
        // those beyond its own diagonal, become zero.
        for (i8b p = 1; p <= o2; ++p) {
          const i8b col = S[static_cast<std::size_t>(p - 1)];
          while (c != 0 && links.column[static_cast<std::size_t>(c)] < col)
            c = links.next[static_cast<std::size_t>(c)];
          W(p, k) = c != 0 && links.column[static_cast<std::size_t>(c)] == col
                        ? links.value[static_cast<std::size_t>(c)]
                        : 0.0;
        }
      }
      for (i8b k = 1; k <= nb + 1; ++k) {
        // Block nodes close S in ascending order, so the pivot of column k sits k - 1 places above
        // the end. Earlier columns have already been subtracted from it.
        const i8b pk = o2 - k + 1;
        const wp d = W(pk, k);
        count_pivot(d, log_det, n_singular, n_negative);
        if (std::fabs(d) <= sparse_pivot_floor) {
          // A zero inverse removes this column from the dgemm update below, matching the early
          // return of eliminate_node.
          bw.inv[static_cast<std::size_t>(k)] = 0.0;
          continue;
        }
        const wp iv = 1.0 / d;
        bw.inv[static_cast<std::size_t>(k)] = iv;
        for (i8b k2 = k + 1; k2 <= nb + 1; ++k2) {
          const i8b p2 = o2 - k2 + 1;
          const wp g = W(p2, k) * iv;
          if (g == 0.0)
            continue;
          // Stops at the diagonal of node k2, as only the lower triangle is needed.
          for (i8b p = 1; p <= p2; ++p)
            W(p, k2) -= g * W(p, k);
        }
      }
      const i8b arows = o2 - nb - 1;
      blas_int bld = 0, bldc = 0, bk = 0;
      if (!blas_int_from(ld, bld) || !blas_int_from(bw.ldc, bldc) || !blas_int_from(nb + 1, bk)) {
        eh.eht_add({.message = "L_LD7: a block of " + text(ld) + " rows does not fit a 32-bit BLAS integer",
                    .etype = ehs_internal,
                    .iv = ld});
        return;
      }
      // Updates the arows rows below the block in panels: 300 rows give 1..120, 121..240 and
      // 241..300. Columns 1..r1 suffice for a panel because no row reaches beyond its own
      // diagonal.
      for (i8b r0 = 1; r0 <= arows; r0 += log_det_block_width) {
        const i8b r1 = std::min(r0 + log_det_block_width - 1, arows), w = r1 - r0 + 1;
        // B(r, k) = inv(k) W(r0 + r - 1, k), held in the rows of W below the structure.
        for (i8b k = 1; k <= nb + 1; ++k)
          for (i8b r = 1; r <= w; ++r)
            W(o2 + r, k) = bw.inv[static_cast<std::size_t>(k)] * W(r0 + r - 1, k);
        const blas_int bm = static_cast<blas_int>(r1), bn = static_cast<blas_int>(w);
        const wp one = 1.0, zero = 0.0;
        // C(i, p - r0 + 1) becomes the sum over k of W(i, k) inv(k) W(p, k), the amount to
        // subtract from row S(p), column S(i).
        dgemm_("N", "T", &bm, &bn, &bk, &one, bw.W.data(), &bld, &W(o2 + 1, 1), &bld, &zero, bw.C.data(),
               &bldc, 1, 1);
        // The part of C with i > p belongs to the upper triangle and is left out; an entry missing
        // from the row is created by add_at as fill.
        for (i8b p = r0; p <= r1; ++p) {
          const wp *Cp = bw.C.data() + (p - r0) * bw.ldc;
          i8b cell = S[static_cast<std::size_t>(p - 1)];
          for (i8b i = 1; i <= p; ++i)
            cell = add_at(links, cell, S[static_cast<std::size_t>(i - 1)], -Cp[i - 1]);
        }
      }
    }
  } catch (const std::bad_alloc &) {
    // Reached when the store or a gathered row cannot grow.
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = links.n_links});
  }
}

// Rows and columns are renumbered alike, which leaves the determinant unchanged while affecting
// how much fill the elimination creates.
void l_alt_not_dense_form(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
                          fspan1<const i8b> columns, wp &log_det, i8b &n_singular, i8b &n_negative) {
  eht_scope scope(eh, "L_ALT_NOT_DENSE_FORM");
  log_det = 0.0;
  n_singular = 0;
  n_negative = 0;
  const i8b *re = row_end.data(), *col = columns.data();
  const wp *val = values.data();
  const i8b base = re[0], nnz = re[n] - base;
  std::vector<wp> key;
  std::vector<i8b> order, new_index, cursor;
  link_store s;
  try {
    key.resize(static_cast<std::size_t>(n));
    order.resize(static_cast<std::size_t>(n));
    new_index.resize(static_cast<std::size_t>(n + 1));
    cursor.resize(static_cast<std::size_t>(n + 1));
    // Reserves about 2.4 cells per stored element, so nnz = 10 gives 25, leaving room for fill
    // before new_cell has to grow the arrays.
    const auto capacity = static_cast<std::size_t>(std::ceil(2.0 * static_cast<double>(nnz) * 1.2)) + 1;
    s.column.assign(std::max(capacity, static_cast<std::size_t>(n + 1)), 0);
    s.next.assign(s.column.size(), 0);
    s.value.assign(s.column.size(), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  // Neighbour counts, made distinct (smaller rows first) by the fraction.
  for (i8b i = 1; i <= n; ++i)
    key[static_cast<std::size_t>(i - 1)] = 1.0 + static_cast<wp>(i - 1) / static_cast<wp>(n);
  // Leaves out the diagonal and counts each off-diagonal element for both of its rows. The
  // starting fraction stays below 1 and so only breaks ties: with n = 4, two neighbours give row 1
  // the key 3.0 and row 3 the key 3.5.
  for (i8b i = 1; i <= n; ++i)
    for (i8b q = re[i - 1] - base; q < re[i] - base - 1; ++q) {
      key[static_cast<std::size_t>(i - 1)] += 1.0;
      key[static_cast<std::size_t>(col[q] - 1)] += 1.0;
    }
  sortrx(n, key, order);
  // The row sorted first receives number n and is eliminated first, because l_ld7 runs downwards.
  for (i8b q = 1; q <= n; ++q)
    new_index[static_cast<std::size_t>(order[static_cast<std::size_t>(q - 1)])] = n + 1 - q;
  // Each head starts as a zero-valued diagonal, which gives add_at the column >= f it relies on
  // from the first insertion.
  for (i8b k = 1; k <= n; ++k) {
    s.column[static_cast<std::size_t>(k)] = k;
    cursor[static_cast<std::size_t>(k)] = k;
  }
  s.n_links = n;
  try {
    for (i8b L = n; L >= 1; --L) {
      // Inverts the numbering above: L = n + 1 - q gives q - 1 = n - L, so r is the row whose new
      // number is L.
      const i8b r = order[static_cast<std::size_t>(n - L)];
      for (i8b q = re[r - 1] - base; q < re[r] - base; ++q) {
        const i8b m = new_index[static_cast<std::size_t>(col[q])];
        // Renumbering can put an element above the diagonal, so the larger index is taken as the
        // row to stay in the lower triangle.
        const i8b e = std::max(L, m), f = std::min(L, m);
        // The cursor remembers where the row was last touched, which shortens the walk. Columns
        // need not arrive in ascending order after renumbering, and the list runs forward only, so
        // a smaller f restarts at the head.
        i8b b = cursor[static_cast<std::size_t>(e)];
        if (s.column[static_cast<std::size_t>(b)] > f)
          b = e;
        cursor[static_cast<std::size_t>(e)] = add_at(s, b, f, val[q]);
      }
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = s.n_links});
    return;
  }
  // The cursors are no longer needed once loading ends, so their memory serves as the flags, which
  // l_ld7 resets.
  std::vector<i8b> &flags = cursor;
  l_ld7(eh, s, n, flags, log_det, n_singular, n_negative);
}

void l_dense_form(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
                  fspan1<const i8b> columns, wp &log_det, i8b &n_singular, i8b &n_negative,
                  bool cholesky_first) {
  eht_scope scope(eh, "L_DENSE_FORM");
  log_det = 0.0;
  n_singular = 0;
  n_negative = 0;
  std::vector<wp> a;
  try {
    // Elements absent from the sparse rows must read as zero in the packed triangle.
    a.assign(static_cast<std::size_t>(packed_length(n)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  const i8b *re = row_end.data(), *col = columns.data();
  const wp *val = values.data();
  const i8b base = re[0];
  for (i8b i = 1; i <= n; ++i)
    for (i8b q = re[i - 1] - base; q < re[i] - base; ++q)
      a[static_cast<std::size_t>(packed_index(i, col[q]) - 1)] = val[q];
  if (cholesky_first) {
    i8b info = 0;
    // With det_only set, smilm does not write a, so the elimination below can start from the same
    // values after a failed factorisation. On success the counts rightly stay zero, since a
    // positive-definite matrix has no singular or negative pivots.
    smilm(eh, a, n, log_det, true, info);
    if (eh.terminate || info == 0)
      return;
  }
  std::vector<wp> pivots;
  std::vector<i8b> status;
  try {
    pivots.resize(static_cast<std::size_t>(n));
    status.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  i8b n_empty = 0, negative = 0;
  smidense(eh, a, n, log_det, pivots, status, n_empty, n_singular, negative, 1, 0);
  // The sign of the returned indicator is dropped and its magnitude taken as the count.
  if (!eh.terminate)
    n_negative = std::abs(negative);
}

} // namespace k7vld7_ib

void k7vld7(error_handler &eh, i8b n, fspan1<const wp> values, fspan1<const i8b> row_end,
            fspan1<const i8b> columns, wp &log_det, i8b &n_singular, i8b &n_negative) {
  eht_scope scope(eh, "K7VLD7");
  log_det = 0.0;
  n_singular = 0;
  n_negative = 0;
  if (!valid_triangle(eh, n, values, row_end, columns))
    return;
  const i8b nnz = row_end.data()[n] - row_end.data()[0];
  // n / 10 is an integer division: order 105 goes dense from 1051 elements, and an order below 10
  // always does, because the product is 0. The limit on n bounds the packed copy at roughly 800
  // million elements.
  if (n <= 39999 && nnz > n * (n / 10))
    k7vld7_ib::l_dense_form(eh, n, values, row_end, columns, log_det, n_singular, n_negative);
  else
    k7vld7_ib::l_alt_not_dense_form(eh, n, values, row_end, columns, log_det, n_singular, n_negative);
  if (eh.terminate || n_singular + n_negative == 0)
    return;
  eh.eht_add({.message = "GIV matrix of order " + text(n) + " has LogDet " +
                         to_string_real_wp(log_det, "F0.6") + ", " + text(n_negative) +
                         " negative pivots and " + text(n_singular) + " singularities",
              .etype = ehs_note});
  if (n_negative > 0)
    eh.eht_add(
        {.message = "negative pivots may result in a non-positive definite AI matrix and poor convergence",
         .etype = ehs_continuation});
}

void k7vvsd9(error_handler &eh, i8b n, fspan1<const wp> matrix, wp &log_det, i8b &n_singular) {
  eht_scope scope(eh, "K7VVSD9");
  log_det = 0.0;
  n_singular = 0;
  // The order is bounded before packed_length(n) is evaluated; up to this limit n(n + 1) still
  // fits a signed 64-bit integer.
  if (n < 1 || n > 3037000499 || matrix.size() < packed_length(n)) {
    eh.eht_add({.message = "K7VVSD9: the packed matrix of order " + text(n) + " holds " +
                           text(matrix.size()) + " elements",
                .etype = ehs_internal,
                .iv = n});
    return;
  }
  std::vector<wp> copy;
  std::vector<i8b> ipvt, index;
  try {
    copy.assign(matrix.data(), matrix.data() + packed_length(n));
    ipvt.resize(static_cast<std::size_t>(n));
    index.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(n, packed_length(n))});
    return;
  }
  // mode is both input and output: it enters as -98 and returns the singular count, so it needs
  // setting before each call.
  i8b mode = -98, order = n, negative = 0;
  k7vsmi(eh, copy, log_det, ipvt, index, mode, order, negative);
  if (eh.terminate)
    return;
  n_singular = mode;
  // The indicator is -(k + 1) when rows were interchanged; k is the count.
  const i8b count = negative >= 0 ? negative : -(negative + 1);
  // The test uses the decoded count, not the sign: an indicator of -1 means interchanges with no
  // negative pivot, while -4 means three of them.
  if (count > 0)
    eh.eht_add({.message = "GIV matrix not positive definite: Negative pivots ",
                .etype = ehs_warning,
                .unique = true});
}

} // namespace ondrel
