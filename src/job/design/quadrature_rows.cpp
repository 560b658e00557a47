/*
 * Appends zero-filled design rows for numerical integration and prepares the points, weights and
 * design copy that go with them. The set-up routine first checks that the leading fixed term fits
 * the integration and that every data row holds its columns, then grows the store, and only then
 * calls quinit. That routine copies the data rows' columns into a dense array and spreads a
 * one-dimensional rule, stored or computed as an eigenvalue problem, over up to three dimensions.
 */
#include "job/design/quadrature_rows.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/design/design_mtx.hpp"
#include "job/design/design_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "numerics/quadaw.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

// The n-point Gauss-Hermite rule of the standard normal density by the Golub-Welsch method: the
// nodes are the eigenvalues of the Jacobi matrix of the probabilists' Hermite polynomials (zero
// diagonal, sqrt(k) beside it), the weights the squared first components of its unit eigenvectors.
bool golub_welsch(i8b n, std::vector<wp> &nodes, std::vector<wp> &weights) {
  const auto N = static_cast<blas_int>(n);
  std::vector<wp> a(static_cast<std::size_t>(n * n), 0.0), w(static_cast<std::size_t>(n));
  // Both triangles are filled although dsyev reads only the one named by "L". For n = 3 the
  // off-diagonal values are 1 and sqrt(2), which gives nodes -sqrt(3), 0, sqrt(3) with weights
  // 1/6, 2/3, 1/6.
  for (i8b k = 1; k < n; ++k)
    a[static_cast<std::size_t>(k * n + k - 1)] = a[static_cast<std::size_t>((k - 1) * n + k)] =
        std::sqrt(static_cast<wp>(k));
  // With lwork = -1 the first dsyev call only reports the best workspace size in query and leaves
  // the matrix intact for the second call, which does the work.
  blas_int info = 0, lwork = -1;
  wp query = 0.0;
  dsyev_("V", "L", &N, a.data(), &N, w.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<blas_int>(query);
  std::vector<wp> work(static_cast<std::size_t>(std::max<blas_int>(lwork, 1)));
  dsyev_("V", "L", &N, a.data(), &N, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0)
    return false;
  nodes = w;
  weights.resize(static_cast<std::size_t>(n));
  // dsyev has overwritten a with the eigenvectors, one per column in the order of the ascending
  // eigenvalues, so the first component of vector k sits at k * n.
  for (i8b k = 0; k < n; ++k) {
    const wp first = a[static_cast<std::size_t>(k * n)];
    weights[static_cast<std::size_t>(k)] = first * first;
  }
  return true;
}

} // namespace

void quinit(error_handler &eh, i8b q, i8b nrow, farray1<wp> &D, const design_mtx &store, farray1<wp> &Z,
            farray1<wp> &v, i8b npts, i8b n) {
  eht_scope scope(eh, "QUINIT");
  D.deallocate();
  Z.deallocate();
  v.deallocate();
  const i8b qq = std::max<i8b>(q, 0), points = std::max<i8b>(npts, 0), rows = std::max<i8b>(nrow, 0);
  const i8b zsize = sat_mul(qq, points), dsize = sat_mul(qq, rows);
  if (!alloc_guarded(eh, zsize, zsize + points + dsize, sizeof(wp), [&] {
        Z.allocate(1, zsize, 0.0);
        v.allocate(1, points, 0.0);
        D.allocate(1, dsize, 0.0);
      }))
    return;
  // D(a, i) at (i - 1) q + a: design columns 2..q+1 of row i, in increasing column order.
  for (i8b i = 1; i <= rows && i <= store.row_starts.ubound(); ++i) {
    // The response is the first entry of a row, so the walk starts at the second. The position
    // moves only on a match, so an absent column keeps its zero; past the row's end it meets the
    // next row's column 1, which no c + 1 equals, and stays there.
    i8b at = store.row_starts(i) + 2;
    for (i8b c = 1; c <= qq; ++c)
      if (at <= store.nentries && store.columns(at) == c + 1)
        D((i - 1) * qq + c) = store.values(at++);
  }
  if (n <= 0 || n % 5 != 0) {
    eh.eht_add({.message = "qpoint = " + to_string_integer_i8b(n) +
                           ", expected a multiple of 5 when setting up quadrature points",
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  // This stays 0 for q outside 1..3, which the test below turns into an error. With q = 2 and n =
  // 10, npts must be 100.
  i8b expected = 0;
  if (q >= 1 && q <= 3)
    expected = q == 1 ? n : q == 2 ? sat_mul(n, n) : sat_mul(sat_mul(n, n), n);
  if (expected == 0 || npts != expected) {
    eh.eht_add(
        {.message = "issue occurred setting up quadrature points", .etype = ehs_error, .terminate = true});
    return;
  }
  // The stored rules for 10 and 20 points; any other multiple of 5 is computed.
  std::vector<wp> nodes, weights;
  // The tables hold both rules back to back: the 10-point rule at positions 0 to 9, the 20-point
  // rule at 10 to 29.
  if (n == 10 || n == 20) {
    const std::size_t o = n == 10 ? 0 : 10;
    nodes.assign(quadaw::qua.begin() + static_cast<std::ptrdiff_t>(o),
                 quadaw::qua.begin() + static_cast<std::ptrdiff_t>(o + static_cast<std::size_t>(n)));
    weights.assign(quadaw::quw.begin() + static_cast<std::ptrdiff_t>(o),
                   quadaw::quw.begin() + static_cast<std::ptrdiff_t>(o + static_cast<std::size_t>(n)));
  } else if (!golub_welsch(n, nodes, weights)) {
    eh.eht_add(
        {.message = "issue occurred setting up quadrature points", .etype = ehs_error, .terminate = true});
    return;
  }
  // Point k = (l - 1) n^2 + (i - 1) n + j: the first coordinate varies fastest.
  for (i8b k = 1; k <= npts; ++k) {
    // The node indices are the digits of k - 1 in base n, lowest first. With n = 10, q = 2 and k =
    // 24, rest is 23, so the first coordinate takes nodes[3] and the second nodes[2].
    i8b rest = k - 1;
    std::size_t index[3] = {0, 0, 0};
    for (i8b d = 1; d <= q; ++d) {
      index[d - 1] = static_cast<std::size_t>(rest % n);
      rest /= n;
      Z((k - 1) * q + d) = nodes[index[d - 1]];
    }
    // Multiplied from the last dimension's weight down, as the rule's tables were formed.
    wp weight = weights[index[q - 1]];
    for (i8b d = q - 1; d >= 1; --d)
      weight = weight * weights[index[d - 1]];
    v(k) = weight;
  }
}

void setup_quadrature_points(error_handler &eh, i8b g, i8b d, i8b Q, i8b NTRAIT, i8b n,
                             const model_tables &mt, design_tables &dt) {
  eht_scope scope(eh, "SETUP_QUADRATURE_POINTS");
  const farray1<i8b> &FLEVEL = mt.FLEVEL, &NEWORD = mt.NEWORD;
  const farray1<std::string> &FACTOR = mt.FACTOR;
  const i8b C = dt.NEQ;
  design_mtx &store = dt.design;
  farray1<wp> &abscissae = dt.abscissae, &weights_1 = dt.point_weights, &weights_2 = dt.point_weights_2;
  farray1<wp> &response = dt.row_weights;
  i8b &m0 = dt.quadrature_m0, &m = dt.nrows;
  abscissae.deallocate();
  weights_1.deallocate();
  weights_2.deallocate();
  // Recorded before any early return, so without quadrature m0 equals the number of design rows.
  m0 = m;
  // The work sits in a lambda so that an early return still reaches the loop at the end, which
  // leaves the three arrays allocated.
  [&] {
    if (g <= 0)
      return;
    const i8b u = NEWORD.allocated() && NEWORD.size() >= 1 ? NEWORD(1) : 0;
    // The lower triangle of a d x d matrix, diagonal included: 1, 3 and 6 elements for d = 1, 2
    // and 3.
    const i8b elements = d * (d + 1) / 2;
    const std::string name = u >= 1 && u <= FACTOR.ubound() ? std::string(rtrim_view(FACTOR(u))) : "";
    const i8b levels = u >= 1 && u <= FLEVEL.ubound() ? FLEVEL(u) : 0;
    if (levels != elements || NTRAIT > 1) {
      eh.eht_add({.message = "unable to preform quadrature, " + name + " may not be correct for quadrature",
                  .etype = ehs_error,
                  .terminate = true});
      // The continuation says which condition failed. The first equations are those of the last fixed
      // term written (the dense block is reversed): its columns are the factor elements of L.
      const auto count = [](i8b n, const char *one, const char *many) {
        return to_string_integer_i8b(n) + " " + (n == 1 ? one : many);
      };
      eh.eht_add({.message = NTRAIT > 1
                                 ? std::string("multivariate not permitted with quadrature")
                                 : "the last fixed term written, " + name + ", has " +
                                       count(levels, "level", "levels") + " where " +
                                       count(d, "dimension needs ", "dimensions need ") +
                                       to_string_integer_i8b(elements) +
                                       " (a random intercept: a one-level term such as mu, written last)",
                  .etype = ehs_continuation});
      return;
    }
    // Every data row holds the term's columns, 0 included, right after its working variate: the pass
    // writes its quadrature columns there.
    for (i8b r = 1; r <= m0; ++r) {
      // Here end is the row's last entry, so end - at counts the entries after the first. With 3
      // elements and row_starts(r) = 10, at is 11 and end must be at least 14; this bound keeps
      // the column lookups below within the row.
      const i8b at = store.row_starts(r) + 1, end = r < m0 ? store.row_starts(r + 1) : store.nentries;
      bool holds = end - at >= elements && store.columns(at) == 1;
      for (i8b c = 1; c <= elements && holds; ++c)
        holds = store.columns(at + c) == c + 1;
      if (!holds) {
        eh.eht_add({.message = "quadrature over a data row (" + to_string_integer_i8b(r) + ") without the " +
                               to_string_integer_i8b(elements) + " columns of " + name +
                               ", the last fixed term written, which must hold the effect's covariates in "
                               "every record, is not implemented yet",
                    .ecode = ehc_not_implemented,
                    .terminate = true});
        return;
      }
    }
    if (g > FLEVEL.ubound() || g > FACTOR.ubound())
      return;
    const i8b rows = (Q + 1) * FLEVEL(g);
    if (rows < 1)
      return;
    store.dmt_add_rows(eh, rows);
    if (eh.terminate)
      return;
    reallocate_real_wp_1d(eh, response, {.upper = m + rows, .keep = true, .fill = 0.0});
    if (eh.terminate)
      return;
    // m moves with r, so a failure leaves dt.nrows counting the rows begun so far. The row start
    // is taken from nentries before the entries are added, because a row's entries follow its
    // start.
    for (i8b r = m0 + 1; r <= m0 + rows; ++r) {
      m = r;
      store.row_starts(r) = store.nentries;
      response(r) = 0.0;
      store.dmt_set_columns_real_wp_scalar(eh, 0.0, 1, C, 0);
      if (eh.terminate)
        return;
    }
    // The row count passed is m0, not m, so D copies the data rows and not the zero rows just
    // appended.
    quinit(eh, d, m0, abscissae, store, weights_1, weights_2, Q, n);
    if (!eh.terminate)
      eh.eht_add(
          {.message = "quadrature of " + std::string(rtrim_view(FACTOR(g))) + " over the columns of " + name,
           .etype = ehs_note});
  }();
  for (farray1<wp> *a : {&abscissae, &weights_1, &weights_2})
    if (!a->allocated())
      a->allocate(1, 0);
}

} // namespace ondrel
