// The empirical covariance, variance and correlation matrix of the residuals of a section whose
// structure is a product of units by traits, and the fitted matrix the structure library stored for it.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct ainv_mtxs;

// The packed lower triangle H (element (i, j), j <= i, at i(i-1)/2 + j) of the residual covariance of
// the traits: the sums of products over the units, times w and divided by d (by 1 when d < 2).
//   in:  residuals (b x a, by columns), a, b (sizes of the section's components; w = min(a, b)
//        traits: when a > b column k holds the b trait residuals of unit k, else column j holds the b
//        unit residuals of trait j), d
//   out: H (1..w(w+1)/2)
// Errors: code -999 with w when H cannot be had; false then.
bool varres_covariance(error_handler &eh, fspan2<const wp> residuals, i8b a, i8b b, i8b d, farray1<wp> &H);

// varres: writes the residual matrix and the fitted matrix of section l on `unit`.
//   in: ct (nothing without output_to_file), l, residuals (b x a), sizes ((1, 1) a, (1, 2) b, (3, 2) the
//       model code of the second component), section (row 7 the fitted matrix's code 2, 8 or 9, row 9
//       its entry identifier, 0 none; shorter: none), unit, d (residual degrees of freedom), name,
//       labels (the variance-model names by code, which name the component), store (the fitted
//       matrices)
// Errors: code -999 with w for the work arrays; an entry too short for its matrix is an internal
// error. A trait of zero variance has NaN correlations.
void varres(error_handler &eh, const communication &ct, i8b l, fspan2<const wp> residuals,
            fspan2<const i8b> sizes, fspan1<const i8b> section, i4b unit, i8b d, std::string_view name,
            fspan1<const std::string> labels, const ainv_mtxs &store);

} // namespace ondrel
