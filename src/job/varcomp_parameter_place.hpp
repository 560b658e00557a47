// What a fitted structure says of one TABLE_VARCOMP row: the parameter's place in a uniform
// correlation structure with unequal variances (CORUH) or an extended factor-analytic one (XFA).
// The variance-component walk records one per row it writes; the S, V and X statements of "vpredict"
// recognise those structures by it.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct varcomp_parameter_place {
  enum class role : unsigned char { none, coruh_correlation, coruh_variance, xfa_specific, xfa_loading };
  role what = role::none;
  i8b k = 0; // the variance's number, or the factor of a loading
  i8b t = 0; // the trait of a specific variance or a loading

  bool operator==(const varcomp_parameter_place &) const = default;
};

} // namespace ondrel
