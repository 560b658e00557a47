// Comparisons of computed values with quoted reference values.
#pragma once

#include "foundation/kinds.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel::reference_checks {

// Within a relative tolerance.
inline void expect_rel(wp got, wp want, wp tol) {
  EXPECT_NEAR(got, want, tol * std::fabs(want));
}

// Agreement to the decimals a reference value is quoted with.
inline void expect_quoted(wp got, wp want, int decimals) {
  EXPECT_NEAR(got, want, 0.5 * std::pow(10.0, -decimals));
}

} // namespace ondrel::reference_checks
