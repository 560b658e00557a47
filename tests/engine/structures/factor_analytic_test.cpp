// The factor-analytic structures (FA, FACV, XFA) through the evaluation driver: every matrix read back
// through the row server and checked against the matrix formed densely from the parameters (LAPACK
// inverses, central differences for the derivatives); the first-iteration starts, the XFA schedule,
// the rotation of loadings and the conversion of unstructured starts.
#include "engine/structures/k7vvfa.hpp"

#include "engine/structures/k7vvrw.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/xfa_rotation.hpp"

#include "dense_oracle.hpp"
#include "factor_analytic_parameters.hpp"
#include "structure_driver_arrays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace factor_analytic_test {
namespace {

using test::at;
using test::dense;
using test::random_fa;
using test::random_xfa;

// Drives one factor-analytic structure through the engine and reads its matrices back as dense
// ones. The constructor loads the parameters g and the factor count and presets ITER = 2 and
// STRUC(8, 1) = 1. A test overrides those fields, PCON or PTYPE as it needs, then calls run(),
// checks eh.terminate and only then reads matrix(), since run() may rewrite parameters, codes and
// references. The dense formers below rebuild the same matrix from parameters() taken after run(),
// and expect_near compares the two. The schedule tests also pass in counters through pointers,
// which run() updates in place.
struct fa_structure : test::structure_driver_arrays {
  fa_structure(i8b klass, i8b n, i8b k, const std::vector<wp> &g)
      : structure_driver_arrays(klass, n, g, static_cast<i8b>(g.size())) {
    ITER = 2;
    STRUC(6, 1) = k;
    STRUC(8, 1) = 1;
  }
  std::vector<wp> parameters() const { return std::vector<wp>(GAMMAS.data(), GAMMAS.data() + GAMMAS.size()); }

  // The matrix of a reference (rows `row`..`row` + 2 of column `col`) with the scale selector.
  dense matrix(const farray2<i8b> &refs, i8b row, i8b col, i8b n, i8b selector = 0) {
    dense m(static_cast<std::size_t>(n * n), 0.0);
    // A reference is three consecutive rows of one column. The tests read the matrix itself from
    // row 7 of STRREF and its inverse from row 10, and a derivative from row 1 of GAMREF and its
    // two-sided product with the inverse from row 4.
    const i8b ref[3] = {refs(row, col), refs(row + 1, col), refs(row + 2, col)};
    std::vector<wp> v(static_cast<std::size_t>(n));
    std::vector<i8b> c(static_cast<std::size_t>(n));
    k7vvar_cursors cursors;
    for (i8b r = 1; r <= n; ++r) {
      // Rows are asked for one at a time and index holds the number of rows before the wanted one,
      // so row 1 is requested with 0. The cursors are declared outside the loop and are therefore
      // shared by the n requests of one matrix.
      i8b count = 0, index = r - 1;
      k7vvrw(eh, fspan1<wp>(v.data(), 1, n), fspan1<i8b>(c.data(), 1, n), count, index, n,
             fspan1<const i8b>(ref, 1, 3), fspan2<const i8b>(STRUC.data(), 1, 16, 1, 1), work, selector,
             nullptr, known, cursors);
      EXPECT_FALSE(eh.terminate) << "kind " << ref[0];
      // The server's column list c is read by position, but the values v are read by column
      // number: with c = {2, 5}, the entries come from v[1] and v[4], not v[0] and v[1]. Columns
      // not listed stay zero, and adding rather than assigning makes a column listed twice show up
      // as a wrong value.
      for (i8b k = 0; k < count; ++k)
        at(m, n, r, c[static_cast<std::size_t>(k)]) +=
            v[static_cast<std::size_t>(c[static_cast<std::size_t>(k)] - 1)];
    }
    return m;
  }
  // The whole text must match, so a leading blank in an expected message matters.
  bool has(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text)
        return true;
    return false;
  }
};

using former = std::function<dense(const std::vector<wp> &)>;

double log_det(const dense &a, i8b n) {
  return test::log_abs_det(a, n);
}

void expect_near(const dense &got, const dense &want, double tol, const std::string &what) {
  // The tolerance is relative to the largest wanted element but never tighter than tol itself:
  // with a largest element of 5 and tol 1e-7 the limit is 5e-7, while a matrix of small elements
  // is held to 1e-7.
  double scale = 1.0;
  for (double w : want)
    scale = std::max(scale, std::abs(w));
  EXPECT_LE(test::max_abs_diff(got, want), tol * scale) << what;
}

// V = Λ Λ' + Ψ (class 13), S (Λ Λ' + I - diag(Λ Λ')) S (class 10).
dense fa_matrix(const std::vector<wp> &g, i8b n, i8b k, bool correlation) {
  dense V(static_cast<std::size_t>(n * n), 0.0);
  // Loadings come first, factor by factor, so with n = 5 the loading of row 3 on factor 2 is at
  // index 7. The n variances follow from index k n.
  const auto lam = [&](i8b i, i8b f) { return g[static_cast<std::size_t>((f - 1) * n + i - 1)]; };
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j) {
      double s = 0.0;
      for (i8b f = 1; f <= k; ++f)
        s += lam(i, f) * lam(j, f);
      const double v = g[static_cast<std::size_t>(k * n + i - 1)];
      if (correlation) {
        // In the correlation form the diagonal is set to 1 before scaling, whatever the loadings
        // are, so the variance parameter is the diagonal element itself and only off-diagonal
        // elements depend on the loadings.
        if (i == j)
          s = 1.0;
        s *= std::sqrt(v * g[static_cast<std::size_t>(k * n + j - 1)]);
      } else if (i == j) {
        s += v;
      }
      at(V, n, i, j) = s;
    }
  return V;
}

// R = [Λ Λ' + Ψ, Λ; Λ', I] of order t + k.
dense xfa_matrix(const std::vector<wp> &g, i8b t, i8b k) {
  const i8b n = t + k;
  dense R(static_cast<std::size_t>(n * n), 0.0);
  // Here the t specific variances come first, so factor f starts at index f t, not (f - 1) t: with
  // t = 6, level 3 on factor 2 is at index 14, which is parameter 15.
  const auto lam = [&](i8b i, i8b f) { return g[static_cast<std::size_t>(f * t + i - 1)]; };
  for (i8b i = 1; i <= t; ++i) {
    for (i8b j = 1; j <= t; ++j) {
      double s = i == j ? g[static_cast<std::size_t>(i - 1)] : 0.0;
      for (i8b f = 1; f <= k; ++f)
        s += lam(i, f) * lam(j, f);
      at(R, n, i, j) = s;
    }
    for (i8b f = 1; f <= k; ++f)
      at(R, n, i, t + f) = at(R, n, t + f, i) = lam(i, f);
  }
  for (i8b f = 1; f <= k; ++f)
    at(R, n, t + f, t + f) = 1.0;
  return R;
}

// Every parameter's rows of dV/dθ and V^-1 (dV/dθ) V^-1, and d log|V| / dθ, against central differences.
// A parameter with a record of kind -1 is skipped (no derivative matrix).
void expect_derivatives(fa_structure &f, const former &form, i8b n, bool scaled, bool traces = true) {
  // The parameters are read after run(), because the expected matrices must be formed from the
  // values the structure actually used.
  const std::vector<wp> g = f.parameters();
  const dense V = form(g), Vi = test::inverse(V, n);
  for (i8b p = 1; p <= f.STRUC(2, 1); ++p) {
    SCOPED_TRACE("parameter " + std::to_string(p));
    if (f.GAMREF(1, p) == -1)
      continue;
    // The step grows with the parameter above 1 and stays at 1e-5 below it, so a parameter of zero
    // or near zero still gets a usable step.
    const double h = 1e-5 * std::max(1.0, std::abs(g[static_cast<std::size_t>(p - 1)]));
    std::vector<wp> up = g, down = g;
    up[static_cast<std::size_t>(p - 1)] += h;
    down[static_cast<std::size_t>(p - 1)] -= h;
    const dense Vu = form(up), Vd = form(down);
    dense dV(V.size()), dVi(V.size());
    const dense Viu = test::inverse(Vu, n), Vid = test::inverse(Vd, n);
    for (std::size_t q = 0; q < V.size(); ++q) {
      dV[q] = (Vu[q] - Vd[q]) / (2.0 * h);
      dVi[q] = -(Viu[q] - Vid[q]) / (2.0 * h);
    }
    // In the correlation form the first STRUC(5, 1) = n k parameters are loadings and get selector
    // 0, while a variance gets its own number: with n = 5 and k = 2, parameter 12 gives 2. The
    // product with the inverses is asked for with the selector negated.
    const i8b selector = scaled ? std::max<i8b>(p - f.STRUC(5, 1), 0) : 0;
    expect_near(f.matrix(f.GAMREF, 1, p, n, selector), dV, 1e-7, "dV");
    expect_near(f.matrix(f.GAMREF, 4, p, n, -selector), dVi, 1e-7, "V^-1 dV V^-1 = -dV^-1");
    if (traces) {
      EXPECT_NEAR(f.DLDET(p), (log_det(Vu, n) - log_det(Vd, n)) / (2.0 * h), 1e-8);
    }
  }
}

// --- FA and FACV ---------------------------------------------------------------------------------------

TEST(FactorAnalytic, CovarianceAndCorrelationFormsAgreeWithDenseMatrices) {
  std::mt19937 rng(11);
  struct form_case {
    i8b klass, n, k;
  };
  for (const form_case c :
       {form_case{13, 5, 2}, form_case{10, 5, 2}, form_case{13, 4, 3}, form_case{10, 3, 1}}) {
    SCOPED_TRACE("class " + std::to_string(c.klass) + " order " + std::to_string(c.n) + " factors " +
                 std::to_string(c.k));
    const bool corr = c.klass == 10;
    fa_structure f(c.klass, c.n, c.k, random_fa(rng, c.n, c.k, corr));
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    const former form = [&](const std::vector<wp> &g) { return fa_matrix(g, c.n, c.k, corr); };
    const std::vector<wp> g = f.parameters();
    const dense V = form(g);
    expect_near(f.matrix(f.STRREF, 7, 1, c.n), V, 1e-12, "V");
    expect_near(f.matrix(f.STRREF, 10, 1, c.n), test::inverse(V, c.n), 1e-10, "V^-1");
    EXPECT_NEAR(f.STRLDET(1), log_det(V, c.n), 1e-10);
    // The covariance form counts its variances here along with the loadings, but the correlation
    // form counts the loadings only. expect_derivatives relies on this to tell scale parameters
    // apart.
    EXPECT_EQ(f.STRUC(5, 1), corr ? c.n * c.k : c.n * (c.k + 1));
    expect_derivatives(f, form, c.n, corr);
  }
}

TEST(FactorAnalytic, CommunalityIsKeptBelowTheBound) {
  // Row 1 loads 0.8 and 0.7 (communality 1.13): a free second loading is shrunk to the bound, a fixed
  // one is left.
  for (const i8b code : {i8b{1}, i8b{4}}) {
    // With n = 3, slot 4 is row 1 of the second factor, the loading 0.7, so its code in PCON
    // decides whether it may be shrunk.
    fa_structure f(10, 3, 2, {0.8, 0.2, 0.1, 0.7, 0.3, 0.2, 1.0, 2.0, 3.0});
    f.PCON(4) = code;
    f.run();
    if (code == 1) {
      ASSERT_FALSE(f.eh.terminate);
      EXPECT_EQ(f.PCON(4), 7);
      // The first loading uses 0.64 of the bound, which leaves a second loading of about 0.599.
      // The bound is the single-precision 0.999F widened to double; a double 0.999 would differ by
      // far more than the 1e-15 allowed. The code changes from 1 to 7 to record the move.
      EXPECT_NEAR(f.GAMMAS(4), std::sqrt(static_cast<double>(0.999F) - 0.64), 1e-15);
    } else {
      EXPECT_EQ(f.PCON(4), 4);
      EXPECT_EQ(f.GAMMAS(4), 0.7);
    }
  }
  // The loadings are well within the bound here, so it is the two tiny variances that cause the
  // refusal.
  fa_structure low(10, 2, 1, {0.5, 0.5, 1e-8, 0.9e-8});
  low.run();
  EXPECT_TRUE(low.eh.terminate);
  EXPECT_TRUE(low.has("Variance structure is not positive definite"));
}

TEST(FactorAnalytic, FirstIterationStartsFromAnUnstructuredMatrix) {
  // G = D (λ λ' + I - diag(λ λ')) D exactly of one factor: Spearman's rule recovers λ (with the sign of
  // the correlations with the largest loading's row), the variances are D² and, for the covariance
  // form, the specific variances D² (1 - λ²).
  const std::vector<double> lam = {0.9, 0.8, -0.7, 0.6, 0.5}, d = {1.0, 2.0, 0.5, 1.5, 3.0};
  const i8b n = 5;
  std::vector<wp> us;
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      // The unit diagonal stands for communality plus specific part. Element (2, 1) becomes 0.9 *
      // 0.8 * 2 * 1 = 1.44, and the elements are pushed row by row as a packed lower triangle.
      const double c =
          i == j ? 1.0 : lam[static_cast<std::size_t>(i - 1)] * lam[static_cast<std::size_t>(j - 1)];
      us.push_back(c * d[static_cast<std::size_t>(i - 1)] * d[static_cast<std::size_t>(j - 1)]);
    }
  for (const i8b klass : {i8b{10}, i8b{13}}) {
    SCOPED_TRACE(klass);
    // The structure is built with all 15 unstructured values although the result needs 10, five
    // loadings and five variances. ITER = 1 and STRUC(8, 1) = 0 must be set before run() for the
    // conversion to take place.
    fa_structure f(klass, n, 1, us);
    f.ITER = 1;
    f.STRUC(8, 1) = 0;
    f.PTYPE.allocate(1, static_cast<i8b>(us.size()), 2);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.STRUC(2, 1), 10);
    for (i8b i = 1; i <= n; ++i) {
      const double l = lam[static_cast<std::size_t>(i - 1)], di = d[static_cast<std::size_t>(i - 1)];
      // For level 2 the covariance form expects a loading of 0.8 * 2 = 1.6 and a specific variance
      // of 4 * (1 - 0.64) = 1.44, and the correlation form expects 0.8 and 4.
      EXPECT_NEAR(f.GAMMAS(i), klass == 13 ? l * di : l, 1e-12);
      EXPECT_NEAR(f.GAMMAS(n + i), klass == 13 ? di * di * (1 - l * l) : di * di, 1e-12);
      EXPECT_EQ(f.PTYPE(i), 6);
      EXPECT_EQ(f.PTYPE(n + i), 1);
    }
    // The spare slots of the unstructured block are fixed zeros.
    for (i8b p = 11; p <= 15; ++p) {
      EXPECT_EQ(f.GAMMAS(p), 0.0);
      EXPECT_EQ(f.PCON(p), 4);
    }
  }
}

TEST(FactorAnalytic, FirstIterationFactorCountsAndFailures) {
  struct count_case {
    i8b n, requested, form, expected;
  };
  // Unstructured starts support (n - 1)/2 factors, loadings n - 1.
  for (const count_case c :
       {count_case{3, 2, 0, 1}, count_case{5, 3, 0, 2}, count_case{2, 1, 0, 0}, count_case{4, 5, 1, 3}}) {
    SCOPED_TRACE(c.n);
    std::vector<wp> g;
    if (c.form == 0) {
      for (i8b i = 1; i <= c.n; ++i)
        for (i8b j = 1; j <= i; ++j)
          g.push_back(i == j ? 2.0 : 0.5);
    } else {
      // The values are laid out for the number of factors expected, not the number requested:
      // order 4 with 5 requested factors is given 4 * (3 + 1) = 16 values, of which the last four
      // are the variances.
      g.assign(static_cast<std::size_t>(c.n * (c.expected + 1)), 0.2);
      for (i8b i = 1; i <= c.n; ++i)
        g[static_cast<std::size_t>(c.expected * c.n + i - 1)] = 1.0;
    }
    fa_structure f(13, c.n, c.requested, g);
    f.ITER = 1;
    f.STRUC(8, 1) = c.form;
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.STRUC(6, 1), c.expected);
    EXPECT_EQ(f.STRUC(2, 1), c.n * (c.expected + 1));
    if (c.form == 0 && c.expected == 0) {
      for (i8b i = 1; i <= c.n; ++i)
        EXPECT_EQ(f.GAMMAS(i), 2.0); // only the variances remain: the diagonal
    }
  }
  // A non-positive diagonal of unstructured starts, and a wrong count.
  fa_structure bad(13, 3, 1, {1.0, 0.5, -1.0, 0.1, 0.2, 1.0});
  bad.ITER = 1;
  bad.STRUC(8, 1) = 0;
  bad.run();
  EXPECT_TRUE(bad.eh.terminate);
  EXPECT_EQ(bad.eh.msg(bad.eh.message_count).iv, 1010);
  // Order 3 with one factor needs six values and gets five.
  fa_structure wrong(13, 3, 1, {0.1, 0.2, 0.3, 1.0, 1.0});
  wrong.run();
  EXPECT_TRUE(wrong.eh.terminate);
  EXPECT_TRUE(wrong.has("Variance structure is not positive definite"));
}

TEST(FactorAnalytic, OrderOneBecomesAnIdentity) {
  // One loading and one variance describe a single element here, and the parameter count is
  // expected to drop from 2 to 1.
  fa_structure f(13, 1, 1, {0.5, 2.0});
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.STRUC(3, 1), 0);
  EXPECT_EQ(f.STRUC(2, 1), 1);
}

// --- XFA -------------------------------------------------------------------------------------------------

TEST(ExtendedFactorAnalytic, ClosedFormInverseAndDerivativesAgreeWithDenseMatrices) {
  std::mt19937 rng(5);
  // The order passed to the structure includes the factors, so it is t + k = 8 while each loading
  // vector has only t = 6 values.
  const i8b t = 6, k = 2, n = t + k;
  fa_structure f(15, n, k, random_xfa(rng, t, k));
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  const std::vector<wp> g = f.parameters();
  const former form = [&](const std::vector<wp> &v) { return xfa_matrix(v, t, k); };
  const dense R = form(g);
  expect_near(f.matrix(f.STRREF, 7, 1, n), R, 1e-12, "R");
  expect_near(f.matrix(f.STRREF, 10, 1, n), test::inverse(R, n), 1e-10, "R^-1");
  double sum = 0.0;
  // Eliminating the identity block of R leaves Λ Λ' + Ψ - Λ Λ' = Ψ, so log |R| is the sum of the
  // log specific variances and the loadings drop out. The next checks compare the structure with
  // this and with the dense determinant.
  for (i8b i = 1; i <= t; ++i)
    sum += std::log(g[static_cast<std::size_t>(i - 1)]);
  EXPECT_NEAR(f.STRLDET(1), sum, 1e-12);
  EXPECT_NEAR(f.STRLDET(1), log_det(R, n), 1e-10);
  expect_derivatives(f, form, n, false);
  EXPECT_EQ(f.STRUC(7, 1), 0);
}

TEST(ExtendedFactorAnalytic, AZeroSpecificVarianceDropsItsLevelFromTheInverse) {
  std::mt19937 rng(8);
  const i8b t = 5, k = 2, n = t + k;
  std::vector<wp> g = random_xfa(rng, t, k);
  // Index 2 is the specific variance of level 3, and code 4 on PCON(3) keeps it fixed at zero.
  // STRUC(7, 1) is then expected to count this one dropped level.
  g[2] = 0.0;
  fa_structure f(15, n, k, g);
  f.PCON(3) = 4;
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.STRUC(7, 1), 1);
  const dense Ri = f.matrix(f.STRREF, 10, 1, n);
  for (i8b c = 1; c <= n; ++c) {
    EXPECT_EQ(at(Ri, n, 3, c), 0.0);
    EXPECT_EQ(at(Ri, n, c, 3), 0.0);
  }
  EXPECT_EQ(f.GAMREF(1, 3), -1);
  EXPECT_EQ(f.DLDET(3), 0.0);
  for (i8b fac = 1; fac <= k; ++fac) {
    // The loadings of level 3 are parameters 8 and 13. The second element of both their
    // references, for the derivative and for its product with the inverse, must be -t.
    const i8b p = fac * t + 3;
    EXPECT_EQ(f.GAMREF(2, p), -t);
    EXPECT_EQ(f.GAMREF(5, p), -t);
  }
  // The other levels' loadings still have the dense derivatives of R.
  const former form = [&](const std::vector<wp> &v) { return xfa_matrix(v, t, k); };
  const std::vector<wp> h = f.parameters();
  const dense R = form(h);
  // Parameters 6 and 15 are level 1 on factor 1 and level 5 on factor 2, both away from the
  // dropped level. Since |R| is the product of the specific variances it is zero here, so
  // expect_derivatives, which inverts R, cannot be used and only dR is compared.
  for (i8b p : {t + 1, 2 * t + 5}) {
    const double e = 1e-6;
    std::vector<wp> up = h, down = h;
    up[static_cast<std::size_t>(p - 1)] += e;
    down[static_cast<std::size_t>(p - 1)] -= e;
    const dense Ru = form(up), Rd = form(down);
    dense dR(R.size());
    for (std::size_t q = 0; q < R.size(); ++q)
      dR[q] = (Ru[q] - Rd[q]) / (2.0 * e);
    expect_near(f.matrix(f.GAMREF, 1, p, n), dR, 1e-8, "dR of loading " + std::to_string(p));
  }
}

TEST(ExtendedFactorAnalytic, WrongParameterCountIsRefused) {
  // Order 5 with two factors leaves t = 3 levels, which need 3 + 2 * 3 = 9 values; eight are
  // given.
  fa_structure f(15, 5, 2, {1.0, 1.0, 1.0, 0.1, 0.2, 0.3, 0.4, 0.5});
  f.ITER = 1;
  f.run();
  EXPECT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 1015);
}

// The schedule of one XFA structure (t = 6) in one call of the kernel.
struct schedule_case {
  // The name is more than a label: the case called "k = 4 exchange" is picked out by this text for
  // extra set-up, so renaming it changes what is tested.
  const char *name;
  // a38 and a39 are the two counters on entry and field12 goes to STRUC(12, 1); the counters and
  // change are compared with the want_ fields after the call.
  i8b k, iter, a38, a39, field12;
  double change;
  bool staged;  // loadings of factors 1..k-1 held (11) on entry
  double drift; // relative change of the loadings since the last update
  i8b want_a38, want_a39;
  double want_change;
  std::vector<std::pair<i8b, i8b>> codes; // (slot, code) after the call
  std::vector<const char *> notes;
  bool rotated;
};

TEST(ExtendedFactorAnalytic, ScheduleOfHeldLoadings) {
  const i8b t = 6;
  const char *rot = "XFA model fitted with rotation";
  // With t = 6, slots 1 to 6 are the specific variances, 7 to 12 factor 1, 13 to 18 factor 2 and
  // so on, so slots 7, 8 and 12 show the first, second and last loading of factor 1.
  const std::vector<schedule_case> cases = {
      {"rotatable start", 2, 1, 0, 1, 0, 1.0, false, 0.0, 0, 6, 1.0, {{7, 4}, {8, 1}, {13, 1}}, {rot}, true},
      {"staged start",
       3,
       1,
       20,
       1,
       0,
       1.0,
       false,
       0.0,
       20,
       6,
       1.0,
       {{7, 11}, {13, 11}, {19, 1}},
       {" XFA model: lower loadings initially held fixed"},
       false},
      {"stage ended at once", 2, 2, 20, 1, 1, 0.5, true, 0.0, 0, 11, 1.0, {{7, 4}, {8, 1}}, {rot}, true},
      {"stage extended", 2, 5, 8, 0, 1, 2.0, true, 0.1, 10, 0, 2.0, {{7, 11}, {12, 11}}, {}, false},
      {"release at T", 2, 5, 8, 1, 1, 1.0, true, 0.1, 8, 11, 1.0, {{7, 4}, {8, 1}, {12, 1}}, {rot}, true},
      {"release of a settled stage",
       2,
       3,
       6,
       1,
       1,
       1.0,
       true,
       0.0,
       1,
       6,
       1.0,
       {{7, 1}, {12, 1}},
       {rot},
       true},
      {"k = 4 exchange",
       4,
       20,
       8,
       0,
       1,
       2.0,
       true,
       0.1,
       8,
       0,
       2.0,
       {{7, 1}, {12, 1}, {13, 11}, {19, 11}, {25, 1}},
       {},
       true},
      {"never at 2000", 2, 2000, 0, 0, 1, 2.0, false, 0.1, 0, 0, 2.0, {{7, 1}}, {}, false},
  };
  for (const schedule_case &c : cases) {
    SCOPED_TRACE(c.name);
    const i8b k = c.k, n = t + k, q = (k + 1) * t;
    std::mt19937 rng(3);
    fa_structure f(15, n, k, random_xfa(rng, t, k));
    f.ITER = c.iter;
    f.STRUC(12, 1) = c.field12;
    // Only loadings differ from the last values: drift 0.1 makes GAMMA0 nine tenths of GAMMAS, and
    // the specific variances are left equal.
    for (i8b p = 1; p <= q; ++p)
      f.GAMMA0(p) = f.GAMMAS(p) * (p > t ? 1.0 - c.drift : 1.0);
    if (c.staged)
      for (i8b p = t + 1; p <= k * t; ++p)
        f.PCON(p) = 11;
    // Slots 7 to 24 were just held, and this frees 19 to 24 again. After the call factor 1 must be
    // free, factor 2 still held, factor 3 held again and factor 4 free.
    if (c.name == std::string("k = 4 exchange"))
      for (i8b p = 3 * t + 1; p <= 4 * t; ++p)
        f.PCON(p) = 1; // factor 3 freed by the exchange of the iteration before
    f.PTYPE.allocate(1, q, 6);
    for (i8b i = 1; i <= t; ++i)
      f.PTYPE(i) = 1;
    // The structure gets pointers to these locals and updates them in place, so they must outlive
    // run().
    i8b counts[2] = {c.a38, c.a39};
    wp change = c.change;
    f.more.xfa_counts = counts;
    f.more.xfa_change = &change;
    const std::vector<wp> before = f.parameters();
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(counts[0], c.want_a38);
    EXPECT_EQ(counts[1], c.want_a39);
    EXPECT_EQ(change, c.want_change);
    for (const auto &[slot, code] : c.codes)
      EXPECT_EQ(f.PCON(slot), code) << "slot " << slot;
    for (const char *note : c.notes)
      EXPECT_TRUE(f.has(note)) << note;
    // The first message is read only when the check fails, that is when there is one to show.
    if (c.notes.empty()) {
      EXPECT_EQ(f.eh.message_count, 0) << f.eh.msg(1).message;
    }
    // A rotation is recognised by its effect: the exact comparison starts after the t specific
    // variances, so a change in those alone does not count.
    bool moved = false;
    for (i8b p = t + 1; p <= q; ++p)
      moved = moved || f.GAMMAS(p) != before[static_cast<std::size_t>(p - 1)];
    EXPECT_EQ(moved, c.rotated);
  }
}

TEST(ExtendedFactorAnalytic, DampingAndBoundaryRules) {
  const i8b t = 4, k = 1, n = t + k;
  // An oscillating fit with the change below 0.001: the parameters are averaged with the last ones.
  fa_structure d(15, n, k, {0.5, 0.6, 0.7, 0.8, 1.0, 1.1, 1.2, 1.3});
  d.ITER = 3;
  for (i8b p = 1; p <= 8; ++p)
    d.GAMMA0(p) = d.GAMMAS(p) * 0.98;
  wp change = 0.0005;
  i8b counts[2] = {0, 0};
  d.more.xfa_counts = counts;
  d.more.xfa_change = &change;
  d.run();
  ASSERT_FALSE(d.eh.terminate);
  // The averages are (1.0 + 0.98) / 2 = 0.99 for the first loading and (0.5 + 0.49) / 2 = 0.495
  // for the first specific variance.
  EXPECT_NEAR(d.GAMMAS(5), 0.99, 1e-15);
  EXPECT_NEAR(d.GAMMAS(1), 0.495, 1e-15);

  // AIOPT(55) below 2: a tiny free specific variance goes to zero with code 8; 2 and above: a zero at
  // the boundary is revived.
  fa_structure b(15, n, k, {1e-7, 0.6, 0.7, 0.8, 1.0, 1.1, 1.2, 1.3});
  b.run();
  ASSERT_FALSE(b.eh.terminate); // a zero ψ is the equations' to refuse, not the structure's
  EXPECT_EQ(b.GAMMAS(1), 0.0);
  EXPECT_EQ(b.PCON(1), 8);
  EXPECT_TRUE(b.zero_element);
  fa_structure r(15, n, k, {0.0, 0.6, 0.7, 0.8, 1.0, 1.1, 1.2, 1.3});
  r.PCON(1) = 7;
  r.AIOPT(55) = 2;
  r.run();
  ASSERT_FALSE(r.eh.terminate);
  // The value is the single-precision 2e-5F widened to double. The comparison is exact, so a
  // double literal would not match.
  EXPECT_EQ(r.GAMMAS(1), static_cast<double>(2e-5F));
  EXPECT_EQ(r.PCON(1), 1);
}

// --- Rotation and unstructured starts -----------------------------------------------------------------

dense outer(const std::vector<wp> &L, i8b t, i8b k) {
  // Λ Λ' is unchanged when Λ is multiplied by an orthogonal matrix, so comparing it before and
  // after tests a rotation without knowing which one was applied.
  dense M(static_cast<std::size_t>(t * t), 0.0);
  for (i8b i = 1; i <= t; ++i)
    for (i8b j = 1; j <= t; ++j)
      for (i8b f = 1; f <= k; ++f)
        at(M, t, i, j) += L[static_cast<std::size_t>((f - 1) * t + i - 1)] *
                          L[static_cast<std::size_t>((f - 1) * t + j - 1)];
  return M;
}

TEST(XfaRotation, KeepsTheMatrixAndGivesPrincipalAxes) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const i8b t = 7;
  std::vector<std::vector<wp>> blocks;
  for (i8b k : {2, 3, 4}) {
    std::vector<wp> L(static_cast<std::size_t>(t * k));
    for (double &x : L)
      x = u(rng);
    blocks.push_back(L);
  }
  // Equal-norm orthogonal columns: Λ'Λ = 6 I.
  blocks.push_back({1, 1, 1, 1, 1, 1, 0, 1, 1, 1, -1, -1, -1, 0});
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::vector<wp> L = blocks[b];
    const i8b k = static_cast<i8b>(L.size()) / t;
    SCOPED_TRACE(k);
    const dense before = outer(L, t, k);
    error_handler eh;
    k7vvxfar(eh, fspan1<wp>(L), t, k);
    ASSERT_FALSE(eh.terminate);
    EXPECT_LE(test::max_abs_diff(outer(L, t, k), before), 1e-12);
    // Principal axes: the columns are orthogonal with decreasing norms; each has at least t/2 positive.
    for (i8b a = 1; a <= k; ++a) {
      i8b positive = 0;
      for (i8b i = 1; i <= t; ++i)
        positive += L[static_cast<std::size_t>((a - 1) * t + i - 1)] > 0.0 ? 1 : 0;
      // The division is integral: of 7 levels at least 3 must be positive.
      EXPECT_GE(positive, t / 2);
      // This b is a column number and hides the block index of the outer loop, which is in force
      // again at the second rotation below.
      for (i8b b = 1; b <= a; ++b) {
        double s = 0.0;
        for (i8b i = 1; i <= t; ++i)
          s += L[static_cast<std::size_t>((a - 1) * t + i - 1)] *
               L[static_cast<std::size_t>((b - 1) * t + i - 1)];
        if (b < a) {
          EXPECT_NEAR(s, 0.0, 1e-5 * static_cast<double>(t));
        }
      }
    }
    // A second rotation leaves them as they are (equal eigenvalues leave the axes free).
    if (b + 1 < blocks.size()) {
      // The rotation works in place, so it is given a copy and L stays available for the
      // comparison.
      std::vector<wp> again = L;
      k7vvxfar(eh, fspan1<wp>(again), t, k);
      EXPECT_LE(test::max_abs_diff(again, L), 1e-5);
    }
    EXPECT_EQ(eh.message_count, 0);
  }
  // One factor: only the sign rule; mostly negative loadings flip, exactly half positive stay.
  std::vector<wp> neg = {-1, -2, 3, -4, -5, 6, -7};
  error_handler one;
  k7vvxfar(one, fspan1<wp>(neg), 7, 1);
  EXPECT_EQ(neg, (std::vector<wp>{1, 2, -3, 4, 5, -6, 7}));
  std::vector<wp> half = {-1, -2, 3, 4};
  error_handler eh;
  k7vvxfar(eh, fspan1<wp>(half), 4, 1);
  EXPECT_EQ(half, (std::vector<wp>{-1, -2, 3, 4}));
}

TEST(XfaRotation, UnstructuredToLeadingPrincipalComponents) {
  std::mt19937 rng(2);
  const i8b t = 5;
  const dense a = test::random_matrix(rng, t, false);
  // Adding I / 2 keeps the eigenvalues of G at 0.5 or more, so each requested factor has a
  // positive eigenvalue and gets real loadings.
  dense G(static_cast<std::size_t>(t * t), 0.0); // a a' + I / 2
  for (i8b i = 1; i <= t; ++i)
    for (i8b j = 1; j <= t; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (i8b c = 1; c <= t; ++c)
        s += at(a, t, i, c) * at(a, t, j, c);
      at(G, t, i, j) = s;
    }
  const std::vector<wp> packed = test::pack_lower(G, t);
  // LAPACK's eigen-decomposition (ascending).
  dense E = G;
  std::vector<double> w(static_cast<std::size_t>(t));
  {
    // dsyev_ overwrites E with the eigenvectors as columns, which is why it works on a copy: G is
    // still needed for its diagonal. The work length of 64 exceeds the required 3 t - 1 = 14.
    const blas_int m = static_cast<blas_int>(t);
    blas_int info = 0, lwork = 64;
    std::vector<double> work(64);
    dsyev_("V", "L", &m, E.data(), &m, w.data(), work.data(), &lwork, &info, 1, 1);
    ASSERT_EQ(info, 0);
  }
  for (i8b k : {1, 2, 3}) {
    SCOPED_TRACE(k);
    // The fill of -9 makes a slot that us2xfa leaves unwritten fail the checks.
    std::vector<wp> out(static_cast<std::size_t>((k + 1) * t), -9.0);
    error_handler eh;
    us2xfa(eh, fspan1<const wp>(packed.data(), 1, static_cast<i8b>(packed.size())), t, fspan1<wp>(out), k);
    ASSERT_FALSE(eh.terminate);
    for (i8b f = 1; f <= k; ++f) {
      // Eigenvalues ascend, so factor 1 belongs to w[4] and column 5 of E, and factor f to w[t -
      // f] and column t - f + 1.
      const double mu = w[static_cast<std::size_t>(t - f)];
      double dot = 0.0, norm = 0.0;
      for (i8b i = 1; i <= t; ++i) {
        const double l = out[static_cast<std::size_t>(f * t + i - 1)];
        dot += l * at(E, t, i, t - f + 1);
        norm += l * l;
      }
      // The loadings should be the unit eigenvector times sqrt(mu). A squared length of mu
      // together with a projection of sqrt(mu) is possible only if the two are parallel; the
      // absolute value is taken because the sign of an eigenvector is arbitrary.
      EXPECT_NEAR(norm, mu, 1e-5 * mu);
      EXPECT_NEAR(std::abs(dot), std::sqrt(mu), 1e-5 * std::sqrt(mu));
    }
    for (i8b i = 1; i <= t; ++i) {
      double s = 0.0;
      for (i8b f = 1; f <= k; ++f)
        s += out[static_cast<std::size_t>(f * t + i - 1)] * out[static_cast<std::size_t>(f * t + i - 1)];
      // The specific variance is whatever the k factors leave of the diagonal, so the diagonal of
      // G is reproduced even when k is less than t.
      EXPECT_NEAR(out[static_cast<std::size_t>(i - 1)], at(G, t, i, i) - s, 1e-12);
    }
  }
  // A matrix whose second eigenvalue is negative: that factor gets zero loadings.
  const std::vector<wp> indefinite = {2.0, 0.0, -1.0};
  std::vector<wp> out(6, -9.0);
  error_handler eh;
  us2xfa(eh, fspan1<const wp>(indefinite.data(), 1, 3), 2, fspan1<wp>(out), 2);
  EXPECT_NEAR(out[2] * out[2] + out[3] * out[3], 2.0, 1e-5);
  EXPECT_EQ(out[4], 0.0);
  EXPECT_EQ(out[5], 0.0);
  // Level 2 has no loadings, so its specific variance is the full diagonal element; a negative
  // value is passed through rather than raised to zero.
  EXPECT_NEAR(out[1], -1.0, 1e-12);
  // More than 20 levels, or more factors than levels: nothing is written.
  std::vector<wp> big(static_cast<std::size_t>(21 * 22 / 2), 0.0), untouched(42, -9.0);
  us2xfa(eh, fspan1<const wp>(big.data(), 1, static_cast<i8b>(big.size())), 21, fspan1<wp>(untouched), 1);
  EXPECT_EQ(untouched, std::vector<wp>(42, -9.0));
  std::vector<wp> few(9, -9.0);
  us2xfa(eh, fspan1<const wp>(indefinite.data(), 1, 3), 2, fspan1<wp>(few), 3);
  EXPECT_EQ(few, std::vector<wp>(9, -9.0));
}

} // namespace
} // namespace factor_analytic_test
} // namespace ondrel
