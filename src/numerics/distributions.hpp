// Statistical distributions and special functions: F, beta and chi-square tails, the all-pairs
// critical value, gamma and incomplete gamma, normal tail and erfc, digamma, modified Bessel
// functions of real order and the machine constants they rest on.
//
// Every routine is a pure function of its arguments, in double precision, without state and without
// an error handler. The routines bearing numerical-library names keep those names; the failure
// indicators such libraries carry are dropped, since no caller could act on them. A bad argument
// gives the result documented at the routine, never a value left over from an earlier call.
#pragma once

#include "foundation/kinds.hpp"

#include <span>

namespace ondrel {

// ---- Machine constants and the error exit -------------------------------------------------------

// pi.
constexpr wp x01aaf() {
  return 3.141592653589793;
}
// The smallest eps with 1 + eps > 1 in double arithmetic: 2^-53 with its last bit set.
constexpr wp x02ajf() {
  return 1.1102230246251568e-16;
}
// Smallest positive normalised number.
constexpr wp x02akf() {
  return 2.2250738585072014e-308;
}
// Largest finite number.
constexpr wp x02alf() {
  return 1.7976931348623157e308;
}
// The safe range: the smallest number whose reciprocal does not overflow.
constexpr wp x02amf() {
  return 2.2250738585072014e-308;
}
// The error exit of the library-named routines: discards code and text and returns 1.
constexpr i4b p01abf(i4b /*ifail*/, i4b /*ierror*/, const char * /*srname*/, const char * /*message*/) {
  return 1;
}

// Entry i (1..5) of the table: smallest normalised number, largest number, 2^-53, 2^-52, log10(2).
// Any other i gives NaN.
wp r1mach(i4b i);

// ---- F, beta and chi-square distributions -------------------------------------------------------

// P(F <= f) for F with df1 and df2 degrees of freedom. f <= 0 gives 0; a NaN argument or a degree
// of freedom <= 0 gives NaN.
wp fish(wp f, wp df1, wp df2);

// The two-sided critical value on the t scale for all n(n-1)/2 pairwise comparisons of n means with
// df degrees of freedom: c with P(F(1, df) <= c^2) = 1 - alpha/m, alpha 0.05 for code < 2, 0.01 for
// code 2, 0.001 above. Without a pair (n < 2), with df <= 0 or a NaN df: the missing value.
wp bfcv(i4b code, i4b n, wp df);

// Tail probability of the F distribution; tail 'L'/'l' lower P(F <= f), 'U'/'u' upper. df1 or
// df2 <= 0, f < 0 or another tail character give 0; a NaN argument gives NaN.
wp g01edf(char tail, wp f, wp df1, wp df2);

// The beta distribution B(a, b) at x: lower tail I_x(a, b), upper tail and density, by the AS 63
// series to the relative tolerance tol. x outside [0, 1], a or b <= 0 or above 1e6, or a NaN:
// all three outputs are NaN.
void g01eef(wp x, wp a, wp b, wp tol, wp &p, wp &q, wp &pdf);

// Tail probability of the chi-square distribution on df degrees of freedom; x < 0, df <= 0 or
// another tail character give 0; a NaN argument gives NaN.
wp g01ecf(char tail, wp x, wp df);

// Logarithm of the beta(a, b) density at x for large a and b, in a form free of cancelling large
// logarithms.
wp g01bjw(wp x, wp a, wp b);
// ln(1 + x), accurate for small x.
wp g01bju(wp x);
// ln Gamma(a + 1) - a ln a + a, for a >= 0.
wp g01bjv(wp a);
// Carlson's degenerate elliptic integral RC(x, y); for y < 0 its Cauchy principal value. x < 0 or
// y = 0 gives NaN.
wp s21baf(wp x, wp y);

// c1 + c2 + sum a_i b_i over n elements taken with strides istepa and istepb, as a head d1 and a
// tail d2; with extended set the products and sums are formed exactly (x03aay). Strides below 1 or
// reaching beyond the vectors give NaN in both.
void x03aaf(std::span<const wp> a, std::span<const wp> b, iwb n, iwb istepa, iwb istepb, wp c1, wp c2,
            bool extended, wp &d1, wp &d2);
void x03aay(std::span<const wp> a, std::span<const wp> b, iwb n, iwb istepa, iwb istepb, wp c1, wp c2, wp &d1,
            wp &d2);

// ---- Gamma, incomplete gamma, normal and digamma functions --------------------------------------

// Gamma(x), within the limits of single-precision arithmetic: |x| > 34 gives 8.7e36 for x > 0 and 0
// for x < 0; |x| <= 1e-17 gives 1/x (1.6949152542372881e38 with the sign of x below 5.9e-39); a
// negative integer gives 8.7e36.
wp s14aaf(wp x);
// ln Gamma(x) for x > 0; x <= 0 gives 0.
wp s14abf(wp x);
// The regularised incomplete gamma ratios P(a, x) and Q(a, x) = 1 - P to the relative tolerance
// tol. a <= 0 or x < 0 give P = Q = 0; a NaN gives NaN in both.
void s14baf(wp a, wp x, wp tol, wp &p, wp &q);
// Temme's uniform approximation of P (lower) or Q near the transition x = a; the correction term is
// left out when its exponent is below bound.
wp s14baz(wp a, wp x, bool lower, wp tol, wp bound);
// mu - ln(1 + mu), from which Temme's eta = sign(mu) sqrt(2 (mu - ln(1 + mu))) is formed.
wp s14bax(wp mu);
// The correction series sum_k c_k(eta) a^-k of Temme's expansion, to the relative tolerance tol.
wp s14bay(wp eta, wp a, wp tol);
// Phi(x), the standard normal distribution function.
wp s15abf(wp x);
// erfc(x); exactly 0 for x >= 9.5 and 2 for x <= -6.25.
wp s15adf(wp x);

// The digamma function psi(x) = d ln Gamma(x)/dx (no check at 0 or the negative integers).
wp psi(wp x);
// The n-term Chebyshev series a_1/2 + sum_{i>=2} a_i T_{i-1}(x) by Clenshaw's recurrence; n <= 0
// or n beyond the coefficients gives NaN.
wp csevl(wp x, std::span<const wp> a, i4b n);
// The number of terms of a Chebyshev series needed for the accuracy (of at most n, and of the
// coefficients given).
constexpr i4b inits(std::span<const wp> a, i4b n, wp accuracy) {
  if (static_cast<std::size_t>(n > 0 ? n : 0) > a.size())
    n = static_cast<i4b>(a.size());
  wp err = 0;
  for (i4b i = n; i >= 1; --i) {
    err += a[static_cast<std::size_t>(i - 1)] < 0 ? -a[static_cast<std::size_t>(i - 1)]
                                                  : a[static_cast<std::size_t>(i - 1)];
    if (err > accuracy)
      return i;
  }
  return 1;
}
// psi(x) for x near its positive zero 1.4616321449683622..., by its Taylor series there.
wp k7cps0(wp x);

// ---- Normal tail area of generalised models ------------------------------------------------------

// The standard normal tail area by Hill's algorithm AS 66 with its constants in single precision:
// P(Z <= x), or P(Z > x) with `upper`. The series runs for |x| <= 7, and for an upper tail up to 14.66;
// beyond, the tail is 0.
wp alnorm(wp x, bool upper);

// ---- Modified Bessel functions of real order ----------------------------------------------------
//
// ize 1 gives the functions themselves, ize 2 the scaled ones (exp(-x) I and exp(x) K); any other
// ize gives NaN at the entry points.

// K of order |nu| at |x|, and in kmin1 the companion K of order |nu| - 1.
// Work array: at least n + 1 values for n = min(int |nu|, 1000); on return work[k] holds K of order
// |nu| - n + k (a shorter array is left alone and the values are formed elsewhere).
// |x| > 700 gives 0 and 0; |x| <= 1e-12 gives 1e300 and 0; a NaN gives NaN; values too large for a
// double are +infinity.
wp k7vbek(wp x, wp nu, wp &kmin1, std::span<wp> work, i4b ize);
// I of order nu (of any sign) at |x|. |x| <= 1e-12 gives 1 for |nu| < 1e-10, else 0; a NaN gives NaN;
// values too large for a double are infinite.
wp k7vbei(wp x, wp nu, i4b ize);

// The sequences K and I of orders alpha + k, k = 0 .. nb-1, in bk(0 .. nb-1) / bi(0 .. nb-1).
// Accepted: nb >= 1 (and bk/bi holding nb values), 0 <= alpha < 1, ize 1 or 2, and for K x > 0 with
// x <= 705.342 unscaled, for I x >= 0 with x <= 88 unscaled and x <= 1e4 scaled. ncalc is the number
// of values formed correctly; on other arguments nothing is formed and ncalc is min(nb, 0) - 2 for
// K, min(nb, 0) - 1 for I. K values that would overflow are +infinity and end the count.
void rkbesl(wp x, wp alpha, iwb nb, i4b ize, std::span<wp> bk, iwb &ncalc);
void ribesl(wp x, wp alpha, iwb nb, i4b ize, std::span<wp> bi, iwb &ncalc);

} // namespace ondrel
