/*
 * Derives new parameters from the estimated ones and carries their sampling variances along by the
 * delta method, on a covariance triangle packed by rows. The appending calculators first check
 * their input, then make room in both arrays, fill in the value and the new VVP row, and raise
 * npar last, so a failed growth leaves the count as it was. The ratio and the correlation only
 * read the set and return a value with its standard error. An appended parameter has a full
 * covariance row, so it can itself be an input to later calls.
 */
#include "prediction/vpredict_parameters.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>

namespace ondrel {

namespace {

// Room for parameter n + 1 and its VVP row, contents kept, new entries 0.
bool grow_for(error_handler &eh, farray1<wp> &theta, farray1<wp> &VVP, i8b n) {
  // Parameter n + 1 needs a whole new row of n + 1 entries: for n = 3, theta goes to 4 entries and
  // VVP to 4 * 5 / 2 = 10.
  reallocate_real_wp_1d(eh, theta, {.upper = n + 1, .keep = true, .exact = false, .fill = 0.0});
  if (!eh.terminate)
    reallocate_real_wp_1d(eh, VVP,
                          {.upper = (n + 1) * (n + 2) / 2, .keep = true, .exact = false, .fill = 0.0});
  return !eh.terminate;
}

// sqrt(v) when v > 0, else v itself: a negative delta-method variance shows as a negative error.
wp root_or_value(wp v) {
  return v > 0.0 ? std::sqrt(v) : v;
}

std::string count_text(i8b v) {
  return to_string_integer_i8b(v);
}

// x'y over n terms in four running sums, so that the loop vectorises.
wp dot(const wp *x, const wp *y, i8b n) {
  wp s[4] = {0.0, 0.0, 0.0, 0.0};
  i8b j = 0;
  for (; j + 4 <= n; j += 4)
    for (int l = 0; l < 4; ++l)
      s[l] += x[j + l] * y[j + l];
  // The up to three terms left over go into the first sum: n = 7 takes four terms above and three
  // here.
  for (; j < n; ++j)
    s[0] += x[j] * y[j];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

} // namespace

void vccalc1(error_handler &eh, farray1<wp> &theta, farray1<wp> &VVP, std::span<const wp> k, i8b &npar,
             i8b &offset) {
  eht_scope scope(eh, "VCCALC1");
  const i8b n = npar;
  offset = n * (n + 1) / 2;
  if (static_cast<i8b>(k.size()) < n + 1) {
    eh.eht_add({.message = "VCCALC1 was given " + count_text(static_cast<i8b>(k.size())) +
                           " coefficients for " + count_text(n) + " parameters and a constant",
                .etype = ehs_internal});
    return;
  }
  if (!grow_for(eh, theta, VVP, n))
    return;
  // Rows of the packed triangle are contiguous: row i starts at i(i-1)/2 + 1.
  wp *V = VVP.data();
  // The pointers are taken after the growth, which may move the arrays.
  const wp *t = theta.data();
  wp *cov = V + offset; // cov[m-1]: covariance of the new parameter with parameter m
  wp value = k[static_cast<std::size_t>(n)];
  for (i8b i = 1; i <= n; ++i) {
    const wp *row = V + i * (i - 1) / 2;
    const wp ki = k[static_cast<std::size_t>(i - 1)];
    value += ki * t[i - 1];
    // Row i holds only the elements up to its diagonal, so the dot product gives the part from
    // parameters 1..i, and later rows add the rest through symmetry. For n = 2, cov[0] starts as
    // k1*V11 and gains k2*V21 from row 2, while cov[1] is k1*V21 + k2*V22. This assignment must
    // stay even when ki is 0, as the other coefficients still contribute.
    cov[i - 1] = dot(k.data(), row, i);
    if (ki != 0.0)
      for (i8b j = 1; j < i; ++j)
        cov[j - 1] += ki * row[j - 1];
  }
  wp variance = 0.0;
  for (i8b m = 1; m <= n; ++m)
    variance += k[static_cast<std::size_t>(m - 1)] * cov[m - 1];
  theta(n + 1) = value;
  VVP(offset + n + 1) = variance;
  npar = n + 1;
}

void vccalc2(wp &value, wp &se, const farray1<wp> &theta, const farray1<wp> &VVP, i8b npar, i8b i, i8b j) {
  value = 0.0;
  se = 0.0;
  // Both values are divisors below, and the negated comparison also turns away a NaN in theta(j).
  if (i < 1 || j < 1 || std::max(i, j) > npar || theta(i) == 0.0 || !(theta(j) > 0.0))
    return;
  const wp ti = theta(i), tj = theta(j);
  const wp r = ti / tj;
  const wp v = r * r *
               (VVP(vvp_position(i, i)) / (ti * ti) + VVP(vvp_position(j, j)) / (tj * tj) -
                2.0 * VVP(vvp_position(i, j)) / (ti * tj));
  value = r;
  se = root_or_value(v);
}

void vccalc3(wp &value, wp &se, const farray1<wp> &theta, const farray1<wp> &VVP, i8b npar, i8b i, i8b j,
             i8b k) {
  value = 0.0;
  se = 0.0;
  if (i < 1 || j < 1 || k < 1 || std::max({i, j, k}) > npar || !(theta(i) > 0.0) || !(theta(k) > 0.0))
    return;
  const wp root = std::sqrt(theta(i) * theta(k));
  const wp r = theta(j) / root;
  // With a zero covariance the general form still holds: only the derivative in theta(j) remains.
  const wp di = -0.5 * r / theta(i), dj = 1.0 / root, dk = -0.5 * r / theta(k);
  auto V = [&](i8b a, i8b b) { return VVP(vvp_position(a, b)); };
  // First-order variance from the three derivatives. With theta(i) = 4, theta(j) = 3 and theta(k)
  // = 9, root is 6, r is 0.5, di is -0.0625 and dj is 1/6.
  const wp v = di * di * V(i, i) + dj * dj * V(j, j) + dk * dk * V(k, k) +
               2.0 * (di * dj * V(i, j) + di * dk * V(i, k) + dj * dk * V(j, k));
  value = r;
  se = root_or_value(v);
}

void vccalc4(error_handler &eh, wp &se, farray1<wp> &theta, farray1<wp> &VVP, i8b &npar, i8b i, i8b j) {
  eht_scope scope(eh, "VCCALC4");
  const i8b n = npar;
  se = 0.0;
  if (i < 1 || j < 1 || std::max(i, j) > n) {
    eh.eht_add({.message = "Cannot form the product of parameters " + count_text(i) + " and " +
                           count_text(j) + ": Now have " + count_text(n),
                .etype = ehs_internal});
    return;
  }
  if (!grow_for(eh, theta, VVP, n))
    return;
  const i8b offset = n * (n + 1) / 2;
  const wp ti = theta(i), tj = theta(j);
  // Reads stay within the first n rows and writes go behind them, so no input is overwritten.
  for (i8b m = 1; m <= n; ++m)
    VVP(offset + m) = tj * VVP(vvp_position(i, m)) + ti * VVP(vvp_position(j, m));
  // For i = j the three terms add up to 4 * ti * ti times the variance: a value of 3 with variance
  // 0.5 gives 18.
  const wp v = tj * tj * VVP(vvp_position(i, i)) + 2.0 * ti * tj * VVP(vvp_position(i, j)) +
               ti * ti * VVP(vvp_position(j, j));
  theta(n + 1) = ti * tj;
  VVP(offset + n + 1) = v;
  npar = n + 1;
  // A negative variance is kept and shown as it is, as the ratio and the correlation show theirs.
  se = v >= 0.0 ? std::sqrt(v) : v;
}

void vccalc5(error_handler &eh, farray1<wp> &theta, farray1<wp> &VVP, i8b &npar, i8b a, i8b b) {
  eht_scope scope(eh, "VCCALC5");
  const i8b n0 = npar;
  if (a < 1 || b < 1 || a > n0 + 1 || b > n0) {
    eh.eht_add({.message = "Cannot copy parameter " + count_text(b) + " to parameter " + count_text(a) +
                           ": Now have " + count_text(n0),
                .etype = ehs_internal});
    return;
  }
  if (a == b)
    return;
  // grow_for makes room for one more than its argument, so overwriting an existing parameter asks
  // for n0 - 1.
  if (!grow_for(eh, theta, VVP, a == n0 + 1 ? n0 : n0 - 1))
    return;
  const i8b n = a == n0 + 1 ? a : n0;
  // No element read here lies in row or column a, so the order of the loop does not matter.
  // Appending a = 4 from b = 2 fills positions 7 to 10 from positions 2, 3, 5 and 3.
  for (i8b i = 1; i <= n; ++i)
    VVP(vvp_position(a, i)) = i == a ? VVP(vvp_position(b, b)) : VVP(vvp_position(b, i));
  theta(a) = theta(b);
  npar = n;
}

} // namespace ondrel
