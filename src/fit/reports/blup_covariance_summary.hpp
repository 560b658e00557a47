// The covariance summary of the predicted effects of a structured interaction term, c levels of a first
// factor by n of a second: the fitted unstructured matrix, the empirical matrix of the effects and that
// matrix rescaled to the fitted variances; for a product with a time-series model the two-dimensional
// variogram of the effects instead.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;

// aiduus: writes the summary of one term on `unit`.
//   in: x (c blocks of n effects: effect (i, r) at (i-1)n + r), c, n, STRUC (rows 1 order, 2 parameters,
//       3 model code, 4 first parameter, 5 offset of the variances), unit, f (the term's structure code),
//       gamma (the variance parameters), name (shown as 48 characters), spatial (variograms of
//       time-series products), print, directional (for the variogram)
// Errors: code -999 with the work array's size; x shorter than c*n is an internal error. Nothing is
// written for c < 2, f < 2 or n <= c + 10 (but the "KRIGE" line of a single structure).
void aiduus(error_handler &eh, fspan1<const wp> x, i8b c, i8b n, fspan2<const i8b> STRUC, i4b unit, i8b f,
            fspan1<const wp> gamma, std::string_view name, bool spatial, bool print, bool directional);

} // namespace ondrel
