/*
 * Turns a matrix that is already an inverse into a known-matrix entry. The sparse route scans
 * (row, column, value) triples once for order and diagonal problems, then registers them as
 * diagonal, dense or sparse according to their count; the dense route hands its values to the
 * dense builder. Reading may change o.dense, which sends the work from the sparse route to the
 * dense one, or raise o.invert, which leaves the matrix to the caller. The options, the entry and
 * the message severity are shared by reference along the whole path, so a change made in one step
 * steers the next.
 */
#include "relationship_files/getgiv_already_inverse.hpp"

#include "engine/structures/giv_log_det.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv_diagonal.hpp"
#include "relationship_files/getgiv_inverse_dense.hpp"
#include "relationship_files/getgiv_messages.hpp"
#include "relationship_files/getgiv_readers.hpp"
#include "relationship_files/grm_file_options.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

std::string i2s(i8b v) {
  return to_string_integer_i8b(v);
}

// What one pass over the triples finds: the diagonal counts and sums, and where each row ends.
struct sparse_scan {
  i8b zeros = 0, small = 0, negatives = 0;
  // The starting values lie on the far side of the expected range, so the first negative diagonal
  // replaces both.
  wp negative_min = 0.0, negative_max = -1e15;
  wp s_abs = 0.0;  // sum of |v| over every entry
  wp s_diag = 0.0; // sum of the diagonal values
  wp l_diag = 0.0; // sum of ln|d| over the diagonals not below the tolerance
  // Wider than negatives > 0: it also records diagonals between minus the tolerance and zero.
  bool below_zero = false;
  i8b row = 1;           // the row being read
  i8b last_diagonal = 0; // the entry that closed the last row
};

// The layout checks and sums; false after a format error (reported). row_end(0..n) receives the
// number of entries up to each row's diagonal. A diagonal must close the row being read: a row with
// no entry at all would otherwise take the next row's entries.
bool scan_triples(error_handler &eh, route_messages &msg, const grm_matrix_read &m, wp tolerance,
                  farray1<i8b> &row_end, sparse_scan &s) {
  const i8b n = m.order;
  // An alias, so that the caller can still report the row reached after the scan has ended.
  i8b &i = s.row;
  // The last column seen in the current row; 0 lets the next row start at any column from 1.
  i8b c = 0;
  row_end(0) = 0;
  // The triples (1,1), (2,1), (2,2), (3,3) give row_end = 0, 1, 3, 4, so the entries of row r are
  // row_end(r-1)+1 to row_end(r).
  for (i8b k = 1; k <= m.nnz; ++k) {
    const i8b r = m.rows(k), j = m.cols(k);
    const wp v = m.values(k);
    // Refuses a cell above the diagonal, a return to a row already closed and a row beyond the
    // order. From here on r is at least i, which the two later comparisons with i rely on.
    if (j < 1 || r < j || r < i || r > n) {
      sparse_format_error(eh, k, 1);
      return false;
    }
    if (r != j) {
      if (r > i) {
        sparse_format_error(eh, k, 2);
        return false;
      }
      // Columns must rise strictly within a row, so a repeated cell is refused as well. The dense
      // branch depends on this order when it takes the values as a packed triangle.
      if (j <= c) {
        sparse_format_error(eh, k, 3);
        return false;
      }
      c = j;
      s.s_abs += std::fabs(v);
      continue;
    }
    if (r != i) {
      sparse_format_error(eh, k, 2);
      return false;
    }
    if (v == 0.0) {
      // The message stops after 99 rows but the count goes on, since the total decides the group
      // count and the summary lines later.
      if (++s.zeros <= 99)
        msg.running("zero diagonal in row " + i2s(r));
    } else if (std::fabs(v) < tolerance) {
      if (++s.small <= 99)
        eh.eht_add({.message = "|diagonal| < " + to_string_real_wp(tolerance, "E8.1") + " in row " + i2s(r),
                    .etype = ehs_continuation});
    } else {
      // Inside this branch |v| has reached the tolerance, so a value of exactly minus the
      // tolerance is not counted here but still sets below_zero.
      if (v < -tolerance) {
        if (s.negatives < 100)
          msg.running("negative diagonal in row " + i2s(r));
        s.negative_min = std::min(s.negative_min, v);
        s.negative_max = std::max(s.negative_max, v);
        ++s.negatives;
      }
      s.l_diag += std::log(std::fabs(v));
    }
    s.below_zero = s.below_zero || v < 0.0;
    s.s_diag += v;
    s.s_abs += std::fabs(v);
    row_end(i) = k;
    s.last_diagonal = k;
    ++i;
    c = 0;
  }
  return true;
}

// log|inverse| of a matrix of equal diagonals and equal off-diagonals with the scan's means; 0 when it
// has no finite value.
wp approximate_log_det(const sparse_scan &s, i8b n) {
  // The mean size of the n(n-1)/2 cells below the diagonal. An order of 1 has none, and the
  // division by n-1 must be avoided.
  const wp a = n > 1 ? 2.0 * (s.s_abs - s.s_diag) / static_cast<wp>(n - 1) / static_cast<wp>(n) : 0.0;
  const wp b = s.s_diag / static_cast<wp>(n);
  const wp r = a / b;
  // Uses |M| = b^n (1-r)^(n-1) (1+(n-1)r), with the actual diagonal logs in place of n ln b. For n
  // = 2, diagonals 2 and 2 and off-diagonal 1: a = 1, b = 2, r = 0.5, and x = ln 4 + ln 0.5 + ln
  // 1.5 = ln 3, the exact value of ln(4 - 1).
  const wp x = s.l_diag + static_cast<wp>(n - 1) * std::log(std::fabs(1.0 - r)) +
               std::log(std::fabs(1.0 + static_cast<wp>(n - 1) * r));
  return std::isfinite(x) ? x : 0.0;
}

// Registers n diagonal values and always stores the log-determinant calculated from them. L
// belongs to the inverse, so G gets -L; zero diagonals are left out of the sum.
void register_diagonal(error_handler &eh, grm_file_options &o, wp carried, grm_matrix_read &m,
                       ainv_mtx &entry, i8b &severity) {
  route_messages msg{eh, severity};
  const i8b n = m.order;
  wp L = 0.0;
  for (i8b k = 1; k <= n; ++k)
    if (m.values(k) != 0.0)
      L += std::log(std::fabs(m.values(k)));
  // A correct supplied value is close to -L, so its sum with L is near 0. Two diagonals of 2 give
  // L = 1.39: a supplied -1.39 passes silently, while +1.39 leaves 2.77 and is reported. Nothing
  // is said when no value was supplied or when reading replaced it.
  if (std::fabs(o.ldet) > 1e-5 && carried == o.ldet && std::fabs(o.ldet + L) > 0.1)
    msg.running("supplied Log|GRM| (" + to_string_real_wp(o.ldet, "F0.2") +
                ") replaced by calculated value " + to_string_real_wp(-L, "F0.2"));
  eh.eht_add(
      {.message = "diagonal matrix of " + i2s(n) + " rows read from " + std::string(rtrim_view(o.name)),
       .etype = ehs_note});
  severity = ehs_continuation;
  msg.more(diagonal_values_line(m.values, n));
  entry.amtx_create(eh, storage_diagonal,
                    {.nrow = n, .ngroups = std::max<i8b>(o.group, 0), .ldet = -L, .values = &m.values});
}

// The log-determinant of G for a sparse inverse; false when the matrix is refused (reported).
bool sparse_log_det(error_handler &eh, grm_file_options &o, const grm_matrix_read &m,
                    const farray1<i8b> &row_end, const sparse_scan &s, wp &ldet) {
  // This early return also passes by the pivot checks below, so o.group stays as it was.
  if (std::fabs(ldet) > 1e-20 && !is_missing_value(ldet))
    return true; // supplied: kept without a factorisation
  const i8b n = m.order;
  wp log_det = 0.0;
  i8b singular = 0, negative = 0;
  k7vld7(eh, n, fspan1<const wp>(m.values.data(), 1, m.nnz), fspan1<const i8b>(row_end.data(), 0, n),
         fspan1<const i8b>(m.cols.data(), 1, m.nnz), log_det, singular, negative);
  if (eh.terminate)
    return false;
  // With no groups declared, purely singular pivots are accepted as fixed degrees of freedom, and
  // the test below then compares equal numbers. A single negative pivot prevents this adjustment.
  if (negative == 0 && singular > 0 && o.group <= 0) {
    o.group = singular;
    eh.eht_add({.message = "Because of singularities in GIV matrix the number of fixed degrees of freedom "
                           "incorporated into it has been set to " +
                           i2s(singular),
                .etype = ehs_note});
  }
  // Negative and singular pivots draw on the same allowance: with o.group = 2, one of each is
  // accepted, but two singular and one negative are refused.
  if (negative + singular > o.group) {
    eh.eht_add({.message = "GIV matrix not positive definite, it has " + i2s(singular) +
                           " singular pivots and " + i2s(negative) + " negative pivots",
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
    return false;
  }
  // An exact 0 is read as "not obtained" and triggers the approximation, which signals its own
  // failure by 0 too.
  if (log_det == 0.0) {
    log_det = approximate_log_det(s, n);
    if (log_det != 0.0)
      eh.eht_add({.message = "the log-determinant of the GIV matrix was not obtained from its factorisation; "
                             "an approximation from its mean diagonal and off-diagonal values is used: " +
                             to_string_real_wp(-log_det, "G14.6"),
                  .etype = ehs_notice});
    else
      eh.eht_add({.message = "the log-determinant of the GIV matrix could be neither calculated nor "
                             "approximated; it is taken as not supplied (0)",
                  .etype = ehs_warning});
  }
  ldet = -log_det;
  return true;
}

// Builds the sparse entry once the log-determinant is settled. The factorisation has to come first
// because it may change o.group, which is stored as the number of groups.
void register_sparse(error_handler &eh, grm_file_options &o, wp carried, grm_matrix_read &m,
                     farray1<i8b> &row_end, const sparse_scan &s, ainv_mtx &entry, i8b &severity) {
  const i8b n = m.order, nnz = m.nnz;
  if (!sparse_log_det(eh, o, m, row_end, s, carried))
    return;
  farray1<i8b> index;
  reallocate_integer_i8b_1d(eh, index, {.upper = n + nnz});
  if (eh.terminate)
    return;
  // The index holds n row starts, row_end(0) to row_end(n-1), followed by the nnz columns. The
  // triples (1,1), (2,1), (2,2), (3,3) give 0, 1, 3, then 1, 1, 2, 3. The end of the last row is
  // not copied, being nnz itself.
  std::copy(row_end.data(), row_end.data() + n, index.data());
  std::copy(m.cols.data(), m.cols.data() + nnz, index.data() + n);
  // Both arrays are now copied into the index; releasing them keeps two copies from being held
  // while the entry is created.
  row_end.deallocate();
  m.cols.deallocate();
  entry.amtx_create(eh, storage_sparse,
                    {.nrow = n,
                     .nnz = nnz,
                     .ngroups = std::max<i8b>(o.group, 0),
                     .ldet = carried,
                     .values = &m.values,
                     .index = &index});
  if (eh.terminate)
    return;
  eh.eht_add({.message = "inverse G structure of " + i2s(n) + " rows having " + i2s(nnz) +
                         " non zero cells read from " + std::string(rtrim_view(o.name)),
              .etype = severity,
              .unique = true});
  severity = ehs_continuation;
}

// The matrix of a route, from its file or host data set; false when the route ends here (terminated,
// handed on to the GRM route, or a file of the other route's layout).
bool read_route_matrix(error_handler &eh, grm_file_options &o, bool sparse, const user_dataset_store *store,
                       wp &carried, grm_matrix_read &m) {
  carried = o.ldet;
  if (o.from_file) {
    bool substituted = false;
    (sparse ? l_getgiv_read_sparse_giv : l_getgiv_read_dense_giv)(eh, o.ldet, o.dense, o.group, substituted,
                                                                  o.skip, o.name, carried, m);
    // Raising o.invert ends this route without an error; getgiv sees the flag and runs the
    // inverting route.
    if (substituted)
      o.invert = true;
    // The matrix is kept if the layout flag still matches this route after reading. A sparse read
    // that leaves o.dense nonzero returns false, and l_getgiv_already_inverse then starts the
    // dense route.
    return !eh.terminate && !o.invert && (o.dense == 0) == sparse;
  }
  o.invert = false;
  if (sparse) {
    o.dense = 0;
    l_copy_sparse_from_udstore(eh, *store, o.dataset, o.column, m);
  } else {
    l_copy_dense_from_udstore(eh, *store, o.dataset, o.column, m);
  }
  return !eh.terminate;
}

// Reads the matrix afresh into its own buffer, so nothing is carried over from a sparse attempt
// except the options and the severity.
void dense_route(error_handler &eh, grm_file_options &o, ainv_mtx &entry, i8b &severity,
                 const user_dataset_store *store) {
  entry = ainv_mtx{};
  eht_scope scope(eh, "L_GETGIV_ALREADY_INVERSE_DENSE");
  grm_matrix_read m;
  wp carried = 0.0;
  if (!read_route_matrix(eh, o, false, store, carried, m))
    return;
  if (m.diagonal) {
    eh.eht_add({.message = "was not expecting a diagonal matrix for " + o.name,
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
    return;
  }
  l_getgiv_create_inverse_dense(eh, o.group, o.name, o.add_value, o.definiteness, o.ldet, entry, severity,
                                m.order, carried, m.values);
}

// A false return from the reading is not necessarily a failure, so it passes without a message;
// the caller works out the reason from eh, o.invert and o.dense.
void sparse_route(error_handler &eh, grm_file_options &o, ainv_mtx &entry, i8b &severity,
                  const user_dataset_store *store) {
  entry = ainv_mtx{};
  eht_scope scope(eh, "L_GETGIV_ALREADY_INVERSE_SPARSE");
  grm_matrix_read m;
  wp carried = 0.0;
  if (read_route_matrix(eh, o, true, store, carried, m))
    l_getgiv_register_sparse(eh, o, carried, m, entry, severity);
}

} // namespace

// Uses up the matrix it is given: rows are released after the scan, and columns too on the sparse
// path. The caller must not read them from m afterwards.
void l_getgiv_register_sparse(error_handler &eh, grm_file_options &o, wp ldet, grm_matrix_read &m,
                              ainv_mtx &entry, i8b &severity) {
  entry = ainv_mtx{};
  route_messages msg{eh, severity};
  const i8b n = m.order, nnz = m.nnz;
  // Each row is closed by an entry of its own, so no more than nnz rows end (an order above that is
  // refused by the scan): the work stays within what was read.
  farray1<i8b> row_end;
  reallocate_integer_i8b_1d(eh, row_end, {.upper = std::min(n, nnz), .lower = 0});
  if (eh.terminate)
    return;
  sparse_scan s;
  if (!scan_triples(eh, msg, m, o.tolerance, row_end, s))
    return;
  // row_end now carries the row structure, so the row numbers can go before the next allocations.
  m.rows.deallocate();

  if (s.negatives > 0)
    msg.running("sparse input: negative diagonal elements range from " +
                to_string_real_wp(s.negative_min, "E10.3") + " to " +
                to_string_real_wp(s.negative_max, "E10.3"));
  if (s.zeros > 0) {
    msg.running("singularity check criterion value is " + to_string_real_wp(o.tolerance, "E10.3"));
    // The zero count replaces any declared group count here, and the sparse path later measures
    // its singular pivots against it. Without the option, o.group is left alone.
    if (o.nullsing > 0) {
      o.group = s.zeros;
      msg.running(i2s(s.zeros) +
                  " zero diagonals in inverse assumed to be NULL rows (rows with no corresponding "
                  "data)");
    } else {
      msg.running(i2s(s.zeros) + " zero diagonals in inverse assumed to include Lagrangian rows");
    }
  }
  // Entries after the last diagonal belong to a row that was never closed. The triples (1,1),
  // (2,1) pass each check of the scan but end with last_diagonal = 1 and nnz = 2.
  if (s.last_diagonal != nnz) {
    msg.fault("issue after reading " + i2s(s.row) + " rows");
    return;
  }

  // With a diagonal in each of n rows, n entries leave no room for others, so values(k) is the
  // diagonal of row k. A negative value bars this form: for n above 1 such a matrix goes on to the
  // sparse path, where its pivots can be checked.
  if (nnz == n && !s.below_zero) {
    register_diagonal(eh, o, ldet, m, entry, severity);
  } else if (nnz == n * (n + 1) / 2) {
    // A full count, 6 cells for n = 3, means that the ordered scan met the whole lower triangle
    // row by row, so the values already form the packed layout and need no rearranging.
    l_getgiv_create_inverse_dense(eh, o.group, o.name, o.add_value, o.definiteness, o.ldet, entry, severity,
                                  n, ldet, m.values);
    if (!eh.terminate)
      eh.eht_add({.message = "the matrix read from " + std::string(rtrim_view(o.name)) +
                             " was in a format designed for a SPARSE inverse but is evidently DENSE",
                  .etype = ehs_note,
                  .unique = true});
  } else {
    register_sparse(eh, o, ldet, m, row_end, s, entry, severity);
  }
  // Failure after a partial registration must not leave a half-filled entry behind.
  if (eh.terminate)
    entry = ainv_mtx{};
}

void l_getgiv_already_inverse(error_handler &eh, grm_file_options &o, ainv_mtx &entry, i8b &severity,
                              const user_dataset_store *store) {
  entry = ainv_mtx{};
  eht_scope scope(eh, "L_GETGIV_ALREADY_INVERSE");
  if (!o.from_file && store == nullptr) {
    eh.eht_add({.message = "no host data sets to read " + std::string(rtrim_view(o.name)) + " from",
                .etype = ehs_internal});
    return;
  }
  // The sparse layout is tried first when o.dense is 0. The second call is reached if that attempt
  // changed the flag without terminating or asking for inversion.
  if (o.dense == 0) {
    sparse_route(eh, o, entry, severity, store);
    if (!eh.terminate && !o.invert && o.dense != 0)
      dense_route(eh, o, entry, severity, store);
  } else {
    dense_route(eh, o, entry, severity, store);
  }
  // A route that neither registered nor handed the entry on must not let the fit run without it.
  if (!eh.terminate && !o.invert && entry.storage_type == storage_unknown)
    eh.eht_add({.message = "no matrix was read from " + std::string(rtrim_view(o.name)),
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
}

} // namespace ondrel
