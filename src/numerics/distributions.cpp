#include "numerics/distributions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace ondrel {

namespace {

constexpr wp nan_value = std::numeric_limits<wp>::quiet_NaN();
constexpr wp inf_value = std::numeric_limits<wp>::infinity();

bool any_nan(wp a, wp b, wp c = 0) {
  return std::isnan(a) || std::isnan(b) || std::isnan(c);
}

bool lower_tail(char tail) {
  return tail == 'L' || tail == 'l';
}
bool valid_tail(char tail) {
  return lower_tail(tail) || tail == 'U' || tail == 'u';
}

// Power series of 1/Gamma(1 + z) - 1 = sum_{k>=1} rgam[k-1] z^k; rgam[0] is Euler's constant. The
// coefficients were computed to 50 digits; 22 terms hold to the last bit for |z| <= 0.5.
constexpr std::array<wp, 22> rgam = {
    5.7721566490153286e-1,  -6.5587807152025388e-1, -4.2002635034095236e-2, 1.6653861138229149e-1,
    -4.2197734555544337e-2, -9.6219715278769736e-3, 7.2189432466630995e-3,  -1.1651675918590651e-3,
    -2.1524167411495097e-4, 1.2805028238811619e-4,  -2.0134854780788239e-5, -1.2504934821426707e-6,
    1.1330272319816959e-6,  -2.0563384169776071e-7, 6.1160951044814158e-9,  5.0020076444692229e-9,
    -1.1812745704870201e-9, 1.0434267116911005e-10, 7.7822634399050713e-12, -3.6968056186422057e-12,
    5.100370287454476e-13,  -2.0583260535665068e-14};

// 1/Gamma(1 + z) - 1 for |z| <= 0.5, by Horner's rule ending with Euler's constant.
wp rgamma1pm1(wp z) {
  wp s = 0;
  for (auto c = rgam.rbegin(); c != rgam.rend(); ++c)
    s = s * z + *c;
  return s * z;
}

// Chebyshev series of Gamma(1 + f), f in [0, 1], in t = 2f - 1.
constexpr std::array<wp, 23> gamma_cs = {
    1.8835711955909893,     4.4153813248410068e-3,   5.6850436815993634e-2,  -4.2198353964185605e-3,
    1.3268081812124602e-3,  -1.8930245297988804e-4,  3.6069253274412453e-5,  -6.0567619044608642e-6,
    1.0558295463022833e-6,  -1.811967365542384e-7,   3.1177249647153223e-8,  -5.3542196390196871e-9,
    9.1932755198595889e-10, -1.5779412802883398e-10, 2.7079806229349545e-11, -4.6468186538257301e-12,
    7.9733501920074197e-13, -1.368078209830916e-13,  2.3473194865638007e-14, -4.0274326149490669e-15,
    6.9100517473721009e-16, -1.1855845002219929e-16, 2.034148542496374e-17};

// Chebyshev series of exp(x^2) erfc(x), x >= 0, in t = 1 - 7.5/(x + 3.75).
constexpr std::array<wp, 26> erfc_cs = {
    6.1014308192320042e-1,   -4.3484127271257747e-1,  1.763511936436055e-1,   -6.0710795609249415e-2,
    1.7712068995694114e-2,   -4.3211193855672938e-3,  8.5421667688709868e-4,  -1.2715509060916274e-4,
    1.1248167243671189e-5,   3.1306388542182097e-7,   -2.7098806853776202e-7, 3.0737622701407688e-8,
    2.5156203848176229e-9,   -1.0289299213203191e-9,  2.9944052119949939e-11, 2.6051789687266936e-11,
    -2.6348399241719694e-12, -6.4340450989063644e-13, 1.1245740180166345e-13, 1.7281533389986098e-14,
    -4.2641016949423751e-15, -5.453719778801906e-16,  1.5869760776167123e-16, 2.0899837844334043e-17,
    -5.9005268694088062e-18, -9.4189338755442823e-19};

// Chebyshev series of x (ln Gamma(x) - Stirling's formula) in t = 450/x^2 - 1, x >= 15.
constexpr std::array<wp, 5> stirling_cs = {1.6665433271296133e-1, -6.1650253328641483e-6,
                                           1.9499045094787905e-9, -1.6127860194824069e-12,
                                           2.5025240917247795e-15};

// Fullerton's series of psi(1 + y), y in [0, 1], in t = 2y - 1, and of psi(x) - ln x + 1/(2x) in
// t = 8/x^2 - 1, |x| >= 2.
constexpr std::array<wp, 23> psics = {
    -3.8057080835217922e-2,  4.9141539302938713e-1,  -5.681574782124473e-2,   8.3578212259143131e-3,
    -1.3332328579943426e-3,  2.2031328706930825e-4,  -3.7040238178456884e-5,  6.2837936548549899e-6,
    -1.071263908506185e-6,   1.8312839465484166e-7,  -3.135350936180851e-8,   5.3728087762007766e-9,
    -9.2116814159784276e-10, 1.5798126521481823e-10, -2.7098646132380443e-11, 4.6487228599096835e-12,
    -7.975272563830369e-13,  1.3682723857476992e-13, -2.3475156060658973e-14, 4.0276307155603541e-15,
    -6.9102518531179038e-16, 1.185604713886335e-16,  -2.0341689616261559e-17};
constexpr std::array<wp, 16> apsics = {
    -2.0474904467818467e-2, -1.0180127153485878e-2,  5.5971872538757899e-5,  -1.2917176570869153e-6,
    5.728586068743287e-8,   -3.8213539514203861e-9,  3.3974342402722174e-10, -3.7483843796129766e-11,
    4.8990707910684597e-12, -7.3445500568640219e-13, 1.2338025506527893e-13, -2.2820742143332375e-14,
    4.5848977094911717e-15, -9.8990677485814216e-16, 2.2770820507307765e-16, -5.5413765768759827e-17};

// Taylor coefficients of psi at its positive zero x0: c_k = (-1)^(k+1) zeta(k+1, x0), k = 1..20.
constexpr std::array<wp, 20> cps0 = {
    9.6767224544762117e-1, -4.4276316898359211e-1, 2.5849976095565101e-1, -1.6394270544240653e-1,
    1.0782405069126237e-1, -7.2199561256454711e-2, 4.8804288164143107e-2, -3.3161126474847359e-2,
    2.2597648232218105e-2, -1.5424765904948959e-2, 1.0538791616612175e-2, -7.2045343863568682e-3,
    4.9267813957298534e-3, -3.3698016554393281e-3, 2.3051263267349278e-3, -1.5769367714301973e-3,
    1.0788252019162966e-3, -7.3807093899600513e-4, 5.0495326583460204e-4, -3.454680251063077e-4};

// Coefficients of eta^n in c_0(eta) = 1/mu - 1/eta, where mu - ln(1 + mu) = eta^2/2 and mu has the
// sign of eta; the later coefficient functions of Temme's expansion follow from them by recursion.
constexpr std::array<wp, 64> temme_rho = {
    -3.3333333333333333e-1,  8.3333333333333333e-2,   -1.4814814814814815e-2,  1.1574074074074074e-3,
    3.527336860670194e-4,    -1.7875514403292181e-4,  3.9192631785224378e-5,   -2.1854485106799922e-6,
    -1.85406221071516e-6,    8.296711340953086e-7,    -1.7665952736826079e-7,  6.7078535434014986e-9,
    1.0261809784240308e-8,   -4.3820360184533532e-9,  9.1476995822367902e-10,  -2.551419399494625e-11,
    -5.8307721325504251e-11, 2.4361948020667416e-11,  -5.0276692801141756e-12, 1.1004392031956135e-13,
    3.3717632624009854e-13,  -1.3923887224181621e-13, 2.8534893807047443e-14,  -5.1391118342425726e-16,
    -1.9752288294349443e-15, 8.0995211567045613e-16,  -1.6522531216398162e-16, 2.5305430097478884e-18,
    1.1686939738559577e-17,  -4.7700370498204848e-18, 9.6991260590562371e-19,  -1.2932565538038175e-20,
    -6.9692302531856934e-20, 2.8351454321769366e-20,  -5.7509821590070475e-21, 6.7929537834889146e-23,
    4.1821254261113359e-22,  -1.6971539620047604e-22, 3.4362159383943199e-23,  -3.643995779628021e-25,
    -2.5225356635784338e-24, 1.0217275578876768e-24,  -2.0656189282895156e-25, 1.9877282123870351e-27,
    1.5280113092999194e-26,  -6.1796603680532579e-27, 1.2478240525293549e-27,  -1.0991290143450208e-29,
    -9.2890740583134142e-29, 3.7520731828917384e-29,  -7.5687044375964856e-30, 6.1468699303077088e-32,
    5.6642895386536999e-31,  -2.2855741705881005e-31, 4.6065357066959288e-32,  -3.4706467746804906e-34,
    -3.4630814188437863e-33, 1.3961523055088328e-33,  -2.8118597375612608e-34, 1.9757021514159379e-36,
    2.1221507480185369e-35,  -8.5491093030579559e-36, 1.7207021971178154e-36,  -1.1326912696892144e-38};

constexpr std::array<wp, 5> r1mach_table = {2.2250738585072014e-308, 1.7976931348623157e308,
                                            1.1102230246251565e-16, 2.220446049250313e-16,
                                            0.30102999566398120};

// Exact product and sum steps of the extended accumulation.
void two_product(wp a, wp b, wp &p, wp &e) {
  constexpr wp split = 134217729.0; // 2^27 + 1
  p = a * b;
  wp ca = split * a, ah = ca - (ca - a), al = a - ah;
  wp cb = split * b, bh = cb - (cb - b), bl = b - bh;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}
void two_sum(wp a, wp b, wp &s, wp &e) {
  s = a + b;
  wp bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

bool strides_fit(std::span<const wp> a, std::span<const wp> b, iwb n, iwb istepa, iwb istepb) {
  if (istepa < 1 || istepb < 1)
    return false;
  if (n <= 0)
    return true;
  return (n - 1) <= (static_cast<iwb>(a.size()) - 1) / istepa && static_cast<iwb>(a.size()) > 0 &&
         (n - 1) <= (static_cast<iwb>(b.size()) - 1) / istepb && static_cast<iwb>(b.size()) > 0;
}

} // namespace

// ---- Machine constants --------------------------------------------------------------------------

wp r1mach(i4b i) {
  return i >= 1 && i <= 5 ? r1mach_table[static_cast<std::size_t>(i - 1)] : nan_value;
}

// ---- F, beta and chi-square distributions -------------------------------------------------------

wp fish(wp f, wp df1, wp df2) {
  if (any_nan(f, df1, df2) || df1 <= 0 || df2 <= 0)
    return nan_value;
  if (f <= 0)
    return 0;
  return g01edf('L', f, df1, df2);
}

wp bfcv(i4b code, i4b n, wp df) {
  if (n < 2 || !(df > 0))
    return missing_value;
  const wp alpha = code < 2    ? static_cast<wp>(0.05f)
                   : code == 2 ? static_cast<wp>(0.01f)
                               : static_cast<wp>(0.001f);
  const i8b pairs = static_cast<i8b>(n) * (n - 1) / 2;
  // P(F > x) = alpha/m is the same equation as P(F <= x) = 1 - alpha/m, without losing the small
  // tail to rounding near 1; the tail falls with x, so a bracket found by doubling is bisected.
  const wp target = alpha / static_cast<wp>(pairs);
  auto upper = [&](wp x) { return g01edf('U', x, 1, df); };
  wp lo = 0, hi = 1;
  while (upper(hi) > target && hi < x02alf() / 4) {
    lo = hi;
    hi *= 2;
  }
  for (int it = 0; it < 2000; ++it) {
    wp mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi)
      break;
    (upper(mid) > target ? lo : hi) = mid;
  }
  return std::sqrt(lo + (hi - lo) / 2);
}

wp g01edf(char tail, wp f, wp df1, wp df2) {
  if (any_nan(f, df1, df2))
    return nan_value;
  if (df1 <= 0 || df2 <= 0 || f < 0 || !valid_tail(tail))
    return 0;
  const bool lower = lower_tail(tail);
  if (std::isinf(f))
    return lower ? 1 : 0;
  constexpr wp large = 1e5;
  if (df1 > large && df2 > large) {
    // Paulson's normal approximation to the cube root of F.
    wp u = 2 / (9 * df1), v = 2 / (9 * df2), h = std::cbrt(f);
    wp z = ((1 - v) * h - (1 - u)) / std::sqrt(v * h * h + u);
    return s15abf(lower ? z : -z);
  }
  if (df2 > large)
    return g01ecf(tail, f * df1, df1);
  if (df1 > large)
    return g01ecf(lower ? 'U' : 'L', df2 / f, df2);
  wp p, q, pdf;
  g01eef(f * df1 / (df2 + f * df1), df1 / 2, df2 / 2, 5e-6, p, q, pdf);
  return lower ? p : q;
}

void g01eef(wp x, wp a, wp b, wp tol, wp &p, wp &q, wp &pdf) {
  if (any_nan(x, a, b) || std::isnan(tol) || x < 0 || x > 1 || !(a > 0) || !(b > 0) || a > 1e6 || b > 1e6) {
    p = q = pdf = nan_value;
    return;
  }
  pdf = 0;
  if (x == 0 || x == 1) {
    p = x;
    q = 1 - x;
    return;
  }
  const wp eps = x02ajf();
  const wp acu = tol >= 10 * eps && tol < 1 ? tol : 10 * eps;
  // Work on the side where x lies below the mean, whose tail is the smaller one.
  const bool swapped = a < (a + b) * x;
  const wp xx = swapped ? 1 - x : x, cx = swapped ? x : 1 - x;
  const wp pp = swapped ? b : a, qq = swapped ? a : b;

  // Logarithm of the prefactor xx^pp cx^(qq-1) / B(pp, qq).
  wp k;
  if (pp > 10 && qq > 10)
    k = g01bjw(xx, pp, qq) + std::log(xx);
  else
    k = s14abf(pp + qq) - s14abf(pp) - s14abf(qq) + pp * std::log(xx) + (qq - 1) * std::log(cx);
  if (k < std::log(x02amf())) {
    p = swapped ? 1 : 0;
    q = 1 - p;
    return;
  }

  // Soper's reduction series (AS 63).
  wp psq = pp + qq, ai = 1, term = 1, sum = 1, rx = xx / cx;
  wp ns = std::floor(qq + cx * psq);
  wp temp = qq - ai;
  if (ns == 0)
    rx = xx;
  for (iwb it = 0; it < 100000000; ++it) {
    term = term * temp * rx / (pp + ai);
    sum += term;
    wp at = std::fabs(term);
    if (at <= acu * sum || at <= eps)
      break;
    ai += 1;
    ns -= 1;
    if (ns >= 0) {
      temp = qq - ai;
      if (ns == 0)
        rx = xx;
    } else {
      temp = psq;
      psq += 1;
    }
  }
  const wp ek = std::exp(k);
  const wp tail = std::clamp(sum * ek / pp, wp(0), wp(1));
  p = swapped ? 1 - tail : tail;
  q = swapped ? tail : 1 - tail;
  pdf = ek / xx;
}

wp g01ecf(char tail, wp x, wp df) {
  if (any_nan(x, df))
    return nan_value;
  if (x < 0 || df <= 0 || !valid_tail(tail))
    return 0;
  wp p, q;
  s14baf(df / 2, x / 2, 5e-17, p, q);
  return lower_tail(tail) ? p : q;
}

wp g01bjw(wp x, wp a, wp b) {
  // ln f = a ln(x/p0) + b ln((1-x)/(1-p0)) - ln x - ln(1-x) + ln(ab/n) - v(a) - v(b) + v(n), with
  // n = a + b, p0 = a/n and v the Stirling correction; the two large logarithms are formed as
  // ln(1 + small) and summed exactly.
  const wp n = a + b;
  const wp d = std::fma(n, x, -a); // n x - a
  const std::array<wp, 2> w = {a, b};
  const std::array<wp, 2> l = {g01bju(d / a), g01bju(-d / b)};
  const wp c1 = -std::log(x) - std::log1p(-x);
  const wp c2 = std::log(a) + std::log(b) - std::log(n) - g01bjv(a) - g01bjv(b) + g01bjv(n);
  wp d1, d2;
  x03aaf(w, l, 2, 1, 1, c1, c2, true, d1, d2);
  return d1 + d2;
}

wp g01bju(wp x) {
  if (std::isnan(x) || x <= -1)
    return x == -1 ? -inf_value : nan_value;
  if (x >= 1)
    return std::log(1 + x);
  const wp h = 1 + x / 2;
  return x * s21baf(h * h, 1 + x);
}

wp g01bjv(wp a) {
  if (std::isnan(a) || a < 0)
    return nan_value;
  if (a == 0)
    return 0;
  if (a <= 2)
    return s14abf(a + 1) - a * std::log(a) + a;
  const wp r = 1 / a, r2 = r * r;
  const wp series =
      r * (1.0 / 12 +
           r2 * (-1.0 / 360 +
                 r2 * (1.0 / 1260 +
                       r2 * (-1.0 / 1680 + r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156)))))));
  return 0.5 * std::log(2 * x01aaf() * a) + series;
}

wp s21baf(wp x, wp y) {
  if (any_nan(x, y) || x < 0 || y == 0)
    return nan_value;
  if (y < 0)
    return std::sqrt(x) / std::sqrt(x - y) * s21baf(x - y, -y);
  // Keep the duplication steps away from overflow and underflow: RC(s x, s y) = RC(x, y)/sqrt(s).
  wp scale = 1;
  if (std::max(x, y) > x02alf() / 16) {
    x /= 16;
    y /= 16;
    scale = 0.25;
  } else if (std::min(x > 0 ? x : y, y) < 16 * x02akf()) {
    x *= 16;
    y *= 16;
    scale = 4;
  }
  wp mu, s;
  for (int it = 0; it < 200; ++it) {
    mu = (x + 2 * y) / 3;
    s = (y - mu) / mu;
    if (std::fabs(s) < 0.0019)
      break;
    const wp lambda = 2 * std::sqrt(x) * std::sqrt(y) + y;
    x = (x + lambda) / 4;
    y = (y + lambda) / 4;
  }
  const wp series = 1 + s * s * (0.3 + s * (1.0 / 7 + s * (0.375 + s * (9.0 / 22))));
  return scale * series / std::sqrt(mu);
}

void x03aaf(std::span<const wp> a, std::span<const wp> b, iwb n, iwb istepa, iwb istepb, wp c1, wp c2,
            bool extended, wp &d1, wp &d2) {
  if (!strides_fit(a, b, n, istepa, istepb)) {
    d1 = d2 = nan_value;
    return;
  }
  if (extended) {
    x03aay(a, b, n, istepa, istepb, c1, c2, d1, d2);
    return;
  }
  wp s = c1 + c2;
  for (iwb i = 0; i < n; ++i)
    s += a[static_cast<std::size_t>(i * istepa)] * b[static_cast<std::size_t>(i * istepb)];
  d1 = s;
  d2 = 0;
}

void x03aay(std::span<const wp> a, std::span<const wp> b, iwb n, iwb istepa, iwb istepb, wp c1, wp c2, wp &d1,
            wp &d2) {
  if (!strides_fit(a, b, n, istepa, istepb)) {
    d1 = d2 = nan_value;
    return;
  }
  wp s, err;
  two_sum(c1, c2, s, err);
  for (iwb i = 0; i < n; ++i) {
    wp prod, perr, serr;
    two_product(a[static_cast<std::size_t>(i * istepa)], b[static_cast<std::size_t>(i * istepb)], prod, perr);
    two_sum(s, prod, s, serr);
    err += perr + serr;
  }
  d1 = s + err;
  d2 = err - (d1 - s);
}

// ---- Gamma, incomplete gamma, normal and digamma functions --------------------------------------

wp s14aaf(wp x) {
  if (std::isnan(x))
    return nan_value;
  if (std::fabs(x) > 34)
    return x > 0 ? 8.7e36 : 0;
  if (std::fabs(x) <= 1e-17)
    return std::fabs(x) < 5.9e-39 ? std::copysign(1.6949152542372881e38, x) : 1 / x;
  if (x < 0 && x == std::floor(x))
    return 8.7e36;
  // Reduce to Gamma(1 + f), 0 <= f < 1, by Gamma(y + 1) = y Gamma(y).
  wp g = 1, y = x;
  while (y >= 2) {
    y -= 1;
    g *= y;
  }
  while (y < 1) {
    g /= y;
    y += 1;
  }
  return g * csevl(2 * (y - 1) - 1, gamma_cs, static_cast<i4b>(gamma_cs.size()));
}

wp s14abf(wp x) {
  if (std::isnan(x))
    return nan_value;
  if (x <= 0)
    return 0;
  if (x <= 1e-19)
    return -std::log(x);
  if (x <= 15)
    return std::log(s14aaf(x));
  constexpr wp ln_sqrt_2pi = 0.9189385332046728;
  const wp stirling = (x - 0.5) * std::log(x) - x + ln_sqrt_2pi;
  if (x <= 3.1e8)
    return stirling + csevl(450 / (x * x) - 1, stirling_cs, static_cast<i4b>(stirling_cs.size())) / x;
  if (x <= 2.05e36)
    return stirling;
  return 1.69e38;
}

namespace {

// Q(a, x) for x <= 1.5 and a <= the switch-over value, by Gautschi's series for small x:
// Q = u + v, u = 1 - x^a/Gamma(1+a), v = -(x^a/Gamma(1+a)) a sum_{n>=1} (-x)^n / (n! (a+n)).
wp q_small_x(wp a, wp x, wp acc) {
  wp u;
  if (a <= 0.5) {
    const wp r = rgamma1pm1(a);                 // 1/Gamma(1+a) - 1
    const wp xa1 = std::expm1(a * std::log(x)); // x^a - 1
    u = -(xa1 * (1 + r) + r);
  } else {
    u = 1 - std::pow(x, a) / s14aaf(1 + a);
  }
  wp t = 1, sum = 0;
  for (int n = 1; n <= 600; ++n) {
    t *= -x / n;
    const wp term = t / (a + n);
    sum += term;
    if (std::fabs(term) <= acc / 100 * std::fabs(sum))
      break;
  }
  return u - (1 - u) * a * sum;
}

// Q(a, x) by Legendre's continued fraction (modified Lentz), x > 1.5.
wp q_continued_fraction(wp a, wp x, wp acc, wp lgamma_a1) {
  constexpr wp tiny = 1e-300;
  wp bn = x + 1 - a, c = 1 / tiny, d = 1 / bn, h = d;
  for (int i = 1; i <= 600; ++i) {
    const wp an = -i * (i - a);
    bn += 2;
    d = an * d + bn;
    if (std::fabs(d) < tiny)
      d = tiny;
    c = bn + an / c;
    if (std::fabs(c) < tiny)
      c = tiny;
    d = 1 / d;
    const wp del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= acc)
      break;
  }
  // e^-x x^a / Gamma(a) = a e^(a ln x - x - ln Gamma(a+1)).
  return a * std::exp(a * std::log(x) - x - lgamma_a1) * h;
}

// P(a, x) by its power series.
wp p_series(wp a, wp x, wp acc, wp lgamma_a1) {
  wp t = 1, sum = 1;
  for (int n = 1; n <= 600; ++n) {
    t *= x / (a + n);
    sum += t;
    if (t <= acc * sum)
      break;
  }
  return std::exp(a * std::log(x) - x - lgamma_a1) * sum;
}

} // namespace

void s14baf(wp a, wp x, wp tol, wp &p, wp &q) {
  if (any_nan(a, x, tol)) {
    p = q = nan_value;
    return;
  }
  p = q = 0;
  if (a <= 0 || x < 0)
    return;
  if (x == 0 || std::isinf(a)) {
    q = 1;
    return;
  }
  if (std::isinf(x)) {
    p = 1;
    return;
  }
  const wp eps = std::max(x02ajf(), 1e-18);
  const wp acc = tol > eps && tol <= 1 ? tol : eps;
  if (a >= 20 && x >= 0.7 * a && x <= 1.4 * a) {
    const bool lower = x < a;
    const wp r = std::clamp(s14baz(a, x, lower, acc, std::log(x02amf())), wp(0), wp(1));
    p = lower ? r : 1 - r;
    q = lower ? 1 - r : r;
    return;
  }
  const wp alpha = x >= 0.25 ? x + 0.25 : std::log(0.5) / std::log(x);
  if (a <= alpha) {
    if (x <= 1.5) {
      q = q_small_x(a, x, acc);
    } else if (x - a + 1 > 1 / std::sqrt(x02amf())) {
      p = 1;
      q = 0;
      return;
    } else {
      q = q_continued_fraction(a, x, acc, s14abf(a + 1));
    }
    q = std::clamp(q, wp(0), wp(1));
    p = 1 - q;
  } else {
    p = std::clamp(p_series(a, x, acc, s14abf(a + 1)), wp(0), wp(1));
    q = 1 - p;
  }
}

wp s14baz(wp a, wp x, bool lower, wp tol, wp bound) {
  const wp mu = (x - a) / a;
  const wp half_eta2 = s14bax(mu);
  const wp eta = std::copysign(std::sqrt(2 * half_eta2), x - a);
  const wp v = eta * std::sqrt(a / 2);
  wp r = 0.5 * s15adf(lower ? -v : v);
  const wp e = -a * half_eta2;
  if (e >= bound) {
    constexpr wp sqrt_2pi = 2.5066282746310007;
    const wp corr = std::exp(e) / (sqrt_2pi * std::sqrt(a)) * s14bay(eta, a, tol);
    r += lower ? -corr : corr;
  }
  return r;
}

wp s14bax(wp mu) {
  if (std::fabs(mu) >= 0.5)
    return mu - std::log1p(mu);
  // With r = mu/(2 + mu): ln(1 + mu) = 2 atanh r and mu - 2r = mu r, so no leading terms cancel.
  const wp r = mu / (2 + mu), r2 = r * r;
  wp sum = 0, pw = r * r2;
  for (int k = 3; k < 200; k += 2) {
    const wp term = pw / k;
    sum += term;
    if (term <= 1e-18 * sum)
      break;
    pw *= r2;
  }
  return mu * r - 2 * sum;
}

wp s14bay(wp eta, wp a, wp tol) {
  // c_0(eta) = sum rho_n eta^n; c_k = (1/eta) c_{k-1}' + (-1)^k g_k / mu, the constant g_k (the
  // Stirling coefficient) being the one that keeps c_k regular at eta = 0. On the coefficients:
  // d_{k,n} = (n+2) d_{k-1,n+2} - d_{k-1,1} rho_n.
  std::array<wp, temme_rho.size()> d = temme_rho;
  std::size_t len = d.size();
  wp sum = 0, ak = 1;
  for (int k = 0; k < 25 && len > 2; ++k) {
    wp ck = 0;
    for (std::size_t n = len; n-- > 0;)
      ck = ck * eta + d[n];
    const wp term = ck * ak;
    sum += term;
    if (k > 0 && std::fabs(term) <= tol * std::fabs(sum))
      break;
    const wp d1 = d[1];
    for (std::size_t n = 0; n + 2 < len; ++n)
      d[n] = static_cast<wp>(n + 2) * d[n + 2] - d1 * temme_rho[n];
    len -= 2;
    ak /= a;
  }
  return sum;
}

wp s15adf(wp x) {
  if (std::isnan(x))
    return nan_value;
  if (x >= 9.5)
    return 0;
  if (x <= -6.25)
    return 2;
  const wp ax = std::fabs(x);
  const wp t = 1 - 7.5 / (ax + 3.75);
  const wp y = csevl(t, erfc_cs, static_cast<i4b>(erfc_cs.size()));
  // exp(-x^2) with x^2 split so that its rounding does not reach the exponential.
  const wp xs = std::trunc(ax * 16) / 16;
  const wp e = std::exp(-xs * xs) * std::exp(-(ax - xs) * (ax + xs));
  const wp v = y * e;
  return x < 0 ? 2 - v : v;
}

wp s15abf(wp x) {
  return 0.5 * s15adf(-x * 0.7071067811865475);
}

wp csevl(wp x, std::span<const wp> a, i4b n) {
  if (n <= 0 || static_cast<std::size_t>(n) > a.size())
    return nan_value;
  wp b0 = 0, b1 = 0, b2 = 0;
  const wp twox = 2 * x;
  for (i4b i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + a[static_cast<std::size_t>(i - 1)];
  }
  return 0.5 * (b0 - b2);
}

wp psi(wp x) {
  // The term counts for the accuracy 0.1 * 2^-53, and XBIG = 1/sqrt(2^-53) = 2^26.5.
  static constexpr i4b ntpsi = inits(psics, 23, 0.1 * r1mach_table[2]);
  static constexpr i4b ntapsi = inits(apsics, 16, 0.1 * r1mach_table[2]);
  constexpr wp xbig = 94906265.62425156;
  constexpr wp pi = 3.141592653589793;
  const wp y = std::fabs(x);
  if (y >= 2) {
    const wp aux = y >= xbig ? 0 : csevl(8 / (y * y) - 1, apsics, ntapsi);
    if (x > 0)
      return std::log(x) - 0.5 / x + aux;
    return std::log(y) - 0.5 / x + aux - pi * std::cos(pi * x) / std::sin(pi * x);
  }
  if (std::isnan(x))
    return nan_value;
  const wp n = std::floor(x);
  wp v = csevl(2 * (x - n) - 1, psics, ntpsi);
  for (wp i = 0; i <= -n; ++i)
    v -= 1 / (x + i);
  return v;
}

wp k7cps0(wp x) {
  // x0 in four parts, so that d keeps its digits close to the zero.
  const wp d =
      (((x - 1.461632144957548) - 1.0814333893452229e-11) - 1.6587028681465423e-22) - 2.89392992820415e-33;
  wp s = 0;
  for (auto c = cps0.rbegin(); c != cps0.rend(); ++c)
    s = s * d + *c;
  return s * d;
}

// ---- Modified Bessel functions of real order ----------------------------------------------------

namespace {

constexpr wp pi_value = 3.141592653589793;

// K_mu and K_(mu+1) at x for |mu| <= 1/2, scaled by exp(x) when asked.
void k_pair(wp x, wp mu, bool scaled, wp &kmu, wp &kmu1) {
  constexpr wp eps = 2.22e-16;
  if (x <= 1) {
    // Temme's series, with 1/Gamma(1 +- mu) from their power series.
    wp even = 0, odd = 0; // sum over even and odd k >= 1 of rgam[k-1] mu^k, odd divided by mu
    for (std::size_t k = rgam.size(); k >= 1; --k) {
      if (k % 2 == 0)
        even = even * mu * mu + rgam[k - 1];
      else
        odd = odd * mu * mu + rgam[k - 1];
    }
    even *= mu * mu;
    const wp gam1 = -odd, gam2 = 1 + even;
    const wp gampl = gam2 + mu * odd, gammi = gam2 - mu * odd; // 1/Gamma(1+mu), 1/Gamma(1-mu)
    const wp pimu = pi_value * mu;
    const wp fact = std::fabs(pimu) < eps ? 1 : pimu / std::sin(pimu);
    wp d = -std::log(x / 2);
    wp e = mu * d;
    const wp fact2 = std::fabs(e) < eps ? 1 : std::sinh(e) / e;
    wp ff = fact * (gam1 * std::cosh(e) + gam2 * fact2 * d);
    wp sum = ff;
    e = std::exp(e);
    wp p = 0.5 * e / gampl, q = 0.5 / (e * gammi);
    wp c = 1, sum1 = p;
    d = x * x / 4;
    for (int i = 1; i < 1000; ++i) {
      ff = (i * ff + p + q) / (i * static_cast<wp>(i) - mu * mu);
      c *= d / i;
      p /= i - mu;
      q /= i + mu;
      const wp del = c * ff;
      sum += del;
      sum1 += c * (p - i * ff);
      if (std::fabs(del) < std::fabs(sum) * eps)
        break;
    }
    kmu = sum;
    kmu1 = sum1 * 2 / x;
    if (scaled) {
      const wp ex = std::exp(x);
      kmu *= ex;
      kmu1 *= ex;
    }
    return;
  }
  // Steed's continued fraction, scaled by exp(x) throughout.
  wp b = 2 * (1 + x), d = 1 / b, h = d, delh = d, q1 = 0, q2 = 1;
  const wp a1 = 0.25 - mu * mu;
  wp q = a1, c = a1, a = -a1, s = 1 + q * delh;
  for (int i = 2; i < 100000; ++i) {
    a -= 2 * (i - 1);
    c = -a * c / i;
    const wp qnew = (q1 - b * q2) / a;
    q1 = q2;
    q2 = qnew;
    q += c * qnew;
    b += 2;
    d = 1 / (b + a * d);
    delh = (b * d - 1) * delh;
    h += delh;
    const wp dels = q * delh;
    s += dels;
    if (std::fabs(dels / s) < eps)
      break;
  }
  h = a1 * h;
  kmu = std::sqrt(pi_value / (2 * x)) / s;
  kmu1 = kmu * (mu + x + 0.5 - h) / x;
  if (!scaled) {
    const wp ex = std::exp(-x);
    kmu *= ex;
    kmu1 *= ex;
  }
}

// Miller's backward recurrence on the ratios g_k = I_(alpha+k+1)/I_(alpha+k) at x > 0, started far
// enough above order alpha + nb - 1 for the start to have died out (the work grows with
// sqrt(top^2 + 100 x)), normalised by
//   (x/2)^alpha e^x = Gamma(1+alpha) [I_alpha + 2 sum_{k>=1} (alpha+k) b_k I_(alpha+k)],
//   b_k = Gamma(2 alpha + k) / (Gamma(2 alpha + 1) k!).
// Fills g and returns exp(-x) I_alpha.
wp i_miller(wp x, wp alpha, std::size_t nb, std::vector<wp> &g) {
  const wp top = alpha + static_cast<wp>(nb) - 1;
  const auto kstart = static_cast<std::size_t>(std::ceil(std::sqrt(top * top + 100 * x + 100))) + 10;
  g.resize(kstart);
  wp gk = 0;
  for (std::size_t k = kstart; k-- > 0;) {
    gk = 1 / (2 * (alpha + static_cast<wp>(k) + 1) / x + gk);
    g[k] = gk;
  }
  wp sum = 1, ratio = 1, bk = 1;
  for (std::size_t k = 1; k <= kstart; ++k) {
    ratio *= g[k - 1];
    sum += 2 * (alpha + static_cast<wp>(k)) * bk * ratio;
    bk *= (2 * alpha + static_cast<wp>(k)) / static_cast<wp>(k + 1);
  }
  return std::pow(x / 2, alpha) / (s14aaf(1 + alpha) * sum);
}

// exp(-x) I_nu(x) for x >= nu^2 by its asymptotic series.
wp i_scaled_large_x(wp x, wp nu) {
  const wp m = 4 * nu * nu;
  wp term = 1, sum = 1;
  for (int k = 1; k < 60; ++k) {
    const wp odd = 2.0 * k - 1;
    term *= -(m - odd * odd) / (8.0 * k * x);
    sum += term;
    if (std::fabs(term) < 1e-17 * std::fabs(sum))
      break;
  }
  return sum / std::sqrt(2 * pi_value * x);
}

// I_t(s) for orders t >= 1000 by Debye's uniform expansion, five terms.
wp i_debye(wp s, wp t, i4b ize) {
  const wp r = std::hypot(t, s), p = t / r, p2 = p * p;
  const wp u1 = p * (3 - 5 * p2) / 24;
  const wp u2 = p2 * (81 + p2 * (-462 + p2 * 385)) / 1152;
  const wp u3 = p * p2 * (30375 + p2 * (-369603 + p2 * (765765 - p2 * 425425))) / 414720;
  const wp u4 = p2 * p2 *
                (4465125 + p2 * (-94121676 + p2 * (349922430 + p2 * (-446185740 + p2 * 185910725)))) /
                39813120;
  const wp series = 1 + (u1 + (u2 + (u3 + u4 / t) / t) / t) / t;
  // t eta = r + t ln(s/(t + r)); the scaled form subtracts s, with r - s = t^2/(r + s).
  const wp lead = (ize == 2 ? t * t / (r + s) : r) + t * std::log(s / (t + r));
  return std::exp(lead - 0.5 * std::log(2 * pi_value) - 0.5 * std::log(r)) * series;
}

// I_(alpha+n)(s) where ribesl declines (unscaled above 88, scaled above 1e4); n <= 1000. Formed
// through its logarithm, since exp(-s) I may lie below the normal range where I itself does not.
wp i_outside_ribesl(wp s, wp alpha, iwb n, i4b ize) {
  const wp nu = alpha + static_cast<wp>(n);
  wp log_scaled;
  if (s >= (nu + 1) * (nu + 1)) {
    log_scaled = std::log(i_scaled_large_x(s, nu));
  } else {
    std::vector<wp> g;
    log_scaled = std::log(i_miller(s, alpha, static_cast<std::size_t>(n) + 1, g));
    for (iwb k = 0; k < n; ++k)
      log_scaled += std::log(g[static_cast<std::size_t>(k)]);
  }
  return std::exp(ize == 1 ? log_scaled + s : log_scaled);
}

// K of orders t-1000 .. t for t >= 1001, swept up from the fraction of t; K grows with the order, so
// the sweep ends once it overflows (at x <= 700 that happens within a few thousand orders).
wp k_long_sweep(wp s, wp t, i4b ize, wp &kmin1, std::span<wp> work) {
  if (std::isinf(t)) {
    kmin1 = inf_value;
    return inf_value;
  }
  const wp steps = std::floor(t), frac = t - steps, first = steps - 1000;
  const bool store = work.size() >= 1001;
  std::array<wp, 2> pair{};
  iwb ncalc;
  rkbesl(s, frac, 2, ize, pair, ncalc);
  // Order frac + i goes to work[i - first] when i >= first.
  auto put = [&](wp i, wp v) {
    if (store && i >= first)
      work[static_cast<std::size_t>(i - first)] = v;
  };
  wp km1 = pair[0], k = pair[1], i = 1; // orders frac + i - 1 and frac + i
  put(i, k);
  // At x <= 700 the values overflow long before order 1e7.
  while (i < steps && !std::isinf(k) && i < 1e7) {
    const wp next = km1 + 2 * (frac + i) / s * k;
    km1 = k;
    k = next;
    put(++i, k);
  }
  if (i < steps) { // overflowed below order t: every later order overflows too
    for (std::size_t m = 0; store && m <= 1000; ++m)
      if (first + static_cast<wp>(m) > i)
        work[m] = inf_value;
    kmin1 = inf_value;
    return inf_value;
  }
  kmin1 = km1;
  return k;
}

} // namespace

void rkbesl(wp x, wp alpha, iwb nb, i4b ize, std::span<wp> bk, iwb &ncalc) {
  constexpr wp xmax = 705.342, xinf = 1.79e308;
  if (!(nb >= 1 && alpha >= 0 && alpha < 1 && (ize == 1 || ize == 2) && x > 0 && (ize == 2 || x <= xmax) &&
        static_cast<iwb>(bk.size()) >= nb)) {
    ncalc = std::min<iwb>(nb, 0) - 2;
    return;
  }
  // K_alpha and K_(alpha+1) from the pair at mu = alpha or alpha - 1 (K_(-mu) = K_mu).
  wp kmu, kmu1, ka, ka1;
  if (alpha <= 0.5) {
    k_pair(x, alpha, ize == 2, ka, ka1);
  } else {
    k_pair(x, alpha - 1, ize == 2, kmu, kmu1);
    ka = kmu1;
    ka1 = kmu + 2 * alpha / x * kmu1;
  }
  const auto nbs = static_cast<std::size_t>(nb);
  bk[0] = ka;
  ncalc = 1;
  for (std::size_t k = 1; k < nbs; ++k) {
    const wp v = k == 1 ? ka1 : bk[k - 2] + 2 * (alpha + static_cast<wp>(k) - 1) / x * bk[k - 1];
    if (!(v <= xinf)) {
      std::fill(bk.begin() + static_cast<std::ptrdiff_t>(k), bk.begin() + static_cast<std::ptrdiff_t>(nbs),
                inf_value);
      return;
    }
    bk[k] = v;
    ncalc = static_cast<iwb>(k) + 1;
  }
}

void ribesl(wp x, wp alpha, iwb nb, i4b ize, std::span<wp> bi, iwb &ncalc) {
  constexpr wp rtnsig = 1e-4, enmten = 1.2e-37, xlarge = 1e4, exparg = 88;
  if (!(nb >= 1 && x >= 0 && alpha >= 0 && alpha < 1 &&
        ((ize == 1 && x <= exparg) || (ize == 2 && x <= xlarge)) && static_cast<iwb>(bi.size()) >= nb)) {
    ncalc = std::min<iwb>(nb, 0) - 1;
    return;
  }
  const auto nbs = static_cast<std::size_t>(nb);
  ncalc = nb;
  if (x < rtnsig) {
    // Two terms of the power series.
    const wp half = x / 2, scale = ize == 2 ? std::exp(-x) : 1;
    wp lead = std::pow(half, alpha) / s14aaf(1 + alpha);
    for (std::size_t k = 0; k < nbs; ++k) {
      const wp nu1 = alpha + static_cast<wp>(k) + 1;
      const wp v = lead * (1 + half * half / nu1) * scale;
      if (v < enmten) {
        std::fill(bi.begin() + static_cast<std::ptrdiff_t>(k), bi.begin() + static_cast<std::ptrdiff_t>(nbs),
                  0.0);
        ncalc = static_cast<iwb>(k);
        return;
      }
      bi[k] = v;
      lead *= half / nu1;
    }
    return;
  }
  std::vector<wp> g;
  wp v = i_miller(x, alpha, nbs, g);
  if (ize == 1)
    v *= std::exp(x);
  for (std::size_t k = 0; k < nbs; ++k) {
    bi[k] = v;
    v *= g[k];
  }
}

wp k7vbek(wp x, wp nu, wp &kmin1, std::span<wp> work, i4b ize) {
  if (any_nan(x, nu) || (ize != 1 && ize != 2)) {
    kmin1 = nan_value;
    return nan_value;
  }
  const wp t = std::fabs(nu), s = std::fabs(x);
  if (s > 700) {
    kmin1 = 0;
    return 0;
  }
  if (s <= 1e-12) {
    kmin1 = 0;
    return 1e300;
  }
  if (t >= 1001)
    return k_long_sweep(s, t, ize, kmin1, work);
  const auto n = static_cast<iwb>(std::min(std::floor(t), wp(1000)));
  std::array<wp, 1001> local;
  std::span<wp> buf = work.size() >= static_cast<std::size_t>(n + 1) ? work : std::span<wp>(local);
  iwb ncalc;
  rkbesl(s, t - static_cast<wp>(n), n + 1, ize, buf, ncalc);
  const wp k = buf[static_cast<std::size_t>(n)];
  if (n >= 1) {
    kmin1 = buf[static_cast<std::size_t>(n - 1)];
  } else if (1 - t < 1) {
    std::array<wp, 1> one{};
    rkbesl(s, 1 - t, 1, ize, one, ncalc);
    kmin1 = one[0];
  } else {
    // Order 0 (or below the rounding of 1 - t): the companion K_(-1) is K_1.
    std::array<wp, 2> two{};
    rkbesl(s, 0, 2, ize, two, ncalc);
    kmin1 = two[1];
  }
  return k;
}

wp k7vbei(wp x, wp nu, i4b ize) {
  if (any_nan(x, nu) || (ize != 1 && ize != 2))
    return nan_value;
  const wp t = std::fabs(nu), s = std::fabs(x);
  if (s <= 1e-12)
    return t < 1e-10 ? 1 : 0;
  if (std::isinf(t))
    return 0;
  wp v;
  if (t >= 1001) {
    v = i_debye(s, t, ize);
  } else {
    const auto n = static_cast<iwb>(std::min(std::floor(t), wp(1000)));
    const wp alpha = t - static_cast<wp>(n);
    std::array<wp, 1001> buf;
    iwb ncalc;
    ribesl(s, alpha, n + 1, ize, buf, ncalc);
    v = ncalc >= 0 ? buf[static_cast<std::size_t>(n)] : i_outside_ribesl(s, alpha, n, ize);
  }
  if (nu < 0 && std::fabs(t - std::nearbyint(t)) > 1e-10) {
    // I_(-t) = I_t + (2/pi) sin(t pi) K_t; the scaled form takes exp(-s) K_t.
    std::array<wp, 1001> work;
    wp kmin1;
    wp k = k7vbek(s, t, kmin1, work, 1);
    if (ize == 2)
      k *= std::exp(-s);
    v += 0.6366197722844561 * std::sin(t * pi_value) * k;
  }
  return v;
}

// ---- alnorm ---------------------------------------------------------------------------------------

namespace {
// The constants act in single precision, as the fitted models that quote these tails were computed.
constexpr wp sp(float v) {
  return static_cast<wp>(v);
}
} // namespace

wp alnorm(wp x, bool upper) {
  constexpr wp ltone = sp(7.0f), utzero = sp(14.66f), con = sp(1.28f);
  constexpr wp p = sp(0.398942280444f), q = sp(0.39990348504f), r = sp(0.398942280385f);
  constexpr wp a1 = sp(5.75885480458f), a2 = sp(2.62433121679f), a3 = sp(5.92885724438f);
  constexpr wp b1 = sp(-29.8213557807f), b2 = sp(48.6959930692f);
  constexpr wp c1 = sp(-3.8052e-8f), c2 = sp(3.98064794e-4f), c3 = sp(-0.151679116635f);
  constexpr wp c4 = sp(4.8385912808f), c5 = sp(0.742380924027f), c6 = sp(3.99019417011f);
  constexpr wp d1 = sp(1.00000615302f), d2 = sp(1.98615381364f), d3 = sp(5.29330324926f);
  constexpr wp d4 = sp(-15.1508972451f), d5 = sp(30.789933034f);
  bool up = upper;
  wp z = x;
  if (z < 0.0) {
    up = !up;
    z = -z;
  }
  wp tail = 0.0;
  if (z <= ltone || (up && z <= utzero)) {
    const wp y = 0.5 * z * z;
    if (z > con)
      tail = r * std::exp(-y) /
             (z + c1 + d1 / (z + c2 + d2 / (z + c3 + d3 / (z + c4 + d4 / (z + c5 + d5 / (z + c6))))));
    else
      tail = 0.5 - z * (p - q * y / (y + a1 + b1 / (y + a2 + b2 / (y + a3))));
    if (tail < 0.0)
      tail = 0.0;
  }
  return up ? tail : 1.0 - tail;
}

} // namespace ondrel
