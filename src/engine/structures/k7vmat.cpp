/*
 * Fills a packed correlation triangle and, in blocks of stride u behind it, the derivatives by the
 * parameters. k7vmat turns the constraint codes into flags, clears the blocks they ask for, then
 * takes the pairs i > j one at a time: distance, Bessel values, correlation, and the flagged
 * derivatives. The smoothness derivative has several routes: k7vnus supplies the series sums of
 * one, and work hands Bessel values from k7vbek to another.
 */
#include "engine/structures/k7vmat.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "numerics/distributions.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

constexpr wp pi = 3.141592654;
constexpr wp step_h = 9.999999747378752e-6; // the forward step of the smoothness derivative

wp nus_term(wp x, wp a, i8b k, wp factorial) {
  const auto one = [&](wp b) { return std::pow(x, static_cast<wp>(k)) / factorial * psi(b) / s14aaf(b); };
  const wp b = a + static_cast<wp>(k);
  // At b = 0, -1, -2, ... psi and the gamma function both have poles while their quotient stays
  // finite (it tends to -1 at b = 0), so close to such a point the mean of the values 1e-5 to
  // either side is taken.
  if (b <= 0.0 && std::abs(b - std::round(b)) < 1e-8)
    return 0.5 * (one(b + 1e-5) + one(b - 1e-5));
  return one(b);
}

} // namespace

wp k7vnus(wp x, wp a) {
  // The number of terms grows with x up to a cap: x = 0.5 gives M = 21 and 22 terms, x = 50 gives
  // M = 120 and 101 terms.
  const i8b M = std::lround(2.0 * x + 20.0);
  if (M < 0)
    return 0.0;
  const i8b N = std::min<i8b>(M, 100) + 1;
  wp sum = 0.0, factorial = 1.0;
  for (i8b k = 0; k < N; ++k) {
    if (k > 0)
      factorial *= static_cast<wp>(k);
    sum += nus_term(x, a, k, factorial);
  }
  return sum;
}

void k7vmat(error_handler &eh, fspan1<const wp> coordinates, i8b c, i8b n, wp *out, i8b u, i8b p,
            fspan1<const i8b> constraints, const matern_parameters &m, i4b ize) {
  eht_scope scope(eh, "K7VMAT");
  std::vector<char> flag;
  std::vector<wp> work;
  const wp nu = m.smoothness, phi = m.range, delta = m.ratio, lambda = m.power;
  try {
    flag.assign(static_cast<std::size_t>(std::max<i8b>(p, 5)) + 1, 0);
    work.assign(static_cast<std::size_t>(std::min<wp>(std::abs(nu), 1000.0)) + 2, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = p});
    return;
  }
  const wp g0 = 1.0 / (std::pow(2.0, nu - 1.0) * s14aaf(nu));
  const wp gh = 1.0 / (std::pow(2.0, nu + step_h - 1.0) * s14aaf(nu + step_h));
  const wp ca = std::cos(m.angle), sa = std::sin(m.angle);
  const i8b q = std::lround(nu);
  const wp f = std::abs(nu - static_cast<wp>(q));
  const wp spn = std::sin(pi * nu), cpn = std::cos(pi * nu);
  const i8b len = packed_length(n);
  for (i8b k = 1; k <= p; ++k) {
    const i8b code = constraints(constraints.lbound() + k - 1);
    flag[static_cast<std::size_t>(k)] = code == 5 || code < 4;
    // The pair loop never writes blocks 3 and 4 in one dimension, nor blocks from 5 upwards, so
    // these zeros are their final values.
    if (flag[static_cast<std::size_t>(k)])
      std::fill_n(out + k * u, len, 0.0);
  }
  const auto on = [&](i8b k) { return k <= p && flag[static_cast<std::size_t>(k)]; };
  const auto x = [&](i8b i, i8b j) { return coordinates(coordinates.lbound() + (i - 1) * c + j - 1); };
  wp q_factorial = 1.0;
  for (i8b k = 2; k <= q; ++k)
    q_factorial *= static_cast<wp>(k);
  for (i8b i = 1; i <= n; ++i) {
    for (i8b j = 1; j < i; ++j) {
      const wp dx = x(i, 1) - x(j, 1);
      wp d = std::abs(dx), uu = dx, ww = 0.0, A = 0.0, B = 0.0;
      if (c >= 2) {
        const wp dy = x(i, 2) - x(j, 2);
        // The separation in axes turned by the angle. With angle 0, delta 1 and lambda 2, dx = 3
        // and dy = 4 give A = 9, B = 16 and d = 5.
        uu = dx * ca + dy * sa;
        ww = dy * ca - dx * sa;
        A = delta * std::pow(std::abs(uu), lambda);
        B = std::pow(std::abs(ww), lambda) / delta;
        d = std::pow(A + B, 1.0 / lambda);
      }
      const wp r = d / phi;
      wp K1 = 0.0;
      const wp K = k7vbek(r, nu, K1, work, ize);
      const wp rho = g0 * std::pow(r, nu) * K;
      const wp Y = g0 * std::pow(r, nu + 1.0) * K1;
      const i8b at = packed_index(i, j) - 1;
      out[at] = rho;
      if (on(1))
        out[u + at] = Y / phi;
      if (on(2)) {
        wp dn = 0.0;
        // Near r = 0 the correlation tends to 1 whatever nu is, hence derivative 0. Away from
        // whole nu, r^nu + r^-nu is 2 at r = 1 and grows to both sides, so the series serves the
        // middle range and a forward difference the rest: nu = 0.5 and r = 25 give 5.2, a
        // difference.
        if (r < 1e-6) {
          dn = 0.0;
        } else if (f > 1e-6) {
          if (std::abs(rho) < 1e-4) {
            dn = 0.0;
          } else if (std::pow(r, nu) + std::pow(r, -nu) > 5.0) {
            wp Kh1 = 0.0;
            std::vector<wp> none;
            const wp Kh = k7vbek(r, nu + step_h, Kh1, none, ize);
            dn = (gh * std::pow(r, nu + step_h) * Kh - rho) / step_h;
          } else {
            const wp V = g0 * std::pow(r, nu), t = r / 2.0, I = k7vbei(r, nu, ize);
            dn = (-pi * V / spn) * (K * (psi(nu) * spn / pi + cpn) + std::log(t) * I -
                                    0.5 * std::pow(t, -nu) * k7vnus(t * t, 1.0 - nu) -
                                    0.5 * std::pow(t, nu) * k7vnus(t * t, 1.0 + nu));
          }
        } else {
          // The series above divides by sin(pi nu), which vanishes at whole nu. Here D, the
          // derivative of K by its order, is a finite sum over the orders below q; for q = 1 it
          // has one term, from work[0].
          const wp V = g0 * std::pow(r, nu), t = r / 2.0;
          wp sum = 0.0, kf = 1.0;
          for (i8b k = 0; k < q; ++k) {
            if (k > 0)
              kf *= static_cast<wp>(k);
            const wp Bk = static_cast<std::size_t>(k) < work.size() ? work[static_cast<std::size_t>(k)] : 0.0;
            sum += std::pow(t, static_cast<wp>(k)) * Bk / ((nu - static_cast<wp>(k)) * kf);
          }
          const wp D = q_factorial / 2.0 * std::pow(t, -nu) * sum;
          dn = -V * (K * (psi(nu) - std::log(t)) - D);
        }
        out[2 * u + at] = dn;
      }
      if (c >= 2 && on(3))
        out[3 * u + at] = -Y * (A - B) / (A + B) / lambda / delta;
      if (c >= 2 && on(4)) {
        const wp C = lambda == 2.0 ? delta - 1.0 / delta
                                   : delta * std::pow(std::abs(uu), lambda - 2.0) -
                                         std::pow(std::abs(ww), lambda - 2.0) / delta;
        // The test comes before the division, so coincident points, where A + B is 0, give 0. So
        // does a zero uu or ww, for which C is infinite when lambda < 2.
        out[4 * u + at] = std::abs(uu * ww) < 1e-10 ? 0.0 : -ww * uu * Y * C / (A + B);
      }
    }
    const i8b diag = packed_index(i, i) - 1;
    out[diag] = 1.0;
    for (i8b k = 1; k <= p; ++k)
      out[k * u + diag] = 0.0;
  }
}

} // namespace ondrel
