// The diagnostics of the residuals of a field of rows by columns, written to the residual file: the
// sample variogram, residuals beyond 4.5 standard deviations, a symbol map with the spatial
// autocorrelations, the residuals in percent of the standard deviation, profile pictures and an
// outlier screen whose summary also goes to the report file.
#pragma once

#include "fit/reports/spatial_report_switches.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// The sizes of the autocorrelation table of a field: row offsets -(Lr-1)..Lr-1, column offsets
// 0..Lc-1.
struct acf_lags {
  i8b Lr = 1, Lc = 1;
};
acf_lags auto2d_lags(i8b nrow, i8b ncol, i8b lag_limit);

// The autocorrelations of the field R (ncol x nrow, column index fastest; -1e-37 missing) about the
// mean of its non-missing cells, over the pairs of non-missing cells.
//   out: acf (-(Lr-1)..Lr-1, 0..Lc-1), allocated here
// Returns false, with acf unallocated, when the lag-0 sum is zero (no non-missing cells, or all equal)
// or when the table cannot be had (code -999 with its size).
bool auto2d_autocorrelations(error_handler &eh, fspan1<const wp> R, i8b nrow, i8b ncol, acf_lags lags,
                             farray2<wp> &acf);

// auto2d: the diagnostic block of one section on units 11 (and the outlier summary on unit 7).
//   in: section (shown in the lines), R (ncol x nrow), variance (exactly 1.0: none known, the root mean
//       square of the cells is used), nrow, ncol, lag_limit (twice the largest row lag), df (residual
//       degrees of freedom), print_level (< 0: no map, autocorrelations or percentages),
//       sw (spatial: no effect; variogram_print and directional for the variogram), name
// Errors: code -999 for the autocorrelation table; those of the variogram.
void auto2d(error_handler &eh, i8b section, fspan1<const wp> R, wp variance, i8b nrow, i8b ncol,
            i8b lag_limit, i8b df, i8b print_level, const spatial_report_switches &sw, std::string_view name);

// rowplt: the profile pictures of the field R (ncol x nrow) along its longer dimension, on `unit`.
void rowplt(fspan1<const wp> R, i8b ncol, i8b nrow, i4b unit);

} // namespace ondrel
