// The residual checks of a residual section after the fit: a character plot of residuals against fitted
// values, the variance-mean slopes that suggest a power transformation, the distribution of the
// residuals and the list of records with a large scaled residual. Written to the residual file (unit
// 11); the report file (unit 7) gets the outlier count and, for large slopes, the first slopes.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;

// A section's values as a matrix of ncol columns and N rows, the column index running fastest: value
// (j, i) is element (i - 1) ncol + j. -1e-37 marks a missing residual.
struct reschk_values {
  fspan1<const wp> R;  // residuals
  fspan1<const wp> S2; // second statistic per record (only in the extended outlier lines; may be empty)
  fspan1<const wp> S3; // third statistic per record (the same)
  fspan1<const wp> F;  // fitted values
  i8b N = 0;
  i8b ncol = 0;
};

// What one call works out besides its lines, for its callers' checks.
struct reschk_result {
  std::vector<wp> SCALE, SLOPE1, SLOPE2; // per column
  i8b listed = 0;                        // outlier rows listed
};

// The 8-character section tag of section s ("_RvE    ", "_RvE_3  ", "_RvE12  ", "RvE123  ").
std::string reschk_section_tag(i8b s);

// reschk: the checks of one section.
//   in:  section (headings, messages, tag), v, list_outliers (false: no outlier lines), extended and
//        nstat (nstat >= 3 with extended: the S2 and S3 lines under each outlier)
//   out: the lines on units 11 and 7; `result` when given
// Errors: the work area cannot be had: code -999 with ncol + 1700, nothing written; values shorter than
// N x ncol: internal error.
void reschk(error_handler &eh, i8b section, const reschk_values &v, bool list_outliers, bool extended,
            i8b nstat, reschk_result *result = nullptr);

// prdist: column by column, the histogram of X(j, 1..N) on `unit` (K = min(N div 2, 50) + 5 centred
// cells, titled name_A, name_B, ...) and, with print_summary, the line of min, mean and max. Nothing
// for N < 10, unit < 6 or ncol < 1; stops at the first column with fewer than 10 values or no range.
void prdist(fspan1<const wp> X, i8b N, i8b ncol, i4b unit, bool print_summary, std::string_view name);

// The cell counts prdist draws for one column (empty when it draws none), and its count of zeros.
std::vector<i8b> prdist_counts(fspan1<const wp> column, i8b K, wp lo, wp hi, i8b &zeros);

} // namespace ondrel
