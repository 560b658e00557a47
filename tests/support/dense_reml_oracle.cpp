// The dense REML oracle of tests/api/dense_reml_oracle.hpp, compiled on its own so that the dense loops
// run optimised in every build, the sanitized one included.
#include "../api/dense_reml_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::oracle {

// Forms x·y, or x′y when transpose_x is set, one column of the result at a time. The products are
// added onto `out`, which therefore has to start at zero.
matrix multiply(const matrix &x, const matrix &y, bool transpose_x) {
  const int m = transpose_x ? x.cols : x.rows, inner = transpose_x ? x.rows : x.cols;
  EXPECT_EQ(inner, y.rows);
  matrix out(m, y.cols);
  for (int j = 0; j < y.cols; ++j)
    for (int k = 0; k < inner; ++k) {
      const double ykj = y(k, j);
      for (int i = 0; i < m; ++i)
        out(i, j) += (transpose_x ? x(k, i) : x(i, k)) * ykj;
    }
  return out;
}

// Builds V for records of several traits stacked in one vector. Two elements of the same group
// share group_variance plus an element of g, two of the same record add an element of r, and all
// other pairs are zero.
void stacked_traits_v(matrix &V, const std::vector<int> &record, const std::vector<int> &trait,
                      const std::vector<int> &group, double group_variance, const double *g,
                      const double *r) {
  const std::size_t n = record.size();
  V.rows = V.cols = static_cast<int>(n);
  // Every element is written below: no zeroing, and the storage of the last call is kept.
  V.a.resize(n * n);
  double *v = V.a.data();
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const int ti = std::max(trait[i], trait[j]), tj = std::min(trait[i], trait[j]);
      // g and r hold a lower triangle packed by rows with traits counted from 0, so the larger
      // trait must come first: traits 1 and 2 in either order give 2·3/2 + 1 = 4.
      const int at = ti * (ti + 1) / 2 + tj;
      double x = 0.0;
      if (group[i] == group[j])
        x += group_variance + g[at];
      if (record[i] == record[j])
        x += r[at];
      v[i + j * n] = x;
    }
}

namespace {

// Takes the factor of V and returns the GLS solution b and the REML log-likelihood −½(log|V| +
// log|X′V⁻¹X| + y′Py). The constant in log 2π is left out, unlike in reml_profile, so values of
// the two functions differ by more than rounding.
reml_at_v reml_of_factor(const cholesky &c, const matrix &X, const std::vector<double> &y) {
  const int n = c.l.rows;
  matrix yv(n, 1);
  yv.a = y;
  const matrix vx = c.solve(X), vy = c.solve(yv);
  const cholesky xvx(multiply(X, vx, true));
  const matrix xvy = multiply(X, vy, true);
  reml_at_v r;
  r.b = xvx.solve(xvy);
  double q = 0.0;
  for (int i = 0; i < n; ++i)
    q += y[static_cast<std::size_t>(i)] * vy(i, 0);
  // y′Py is y′V⁻¹y less the part explained by X, which is (X′V⁻¹y)′b.
  for (int k = 0; k < X.cols; ++k)
    q -= xvy(k, 0) * r.b(k, 0);
  r.loglik = -0.5 * (c.logdet + xvx.logdet + q);
  return r;
}

} // namespace

reml_at_v reml_at(matrix V, const matrix &X, const std::vector<double> &y) {
  return reml_of_factor(cholesky(std::move(V)), X, y);
}

// Avoids a copy of V by moving it into the factorization and moving the factor back out. On return
// V holds the factor and no longer the covariance, so it must be refilled, for example by
// stacked_traits_v, before the next call.
reml_at_v reml_at_in_place(matrix &V, const matrix &X, const std::vector<double> &y) {
  cholesky c(std::move(V));
  reml_at_v r = reml_of_factor(c, X, y);
  V = std::move(c.l);
  return r;
}

// Checks that the central difference of the log-likelihood is zero within the tolerance for each
// parameter in turn. V must give a matrix that can be factored at theta ± h, so a variance very
// close to zero does not suit this check.
void expect_reml_stationary(const std::function<matrix(const std::vector<double> &)> &V, const matrix &X,
                            const std::vector<double> &y, const std::vector<double> &theta,
                            const std::vector<std::string> &label, double tolerance) {
  for (std::size_t k = 0; k < theta.size(); ++k) {
    // The step is relative above 1 and absolute below it: 50 moves by 5e-4, 0.2 by 1e-5.
    const double h = 1e-5 * std::max(1.0, std::abs(theta[k]));
    std::vector<double> up = theta, down = theta;
    up[k] += h;
    down[k] -= h;
    EXPECT_NEAR((reml_at(V(up), X, y).loglik - reml_at(V(down), X, y).loglik) / (2 * h), 0.0, tolerance)
        << (k < label.size() ? label[k] : "parameter " + std::to_string(k + 1));
  }
}

// Compares a reported log-likelihood with the dense value at theta, then checks the slopes there.
// The dense result is returned so that the caller can also compare the solutions b.
reml_at_v expect_reml_maximum(double loglik, const std::function<matrix(const std::vector<double> &)> &V,
                              const matrix &X, const std::vector<double> &y, const std::vector<double> &theta,
                              const std::vector<std::string> &label) {
  reml_at_v at = reml_at(V(theta), X, y);
  EXPECT_NEAR(loglik, at.loglik, 1e-6);
  expect_reml_stationary(V, X, y, theta, label);
  return at;
}

void expect_loglik_stationary(const std::function<double(const std::vector<double> &)> &loglik,
                              const std::vector<double> &theta, const std::function<bool(std::size_t)> &fixed,
                              const std::string &note) {
  for (std::size_t k = 0; k < theta.size(); ++k) {
    // An empty `fixed` means that all parameters are checked. A parameter held fixed is passed
    // over because its slope need not vanish at the maximum.
    if (fixed && fixed(k))
      continue;
    // The floor of 1e-2 keeps the step from vanishing: a parameter at 0 still moves by 1e-7.
    const double h = 1e-5 * std::max(std::abs(theta[k]), 1e-2);
    std::vector<double> up = theta, down = theta;
    up[k] += h;
    down[k] -= h;
    EXPECT_LT(std::abs((loglik(up) - loglik(down)) / (2.0 * h)), 1e-4)
        << "parameter " << k + 1 << " = " << theta[k] << (note.empty() ? "" : "\n") << note;
  }
}

// Tabular method for the additive relationship matrix. Parents are numbered from 1, with 0 for
// unknown, and must stand before their offspring, because row i is built from the finished rows of
// its parents.
matrix relationship_matrix(const std::vector<int> &sire, const std::vector<int> &dam) {
  const int n = static_cast<int>(sire.size());
  matrix a(n, n);
  for (int i = 0; i < n; ++i) {
    const int s = sire[static_cast<std::size_t>(i)] - 1, d = dam[static_cast<std::size_t>(i)] - 1;
    for (int j = 0; j < i; ++j) {
      // The relationship with an earlier animal j is the mean of j's relationships with the two
      // parents. With unrelated parents 1 and 2 and full sibs 3 and 4, a(4, 3) = 0.5·(0.5 + 0.5) =
      // 0.5.
      const double v = 0.5 * ((s >= 0 ? a(j, s) : 0.0) + (d >= 0 ? a(j, d) : 0.0));
      a(i, j) = a(j, i) = v;
    }
    // The diagonal is 1 plus half the relationship between the parents: 1.25 for an offspring of
    // full sibs, and 1 when either parent is unknown.
    a(i, i) = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * a(s, d) : 0.0);
  }
  return a;
}

// H = γ·ZGZ′ + I, the covariance of y in units of the residual variance, so that V = σ²H and γ is
// the ratio of the two variances.
matrix h_matrix(const problem &pb, double gamma) {
  const int n = pb.X.rows;
  const matrix zg = multiply(pb.Z, pb.G);
  matrix h(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < pb.Z.cols; ++k)
        s += zg(i, k) * pb.Z(j, k);
      h(i, j) = gamma * s + (i == j ? 1.0 : 0.0);
    }
  return h;
}

// REML log-likelihood as a function of γ alone. For given γ the best σ² is y′P_H y/(n − p), and
// putting it back leaves one parameter to search. Needs n > p.
profile reml_profile(const problem &pb, double gamma) {
  const int n = pb.X.rows, p = pb.X.cols;
  const cholesky h(h_matrix(pb, gamma));
  const matrix hx = h.solve(pb.X);
  matrix yv(n, 1);
  yv.a = pb.y;
  const matrix hy = h.solve(yv);
  const cholesky xhx(multiply(pb.X, hx, true));
  const matrix b = xhx.solve(multiply(pb.X, hy, true));
  // y′P_H y = y′H⁻¹y − (X′H⁻¹y)′(X′H⁻¹X)⁻¹(X′H⁻¹y)
  double yphy = 0.0;
  for (int i = 0; i < n; ++i)
    yphy += pb.y[static_cast<std::size_t>(i)] * hy(i, 0);
  const matrix xhy = multiply(pb.X, hy, true);
  for (int k = 0; k < p; ++k)
    yphy -= xhy(k, 0) * b(k, 0);
  const double df = n - p;
  profile out;
  out.sigma2 = yphy / df;
  // The last df is the quadratic form y′P_H y/σ², which equals n − p exactly at this σ².
  out.loglik =
      -0.5 * (df * std::log(2.0 * std::numbers::pi) + df * std::log(out.sigma2) + h.logdet + xhx.logdet + df);
  return out;
}

// Golden-section search for the maximum of f on [lo, hi]; f should have a single peak there. It
// returns the midpoint of the last bracket, which is no wider than tol.
double golden_maximum(const std::function<double(double)> &f, double lo, double hi, double tol) {
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = lo, b = hi, c = b - r * (b - a), d = a + r * (b - a);
  double fc = f(c), fd = f(d);
  while (b - a > tol) {
    // Since r² = 1 − r, the inner point that is kept already lies where the next step needs it,
    // and one new evaluation is enough. From [0, 1] with points 0.382 and 0.618, keeping [0,
    // 0.618] makes 0.382 the new d.
    if (fc > fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - r * (b - a);
      fc = f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + r * (b - a);
      fd = f(d);
    }
  }
  return 0.5 * (a + b);
}

// Sums the diagonal of a·b without forming the product.
double trace_of_product(const matrix &a, const matrix &b) {
  double t = 0.0;
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j)
      t += a(i, j) * b(j, i);
  return t;
}

// Derivative of the reml_profile log-likelihood with respect to γ: ½[(P_H y)′K(P_H y)/σ² − tr(P_H
// K)], with σ² at its best value for this γ. Its root is the REML estimate, which reml_fit looks
// for.
double reml_score(const problem &pb, double gamma) {
  const int n = pb.X.rows, p = pb.X.cols;
  const cholesky h(h_matrix(pb, gamma));
  const matrix hx = h.solve(pb.X);
  const matrix xhxi = cholesky(multiply(pb.X, hx, true)).inverse();
  const matrix hinv = h.inverse(), hxx = multiply(hx, xhxi);
  matrix ph(n, n);
  // P_H = H⁻¹ − H⁻¹X(X′H⁻¹X)⁻¹X′H⁻¹, written out in full because the trace below needs its
  // elements and not just its product with y.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < p; ++k)
        s += hxx(i, k) * hx(j, k);
      ph(i, j) = hinv(i, j) - s;
    }
  matrix yv(n, 1);
  yv.a = pb.y;
  const matrix py = multiply(ph, yv), zg = multiply(pb.Z, pb.G);
  double yphy = 0.0;
  for (int i = 0; i < n; ++i)
    yphy += pb.y[static_cast<std::size_t>(i)] * py(i, 0);
  const double sigma2 = yphy / (n - p);
  // K = ZGZ′ applied through Z′: (Py)′K(Py) = (Z′Py)′G(Z′Py), tr(P_H K) = tr(Z′P_H ZG).
  const matrix ztpy = multiply(pb.Z, py, true), zph = multiply(pb.Z, ph, true);
  const matrix zphz = multiply(zph, pb.Z);
  const matrix gztpy = multiply(pb.G, ztpy);
  double quadratic = 0.0;
  for (int i = 0; i < pb.Z.cols; ++i)
    quadratic += ztpy(i, 0) * gztpy(i, 0);
  return 0.5 * (quadratic / sigma2 - trace_of_product(zphz, pb.G));
}

// Fits the model with one random term. It finds γ by search and secant steps, then takes the
// solutions and their standard errors from the mixed-model equations, the sequential F statistics
// from a Cholesky factor, and the covariance of the variance estimates from the AI matrix. Each
// later part uses the final γ and σ², so the order matters.
fit reml_fit(const problem &pb) {
  const int n = pb.X.rows, p = pb.X.cols, q = pb.Z.cols;
  fit out;
  // Searching on log γ keeps γ positive and covers about 6e-6 to 1.6e5.
  const double t =
      golden_maximum([&](double lg) { return reml_profile(pb, std::exp(lg)).loglik; }, -12.0, 12.0, 1e-12);
  // From function values alone the maximum of a flat likelihood is found to about the square root of
  // the rounding; secant steps to the root of the score, computed exactly, pin it down.
  out.gamma = std::exp(t);
  double g0 = out.gamma * (1.0 - 1e-6), s0 = reml_score(pb, g0), g1 = out.gamma, s1 = reml_score(pb, g1);
  // The test s1 != s0 guards the division in the secant formula; the other two end the loop on
  // convergence or after 30 steps.
  for (int step = 0; step < 30 && s1 != s0 && std::abs(g1 - g0) > 1e-15 * g1; ++step) {
    const double g2 = g1 - s1 * (g1 - g0) / (s1 - s0);
    // Written as a negation so that a NaN also ends the loop.
    if (!(g2 > 0.5 * out.gamma && g2 < 2.0 * out.gamma))
      break; // no root near the search's maximum: keep what the search found
    g0 = g1;
    s0 = s1;
    g1 = g2;
    s1 = reml_score(pb, g1);
  }
  // The secant result replaces the search's γ only if its score is closer to zero.
  if (std::abs(s1) < std::abs(reml_score(pb, out.gamma)))
    out.gamma = g1;
  const profile pr = reml_profile(pb, out.gamma);
  out.sigma2 = pr.sigma2;
  out.loglik = pr.loglik;
  out.df = n - p;

  // Mixed-model equations [X′X X′Z; Z′X Z′Z + G⁻¹/γ] [b; u] = [X′y; Z′y].
  const int m = p + q;
  matrix w(n, m), yv(n, 1);
  yv.a = pb.y;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < p; ++k)
      w(i, k) = pb.X(i, k);
    for (int k = 0; k < q; ++k)
      w(i, p + k) = pb.Z(i, k);
  }
  // W′W with W = [X Z] gives all four blocks of the equations at once; only the random block still
  // needs G⁻¹/γ.
  matrix c = multiply(w, w, true);
  const matrix ginv = cholesky(pb.G).inverse();
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i)
      c(p + i, p + j) += ginv(i, j) / out.gamma;
  const cholesky cc(c);
  const matrix sol = cc.solve(multiply(w, yv, true));
  const matrix cinv = cc.inverse();
  for (int k = 0; k < m; ++k) {
    // The equations are scaled by the residual variance, so their inverse times σ² gives the
    // variances: of the estimate for a fixed effect, of the prediction error for a random one.
    const double se = std::sqrt(cinv(k, k) * out.sigma2);
    (k < p ? out.beta : out.u).push_back(sol(k, 0));
    (k < p ? out.se_beta : out.se_u).push_back(se);
  }

  // Sequential Wald statistics: the GLS equations X′V⁻¹X b = X′V⁻¹y factored in term order.
  const cholesky h(h_matrix(pb, out.gamma));
  const matrix hx = h.solve(pb.X);
  cholesky xvx(multiply(pb.X, hx, true));
  matrix z = multiply(hx, yv, true);
  const int one = 1;
  // Solves Lz = X′H⁻¹y in place. Element k of z depends only on columns up to k, so its squares
  // split the sum of squares by term, each adjusted for the terms before it. The trailing ones are
  // the hidden lengths of the Fortran character arguments.
  dtrsv_("L", "N", "N", &p, xvx.l.a.data(), &p, z.a.data(), &one, 1, 1, 1);
  int col = 0;
  for (const int width : pb.term_columns) {
    double ss = 0.0;
    for (int k = col; k < col + width; ++k)
      ss += z(k, 0) * z(k, 0);
    // H lacks σ², hence the division. For z = (2, 1, 3), widths 1 and 2 and σ² = 2, the sums 4 and
    // 10 give F = 2 and 2.5.
    out.wald_f.push_back(ss / out.sigma2 / width);
    out.wald_df.push_back(width);
    col += width;
  }

  // AI matrix on (σ²_u, σ²_e): ½ y′P V_i P V_j P y with V_u = ZGZ′, V_e = I.
  const matrix hinv = h.inverse();
  matrix pmat(n, n); // P = V⁻¹ − V⁻¹X(X′V⁻¹X)⁻¹X′V⁻¹ with V = σ²H
  const matrix xvxi = xvx.inverse();
  const matrix hxx = multiply(hx, xvxi);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < p; ++k)
        s += hxx(i, k) * hx(j, k);
      pmat(i, j) = (hinv(i, j) - s) / out.sigma2;
    }
  const matrix py = multiply(pmat, yv);
  matrix vupy(n, 1);
  const matrix zg = multiply(pb.Z, pb.G);
  const matrix ztpy = multiply(pb.Z, py, true);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < q; ++k)
      vupy(i, 0) += zg(i, k) * ztpy(k, 0);
  // With the working vectors V_uPy and V_ePy = Py, an element of the AI matrix is half the product
  // of one vector with P times another.
  const matrix pvupy = multiply(pmat, vupy), pvepy = multiply(pmat, py);
  double ai[2][2] = {{0, 0}, {0, 0}};
  for (int i = 0; i < n; ++i) {
    ai[0][0] += vupy(i, 0) * pvupy(i, 0);
    ai[0][1] += vupy(i, 0) * pvepy(i, 0);
    ai[1][1] += py(i, 0) * pvepy(i, 0);
  }
  for (auto &row : ai)
    for (double &v : row)
      v *= 0.5;
  ai[1][0] = ai[0][1];
  const double det = ai[0][0] * ai[1][1] - ai[0][1] * ai[1][0];
  // Inverse of the 2 × 2 AI matrix, the approximate covariance of the variance estimates. Index 0
  // is σ²_u and 1 is σ²_e, the order in which kenward_roger builds its derivatives.
  out.w[0][0] = ai[1][1] / det;
  out.w[1][1] = ai[0][0] / det;
  out.w[0][1] = out.w[1][0] = -ai[0][1] / det;
  out.se_sigma2_u = std::sqrt(out.w[0][0]);
  out.se_sigma2_e = std::sqrt(out.w[1][1]);
  return out;
}

// Regularized incomplete beta function I_x(a, b), by a continued fraction evaluated with the
// modified Lentz method.
double incomplete_beta(double a, double b, double x) {
  if (x <= 0.0)
    return 0.0;
  if (x >= 1.0)
    return 1.0;
  // The fraction converges fast only for x below this bound, so larger x use I_x(a, b) = 1 −
  // I₁₋ₓ(b, a). The swapped call falls below its own bound and does not swap again.
  if (x > (a + 1.0) / (a + b + 2.0))
    return 1.0 - incomplete_beta(b, a, 1.0 - x);
  // Logarithms keep the gamma functions from overflowing for large a and b.
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  const double tiny = 1e-300;
  double f = 1.0, c = 1.0, d = 0.0;
  for (int i = 0; i <= 1000; ++i) {
    // Integer division is meant: i = 2 and i = 3 both use m = 1.
    const double m = i / 2;
    double term = 1.0;
    if (i > 0 && i % 2 == 0)
      term = m * (b - m) * x / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
    else if (i > 0)
      term = -((a + m) * (a + b + m) * x) / ((a + 2.0 * m) * (a + 2.0 * m + 1.0));
    d = 1.0 + term * d;
    // A denominator near zero is replaced by tiny so that the recurrence can go on.
    d = 1.0 / (std::abs(d) < tiny ? tiny : d);
    c = 1.0 + term / c;
    c = std::abs(c) < tiny ? tiny : c;
    f *= c * d;
    if (std::abs(1.0 - c * d) < 1e-16)
      break;
  }
  // The step i = 0 has term 1 and adds a leading 1 to f, which is removed here. For a = b = 1 and
  // x = 0.25, f = 2.3333 and front = 0.1875 give 0.25.
  return front * (f - 1.0) / a;
}

// P(F > f) for d1 and d2 degrees of freedom. For f = 3 with d1 = d2 = 2 the argument is 2/(2 + 6)
// = 0.25 and so is the tail.
double f_upper_tail(double f, double d1, double d2) {
  return f <= 0.0 ? 1.0 : incomplete_beta(d2 / 2.0, d1 / 2.0, d2 / (d2 + d1 * f));
}

// Kenward and Roger's scale factor and denominator degrees of freedom, in that order, for a term
// with l columns; q is the number of variance parameters. For l = 1 and a1 = a2 = 0.1: e = d2 =
// 0.9, d3 = 0.8, r = 1.1875, so the degrees of freedom are 4 + 3/0.1875 = 20 and the scale is
// 0.9·20/18 = 1.
kr_test kr_adjust(double a1, double a2, double l, double residual_df, int q) {
  const double tol = 1e-10, fallback = residual_df - q;
  // g divides by a2, so a value near zero takes the fallback: no scaling, and the residual degrees
  // of freedom less q.
  if (std::abs(a2) <= tol)
    return {1.0, fallback};
  const double g = ((l + 1) * a1 - (l + 4) * a2) / ((l + 2) * a2), d = 3 * l + 2 * (1 - g);
  if (std::abs(d) <= tol)
    return {1.0, fallback};
  const double e = 1 - a2 / l, b = (a1 + 6 * a2) / (2 * l);
  const double c1 = g / d, c2 = (l - g) / d, c3 = (l + 2 - g) / d;
  const double d3 = 1 - c3 * b, d2 = 1 - c2 * b;
  if (std::abs(d3) <= tol)
    return {2 * e, 4.0};
  double r = 0.0, dendf = 0.0;
  // When |d2| equals e, the factor e²/d2² is 1 and is dropped, which avoids 0/0 when both are near
  // zero. A term of one column has a1 = a2 and comes here.
  if (std::abs(std::abs(d2) - e) <= tol) {
    r = (1 + c1 * b) / d3;
    dendf = std::min(residual_df, 4 + (l + 2) / (r - 1));
  } else if (std::abs(d2) <= tol) {
    return {2 * e, 4.0};
  } else {
    r = e * e * (1 + c1 * b) / (d2 * d2 * d3); // l·ρ of Kenward and Roger
    dendf = 4 + (l + 2) / (r - 1);
  }
  // The scale uses the mean of an F distribution, dendf/(dendf − 2), which exists only above 2
  // degrees of freedom.
  if (std::abs(1 - r) <= tol || dendf - 2 <= tol)
    return {1.0, dendf};
  return {e * dendf / (dendf - 2), dendf};
}

namespace {
// The first `count` columns of `a`: the design of the terms up to and including the one tested.
matrix first_columns(const matrix &a, int count) {
  matrix out(a.rows, count);
  for (int j = 0; j < count; ++j)
    for (int i = 0; i < a.rows; ++i)
      out(i, j) = a(i, j);
  return out;
}
// The columns of the tested term (`start`, `width`) in phi, the inverse of X'V⁻¹X over the terms up to
// it, and the inverse of the term's own block of phi.
struct tested_term_blocks {
  matrix phil, s;
};
tested_term_blocks tested_term(const matrix &phi, int start, int end, int width) {
  matrix phil(end, width), lphil(width, width);
  for (int j = 0; j < width; ++j) {
    for (int i = 0; i < end; ++i)
      phil(i, j) = phi(i, start + j);
    for (int i = 0; i < width; ++i)
      lphil(i, j) = phi(start + i, start + j);
  }
  // Inverting the term's block of phi gives the information on its coefficients after adjustment
  // for the earlier terms.
  return {phil, cholesky(lphil).inverse()};
}
} // namespace

// Kenward-Roger quantities for each term of a fit from reml_fit, tested with the design cut off
// after that term. The variance parameters and their covariance f.w stay those of the full model.
std::vector<kr_test> kenward_roger(const problem &pb, const fit &f) {
  const int n = pb.X.rows;
  matrix vinv = cholesky(h_matrix(pb, f.gamma)).inverse();
  for (double &v : vinv.a)
    v /= f.sigma2;
  const matrix zg = multiply(pb.Z, pb.G);
  matrix vu(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < pb.Z.cols; ++k)
        vu(i, j) += zg(i, k) * pb.Z(j, k);
  std::vector<kr_test> out;
  int end = 0;
  for (const int width : pb.term_columns) {
    const int start = end;
    end += width;
    const matrix xr = first_columns(pb.X, end);
    const matrix vx = multiply(vinv, xr);
    const matrix phi = cholesky(multiply(xr, vx, true)).inverse();
    const auto [phil, s] = tested_term(phi, start, end, width);
    matrix q[2];
    // P_i = −X′V⁻¹V_iV⁻¹X, with V_i = ZGZ′ for par 0 and the identity for par 1, where V_i drops
    // out of the product.
    for (int par = 0; par < 2; ++par) {
      matrix pm = par == 0 ? multiply(vx, multiply(vu, vx), true) : multiply(vx, vx, true);
      for (double &v : pm.a)
        v = -v;
      q[par] = multiply(s, multiply(phil, multiply(pm, phil), true));
    }
    double a1 = 0.0, a2 = 0.0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        // trace_of_product with the identity is simply the trace of q. a1 uses products of traces
        // and a2 traces of products; the two agree when the term has one column.
        a1 += f.w[i][j] * trace_of_product(q[i], matrix::identity(width)) *
              trace_of_product(q[j], matrix::identity(width));
        a2 += f.w[i][j] * trace_of_product(q[i], q[j]);
      }
    out.push_back(kr_adjust(a1, a2, width, f.df, 2));
  }
  return out;
}

// Inverse of the AI matrix ½ y′P V_i P V_j P y for any number of derivative matrices Vd at a given
// V. Rows and columns follow the order of Vd. The vectors V_iPy must be linearly independent, or
// the matrix cannot be factored.
matrix inverse_ai_at(const problem &pb, const matrix &V, const std::vector<matrix> &Vd) {
  const int n = pb.X.rows, k = static_cast<int>(Vd.size());
  const cholesky cv(V);
  const matrix vx = cv.solve(pb.X);
  const cholesky cx(multiply(pb.X, vx, true));
  // Applies P through the two factors, so the n × n matrix P is never formed.
  const auto project = [&](const matrix &z) { // P z = V⁻¹z − V⁻¹X(X′V⁻¹X)⁻¹X′V⁻¹z
    matrix out = cv.solve(z);
    const matrix back = multiply(vx, cx.solve(multiply(vx, z, true)));
    for (std::size_t e = 0; e < out.a.size(); ++e)
      out.a[e] -= back.a[e];
    return out;
  };
  matrix y(n, 1);
  y.a = pb.y;
  const matrix py = project(y);
  std::vector<matrix> pvpy;
  for (const matrix &d : Vd)
    pvpy.push_back(project(multiply(d, py)));
  matrix ai(k, k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      ai(i, j) = 0.5 * multiply(multiply(Vd[static_cast<std::size_t>(i)], py),
                                pvpy[static_cast<std::size_t>(j)], true)(0, 0);
  return cholesky(ai).inverse();
}

// The calculation of kenward_roger for a general V, which is the full covariance and not H, and
// its derivatives Vd. The weights come from inverse_ai_at with the whole design, while each term
// is tested on its leading columns.
std::vector<kr_test> kenward_roger_at(const problem &pb, const matrix &V, const std::vector<matrix> &Vd) {
  const int n = pb.X.rows, p = pb.X.cols, k = static_cast<int>(Vd.size());
  const cholesky cv(V);
  const matrix w = inverse_ai_at(pb, V, Vd);
  std::vector<kr_test> out;
  int end = 0;
  for (const int width : pb.term_columns) {
    const int start = end;
    end += width;
    const matrix xr = first_columns(pb.X, end);
    const matrix vxr = cv.solve(xr);
    const matrix phi = cholesky(multiply(xr, vxr, true)).inverse();
    const auto [phil, s] = tested_term(phi, start, end, width);
    std::vector<matrix> q;
    for (const matrix &d : Vd) {
      matrix pm = multiply(vxr, multiply(d, vxr), true);
      for (double &v : pm.a)
        v = -v;
      q.push_back(multiply(s, multiply(phil, multiply(pm, phil), true)));
    }
    double a1 = 0.0, a2 = 0.0;
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) {
        const matrix &qi = q[static_cast<std::size_t>(i)], &qj = q[static_cast<std::size_t>(j)];
        a1 += w(i, j) * trace_of_product(qi, matrix::identity(width)) *
              trace_of_product(qj, matrix::identity(width));
        a2 += w(i, j) * trace_of_product(qi, qj);
      }
    out.push_back(kr_adjust(a1, a2, width, n - p, k));
  }
  return out;
}

matrix transposed(const matrix &a) {
  matrix t(a.cols, a.rows);
  for (int j = 0; j < a.cols; ++j)
    for (int i = 0; i < a.rows; ++i)
      t(j, i) = a(i, j);
  return t;
}

// Rows and columns are counted from 0 and come out in the order listed.
matrix sub_block(const matrix &a, const std::vector<int> &rows, const std::vector<int> &cols) {
  matrix b(static_cast<int>(rows.size()), static_cast<int>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j)
    for (std::size_t i = 0; i < rows.size(); ++i)
      b(static_cast<int>(i), static_cast<int>(j)) = a(rows[i], cols[j]);
  return b;
}

// Copy of the problem with only the listed terms, in the listed order, which also sets the order
// of the sequential tests. With widths 1, 2 and 3, the terms {2, 0} take columns 3, 4, 5 and then
// 0.
problem with_terms(const problem &pb, const std::vector<int> &terms) {
  std::vector<int> start(pb.term_columns.size(), 0);
  for (std::size_t t = 1; t < start.size(); ++t)
    start[t] = start[t - 1] + pb.term_columns[t - 1];
  problem out = pb;
  out.term_columns.clear();
  int cols = 0;
  for (const int t : terms)
    cols += pb.term_columns[static_cast<std::size_t>(t)];
  out.X = matrix(pb.X.rows, cols);
  int c = 0;
  for (const int t : terms) {
    const int w = pb.term_columns[static_cast<std::size_t>(t)];
    out.term_columns.push_back(w);
    for (int j = 0; j < w; ++j, ++c)
      for (int i = 0; i < pb.X.rows; ++i)
        out.X(i, c) = pb.X(i, start[static_cast<std::size_t>(t)] + j);
  }
  return out;
}

// F statistic of each term adjusted for those before it, from the solutions b and their covariance
// S alone. Later terms are swept out, as if they had been left out of the model. S must be on the
// scale of b, with σ² included.
std::vector<double> swept_f(const problem &pb, const matrix &S, const std::vector<double> &b) {
  std::vector<std::vector<int>> columns;
  int end = 0;
  for (const int width : pb.term_columns) {
    std::vector<int> c;
    for (int k = 0; k < width; ++k)
      c.push_back(end + k);
    end += width;
    columns.push_back(c);
  }
  std::vector<double> out;
  for (std::size_t t = 0; t < columns.size(); ++t) {
    const std::vector<int> &k = columns[t];
    std::vector<int> a;
    for (std::size_t u = t + 1; u < columns.size(); ++u)
      a.insert(a.end(), columns[u].begin(), columns[u].end());
    matrix skk = sub_block(S, k, k);
    matrix bk(static_cast<int>(k.size()), 1);
    for (std::size_t i = 0; i < k.size(); ++i)
      bk(static_cast<int>(i), 0) = b[static_cast<std::size_t>(k[i])];
    // b_k − S_ka S_aa⁻¹ b_a and S_kk − S_ka S_aa⁻¹ S_ak are the solutions and covariance without
    // the later terms a. The last term has none and is used as it stands.
    if (!a.empty()) {
      const cholesky saa(sub_block(S, a, a));
      const matrix ska = sub_block(S, k, a);
      matrix ba(static_cast<int>(a.size()), 1);
      for (std::size_t i = 0; i < a.size(); ++i)
        ba(static_cast<int>(i), 0) = b[static_cast<std::size_t>(a[i])];
      const matrix x = saa.solve(transposed(ska)), y = saa.solve(ba);
      const matrix kx = multiply(ska, x), ky = multiply(ska, y);
      for (std::size_t e = 0; e < skk.a.size(); ++e)
        skk.a[e] -= kx.a[e];
      for (std::size_t e = 0; e < bk.a.size(); ++e)
        bk.a[e] -= ky.a[e];
    }
    const matrix z = cholesky(skk).solve(bk);
    double q = 0.0;
    for (std::size_t e = 0; e < bk.a.size(); ++e)
      q += bk.a[e] * z.a[e];
    out.push_back(q / static_cast<double>(k.size()));
  }
  return out;
}

// Returns Φ = (X′V⁻¹X)⁻¹ and the Kenward-Roger adjusted Φ + 2Φ[Σ w_ij(Q_ij − P_iΦP_j)]Φ. Second
// derivatives of V do not enter, which is exact when V is linear in its parameters.
adjusted_covariance adjusted_covariance_at(const problem &pb, const matrix &V, const std::vector<matrix> &Vd,
                                           const matrix &w) {
  const int p = pb.X.cols, k = static_cast<int>(Vd.size());
  const cholesky cv(V);
  const matrix vx = cv.solve(pb.X); // V⁻¹X
  const matrix phi = cholesky(multiply(pb.X, vx, true)).inverse();
  std::vector<matrix> vivx, pm; // V_i V⁻¹X and P_i
  for (const matrix &d : Vd) {
    vivx.push_back(multiply(d, vx));
    matrix m = multiply(vx, vivx.back(), true);
    for (double &v : m.a)
      v = -v;
    pm.push_back(m);
  }
  matrix sum(p, p);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      const std::size_t a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
      // Q_ij = X′V⁻¹V_iV⁻¹V_jV⁻¹X, obtained from the stored V_iV⁻¹X with a single solve.
      const matrix q = multiply(vivx[a], cv.solve(vivx[b]), true);
      const matrix pfp = multiply(pm[a], multiply(phi, pm[b]));
      for (std::size_t e = 0; e < sum.a.size(); ++e)
        sum.a[e] += w(i, j) * (q.a[e] - pfp.a[e]);
    }
  matrix adjusted = multiply(phi, multiply(sum, phi));
  for (std::size_t e = 0; e < adjusted.a.size(); ++e)
    adjusted.a[e] = phi.a[e] + 2.0 * adjusted.a[e];
  return {phi, adjusted};
}

// Adjusted covariance in which the data-based T W T′ takes the place of the sum in
// adjusted_covariance_at. T holds X′V⁻¹u_i for the working variables u_i = V_iPy, and W is the
// inverse AI matrix.
matrix working_variable_adjusted_covariance_at(const problem &pb, const matrix &V,
                                               const std::vector<matrix> &Vd) {
  const int n = pb.X.rows, k = static_cast<int>(Vd.size());
  const cholesky cv(V);
  const matrix vx = cv.solve(pb.X);
  const matrix phi = cholesky(multiply(pb.X, vx, true)).inverse();
  const matrix w = inverse_ai_at(pb, V, Vd);
  matrix y(n, 1);
  y.a = pb.y;
  // Py = V⁻¹(y − Xb)
  const matrix b = multiply(phi, multiply(vx, y, true));
  const matrix xb = multiply(pb.X, b);
  matrix r = y;
  for (int i = 0; i < n; ++i)
    r(i, 0) -= xb(i, 0);
  const matrix py = cv.solve(r);
  matrix t(pb.X.cols, k); // column i: X′V⁻¹u_i
  for (int i = 0; i < k; ++i) {
    const matrix xu = multiply(vx, multiply(Vd[static_cast<std::size_t>(i)], py), true);
    for (int e = 0; e < pb.X.cols; ++e)
      t(e, i) = xu(e, 0);
  }
  // s already carries Φ on the left; the next product adds the one on the right.
  const matrix s = multiply(phi, multiply(t, multiply(w, transposed(t))));
  matrix adjusted = multiply(s, phi);
  for (std::size_t e = 0; e < adjusted.a.size(); ++e)
    adjusted.a[e] = phi.a[e] + 2.0 * adjusted.a[e];
  return adjusted;
}

// Sequential F statistics from either covariance. The solutions b are the same GLS values at V in
// both cases, so only the matrix passed to swept_f changes.
std::vector<double> adjusted_wald_f(const problem &pb, const matrix &V, const std::vector<matrix> &Vd,
                                    bool adjusted) {
  const adjusted_covariance cov = adjusted_covariance_at(pb, V, Vd, inverse_ai_at(pb, V, Vd));
  return swept_f(pb, adjusted ? cov.adjusted : cov.phi, reml_at(V, pb.X, pb.y).b.a);
}

} // namespace ondrel::oracle
