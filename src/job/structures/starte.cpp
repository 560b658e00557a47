/*
 * Turns the records' trait values into shrunken starting covariances, packed as a lower triangle.
 * accumulate gathers counts, sums and cross products for each trait pair; starte turns them into
 * covariances, writing the shrunken ones to out and keeping the unshrunken ones in work. The
 * checks on each trait and the final sweep read work, so the shrink factors do not affect the
 * warnings. The marker is written last, so an early return leaves it out.
 */
#include "job/structures/starte.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Single-precision constants of the rules, widened.
constexpr wp default_factor = static_cast<wp>(0.9F);
constexpr wp lowest_covariance_factor = static_cast<wp>(0.1F);
constexpr wp smallest_variance = 1e-05;

// Pairwise sums over the records where both traits are present, packed like the output.
struct pair_sums {
  // sx sums the row trait and sy the column trait over the records the pair shares, so a trait's
  // sum depends on which partner it is paired with.
  std::vector<i8b> c;
  std::vector<wp> sx, sy, sxy;
};

// False when a position points outside the values.
bool accumulate(fspan1<const wp> values, fspan1<const i8b> positions, i8b t, i8b n, pair_sums &sums) {
  std::vector<wp> v(static_cast<std::size_t>(t));
  std::vector<char> present(static_cast<std::size_t>(t));
  const i8b nvalues = values.size();
  const wp *vp = values.data();
  const i8b *pp = positions.data();
  for (i8b r = 0; r < n; ++r) {
    const i8b *row = pp + r * t;
    for (i8b i = 0; i < t; ++i) {
      const i8b q = row[i];
      if (q < 0 || q >= nvalues)
        return false;
      v[static_cast<std::size_t>(i)] = vp[q];
      present[static_cast<std::size_t>(i)] = vp[q] != missing_value;
    }
    std::size_t k = 0;
    for (i8b i = 0; i < t; ++i) {
      // An absent row trait skips its whole packed row, and k must still move past it: for i = 1
      // it goes from 1 to 3, where row 2 starts.
      if (!present[static_cast<std::size_t>(i)]) {
        k += static_cast<std::size_t>(i + 1);
        continue;
      }
      const wp x = v[static_cast<std::size_t>(i)];
      for (i8b j = 0; j <= i; ++j, ++k) {
        if (!present[static_cast<std::size_t>(j)])
          continue;
        const wp y = v[static_cast<std::size_t>(j)];
        ++sums.c[k];
        sums.sx[k] += x;
        sums.sy[k] += y;
        sums.sxy[k] += x * y;
      }
    }
  }
  return true;
}

std::string g15_6(wp value) {
  return format_text("G15.6", {value});
}

} // namespace

void starte(error_handler &eh, const communication &ct, fspan1<const wp> values, fspan1<const i8b> positions,
            fspan1<wp> out, i8b t, i8b n, wp f1, wp f2, i8b selector) {
  eht_scope scope(eh, "STARTE");
  if (t < 1)
    t = 0;
  if (n < 0)
    n = 0;
  const i8b np = t * (t + 1) / 2;
  if (out.size() < np + 1 || positions.size() < sat_mul(t, n)) {
    eh.eht_add({.message = "the trait starting values were given arrays too short for " +
                           to_string_integer_i8b(t) + " traits and " + to_string_integer_i8b(n) + " records",
                .etype = ehs_internal});
    return;
  }
  std::vector<wp> work;
  pair_sums sums;
  if (!alloc_guarded(eh, np + 1, sat_mul(5, np + 1), sizeof(wp), [&] {
        work.assign(static_cast<std::size_t>(np + 1), 0.0);
        sums.c.assign(static_cast<std::size_t>(np), 0);
        sums.sx.assign(static_cast<std::size_t>(np), 0.0);
        sums.sy = sums.sx;
        sums.sxy = sums.sx;
      }))
    return;
  const i8b o = out.lbound() - 1; // out(o + k) is element k of the packed triangle
  for (i8b k = 1; k <= np + 1; ++k)
    out(o + k) = 0.0;

  if (!(f1 >= 0.5 && f1 <= 1.0))
    f1 = default_factor;
  // f1 is settled first because it bounds f2 and sets its default: f1 = 0.8 with f2 = 0.85 gives
  // f2 about 0.72. The negated tests also catch NaN.
  if (!(f2 >= lowest_covariance_factor && f2 <= f1))
    f2 = default_factor * f1;

  if (!accumulate(values, positions, t, n, sums)) {
    eh.eht_add({.message = "a trait value position lies outside the data values", .etype = ehs_internal});
    return;
  }

  const std::string &word = ct.variable_name_trait;
  const wp few = static_cast<wp>(static_cast<rp>(n) * 0.01F);
  std::size_t k = 0;
  for (i8b i = 1; i <= t; ++i) {
    for (i8b j = 1; j <= i; ++j, ++k) {
      const i8b c = sums.c[k];
      if (c <= 0)
        continue;
      const wp cc = static_cast<wp>(c);
      // Pairs (1, 2) and (3, 6) give sx 4, sy 8 and sxy 20, so the covariance is (20 - 16) / 2 =
      // 2.
      const wp cov = (sums.sxy[k] - sums.sx[k] * sums.sy[k] / cc) / cc;
      work[k] = cov;
      out(o + static_cast<i8b>(k) + 1) = cov * (j == i ? f1 : f2);
    }
    // Checks on trait i: its diagonal entry is element k (1-based) of the triangle.
    const wp var = work[k - 1];
    const i8b c = sums.c[k - 1];
    // A trait without data has variance 0 here, so it gets this warning as well as the error
    // below, and its diagonal start is raised to the floor.
    if (var <= smallest_variance) {
      eh.eht_add({.message = "variance of " + word + " " + to_string_integer_i8b(i) + " is " + g15_6(var) +
                             ", the analysis is likely to fail",
                  .etype = ehs_warning});
      out(o + static_cast<i8b>(k)) = smallest_variance;
    }
    if (c == 0)
      eh.eht_add({.message = "all data is missing for trait " + to_string_integer_i8b(i),
                  .etype = ehs_error,
                  .terminate = false});
    else if (static_cast<wp>(c) < few)
      eh.eht_add({.message = "for trait " + to_string_integer_i8b(i) + " only " + to_string_integer_i8b(c) +
                             " records have data",
                  .etype = ehs_warning});
  }

  // Each trait's variance once the traits numbered above it are swept out.
  const auto at = [&](i8b r, i8b c) -> wp & {
    return work[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)];
  };
  // Going from the last trait down, a sweep removes trait i's share from the rows before it. With
  // variances 4 and 1 and covariance 2, sweeping trait 2 leaves trait 1 with 4 - 2 * 2 / 1 = 0,
  // which draws the warning.
  for (i8b i = t; i >= 1; --i) {
    const wp vii = at(i, i);
    if (vii > smallest_variance || selector == 9) {
      // Selector 9 lets tiny or negative variances through, so the division needs its own positive
      // test.
      if (i > 1 && vii > 0.0)
        for (i8b r = 1; r < i; ++r)
          for (i8b m = 1; m <= r; ++m)
            at(r, m) -= at(i, m) * at(i, r) / vii;
    } else {
      eh.eht_add({.message = "variance of " + word + " " + to_string_integer_i8b(i) +
                             " adjusted for other traits is " + g15_6(vii) +
                             ", standard multivariate analysis may fail",
                  .etype = ehs_warning});
    }
  }
  out(o + np + 1) = starte_marker;
}

} // namespace ondrel
