// Bases of the covariate-function terms (spl, pol, leg, fac): the covariate reduced to ordered points,
// every record mapped to its point, and the basis columns evaluated at every point (fac: points only).
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;

// One degree of the polynomials orthonormal over the n distinct points x (unit weights). Called for
// degree 0, 1, 2, ... in turn with the same x, p, pm1 and a: on return p holds degree k and pm1 degree
// k - 1; a is the mean of the points (out at degree 1, in after). ifail: 0 success, 2 two points
// equal (degree 0), 3 the recurrence lost its norm (degree 2 and above).
void gorpol(i8b k, std::span<const wp> x, std::span<wp> p, std::span<wp> pm1, i8b n, wp &a, i8b &ifail);

inline constexpr i8b basis_spl = -3;
inline constexpr i8b basis_fac = -5;
inline constexpr i8b basis_pol = -7;
inline constexpr i8b basis_leg = -13;

// Report lines of a job that writes files, one line each without line ends: to the main report (.odr)
// and to the results file (.res).
struct spline_report {
  std::vector<std::string> odr, res;
};

struct spline_settings {
  i8b kind = basis_spl;    // -3 spl, -5 fac, -7 pol, -13 leg (any other code is taken as spl)
  i8b k = 0;               // the function's second argument: order or number of knots
  wp resolution = 1000.0;  // distinguishable steps across the covariate range
  i8b regular_points = 21; // P: filler points divide the range into P - 1 steps
  i8b default_knots = 0;   // spl without k; below 1: one knot per data point
  wp scale = 0.0;          // spl scale; 0 or less: automatic
  // spl knots given by the user, in the order given (used when k equals their number), and whether
  // knots that do not cover the points are kept as they are rather than the points mapped onto them.
  std::span<const wp> knots{};
  bool keep_knots = false;
  // Points at which the covariate is to be predicted, ascending: points of the basis without records.
  std::span<const wp> prediction_points{};
  // When set, the notices and the knot report are appended to it.
  spline_report *report = nullptr;
};

struct spline_support {
  // Points first (z[0..npts-1] ascending), then for pol and leg column c at point p in
  // z[c * npts + p - 1], for spl row p in z[npts + (p - 1) * ncol + c - 1]. A fac of two covariates
  // holds the pairs only: x and y of point p in z[2p - 2], z[2p - 1], ascending by y, then x.
  std::vector<wp> z;
  i8b npts = 0;
  i8b ncol = 0;
  std::vector<wp> data_points; // values of the points that hold records, ascending
  bool knots_rejected = false; // the user knots were not strictly increasing and were not used
};

// Forms the support of one term from the covariate value of every record position (missing values
// -1e-37); a fac of two covariates takes the second covariate's values in `second` (same positions).
// `point` returns each position's point (1-based, 0 for a missing value). Errors go to eh:
// "unable to form the spline for " name, "Failed to identify data points for " name, "K7VSMICSZ";
// warnings on user knots that are not increasing or do not cover the points.
bool spline(error_handler &eh, std::string_view name, std::span<const wp> values, const spline_settings &s,
            std::vector<i8b> &point, spline_support &out, std::span<const wp> second = {});

} // namespace ondrel
