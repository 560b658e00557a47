// The serial and correlation structures (AR, SAR, MA, ARMA, CORR) evaluated by k7vvsf and read back
// row by row through the row server, against V built densely in the test from the autocovariances of
// each process (AR by its Yule-Walker equations), LAPACK's inverse and log-determinant, and central
// differences of V and log|V|.
#include "engine/structures/k7vvrw.hpp"
#include "engine/structures/k7vvsf.hpp"
#include "foundation/communication_type.hpp"

#include "dense_oracle.hpp"
#include "structure_driver_arrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <tuple>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace serial_structures_test {
namespace {

using test::at;
using test::dense;

// One structure of k7vvsf without scale parameters: class, its correlation parameters, order n.
struct one_structure : test::structure_driver_arrays {
  one_structure(i8b klass, i8b n, const std::vector<wp> &params, bool corr_form, i8b extra_params = 0)
      : structure_driver_arrays(klass, n, params, static_cast<i8b>(params.size()) - extra_params) {
    // STRUC(6,1) picks the form that run() evaluates: 1 gives V with a unit diagonal, 0 gives V
    // for innovations of variance 1. check_against_oracle reads the same cell back to choose the
    // matching oracle.
    STRUC(6, 1) = corr_form ? 1 : 0;
  }
  // Subsection codes of the positions, held as the structure's data entry.
  void subsections(const std::vector<i8b> &codes) {
    const i8b id = known.amtxs_get_free_pos(eh);
    ainv_mtx &e = known.m(id);
    e.storage_type = 10;
    e.nrow = static_cast<i8b>(codes.size());
    // Each position takes two slots, its code and then a zero, so the entry is twice as long as
    // the list. With seven codes it has 14 slots, and the code of position 4 sits in slot 7.
    e.LAINV.allocate(1, 2 * e.nrow);
    for (i8b k = 0; k < e.nrow; ++k) {
      e.LAINV(2 * k + 1) = codes[static_cast<std::size_t>(k)];
      e.LAINV(2 * k + 2) = 0;
    }
    // The structure refers to its data entry by the negated entry number. This has to be set
    // before run(), which is what evaluates the structure.
    STRUC(9, 1) = -id;
  }
  // The matrix of a reference (kind, a, d) read row by row.
  dense matrix(const i8b *ref) {
    const i8b n = STRUC(1, 1);
    const i8b klass = STRUC(3, 1);
    dense m(static_cast<std::size_t>(n * n), 0.0);
    std::vector<wp> vals(static_cast<std::size_t>(n));
    std::vector<i8b> cols(static_cast<std::size_t>(n));
    k7vvar_cursors cursors;
    for (i8b r = 1; r <= n; ++r) {
      // The server takes a zero-based index, so row r is asked for as r - 1. Both variables are
      // passed to the call as outputs too, which is why they are set afresh for each row.
      i8b count = 0, index = r - 1;
      k7vvrw(eh, fspan1<wp>(vals), fspan1<i8b>(cols), count, index, n, fspan1<const i8b>(ref, 1, 3),
             fspan2<const i8b>(STRUC), work, 0, &klass, known, cursors);
      EXPECT_FALSE(eh.terminate);
      // cols lists the k-th column present, but vals is addressed by column number and not by k.
      // If cols starts 2, 5, the values are in vals[1] and vals[4]. The buffers are not cleared
      // between rows, so only listed columns may be read; the others keep the zero that m started
      // with.
      for (i8b k = 0; k < count; ++k)
        at(m, n, r, cols[static_cast<std::size_t>(k)]) = vals[static_cast<std::size_t>(cols[static_cast<std::size_t>(k)] - 1)];
    }
    return m;
  }
  // Each accessor passes the address of the first of three consecutive cells, which matrix() reads
  // as (kind, a, d). Rows 7 to 9 of STRREF describe V and rows 10 to 12 its inverse; GAMREF holds
  // two such triples for each parameter. They are meaningful only after run().
  dense V() { return matrix(&STRREF(7, 1)); }
  dense Vinv() { return matrix(&STRREF(10, 1)); }
  dense dV(i8b p) { return matrix(&GAMREF(1, p)); }
  dense VdVV(i8b p) { return matrix(&GAMREF(4, p)); }
  bool has(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message.find(text) != std::string::npos)
        return true;
    return false;
  }
};

// --- The dense oracle -------------------------------------------------------------------------------------

// Autocorrelations 0..n-1 of the AR(p) φ, from the Yule-Walker equations ρ_k = Σ_j φ_j ρ_|k-j|, k = 1..p,
// then the recursion; gamma0 receives the lag-0 variance for unit innovations.
std::vector<double> yule_walker(const std::vector<double> &phi, std::int64_t n, double &gamma0) {
  // For phi = {0.5, 0.2} the equations are 0.8 rho_1 = 0.5 and -0.5 rho_1 + rho_2 = 0.2, which
  // give rho_1 = 0.625 and rho_2 = 0.5125. The term with lag 0 multiplies rho_0 = 1, a known
  // value, so it goes to the right-hand side b; the other terms are moved into the matrix with
  // their sign changed.
  const std::int64_t p = static_cast<std::int64_t>(phi.size());
  dense a(static_cast<std::size_t>(p * p), 0.0);
  std::vector<double> b(static_cast<std::size_t>(p), 0.0);
  for (std::int64_t k = 1; k <= p; ++k) {
    at(a, p, k, k) += 1.0;
    for (std::int64_t j = 1; j <= p; ++j) {
      const std::int64_t lag = std::abs(k - j);
      if (lag == 0)
        b[static_cast<std::size_t>(k - 1)] += phi[static_cast<std::size_t>(j - 1)];
      else
        at(a, p, k, lag) -= phi[static_cast<std::size_t>(j - 1)];
    }
  }
  const dense ai = test::inverse(a, p);
  // The variance below needs the lags up to p even when fewer than p + 1 positions are wanted, so
  // the vector is made long enough for both and cut to n only at the end.
  std::vector<double> rho(static_cast<std::size_t>(std::max<std::int64_t>(n, p + 1)), 0.0);
  rho[0] = 1.0;
  for (std::int64_t k = 1; k <= p; ++k)
    for (std::int64_t j = 1; j <= p; ++j)
      rho[static_cast<std::size_t>(k)] += at(ai, p, k, j) * b[static_cast<std::size_t>(j - 1)];
  // Past lag p the autocorrelations follow from the previous p of them. For {0.5, 0.2}, rho_3 =
  // 0.5 * 0.5125 + 0.2 * 0.625 = 0.38125.
  for (std::size_t k = static_cast<std::size_t>(p + 1); k < rho.size(); ++k)
    for (std::size_t j = 1; j <= static_cast<std::size_t>(p); ++j)
      rho[k] += phi[j - 1] * rho[k - j];
  double s = 0.0;
  for (std::size_t j = 1; j <= static_cast<std::size_t>(p); ++j)
    s += phi[j - 1] * rho[j];
  // The lag-0 equation gamma0 = s * gamma0 + 1 is solved for gamma0. For {0.5, 0.2}, s = 0.3125 +
  // 0.1025 = 0.415 and gamma0 = 1 / 0.585 = 1.7094, the value in the "AR2 unit" case.
  gamma0 = 1.0 / (1.0 - s);
  rho.resize(static_cast<std::size_t>(n));
  return rho;
}

dense toeplitz(const std::vector<double> &t, std::int64_t n) {
  dense m(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= n; ++j)
      at(m, n, i, j) = t[static_cast<std::size_t>(std::abs(i - j))];
  return m;
}

// V of class k with these correlation parameters over n positions.
dense oracle_V(i8b klass, const std::vector<double> &g, std::int64_t n, bool corr) {
  // t collects the autocorrelations by lag and g0 the variance that turns them into
  // autocovariances. Apart from class 5, which returns its matrix directly, the branches only fill
  // these two and share the Toeplitz step at the end.
  std::vector<double> t(static_cast<std::size_t>(n), 0.0);
  double g0 = 1.0;
  const std::size_t q = g.size();
  // Class 14 is an AR process with tied coefficients, so it is expanded to plain AR coefficients
  // first. One parameter stands for (1 - g/2 B)^2, where B is the backshift: 0.4 becomes {0.4,
  // -0.04}, and rho_1 = 0.4 / 1.04.
  if (klass == 1 || klass == 14) {
    std::vector<double> phi = g;
    if (klass == 14 && q == 1)
      phi = {g[0], -g[0] * g[0] / 4.0};
    // These are the coefficients of (1 - g0 B)(1 - g1 B)^2 multiplied out, with the sign of an AR
    // recursion. The root g1 is double, so the result is an AR of order 3.
    if (klass == 14 && q == 2)
      phi = {g[0] + 2 * g[1], -(g[1] * g[1] + 2 * g[0] * g[1]), g[0] * g[1] * g[1]};
    t = yule_walker(phi, n, g0);
  } else if (klass == 2 || klass == 3) {
    // At least three lags are kept because the two-parameter MA writes u[2] even when n is 1 or 2.
    // Only the first n are copied to t.
    std::vector<double> u(static_cast<std::size_t>(std::max<std::int64_t>(n, 3)), 0.0);
    if (klass == 2 && q == 1) {
      // The moving average subtracts its terms, e_t - g e_(t-1), hence the negative lag-1
      // covariance for a positive parameter. With 0.4 the covariances are 1.16 and -0.4, and zero
      // beyond lag 1.
      u[0] = 1 + g[0] * g[0];
      u[1] = -g[0];
    } else if (klass == 2) {
      // The lag-1 value has a second term because two shifted innovations overlap there. For {0.4,
      // 0.2} the three values are 1.2, -0.4 + 0.08 = -0.32 and -0.2.
      u[0] = 1 + g[0] * g[0] + g[1] * g[1];
      u[1] = -g[0] + g[0] * g[1];
      u[2] = -g[1];
    } else {
      // f is the autoregressive and th the moving-average parameter, the latter subtracted as in
      // class 2. For {0.4, 0.2} the lag-0 value is 0.88 / 0.84 and the lag-1 value 0.184 / 0.84;
      // later lags shrink by the factor f. The formula needs |f| below 1.
      const double f = g[0], th = g[1];
      u[0] = (1 + th * th - 2 * f * th) / (1 - f * f);
      u[1] = (1 - f * th) * (f - th) / (1 - f * f);
      for (std::size_t k = 2; k < u.size(); ++k)
        u[k] = f * u[k - 1];
    }
    g0 = u[0];
    for (std::size_t k = 0; k < t.size(); ++k)
      t[k] = u[k] / g0;
  } else if (klass == 5) {
    dense m(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = 1; j <= n; ++j) {
        // The number of parameters decides the form: one is a common correlation, n - 1 give one
        // per lag, and otherwise they are the strict lower triangle row by row, (2,1), (3,1),
        // (3,2) and so on. Element (3,2) then takes g[2]. At order 2 the forms coincide, and the n
        // > 2 tests send it to the triangle formula, which picks g[0].
        const std::int64_t hi = std::max(i, j), lo = std::min(i, j);
        double v = 1.0;
        if (i != j)
          v = q == 1 && n > 2                          ? g[0]
              : q == static_cast<std::size_t>(n - 1) && n > 2 ? g[static_cast<std::size_t>(hi - lo - 1)]
                                                              : g[static_cast<std::size_t>((hi - 1) * (hi - 2) / 2 + lo - 1)];
        at(m, n, i, j) = v;
      }
    return m;
  } else {
    // A class without a branch above is treated as an identity with no parameters.
    for (std::size_t k = 0; k < t.size(); ++k)
      t[k] = k == 0 ? 1.0 : 0.0;
  }
  dense v = toeplitz(t, n);
  // t was normalised to correlations, so the unit-innovation form gets its variance back here by
  // scaling the whole matrix with g0.
  if (!corr)
    for (double &x : v)
      x *= g0;
  return v;
}

// A B by plain loops: the orders are small, and BLAS threads on a busy machine cost more than they save.
dense product(const dense &a, const dense &b, std::int64_t n) {
  dense c(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t j = 1; j <= n; ++j)
    for (std::int64_t k = 1; k <= n; ++k)
      for (std::int64_t i = 1; i <= n; ++i)
        at(c, n, i, j) += at(a, n, i, k) * at(b, n, k, j);
  return c;
}

double chol_log_det(dense a, std::int64_t n) {
  // The matrix is taken by value because dpotrf_ overwrites it with its factor L. As |V| is the
  // square of the product of L's diagonal, each diagonal element adds twice its logarithm. The
  // last argument is the hidden length of the character argument "L".
  const blas_int m = static_cast<blas_int>(n);
  blas_int info = 0;
  dpotrf_("L", &m, a.data(), &m, &info, 1);
  EXPECT_EQ(info, 0) << "oracle: V not positive definite";
  double s = 0.0;
  for (std::int64_t i = 1; i <= n; ++i)
    s += 2.0 * std::log(at(a, n, i, i));
  return s;
}

// Within tol, relative to the largest element where that exceeds 1.
void expect_near(const dense &got, const dense &want, double tol, const std::string &what) {
  double scale = 1.0;
  for (double x : want)
    scale = std::max(scale, std::abs(x));
  EXPECT_LE(test::max_abs_diff(got, want), tol * scale) << what;
}

// Every output of the structure as evaluated against the oracle at the parameters it was evaluated at
// (after any guard or rewrite, read back from the structure table).
void check_against_oracle(one_structure &f, const std::string &what) {
  // Class, order and parameter range are read after run(), so a structure that was rewritten is
  // judged as what it became and not as what the test asked for.
  const i8b n = f.STRUC(1, 1), klass = f.STRUC(3, 1), q = f.STRUC(2, 1), p0 = f.STRUC(4, 1);
  // Class 5, the three-parameter AR and the two-parameter SAR are compared in correlation form
  // whatever STRUC(6,1) says; the remaining ones follow that flag.
  const bool corr = f.STRUC(6, 1) == 1 || klass == 5 || (klass == 1 && q == 3) || (klass == 14 && q == 2);
  std::vector<double> g;
  for (i8b p = p0; p >= 1 && p < p0 + q; ++p)
    g.push_back(f.GAMMAS(p));
  const auto V = [&](const std::vector<double> &x) { return oracle_V(klass, x, n, corr); };
  const dense v = V(g), vi = test::inverse(v, n);
  expect_near(f.V(), v, 1e-10, what + ": V");
  expect_near(f.Vinv(), vi, 1e-8, what + ": V^-1");
  EXPECT_NEAR(f.STRLDET(1), chol_log_det(v, n), 1e-9) << what << ": log|V|";
  // A central difference has a truncation error of order h^2, here 1e-12, and a rounding error of
  // about 1e-16 / h = 1e-10 for elements near 1. That is why the derivative tolerances are looser
  // than the one for V itself.
  const double h = 1e-6;
  for (i8b k = 0; k < static_cast<i8b>(g.size()); ++k) {
    std::vector<double> up = g, down = g;
    up[static_cast<std::size_t>(k)] += h;
    down[static_cast<std::size_t>(k)] -= h;
    const dense vu = V(up), vd = V(down);
    dense dv(vu.size());
    for (std::size_t e = 0; e < dv.size(); ++e)
      dv[e] = (vu[e] - vd[e]) / (2 * h);
    const std::string par = what + ": parameter " + std::to_string(k + 1);
    expect_near(f.dV(p0 + k), dv, 1e-8, par + " dV");
    expect_near(f.VdVV(p0 + k), product(product(vi, dv, n), vi, n), 1e-7, par + " V^-1 dV V^-1");
    // The derivative of log|V| is differenced on its own and not taken from the trace of V^-1 dV,
    // so it checks DLDET independently of the matrices compared above. Both shifted matrices must
    // still be positive definite, which chol_log_det expects.
    const double fd = (chol_log_det(vu, n) - chol_log_det(vd, n)) / (2 * h);
    EXPECT_NEAR(f.DLDET(p0 + k), fd, 1e-7 * std::max(1.0, std::abs(fd))) << par << " dlog|V|";
    EXPECT_EQ(f.PTYPE(p0 + k), 3) << par;
  }
}

// A positive q is a fixed number of parameters. The values -1 and -2 mark forms whose number of
// parameters grows with the order, n - 1 and n(n - 1)/2. both_forms is false where only the
// correlation form is to be run.
struct random_case {
  const char *name;
  i8b klass, q;
  bool both_forms;
  std::function<std::vector<double>(std::mt19937 &, i8b n)> params;
};

double uniform_in(std::mt19937 &rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Admissible parameters: AR coefficients from roots inside the unit circle, correlation matrices from
// positive definite ones.
const std::vector<random_case> &random_cases() {
  // The uniform correlation is drawn above -0.9/(n - 1), because V stops being positive definite
  // at -1/(n - 1); the max() avoids a division by zero at order 1.
  static const std::vector<random_case> cases{
      {"AR1", 1, 1, true, [](std::mt19937 &r, i8b) { return std::vector<double>{uniform_in(r, -0.9, 0.9)}; }},
      {"AR2", 1, 2, true,
       [](std::mt19937 &r, i8b) {
         // With roots a and b the process is (1 - aB)(1 - bB), which gives the coefficients a + b
         // and -ab. Roots below 1 in size make it stationary, which independent draws of the
         // coefficients would not ensure.
         const double a = uniform_in(r, -0.8, 0.8), b = uniform_in(r, -0.8, 0.8);
         return std::vector<double>{a + b, -a * b};
       }},
      {"AR3", 1, 3, false,
       [](std::mt19937 &r, i8b) {
         const double a = uniform_in(r, -0.7, 0.7), b = uniform_in(r, -0.7, 0.7), c = uniform_in(r, -0.7, 0.7);
         return std::vector<double>{a + b + c, -(a * b + a * c + b * c), a * b * c};
       }},
      {"SAR1", 14, 1, true, [](std::mt19937 &r, i8b) { return std::vector<double>{uniform_in(r, -0.9, 0.9)}; }},
      {"SAR2", 14, 2, false,
       [](std::mt19937 &r, i8b) { return std::vector<double>{uniform_in(r, -0.7, 0.7), uniform_in(r, -0.7, 0.7)}; }},
      {"MA1", 2, 1, true, [](std::mt19937 &r, i8b) { return std::vector<double>{uniform_in(r, -0.9, 0.9)}; }},
      {"MA2", 2, 2, true,
       [](std::mt19937 &r, i8b) { return std::vector<double>{uniform_in(r, -0.45, 0.45), uniform_in(r, -0.45, 0.45)}; }},
      {"ARMA", 3, 2, true,
       [](std::mt19937 &r, i8b) { return std::vector<double>{uniform_in(r, -0.8, 0.8), uniform_in(r, -0.8, 0.8)}; }},
      {"uniform CORR", 5, 1, false,
       [](std::mt19937 &r, i8b n) { return std::vector<double>{uniform_in(r, -0.9 / std::max<i8b>(n - 1, 1), 0.9)}; }},
      {"banded CORR", 5, -1, false,
       [](std::mt19937 &r, i8b n) {
         // The correlation at lag l is a^l, that of an AR1, so the matrix is positive definite for
         // any draw in this range.
         const double a = uniform_in(r, -0.7, 0.7);
         std::vector<double> g;
         for (i8b l = 1; l < n; ++l)
           g.push_back(std::pow(a, static_cast<double>(l)));
         return g;
       }},
      {"general CORR", 5, -2, false,
       [](std::mt19937 &r, i8b n) {
         const dense a = test::random_matrix(r, n, false);
         dense s = test::multiply(a, a, n); // A A is not symmetric: use A A' + I instead
         for (i8b i = 1; i <= n; ++i)
           for (i8b j = 1; j <= n; ++j) {
             // Starting from the identity keeps every eigenvalue of s at 1 or more, so the matrix
             // scaled below is positive definite with room to spare. The loop overwrites all of s;
             // its first value only sets the size.
             double v = i == j ? 1.0 : 0.0;
             for (i8b k = 1; k <= n; ++k)
               v += at(a, n, i, k) * at(a, n, j, k);
             at(s, n, i, j) = v;
           }
         // Dividing by the square roots of the two diagonal elements turns s into a correlation
         // matrix. The order, row by row below the diagonal, is the one oracle_V expects for the
         // general form.
         std::vector<double> g;
         for (i8b i = 2; i <= n; ++i)
           for (i8b j = 1; j < i; ++j)
             g.push_back(at(s, n, i, j) / std::sqrt(at(s, n, i, i) * at(s, n, j, j)));
         return g;
       }},
  };
  return cases;
}

TEST(SerialStructures, RowsAgreeWithTheDenseOracleForEveryClassOrderAndForm) {
  // One generator with a fixed seed serves all cases in turn, so adding, removing or skipping a
  // case changes the parameters drawn for those after it.
  std::mt19937 rng(20261214);
  for (const random_case &c : random_cases())
    for (const i8b n : {1, 2, 3, 5, 12})
      for (const bool corr : {true, false}) {
        if (!corr && !c.both_forms)
          continue;
        if (c.q < 0 && n < 3)
          continue; // these forms exist from order 3 on (below they are the general form)
        if (c.q > n)
          continue; // the driver reads parameters beyond the order as variances: the job refuses these
        const std::vector<double> g = c.params(rng, n);
        const std::string what = std::string(c.name) + " n=" + std::to_string(n) + (corr ? " corr" : " unit");
        one_structure f(c.klass, n, g, corr);
        f.run();
        ASSERT_FALSE(f.eh.terminate) << what << ": " << (f.eh.message_count ? f.eh.msg(1).message : "");
        check_against_oracle(f, what);
      }
}

TEST(SerialStructures, SubsectionsGiveABlockDiagonalAR1) {
  for (const bool corr : {true, false}) {
    // Codes that name each block's first position, with a block of one position among them.
    one_structure f(1, 7, {0.6}, corr);
    f.subsections({1, 1, 1, 4, 4, 4, 7});
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_FALSE(f.has("possible subsection error"));
    // The expected V is put together from an order-3 and an order-1 oracle. Everything between
    // blocks stays zero, since positions in different subsections are uncorrelated.
    const dense v1 = oracle_V(1, {0.6}, 3, corr), v3 = oracle_V(1, {0.6}, 1, corr);
    dense v(49, 0.0);
    for (i8b b : {0, 3})
      for (i8b i = 1; i <= 3; ++i)
        for (i8b j = 1; j <= 3; ++j)
          at(v, 7, b + i, b + j) = at(v1, 3, i, j);
    at(v, 7, 7, 7) = v3[0];
    const dense vi = test::inverse(v, 7);
    expect_near(f.V(), v, 1e-12, "V");
    expect_near(f.Vinv(), vi, 1e-10, "V^-1");
    EXPECT_NEAR(f.STRLDET(1), chol_log_det(v, 7), 1e-10);
    // In correlation form a block of m positions has determinant c^(m - 1), so blocks of 3, 3 and
    // 1 give 2 + 2 + 0 = 4 factors. In unit form each block is also divided by c, m times over,
    // which leaves 1/c per block and -3 log c in total.
    const double c = 1 - 0.36;
    EXPECT_NEAR(f.STRLDET(1), corr ? 4 * std::log(c) : -3 * std::log(c), 1e-12);
  }
  // Four subsections over six positions, three of them a single position, must bring the message
  // that the three blocks above must not.
  one_structure many(1, 6, {0.5}, true);
  many.subsections({1, 2, 3, 4, 4, 4});
  many.run();
  EXPECT_TRUE(many.has("possible subsection error: Check order of data"));
}

// Worked cases of each class: values, guards written back, rewrites and failures.
struct worked_case {
  // An empty vector or an unset optional means that the quantity is not checked. The vectors may
  // be shorter than the order, in which case only their leading elements are compared.
  const char *name;
  i8b klass, n;
  std::vector<double> params;
  bool corr = true;
  double bound = 0.0;
  std::vector<double> v_row{};    // the first row of V
  std::vector<double> vinv_diag{}; // the diagonal of V^-1
  std::optional<double> ldet{}, dldet{};
  std::vector<double> gammas{};   // the parameters after the evaluation
  std::optional<i8b> pcon1{};
  const char *message = nullptr;  // a message added (its beginning)
  bool fails = false;             // the evaluation ends the run
};

TEST(SerialStructures, WorkedCases) {
  const double l75 = std::log(0.75);
  // Some expected values come from closed forms. For AR1 with 0.5 over 5 positions, log|V| is 4
  // log(0.75) with slope 4 * (-1 / 0.75) = -16/3. The AR2, SAR1 and MA2 guards divide by the sum
  // of the parameters plus 0.01: 0.7 and 0.5 are divided by 1.21. The uniform -0.5 at order 3
  // fails at minor 3 because 1 + 2 * (-0.5) = 0. The cast of 0.1f is needed since it differs from
  // 0.1 by about 1.5e-9, more than the 1e-12 allowed.
  const std::vector<worked_case> cases{
      {.name = "AR1 corr", .klass = 1, .n = 5, .params = {0.5}, .v_row = {1, 0.5, 0.25, 0.125, 0.0625},
       .vinv_diag = {4. / 3, 5. / 3, 5. / 3, 5. / 3, 4. / 3}, .ldet = 4 * l75, .dldet = -16. / 3},
      {.name = "AR1 unit", .klass = 1, .n = 5, .params = {0.5}, .corr = false,
       .v_row = {4. / 3, 2. / 3, 1. / 3, 1. / 6, 1. / 12}, .vinv_diag = {1, 1.25, 1.25, 1.25, 1}, .ldet = -l75,
       .dldet = 4. / 3},
      {.name = "AR1 bound", .klass = 1, .n = 5, .params = {-0.9995}, .bound = 0.999, .gammas = {-0.999}, .pcon1 = 7},
      {.name = "AR2 corr", .klass = 1, .n = 6, .params = {0.5, 0.2},
       .v_row = {1, 0.625, 0.5125, 0.38125, 0.293125, 0.2228125}},
      {.name = "AR2 unit", .klass = 1, .n = 6, .params = {0.5, 0.2}, .corr = false,
       .v_row = {1.7094}, .ldet = -std::log(1.44 * 0.39)},
      {.name = "AR2 guard", .klass = 1, .n = 6, .params = {0.7, 0.5}, .gammas = {0.7 / 1.21, 0.5 / 1.21}},
      {.name = "AR3", .klass = 1, .n = 5, .params = {0.4, 0.2, 0.1}, .v_row = {1, 0.56, 0.48, 0.404, 0.3136}},
      {.name = "AR3 not stationary", .klass = 1, .n = 5, .params = {0.6, 0.5, 0.4},
       .message = "failed to invert the AR3 structure (leading minor order=", .fails = true},
      {.name = "SAR1 unit", .klass = 14, .n = 5, .params = {0.4}, .corr = false,
       .vinv_diag = {1, 1.16, 1.1616, 1.16, 1}},
      {.name = "SAR1 corr", .klass = 14, .n = 5, .params = {0.4}, .v_row = {1, 0.4 / 1.04}},
      {.name = "SAR1 guard", .klass = 14, .n = 5, .params = {1.5}, .gammas = {1.5 / 1.51}},
      {.name = "SAR1 at the guard", .klass = 14, .n = 5, .params = {0.995}, .gammas = {0.995}},
      {.name = "SAR2 equal roots", .klass = 14, .n = 5, .params = {0.999, 0.999}, .gammas = {0.999, 0.97902}},
      {.name = "SAR2 not stationary", .klass = 14, .n = 5, .params = {1.5, 0.3},
       .message = "failed to invert the SAR3 structure (leading minor order=", .fails = true},
      {.name = "MA1 unit", .klass = 2, .n = 5, .params = {0.4}, .corr = false, .v_row = {1.16, -0.4, 0, 0, 0},
       .ldet = std::log((1 - std::pow(0.4, 12)) / (1 - 0.16))},
      {.name = "MA1 corr", .klass = 2, .n = 5, .params = {0.4}, .v_row = {1, -0.4 / 1.16, 0, 0, 0},
       .ldet = std::log((1 - std::pow(0.4, 12)) / (1 - 0.16)) - 5 * std::log(1.16)},
      {.name = "MA1 guard", .klass = 2, .n = 5, .params = {0.992}, .gammas = {0.995}},
      {.name = "MA1 at the guard", .klass = 2, .n = 5, .params = {0.99}, .gammas = {0.99}},
      {.name = "MA1 negative guard", .klass = 2, .n = 5, .params = {-1.5}, .gammas = {-0.995}},
      {.name = "MA1 order 1", .klass = 2, .n = 1, .params = {0.4}, .corr = false, .v_row = {1.16},
       .ldet = std::log(1.16)},
      {.name = "MA2 unit", .klass = 2, .n = 5, .params = {0.4, 0.2}, .corr = false, .v_row = {1.2, -0.32, -0.2, 0, 0}},
      {.name = "MA2 guard", .klass = 2, .n = 5, .params = {0.8, 0.5}, .gammas = {0.8 / 1.31, 0.5 / 1.31}},
      {.name = "MA2 equal", .klass = 2, .n = 5, .params = {0.5, 0.5}, .gammas = {0.5, 0.45}},
      {.name = "MA2 zero", .klass = 2, .n = 5, .params = {0.0, 0.3}, .gammas = {0.01, 0.3}},
      {.name = "ARMA corr", .klass = 3, .n = 5, .params = {0.4, 0.2},
       .v_row = {1, 0.184 / 0.88, 0.4 * 0.184 / 0.88}},
      {.name = "ARMA guard", .klass = 3, .n = 5, .params = {1.2, 0.3}, .gammas = {0.999, 0.3}},
      {.name = "ARMA guard 2", .klass = 3, .n = 5, .params = {0.3, 1.5}, .gammas = {0.3, 0.995}},
      {.name = "uniform near 1", .klass = 5, .n = 3, .params = {0.99995}, .v_row = {1, 0.999, 0.999},
       .gammas = {0.99995}},
      {.name = "uniform at -1/(n-1)", .klass = 5, .n = 3, .params = {-0.5},
       .message = "failed to invert the CORR structure (leading minor order=3)", .fails = true},
      {.name = "uniform below -1/(n-1)", .klass = 5, .n = 3, .params = {-0.6},
       .message = "failed to invert the CORR structure (leading minor order=3)", .fails = true},
      {.name = "banded zero lag", .klass = 5, .n = 4, .params = {0.5, 0.0, 0.1}, .gammas = {0.5, 0.0, 0.1}},
      {.name = "banded zero first lag", .klass = 5, .n = 4, .params = {0.0, 0.2, 0.1},
       .gammas = {static_cast<double>(0.1f), 0.2, 0.1}},
      {.name = "banded not positive definite", .klass = 5, .n = 3, .params = {0.9, -0.9},
       .message = "failed to invert the CORR structure (leading minor order=3)", .fails = true},
      {.name = "general repaired", .klass = 5, .n = 3, .params = {0.75, 0.75, 0.1},
       .message = "Negative Definite CORG structure modified at iteration 1, model may not coverge to best "
                  "solution"},
      {.name = "CORR of no form", .klass = 5, .n = 4, .params = {0.3, 0.2},
       .message = "Correlation structure is not positive definite", .fails = true},
  };
  for (const worked_case &c : cases) {
    SCOPED_TRACE(c.name);
    one_structure f(c.klass, c.n, c.params, c.corr);
    f.more.ar_bound = c.bound;
    f.run();
    // The message is looked for before the failing cases are left, so it is checked for both those
    // that end the run and those that only report something.
    if (c.message) {
      EXPECT_TRUE(f.has(c.message));
    }
    ASSERT_EQ(f.eh.terminate, c.fails);
    if (c.fails)
      continue;
    const i8b n = c.n;
    const dense v = f.V(), vi = f.Vinv();
    // The tolerance is wide because some rows are given as rounded decimals, such as 1.7094 for 1
    // / 0.585. The inverse diagonals below are exact fractions and are held to 1e-12.
    for (std::size_t k = 0; k < c.v_row.size(); ++k)
      EXPECT_NEAR(at(v, n, 1, static_cast<i8b>(k) + 1), c.v_row[k], 1e-4) << "V(1," << k + 1 << ")";
    for (std::size_t k = 0; k < c.vinv_diag.size(); ++k)
      EXPECT_NEAR(at(vi, n, static_cast<i8b>(k) + 1, static_cast<i8b>(k) + 1), c.vinv_diag[k], 1e-12);
    if (c.ldet) {
      EXPECT_NEAR(f.STRLDET(1), *c.ldet, 1e-12);
    }
    if (c.dldet) {
      EXPECT_NEAR(f.DLDET(1), *c.dldet, 1e-12);
    }
    for (std::size_t k = 0; k < c.gammas.size(); ++k)
      EXPECT_NEAR(f.GAMMAS(static_cast<i8b>(k) + 1), c.gammas[k], 1e-12) << "parameter " << k + 1;
    if (c.pcon1) {
      EXPECT_EQ(f.PCON(1), *c.pcon1);
    }
  }
}

TEST(SerialStructures, ShortDimensionsAreRewritten) {
  // AR2, SAR1, MA2 and ARMA of order 2 and AR3 of order 3 become AR1 of their first parameter.
  for (const auto &[klass, n, params] : std::vector<std::tuple<i8b, i8b, std::vector<double>>>{
           {1, 2, {0.5, 0.2}}, {14, 2, {0.5}}, {2, 2, {0.4, 0.2}}, {3, 2, {0.4, 0.2}}, {1, 3, {0.4, 0.2, 0.1}}}) {
    one_structure f(klass, n, params, true);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.STRUC(3, 1), 1);
    EXPECT_EQ(f.STRUC(2, 1), 1);
    check_against_oracle(f, "class " + std::to_string(klass));
  }
  // An AR1 of order 1 with a variance becomes an identity with that variance; the correlation leaves
  // the fit.
  one_structure f(1, 1, {0.4, 2.5}, true);
  // This cell holds the number of the variance parameter, here the second value, 2.5. It is set by
  // hand before run().
  f.STRUC(13, 1) = 2;
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.STRUC(3, 1), 0);
  // The parameter range now starts at the variance, so the only derivative left is that of
  // parameter 2. With V = 2.5 the log-determinant is log(2.5) and its slope 1 / 2.5.
  EXPECT_EQ(f.STRUC(4, 1), 2);
  EXPECT_EQ(f.GAMMAS(1), missing_value);
  EXPECT_NEAR(f.V()[0], 2.5, 1e-15);
  EXPECT_NEAR(f.STRLDET(1), std::log(2.5), 1e-15);
  EXPECT_NEAR(f.DLDET(2), 1 / 2.5, 1e-15);
}

TEST(SerialStructures, GeneralCorrelationIsShrunkUntilPositiveDefinite) {
  // With these correlations the determinant is 1 + 2 * 0.75 * 0.75 * 0.1 - 0.5625 - 0.5625 - 0.01
  // = -0.0225, so the matrix has to be changed before it can be factored.
  one_structure f(5, 3, {0.75, 0.75, 0.1}, true);
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  const std::vector<double> g{f.GAMMAS(1), f.GAMMAS(2), f.GAMMAS(3)};
  // Shrunk by the same factor, a power of 0.99, and now positive definite.
  const double r = g[0] / 0.75;
  EXPECT_LT(r, 1.0);
  EXPECT_NEAR(g[1], 0.75 * r, 1e-12);
  EXPECT_NEAR(g[2], 0.1 * r, 1e-12);
  check_against_oracle(f, "repaired");
  // At order 2 the single parameter fits the uniform, banded and general forms alike, so the kind
  // chosen for its derivative is checked directly.
  one_structure two(5, 2, {0.3}, true);
  two.run();
  EXPECT_EQ(two.GAMREF(1, 1), 5001);
}

} // namespace
} // namespace serial_structures_test
} // namespace ondrel
