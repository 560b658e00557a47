// The working parameter set of the functions of variance components: the estimated variance
// parameters with their labels and sampling covariance matrix (VVP), to which every derived quantity
// is appended as a parameter of its own, and the delta-method calculators that derive them.
//
// The VVP matrix is the lower triangle packed by rows: element (i, j), j <= i, at i(i-1)/2 + j. The
// arrays grow keeping their contents and never shrink, so their capacity may exceed `npar`; only the
// first `npar` (npar(npar+1)/2) entries are meaningful.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

inline constexpr i8b vc_label_length = 48;
// Columns 41..48 of a label may carry the parameter's place in its structure (a letter and numbers);
// only the columns before them are ever shown.
inline constexpr std::size_t vc_shown_label_length = 40;

inline std::string_view shown_label(std::string_view label) {
  return label.substr(0, std::min(label.size(), vc_shown_label_length));
}

struct vpredict_parameters {
  i8b npar = 0;
  farray1<wp> theta{};              // 1..npar
  farray1<std::string> vc_labels{}; // 1..npar, 48 characters each
  farray1<wp> VVP{};                // 1..npar(npar+1)/2
};

// The coefficient vectors of K statements: column k of `kcoef` holds vector k (entry 1 its number of
// coefficients, then the coefficients), `klabels` their names, `nk` how many are defined.
struct vpredict_kvectors {
  farray2<wp> kcoef{};
  farray1<std::string> klabels{};
  i8b nk = 0;
};

// Position of element (i, j) of the packed VVP matrix, either order.
inline i8b vvp_position(i8b i, i8b j) {
  const i8b hi = i > j ? i : j, lo = i > j ? j : i;
  return hi * (hi - 1) / 2 + lo;
}

// The calculators work as if the parameters ended at `npar` (the working set's count, or a running
// count of a caller's own); those that append write parameter npar+1 with its whole VVP row and raise
// `npar`. A failed growth leaves everything as it was (code -999, terminating).

// vccalc1: appends k(1)theta(1) + ... + k(n)theta(n) + k(n+1); the constant plays no part in the
// variances.
//   in      k       at least n + 1 coefficients, k[m-1] for parameter m, k[n] the constant
//   in/out  theta, VVP, npar
//   out     offset  n(n+1)/2: the new variance is at offset + n + 1
// An internal error (terminating) when k is shorter than n + 1.
void vccalc1(error_handler &eh, farray1<wp> &theta, farray1<wp> &VVP, std::span<const wp> k, i8b &npar,
             i8b &offset);

// vccalc2: the ratio theta(i)/theta(j), returned only. Value and standard error are 0 when a position
// lies outside 1..npar, theta(i) is 0 or theta(j) is not positive. A delta-method variance that is
// not positive is returned in place of the standard error.
void vccalc2(wp &value, wp &se, const farray1<wp> &theta, const farray1<wp> &VVP, i8b npar, i8b i, i8b j);

// vccalc3: the correlation theta(j)/sqrt(theta(i)theta(k)) of covariance j between variances i and
// k, returned only; 0 and 0 when a position lies outside 1..npar or a variance is not positive. The
// standard error as in vccalc2.
void vccalc3(wp &value, wp &se, const farray1<wp> &theta, const farray1<wp> &VVP, i8b npar, i8b i, i8b j,
             i8b k);

// vccalc4: appends the product theta(i)theta(j) (the square when i = j); se is the square root of
// its variance, or the variance itself when that is negative. Positions outside 1..npar are an
// internal error (terminating).
void vccalc4(error_handler &eh, wp &se, farray1<wp> &theta, farray1<wp> &VVP, i8b &npar, i8b i, i8b j);

// vccalc5: parameter a becomes a copy of parameter b (value, variance, covariances; its covariance
// with b becomes the variance of b); a = npar + 1 appends the copy. a beyond npar + 1, b beyond npar
// or either below 1: "Cannot copy parameter b to parameter a: Now have n" (internal, terminating),
// nothing changed.
void vccalc5(error_handler &eh, farray1<wp> &theta, farray1<wp> &VVP, i8b &npar, i8b a, i8b b);

} // namespace ondrel
