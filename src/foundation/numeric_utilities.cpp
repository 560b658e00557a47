#include "foundation/numeric_utilities.hpp"

#include <cmath>

namespace ondrel {

namespace {

// Rounded x (halves away from zero) when it lies in [lo, hi]; NaN gives 0.
template <class I> std::optional<I> rounded_within(wp x, wp lo, wp hi) {
  if (std::isnan(x))
    return I{0};
  const wp r = std::round(x);
  if (!(r >= lo && r <= hi))
    return std::nullopt;
  return static_cast<I>(r);
}

} // namespace

std::optional<i8b> to_nint(wp x) {
  // 2^63 itself is out of range; -2^63 is not.
  return rounded_within<i8b>(x, -0x1p63, 0x1.fffffffffffffp62);
}

std::optional<i4b> to_nint_i4b(wp x) {
  return rounded_within<i4b>(x, -2147483648.0, 2147483647.0);
}

bool is_int(wp x) {
  if (std::isnan(x))
    return false;
  const std::optional<i4b> n = rounded_within<i4b>(x, -2147483648.0, 2147483647.0);
  return n && std::fabs(static_cast<wp>(*n) - x) <= 1e-10;
}

i8b packed_mtx_order(i8b packed_length) {
  if (packed_length <= 0)
    return 0; // a negative length has no order; keep sqrt away from it
  const wp n = (std::sqrt(8.0 * static_cast<wp>(packed_length) + 1.0) - 1.0) * 0.5;
  return static_cast<i8b>(std::round(n));
}

} // namespace ondrel
