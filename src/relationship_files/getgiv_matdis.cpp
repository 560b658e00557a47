/*
 * Examines a packed lower triangle row by row, reports suspicious diagonals and covariances, and
 * fills a summary for the inversion routes. Each row gets one fast pass that only sums and counts;
 * the slower reporting scan runs when that pass found something. Consecutive zero diagonals are
 * held back as a pending range, which is flushed before another kind of message so that the report
 * stays in row order. In matrix mode the routine also alters its input, marking the diagonal of
 * empty rows.
 */
#include "relationship_files/getgiv_matdis.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

std::string i2s(i8b v) {
  return to_string_integer_i8b(v);
}

// The caller's severity drops to continuation after the first message, so later ones join the same
// block.
void add_running(error_handler &eh, const std::string &text, i8b &severity) {
  eh.eht_add({.message = text, .etype = severity});
  severity = ehs_continuation;
}

// The scan of one row's covariances against their diagonals when the fast check found an overlarge
// one: reports them in column order.
struct matdis_scan {
  error_handler &eh;
  std::string_view label;
  matdis_summary &s;
  i8b &severity;
  i8b first = 0, last = 0; // pending zero range

  // The heading is issued once, before the first problem is counted, so callers invoke this ahead
  // of their own message.
  void problem() {
    if (s.problems == 0) {
      std::string l(label);
      while (!l.empty() && l.back() == ' ')
        l.pop_back();
      eh.eht_add({.message = "examining G " + l, .etype = ehs_notice});
    }
    ++s.problems;
  }
  void overlarge(i8b i, i8b j, wp x, wp dj, wp d) {
    l_zeropivot(eh, first, last, 0, severity);
    // Taken before the count goes up, so problems 1 to 99 are listed and later ones only counted.
    // Diagonal problems use up the same allowance.
    const bool listed = s.problems < 99;
    problem();
    if (listed)
      add_running(eh,
                  "overlarge covariance X[" + i2s(j) + "," + i2s(i) + "] = ABS(" +
                      to_string_real_wp(x, "G11.4") + ") > SQRT(" + to_string_real_wp(dj, "G11.4") + "*" +
                      to_string_real_wp(d, "G11.4") + ")",
                  severity);
  }
};

} // namespace

// Rows 3, 4, 5 and 9 followed by 0 give "3 : 5" when 9 arrives and "row 9" at the 0. Row 0 flushes
// what is pending and clears the range; with nothing pending it does nothing.
void l_zeropivot(error_handler &eh, i8b &first, i8b &last, i8b row, i8b &severity) {
  if (first == 0) {
    first = last = row;
  } else if (row == last + 1) {
    last = row;
  } else {
    if (last > first)
      add_running(eh, "zero diagonal in rows " + i2s(first) + " : " + i2s(last), severity);
    else
      add_running(eh, "zero diagonal in row " + i2s(first), severity);
    first = last = row;
  }
}

void l_matdis(error_handler &eh, fspan1<wp> a, std::string_view label, matdis_summary &s, i8b n,
              i8b scan_order, wp add_value, i8b &severity) {
  s = matdis_summary{};
  const bool matrix_mode = label == matdis_matrix;
  matdis_scan scan{eh, label, s, severity};
  wp s_off = 0.0;
  i8b zero_covariances = 0;
  i8b in_summary = 0;
  // Both ends of the triangle are checked once here, because the loops below use raw pointers.
  if (n >= 1) {
    a.require(a.lbound());
    a.require(a.lbound() - 1 + packed_length(n));
  }
  wp *p0 = a.data();
  // The diagonal as it stands (empty rows marked), so the row checks read it contiguously.
  std::vector<wp> diag(static_cast<std::size_t>(std::max<i8b>(n, 0)));
  for (i8b i = 1; i <= n; ++i) {
    // The number of values ahead of row i: row 4 starts after 6 values, so its diagonal is the
    // tenth.
    const i8b p = i * (i - 1) / 2;
    const wp *row = p0 + p;
    wp d = row[i - 1];
    // One vectorisable pass: row sum, zero count, and whether any covariance is overlarge.
    wp sum = 0.0;
    i8b zeros = 0;
    i8b bad = 0;
    const wp ad = d;
    for (i8b j = 0; j < i - 1; ++j) {
      const wp x = row[j];
      const wp dj = diag[static_cast<std::size_t>(j)];
      sum += x;
      zeros += (x == 0.0);
      // Equality counts as overlarge: a covariance of 2 between diagonals 4 and 1 gives 4 >= 4.
      // Columns whose own diagonal is not positive are left out.
      bad += (dj > 0.0) & (x * x >= std::fabs(dj * ad));
    }
    s_off += sum;
    if (d > 0.0) {
      zero_covariances += zeros;
      if (bad > 0) {
        for (i8b j = 1; j < i; ++j) {
          const wp x = row[j - 1];
          const wp dj = diag[static_cast<std::size_t>(j - 1)];
          if (dj > 0.0 && x * x >= std::fabs(dj * d))
            scan.overlarge(i, j, x, dj, d);
        }
      }
    } else {
      scan.problem();
      if (matrix_mode && d == 0.0) {
        // A row is empty only if its column below the diagonal is zero too, so the search runs
        // along row i and then down column i to `scan_order`. For i = 2 and r = 3 the offset is 3
        // + 2 - 1 = 4, the fifth value.
        i8b found = 0;
        for (i8b k = 1; k < i && found == 0; ++k)
          if (row[k - 1] != 0.0)
            found = k;
        for (i8b r = i + 1; r <= scan_order && found == 0; ++r)
          if (p0[r * (r - 1) / 2 + i - 1] != 0.0)
            found = r;
        // Such a row counts as a problem but not as a zero diagonal, and its diagonal stays 0.
        if (found != 0) {
          l_zeropivot(eh, scan.first, scan.last, 0, severity);
          add_running(eh, "zero diagonal in row " + i2s(i) + " but non-zero element in column " + i2s(found),
                      severity);
        } else {
          ++s.zero_diagonals;
          l_zeropivot(eh, scan.first, scan.last, i, severity);
          // Written into the caller's array, where the later diagonal steps treat it as an empty
          // row.
          p0[p + i - 1] = missing_value;
          d = missing_value;
        }
      } else if (d < 0.0) {
        l_zeropivot(eh, scan.first, scan.last, 0, severity);
        eh.eht_add(
            {.message = "negative diagonal in row " + i2s(i) + ", value = " + to_string_real_wp(d, "G13.5"),
             .etype = ehs_continuation});
      } else if (d == 0.0) {
        ++s.zero_diagonals;
        l_zeropivot(eh, scan.first, scan.last, i, severity);
      }
    }
    diag[static_cast<std::size_t>(i - 1)] = d;
    s.position = p + i;
    // Negative diagonals do enter the minimum, maximum and mean; zeros and empty rows do not.
    if (d != 0.0 && d != missing_value) {
      s.diag_min = std::min(s.diag_min, d);
      s.diag_max = std::max(s.diag_max, d);
      s.diag_mean += d;
      ++in_summary;
    }
  }
  // Reports a zero range that runs up to the last row.
  l_zeropivot(eh, scan.first, scan.last, 0, severity);
  if (s.problems > 100)
    add_running(eh, i2s(s.problems) + " overlarge covariances detected", severity);
  // A single value is its own mean, and the guard also avoids dividing by zero when there are
  // none.
  if (in_summary >= 2)
    s.diag_mean /= static_cast<wp>(in_summary);
  if (!matrix_mode && s.problems > s.zero_diagonals && add_value == 0.0)
    add_running(
        eh,
        "if the number of negative diagonals in the inverse is large, try !ADD i to increase the diagonal "
        "to reduce the negatives",
        severity);
  // For n = 1 there are no covariances: both figures are 0.
  if (n >= 2) {
    // There are n(n-1)/2 covariances: for n = 3 with a sum of 1.5 the average is 3 / 3 / 2 = 0.5.
    s.average_covariance = 2.0 * s_off / static_cast<wp>(n) / static_cast<wp>(n - 1);
    // The share is per thousand, truncated: one zero among the three covariances of order 3 gives
    // 333. Zeros are counted only in rows with a positive diagonal.
    const float share =
        static_cast<float>(zero_covariances) * 2000.0f / static_cast<float>(n) / static_cast<float>(n - 1);
    s.zero_share = static_cast<i8b>(share);
  }
}

} // namespace ondrel
