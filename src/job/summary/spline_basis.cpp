#include "job/summary/spline_basis.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/trimmed_text.hpp"
#include "json_access/sort_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ondrel {

void gorpol(i8b k, std::span<const wp> x, std::span<wp> p, std::span<wp> pm1, i8b n, wp &a, i8b &ifail) {
  ifail = 0;
  const auto N = static_cast<std::size_t>(std::max<i8b>(n, 0));
  if (k < 1) {
    if (n <= 0)
      return;
    const wp c = 1.0 / std::sqrt(static_cast<wp>(n));
    for (std::size_t i = 0; i < N; ++i)
      p[i] = pm1[i] = c;
    for (std::size_t j = 1; j < N; ++j)
      for (std::size_t i = 0; i < j; ++i)
        if (x[j] - x[i] == 0.0) {
          ifail = 2;
          return;
        }
    return;
  }
  if (k == 1) {
    wp sum = 0.0;
    for (std::size_t i = 0; i < N; ++i)
      sum += x[i];
    a = sum / static_cast<wp>(n);
    wp ss = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      p[i] = x[i] - a;
      ss += p[i] * p[i];
    }
    const wp f = 1.0 / std::sqrt(ss);
    for (std::size_t i = 0; i < N; ++i)
      p[i] *= f;
    return;
  }
  if (n <= 0) {
    ifail = 3;
    return;
  }
  wp s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const wp u = x[i] - a;
    s1 += u * p[i] * pm1[i];
    s2 += u * p[i] * p[i];
  }
  wp ss = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const wp q = (x[i] - a - s2) * p[i] - s1 * pm1[i];
    pm1[i] = p[i];
    p[i] = q;
    ss += q * q;
  }
  // The norm test is a single-precision constant: a degree beyond the points leaves rounding only.
  if (ss <= static_cast<wp>(1e-6f)) {
    ifail = 3;
    return;
  }
  const wp f = 1.0 / std::sqrt(ss);
  for (std::size_t i = 0; i < N; ++i)
    p[i] *= f;
}

namespace {

std::string trim(std::string_view s) {
  return std::string(rtrim_view(s));
}

bool missing(wp v) {
  return v == missing_value;
}

// The Legendre polynomials of degree d at the points mapped onto [-1, 1], scaled by sqrt(d + 1/2).
void legendre_columns(spline_support &out, i8b k, i8b m) {
  const i8b n = out.npts;
  i8b ncol = std::min(std::abs(k) + 1, m);
  const i8b d0 = k >= 0 ? 0 : 1;
  if (k < 0)
    --ncol;
  out.ncol = std::max<i8b>(ncol, 0);
  out.z.resize(static_cast<std::size_t>(n * (out.ncol + 1)), 0.0);
  const wp lo = out.z[0], hi = out.z[static_cast<std::size_t>(n - 1)];
  for (i8b p = 1; p <= n; ++p) {
    const wp t = 2.0 * (out.z[static_cast<std::size_t>(p - 1)] - lo) / (hi - lo) - 1.0;
    wp prev = 1.0, cur = t; // P0, P1
    for (i8b d = 0; d < d0 + out.ncol; ++d) {
      const wp value = d == 0 ? 1.0 : cur;
      if (d >= d0)
        out.z[static_cast<std::size_t>((d - d0 + 1) * n + p - 1)] =
            std::sqrt(static_cast<wp>(d) + 0.5) * value;
      if (d >= 1) {
        const wp next = ((2.0 * static_cast<wp>(d) + 1.0) * t * cur - static_cast<wp>(d) * prev) /
                        (static_cast<wp>(d) + 1.0);
        prev = cur;
        cur = next;
      }
    }
  }
}

// Orthogonal polynomials over the points, each non-constant column of magnitude 1 at the first point.
void polynomial_columns(spline_support &out, i8b k, i8b m) {
  const i8b n = out.npts;
  i8b ncol = std::min(std::abs(k) + 1, m);
  const i8b c0 = k >= 0 ? 1 : 0; // columns before degree 1
  if (k < 0)
    --ncol;
  out.ncol = std::max<i8b>(ncol, 0);
  out.z.resize(static_cast<std::size_t>(n * (out.ncol + 1)), 0.0);
  if (out.ncol == 0)
    return;
  const std::span<const wp> x(out.z.data(), static_cast<std::size_t>(n));
  std::vector<wp> p(static_cast<std::size_t>(n), 1.0 / std::sqrt(static_cast<wp>(n))), pm1 = p;
  if (c0 == 1)
    for (i8b i = 1; i <= n; ++i)
      out.z[static_cast<std::size_t>(n + i - 1)] = 1.0;
  wp a = 0.0;
  i8b ifail = 0;
  for (i8b d = 1; d <= out.ncol - c0; ++d) {
    gorpol(d, x, p, pm1, n, a, ifail);
    const wp first = std::abs(p[0]);
    const i8b c = d - 1 + c0 + 1;
    for (i8b i = 1; i <= n; ++i)
      out.z[static_cast<std::size_t>(c * n + i - 1)] =
          first > 0.0 ? p[static_cast<std::size_t>(i - 1)] / first : p[static_cast<std::size_t>(i - 1)];
  }
}

// Knots given by the user: their scaled positions t(1..nk) and how a point is placed among them. False
// (with a warning) when they are not strictly increasing: the caller then spaces the knots equally.
// Knots that do not cover the points are used with a warning; unless kept, the data range is then
// mapped onto the knots' span.
bool user_knot_positions(error_handler &eh, std::string_view name, spline_support &out,
                         const spline_settings &s, wp x_min, wp x_max, std::vector<wp> &t, wp &S,
                         wp &point_scale, wp &shift, wp &base) {
  const std::span<const wp> K = s.knots;
  const std::size_t nk = K.size();
  S = s.scale > 0.0 ? s.scale : 9.0 / (K[nk - 1] - K[0]);
  bool increasing = true;
  for (std::size_t j = 0; j + 1 < nk; ++j)
    increasing = increasing && (K[j + 1] - K[j]) * S > 0.0;
  if (!increasing) {
    out.knots_rejected = true;
    if (s.report != nullptr)
      s.report->odr.push_back(" Creating spline term " + std::string(name));
    eh.eht_add({.message = "ignoring invalid user knot points:", .etype = ehs_warning});
    for (std::size_t j = 0; j < nk; j += 5) {
      std::string line;
      for (std::size_t i = j; i < std::min(nk, j + 5); ++i)
        line += (i > j ? " " : "") + trimmed_text(format_text("(F9.2)", {K[i]}));
      eh.eht_add({.message = line, .etype = ehs_continuation});
    }
    return false;
  }
  const std::vector<wp> &z = out.z;
  const std::vector<wp> &xd = out.data_points;
  const i8b n = out.npts;
  const wp mid = (z[static_cast<std::size_t>(std::min<i8b>(3, n) - 1)] +
                  z[static_cast<std::size_t>(std::max<i8b>(n - 2, 1) - 1)]) /
                 2.0;
  for (std::size_t j = 0; j < nk; ++j)
    t[j + 1] = K[j] * S;
  point_scale = S;
  shift = 0.0;
  base = 0.0;
  if (x_min <= K[nk - 3] && K[2] <= x_max && K[0] <= mid && mid <= K[nk - 1])
    return true;
  const auto f = [](wp v) { return trimmed_text(format_text("(F10.3)", {v})); };
  if (s.report != nullptr)
    s.report->odr.push_back(" Creating spline term " + std::string(name));
  eh.eht_add({.message = "user specified spline points [" + f(K[0]) + ", " + f(K[nk - 1]) +
                         "] do not adequately overlay X space [" + f(xd.front()) + ", " + f(xd.back()) + "]",
              .etype = ehs_warning});
  if (s.keep_knots)
    return true;
  // The data range laid onto the knots' span: the first data point at the first knot.
  point_scale = S * (K[nk - 1] - K[0]) / (xd.back() - xd.front());
  shift = xd.front();
  base = K[0] * S;
  eh.eht_add({.message = "they have been rescaled by " + f(S / point_scale), .etype = ehs_continuation});
  return true;
}

// The cubic smoothing-spline rows: knots over the data points, D = Q (Q'Q)^-1 L at the knots, the
// other points interpolated with the knots' second derivatives G = L^-T.
bool smoothing_spline_rows(error_handler &eh, std::string_view name, spline_support &out,
                           const spline_settings &s, wp x_min, wp x_max) {
  const std::vector<wp> &xd = out.data_points;
  const i8b m = static_cast<i8b>(xd.size());
  const i8b k = s.k;
  const i8b nk = k > 0 ? k : (s.default_knots >= 1 ? std::min(s.default_knots, m) : m);
  const i8b nc = nk - 2;
  const i8b n = out.npts;
  out.ncol = std::max<i8b>(nc, 0);
  out.z.resize(static_cast<std::size_t>(n), 0.0);
  if (nk < 3)
    return true;
  const wp range = xd[static_cast<std::size_t>(m - 1)] - xd[0];
  std::vector<wp> t(static_cast<std::size_t>(nk + 1)), h(static_cast<std::size_t>(nk)); // 1-based
  // A point x sits at (x - shift) * point_scale + base.
  wp S = 0.0, point_scale = 0.0, shift = 0.0, base = 0.0;
  bool user = !s.knots.empty() && nk == k && static_cast<i8b>(s.knots.size()) == nk;
  if (user && !user_knot_positions(eh, name, out, s, x_min, x_max, t, S, point_scale, shift, base))
    user = false;
  const bool all_knots_are_points = !user && !(nk == k || (m / 5 < nk && nk < m)) && nk >= m;
  if (user) {
    // Placed among the user's knots above.
  } else if (nk == k || (m / 5 < nk && nk < m)) {
    // Equally spaced over the data range, unit spacing unless a scale is given.
    S = s.scale > 0.0 ? s.scale : static_cast<wp>(nk - 1) / range;
    const wp step = range * S / static_cast<wp>(nk - 1);
    for (i8b j = 1; j <= nk; ++j)
      t[static_cast<std::size_t>(j)] = 1.0 + static_cast<wp>(j - 1) * step;
    point_scale = S;
    // Knot 1 at the first data point, so that the knots span the data even when prediction or knot
    // points lie below it.
    shift = xd[0];
    base = 1.0;
  } else if (nk < m) {
    // Equally ranked among the data points.
    S = s.scale > 0.0 ? s.scale : static_cast<wp>(nk - 1) / range;
    t[1] = xd[0] * S;
    for (i8b j = 1; j <= nk - 1; ++j) {
      const i8b r = std::llround(static_cast<wp>(j) * static_cast<wp>(m) / static_cast<wp>(nk - 1));
      t[static_cast<std::size_t>(j + 1)] = xd[static_cast<std::size_t>(std::clamp<i8b>(r, 1, m) - 1)] * S;
    }
    point_scale = S;
  } else {
    S = s.scale > 0.0 ? s.scale : 9.0 / (x_max - x_min);
    for (i8b j = 1; j <= nk; ++j)
      t[static_cast<std::size_t>(j)] = xd[static_cast<std::size_t>(j - 1)] * S;
    point_scale = S;
  }
  // The report: the placement lines now, the knot rows (labelled in the covariate's units) once formed.
  std::string z_line;
  std::vector<wp> labels(static_cast<std::size_t>(nk));
  if (s.report != nullptr) {
    const std::string nm(name), count = std::to_string(nk);
    const std::string scale = format_text("(F12.4)", {S});
    if (user) {
      z_line = " " + nm + " Z matrix for specified KNOT points: Scale factor" + scale;
      std::copy(s.knots.begin(), s.knots.end(), labels.begin());
    } else if (nk == k || (m / 5 < nk && nk < m)) {
      s.report->res.push_back(" Using " + count + " equal spaced Knot points for " + nm);
      z_line = " " + nm + " Z matrix for equispaced KNOT points: Scale factor" + scale;
      for (i8b j = 1; j <= nk; ++j)
        labels[static_cast<std::size_t>(j - 1)] =
            out.z[0] + static_cast<wp>(j - 1) * range / static_cast<wp>(nk - 1);
    } else if (nk < m) {
      s.report->res.push_back(" Using " + count + " equal ranked Knot points for " + nm);
      z_line = " " + nm + " Z matrix for equiranked KNOT points: Scale factor" + scale;
      for (i8b j = 1; j <= nk; ++j)
        labels[static_cast<std::size_t>(j - 1)] = t[static_cast<std::size_t>(j)] / S;
    } else {
      s.report->res.push_back(" " + nm + " Z matrix for data points: Scale factor" + scale);
      std::copy(xd.begin(), xd.begin() + nk, labels.begin());
    }
  }
  for (i8b j = 1; j < nk; ++j)
    h[static_cast<std::size_t>(j)] = t[static_cast<std::size_t>(j + 1)] - t[static_cast<std::size_t>(j)];
  const auto H = [&](i8b j) { return h[static_cast<std::size_t>(j)]; };
  std::vector<wp> q1(static_cast<std::size_t>(nc + 1)), q2 = q1, q3 = q1, l = q1,
                                                        e(static_cast<std::size_t>(nc + 1));
  for (i8b j = 1; j <= nc; ++j) {
    q1[static_cast<std::size_t>(j)] = 1.0 / H(j);
    q2[static_cast<std::size_t>(j)] = -1.0 / H(j) - 1.0 / H(j + 1);
    q3[static_cast<std::size_t>(j)] = 1.0 / H(j + 1);
  }
  wp eprev = 0.0;
  for (i8b j = 1; j <= nc; ++j) {
    const wp rjj = (H(j) + H(j + 1)) / 3.0;
    l[static_cast<std::size_t>(j)] = std::sqrt(rjj - eprev * eprev);
    e[static_cast<std::size_t>(j)] = j < nc ? (H(j + 1) / 6.0) / l[static_cast<std::size_t>(j)] : 0.0;
    eprev = e[static_cast<std::size_t>(j)];
  }
  // Q'Q is pentadiagonal: its L D L' factors keep the band, so (Q'Q)^-1 L costs a band solve per column
  // instead of a dense inverse. Rows 0 and -1 of the factors are zero (1-based, offset by 2).
  const auto Q = [&](const std::vector<wp> &v, i8b j) { return v[static_cast<std::size_t>(j)]; };
  std::vector<wp> d(static_cast<std::size_t>(nc + 3), 0.0), f1 = d, f2 = d; // d, L(j, j-1), L(j, j-2)
  const auto at = [](std::vector<wp> &v, i8b j) -> wp & { return v[static_cast<std::size_t>(j + 2)]; };
  wp smallest = 1.0;
  for (i8b j = 1; j <= nc; ++j) {
    const wp a0 = Q(q1, j) * Q(q1, j) + Q(q2, j) * Q(q2, j) + Q(q3, j) * Q(q3, j);
    if (std::abs(a0) > 1e-7)
      smallest = std::min(smallest, std::abs(a0));
  }
  const wp tolerance = 1e-7 * smallest;
  for (i8b j = 1; j <= nc; ++j) {
    const wp a0 = Q(q1, j) * Q(q1, j) + Q(q2, j) * Q(q2, j) + Q(q3, j) * Q(q3, j);
    const wp a1 = j >= 2 ? Q(q2, j) * Q(q3, j - 1) + Q(q1, j) * Q(q2, j - 1) : 0.0;
    const wp a2 = j >= 3 ? Q(q1, j) * Q(q3, j - 2) : 0.0;
    at(f2, j) = j >= 3 ? a2 / at(d, j - 2) : 0.0;
    at(f1, j) = j >= 2 ? (a1 - at(f2, j) * at(f1, j - 1) * at(d, j - 2)) / at(d, j - 1) : 0.0;
    at(d, j) = a0 - at(f1, j) * at(f1, j) * at(d, j - 1) - at(f2, j) * at(f2, j) * at(d, j - 2);
    if (!(at(d, j) > tolerance)) {
      eh.eht_add({.message = "K7VSMICSZ", .etype = ehs_internal, .unique = true});
      return false;
    }
  }
  // D = Q (Q'Q)^-1 L (nk x nc), row-major 1-based rows; when every point is a knot its rows are the
  // points' rows and are written in place.
  const bool rows_are_knots = all_knots_are_points && n == m;
  std::vector<wp> D_own, G;
  out.z.resize(static_cast<std::size_t>(n + n * nc), 0.0);
  if (!rows_are_knots)
    D_own.assign(static_cast<std::size_t>(nk * nc), 0.0);
  wp *D = rows_are_knots ? out.z.data() + n : D_own.data();
  std::vector<wp> w(static_cast<std::size_t>(nc + 3), 0.0);
  for (i8b c = 1; c <= nc; ++c) {
    // Column c of L: l(c) in row c, e(c) in row c + 1.
    std::fill(w.begin(), w.end(), 0.0);
    at(w, c) = Q(l, c);
    if (c < nc)
      at(w, c + 1) = Q(e, c);
    for (i8b i = c; i <= nc; ++i)
      at(w, i) -= at(f1, i) * at(w, i - 1) + at(f2, i) * at(w, i - 2);
    for (i8b i = c; i <= nc; ++i)
      at(w, i) /= at(d, i);
    for (i8b i = nc; i >= 1; --i)
      at(w, i) -= (i + 1 <= nc ? at(f1, i + 1) * at(w, i + 1) : 0.0) +
                  (i + 2 <= nc ? at(f2, i + 2) * at(w, i + 2) : 0.0);
    // Column j of Q touches knots j, j + 1 and j + 2.
    for (i8b i = 1; i <= nk; ++i) {
      wp v = 0.0;
      if (i <= nc)
        v += Q(q1, i) * at(w, i);
      if (i >= 2 && i - 1 <= nc)
        v += Q(q2, i - 1) * at(w, i - 1);
      if (i >= 3)
        v += Q(q3, i - 2) * at(w, i - 2);
      D[(i - 1) * nc + c - 1] = v;
    }
  }
  if (rows_are_knots)
    return true;
  if (s.report != nullptr) {
    if (!z_line.empty())
      s.report->res.push_back(z_line);
    // Each knot: its label and up to seven values on the first line, seven a line after it.
    for (i8b j = 1; j <= nk; ++j) {
      const wp *row_j = D + (j - 1) * nc;
      std::vector<wp> items{labels[static_cast<std::size_t>(j - 1)]};
      items.insert(items.end(), row_j, row_j + std::min<i8b>(nc, 7));
      s.report->res.push_back(format_text("(F10.2,7F10.4)", std::span<const wp>(items)));
      for (i8b c = 7; c < nc; c += 7)
        s.report->res.push_back(format_text(
            "(7F10.4)", std::span<const wp>(row_j + c, static_cast<std::size_t>(std::min<i8b>(nc - c, 7)))));
    }
  }
  G.assign(static_cast<std::size_t>(nk * nc), 0.0);
  // G rows 2..nk-1: L^-T, solved column by column from the last row up (L' is upper bidiagonal).
  for (i8b c = 1; c <= nc; ++c)
    for (i8b i = c; i >= 1; --i) {
      const wp rhs =
          (i == c ? 1.0 : 0.0) - (i < nc ? Q(e, i) * G[static_cast<std::size_t>((i + 1) * nc + c - 1)] : 0.0);
      G[static_cast<std::size_t>(i * nc + c - 1)] = rhs / Q(l, i);
    }
  const auto row = [&](i8b p) { return out.z.data() + n + (p - 1) * nc; };
  const auto add = [&](wp *r, const wp *M, i8b knot, wp f) {
    if (f != 0.0)
      for (i8b c = 1; c <= nc; ++c)
        r[c - 1] += f * M[(knot - 1) * nc + c - 1];
  };
  const wp *Gp = G.data();
  const auto T = [&](i8b j) { return t[static_cast<std::size_t>(j)]; };
  i8b j = 1;
  for (i8b p = 1; p <= n; ++p) {
    const wp x = out.z[static_cast<std::size_t>(p - 1)];
    const wp tp = (x - shift) * point_scale + base;
    while (tp > T(j) && j < nk)
      ++j;
    wp *r = row(p);
    if (j == 1) {
      const wp h1 = T(2) - T(1);
      add(r, D, 1, (T(2) - tp) / h1);
      add(r, D, 2, (tp - T(1)) / h1);
      add(r, Gp, 2, -(tp - T(1)) * h1 / 6.0);
    } else if (tp < T(nk)) {
      const wp a = T(j - 1), b = T(j), hh = b - a;
      const wp L1 = (b - tp) / hh, L2 = (tp - a) / hh;
      add(r, D, j - 1, L1);
      add(r, D, j, L2);
      add(r, Gp, j - 1, -(tp - a) * (b - tp) * (1.0 + L1) / 6.0);
      add(r, Gp, j, -(tp - a) * (b - tp) * (1.0 + L2) / 6.0);
    } else {
      const wp a = T(nk - 1), b = T(nk), hh = b - a;
      add(r, D, nk - 1, (b - tp) / hh);
      add(r, D, nk, (tp - a) / hh);
      add(r, Gp, nk - 1, (tp - b) * hh / 6.0);
    }
  }
  return true;
}

// The points of a fac of two covariates: the pairs sorted by y, then x; a point opens at the next
// pair (x0, y0) and takes the following pairs with y < y0 + 1e-10 and |x - x0| within the tolerance;
// its value is the mean pair and its members get its ordinal.
bool pair_points(error_handler &eh, std::string_view name, std::span<const wp> x, std::span<const wp> y,
                 wp resolution, std::vector<i8b> &point, spline_support &out) {
  const std::size_t n = x.size();
  std::vector<wp> xy(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    xy[2 * i] = x[i];
    xy[2 * i + 1] = y[i];
  }
  std::vector<i8b> order(n);
  sortd2(static_cast<i8b>(n), xy, order);
  std::vector<std::size_t> sorted; // positions (0-based) with both values present, ascending by (y, x)
  sorted.reserve(n);
  for (i8b o : order)
    if (!missing(x[static_cast<std::size_t>(o - 1)]) && !missing(y[static_cast<std::size_t>(o - 1)]))
      sorted.push_back(static_cast<std::size_t>(o - 1));
  if (sorted.empty()) {
    eh.eht_add(
        {.message = "unable to form the spline for " + trim(name), .etype = ehs_error, .unique = true});
    return false;
  }
  const std::size_t first = sorted.front(), last = sorted.back();
  out.npts = 1;
  out.z.assign(2, 0.0);
  if (x[first] == x[last] && y[first] == y[last]) {
    // One point: every record with its pair present belongs to it.
    for (std::size_t i : sorted)
      point[i] = 1;
    return true;
  }
  wp tol = std::min(0.5 * (y[last] - y[first]) / resolution, 0.5);
  if (tol == 0.0)
    tol = 0.001;
  out.z.clear();
  std::size_t k = 0;
  while (k < sorted.size()) {
    const wp x0 = x[sorted[k]], y0 = y[sorted[k]];
    const i8b ordinal = static_cast<i8b>(out.z.size() / 2) + 1;
    wp sx = 0.0, sy = 0.0;
    i8b count = 0;
    for (; k < sorted.size(); ++k) {
      const std::size_t i = sorted[k];
      if (!(y[i] < y0 + 1e-10 && std::abs(x[i] - (x0 + 1e-10)) <= tol))
        break;
      point[i] = ordinal;
      sx += x[i];
      sy += y[i];
      ++count;
    }
    if (count == 0) { // a tolerance below 1e-10 leaves the opening pair out: it is a point alone
      point[sorted[k]] = ordinal;
      sx = x[sorted[k]];
      sy = y[sorted[k]];
      count = 1;
      ++k;
    }
    out.z.push_back(sx / static_cast<wp>(count));
    out.z.push_back(sy / static_cast<wp>(count));
  }
  out.npts = static_cast<i8b>(out.z.size() / 2);
  return true;
}

} // namespace

bool spline(error_handler &eh, std::string_view name, std::span<const wp> values, const spline_settings &s,
            std::vector<i8b> &point, spline_support &out, std::span<const wp> second) {
  eht_scope scope(eh, "SPLINE");
  const i8b n = static_cast<i8b>(values.size());
  point.assign(values.size(), 0);
  out = {};
  if (s.kind == basis_fac && !second.empty())
    return pair_points(eh, name, values, second.first(values.size()), s.resolution, point, out);
  std::vector<i8b> order(values.size());
  sortd1(n, values, order);
  std::vector<i8b> sorted; // positions (0-based) of the present values, ascending by value
  sorted.reserve(values.size());
  for (i8b o : order)
    if (!missing(values[static_cast<std::size_t>(o - 1)]))
      sorted.push_back(o - 1);
  if (sorted.empty()) {
    eh.eht_add(
        {.message = "unable to form the spline for " + trim(name), .etype = ehs_error, .unique = true});
    return false;
  }
  const auto at = [&](std::size_t i) { return values[static_cast<std::size_t>(sorted[i])]; };
  const wp x_min = at(0), x_max = at(sorted.size() - 1);
  out.npts = 1;
  out.z.assign(1, 0.0);
  if (x_min == x_max) {
    // A factor of one value still places its records on its one level.
    if (s.kind == basis_fac)
      for (i8b o : sorted)
        point[static_cast<std::size_t>(o)] = 1;
    return true;
  }
  const wp res = s.resolution;
  const wp tol = std::min(0.5 * (x_max - x_min) / res, 0.5);
  // A factor's step is the whole range, so no filler point ever comes before the next value.
  const bool fill = s.regular_points >= 2 && s.kind != basis_fac;
  const wp step = fill ? (x_max - x_min) / static_cast<wp>(s.regular_points - 1) : 0.0;
  const std::span<const wp> pv = s.prediction_points, kv = s.knots;
  constexpr wp none = std::numeric_limits<wp>::infinity();
  std::size_t pp = 0, kp = 0; // the next prediction point and the next knot
  // The pointers pass every value not above `c`, so the points stay ascending whatever the spacing.
  const auto pass = [&](wp c) {
    while (pp < pv.size() && pv[pp] <= c)
      ++pp;
    while (kp < kv.size() && kv[kp] <= c)
      ++kp;
  };
  out.z.clear();
  wp start = x_min;
  if (!pv.empty())
    start = std::min(start, pv[0]);
  if (!kv.empty())
    start = std::min(start, kv[0]);
  if (start < x_min)
    out.z.push_back(start);
  std::size_t i = 0;
  while (i < sorted.size()) {
    // Points without records up to the next data value: prediction points while they last, then
    // regular fillers (one within a quarter step of the value takes the value); a nearer knot first.
    const wp v = at(i);
    while (!out.z.empty()) {
      const wp c = out.z.back() + 1e-10;
      pass(c);
      wp candidate = none;
      if (pp < pv.size()) {
        candidate = pv[pp];
      } else if (fill) {
        candidate = c + step;
        if (v >= candidate - step / 4.0 && v < candidate + step / 4.0)
          candidate = v;
      }
      if (kp < kv.size())
        candidate = std::min(candidate, kv[kp]);
      if (!(v > candidate))
        break;
      out.z.push_back(candidate);
    }
    // A data point: the next value and every value within 1.95 tol of it.
    const wp a = at(i);
    const i8b pos = static_cast<i8b>(out.z.size()) + 1;
    wp sum = 0.0;
    i8b count = 0;
    for (; i < sorted.size() && at(i) <= a + 1.95 * tol; ++i) {
      point[static_cast<std::size_t>(sorted[i])] = pos;
      sum += at(i);
      ++count;
    }
    out.z.push_back(sum / static_cast<wp>(count));
    out.data_points.push_back(out.z.back());
  }
  // Prediction points and knots beyond the last data point.
  for (;;) {
    pass(out.z.back() + 0.001);
    const wp next = std::min(pp < pv.size() ? pv[pp] : none, kp < kv.size() ? kv[kp] : none);
    if (next == none)
      break;
    out.z.push_back(next);
  }
  out.npts = static_cast<i8b>(out.z.size());
  if (s.report != nullptr && out.npts < n) {
    s.report->res.push_back(" Notice: Spline design points closer than" +
                            format_text("(F12.6)", {2.0 * tol}) + " have been merged");
    s.report->res.push_back(
        std::string(9, ' ') + "Use " +
        (s.kind == basis_fac || s.kind == basis_pol || s.kind == basis_leg ? "!POLPOINTS" : "!SPLINE") +
        " 100000 on the data file line to increase the resolution.");
  }
  if (s.kind == basis_fac)
    return true;
  const i8b m = static_cast<i8b>(out.data_points.size());
  i8b wrong = 0;
  for (std::size_t r = 0; r < values.size(); ++r)
    if (missing(values[r]) != (point[r] == 0))
      ++wrong;
  if (wrong != 0) {
    eh.eht_add({.message = "Failed to identify data points for " + std::string(name), .etype = ehs_error});
    return false;
  }
  if (s.kind == basis_leg)
    legendre_columns(out, s.k, m);
  else if (s.kind == basis_pol)
    polynomial_columns(out, s.k, m);
  else
    return smoothing_spline_rows(eh, name, out, s, x_min, x_max);
  return true;
}

} // namespace ondrel
