#include "job/summary/qtl_weights.hpp"

#include "foundation/error_handler_type.hpp"

#include <cmath>

namespace ondrel {

namespace {
// Haldane recombination fraction over a map distance.
wp haldane(wp d) {
  return (1.0 - std::exp(-2.0 * d)) / 2.0;
}
} // namespace

qtl_flank qtl_marker_weights(error_handler &eh, wp x, const farray1<wp> &map, i8b group) {
  qtl_flank w;
  if (x == missing_value)
    return w;
  const auto off_group = [&] {
    eh.eht_add({.message = "qtl() location not on linkage group", .etype = ehs_error, .terminate = true});
    return qtl_flank{};
  };
  if (!map.allocated() || group < map.lbound() || group > map.ubound())
    return off_group();
  const i8b n = static_cast<i8b>(map(group));
  if (n < 1 || group + n > map.ubound() || x < 0.0)
    return off_group();
  const auto m = [&](i8b k) { return map(group + k); };
  if (x < m(1)) {
    w.left_marker = 1;
    w.left_weight = std::exp(-2.0 * (m(1) - x));
    return w;
  }
  if (x > m(n))
    return off_group();
  // From the last-but-one marker on, the position is tied to that marker alone.
  const i8b last_but_one = n >= 2 ? n - 1 : 1;
  if (x >= m(last_but_one)) {
    w.left_marker = last_but_one;
    w.left_weight = std::exp(-2.0 * (x - m(last_but_one)));
    return w;
  }
  i8b k = 2;
  while (x > m(k))
    ++k;
  const wp r1 = haldane(x - m(k - 1));
  const wp r2 = haldane(m(k) - x);
  const wp r = r1 + r2 - 2.0 * r1 * r2;
  w.left_marker = k - 1;
  if (r <= 0.0 || r >= 1.0) { // markers at one position: the position sits on the left one
    w.left_weight = 1.0;
    return w;
  }
  w.left_weight = r2 * (1.0 - r2) * (1.0 - 2.0 * r1) / (r * (1.0 - r));
  w.right_weight = r1 * (1.0 - r1) * (1.0 - 2.0 * r2) / (r * (1.0 - r));
  return w;
}

} // namespace ondrel
