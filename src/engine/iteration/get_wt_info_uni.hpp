// The weight classification of a univariate residual section, as the residual scores need it.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct ainv_mtxs;

// get_wt_info_uni ("GET_WT_INFO_UNI"): form -3 unless D = 1; then, with b = STRUC(3, F) and
// p = STRUC(4, F): b = 0 gives form -1 and w0 = 1/sigma2, divided by theta(p) (theta(p)^2 when
// `squared`) when p != 0; b < 0 gives f = 1/sigma2 (divided by theta(p) when p > 0) and, for a known
// matrix -b held as a diagonal (storage 8), form -b.
//   in/out eh      "unknown value of 6 for sparse matrix type" (999) for a known matrix of storage 6
//   in     D, STRUC, amtxs, F, sigma2, theta (NG), NG
//   out    form, w0, f
//   in     squared
void get_wt_info_uni(error_handler &eh, i8b D, fspan2<const i8b> STRUC, const ainv_mtxs &amtxs, i8b F,
                     wp sigma2, fspan1<const wp> theta, i8b NG, i8b &form, wp &w0, wp &f,
                     bool squared = false);

} // namespace ondrel
