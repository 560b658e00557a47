// The diagonal, unstructured, Cholesky and antedependence structures through the evaluation driver:
// every matrix read back through the row server and checked against V formed densely from the
// parameters (LAPACK inverses, central differences for the derivatives).
#include "engine/structures/k7vvsf.hpp"

#include "engine/structures/k7vvrw.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/communication_type.hpp"

#include "dense_oracle.hpp"
#include "structure_driver_arrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace unstructured_structures_test {
namespace {

using test::at;
using test::dense;

// One structure in the driver, with one trait and one residual section unless set otherwise.
struct one_structure : test::structure_driver_arrays {
  one_structure(i8b klass, i8b n, const std::vector<wp> &g, i8b band = 0, i8b factor_form = 1)
      : structure_driver_arrays(klass, n, g, static_cast<i8b>(g.size())) {
    ITER = 2;
    STRUC(6, 1) = band;
    STRUC(8, 1) = factor_form;
  }
  std::vector<wp> parameters() const { return std::vector<wp>(GAMMAS.data(), GAMMAS.data() + GAMMAS.size()); }

  // The matrix of a reference (three slots of a reference column), row by row from the server.
  dense matrix(const farray2<i8b> &refs, i8b row, i8b col, i8b n) {
    dense m(static_cast<std::size_t>(n * n), 0.0);
    const i8b ref[3] = {refs(row, col), refs(row + 1, col), refs(row + 2, col)};
    std::vector<wp> v(static_cast<std::size_t>(n));
    std::vector<i8b> c(static_cast<std::size_t>(n));
    k7vvar_cursors cursors;
    for (i8b r = 1; r <= n; ++r) {
      i8b count = 0, index = r - 1;
      k7vvrw(eh, fspan1<wp>(v.data(), 1, n), fspan1<i8b>(c.data(), 1, n), count, index, n,
             fspan1<const i8b>(ref, 1, 3), fspan2<const i8b>(STRUC.data(), 1, 16, 1, 1), work, 0, nullptr, known,
             cursors);
      EXPECT_FALSE(eh.terminate) << "kind " << ref[0];
      for (i8b k = 0; k < count; ++k)
        at(m, n, r, c[static_cast<std::size_t>(k)]) = v[static_cast<std::size_t>(c[static_cast<std::size_t>(k)] - 1)];
    }
    return m;
  }
  bool has(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text)
        return true;
    return false;
  }
  i8b count_of(const std::string &text) const {
    i8b c = 0;
    for (i8b i = 1; i <= eh.message_count; ++i)
      c += eh.msg(i).message == text ? 1 : 0;
    return c;
  }
};

// --- V formed densely from the parameters --------------------------------------------------------------

dense unit_lower(const std::vector<wp> &g, i8b n) {
  dense L(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i) {
    at(L, n, i, i) = 1.0;
    for (i8b j = 1; j < i; ++j)
      at(L, n, i, j) = g[static_cast<std::size_t>(packed_index(i, j) - 1)];
  }
  return L;
}

// L' D L (transposed: L D L') with the pivots of the packed parameters.
dense ldl(const std::vector<wp> &g, i8b n, bool transposed) {
  const dense L = unit_lower(g, n);
  dense V(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      for (i8b k = 1; k <= n; ++k) {
        const wp d = g[static_cast<std::size_t>(packed_index(k, k) - 1)];
        V[static_cast<std::size_t>((i - 1) + (j - 1) * n)] +=
            transposed ? at(L, n, i, k) * d * at(L, n, j, k) : at(L, n, k, i) * d * at(L, n, k, j);
      }
  return V;
}

using former = std::function<dense(const std::vector<wp> &, i8b)>;

dense diag_v(const std::vector<wp> &g, i8b n) {
  dense V(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    at(V, n, i, i) = g[static_cast<std::size_t>(i - 1)];
  return V;
}
dense us_v(const std::vector<wp> &g, i8b n) {
  return test::unpack(g, n);
}
dense chol_v(const std::vector<wp> &g, i8b n) {
  return ldl(g, n, true);
}
dense ante_v(const std::vector<wp> &g, i8b n) {
  return test::inverse(ldl(g, n, false), n);
}

double cholesky_log_det(dense a, i8b n) {
  const blas_int m = static_cast<blas_int>(n);
  blas_int info = 0;
  dpotrf_("L", &m, a.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  double s = 0.0;
  for (i8b i = 1; i <= n; ++i)
    s += 2.0 * std::log(at(a, n, i, i));
  return s;
}

void expect_near(const dense &got, const dense &want, double tol, const std::string &what) {
  double scale = 1.0;
  for (double w : want)
    scale = std::max(scale, std::abs(w));
  EXPECT_LE(test::max_abs_diff(got, want), tol * scale) << what;
}

// V, V^-1, log|V|, and per parameter the rows of dV/dθ and V^-1 (dV/dθ) V^-1 and d log|V| / dθ, each
// against the dense forms (central differences of V(θ) and log|V(θ)|).
void expect_dense_agreement(one_structure &f, const former &form, i8b n) {
  const std::vector<wp> g = f.parameters();
  const dense V = form(g, n), Vi = test::inverse(V, n);
  expect_near(f.matrix(f.STRREF, 7, 1, n), V, 1e-12, "V");
  expect_near(f.matrix(f.STRREF, 10, 1, n), Vi, 1e-10, "V^-1");
  EXPECT_NEAR(f.STRLDET(1), cholesky_log_det(V, n), 1e-10);
  for (i8b p = 1; p <= static_cast<i8b>(g.size()); ++p) {
    SCOPED_TRACE("parameter " + std::to_string(p));
    const double h = 1e-5 * std::max(1.0, std::abs(g[static_cast<std::size_t>(p - 1)]));
    std::vector<wp> up = g, down = g;
    up[static_cast<std::size_t>(p - 1)] += h;
    down[static_cast<std::size_t>(p - 1)] -= h;
    const dense Vu = form(up, n), Vd = form(down, n);
    dense dV(V.size());
    for (std::size_t k = 0; k < V.size(); ++k)
      dV[k] = (Vu[k] - Vd[k]) / (2.0 * h);
    expect_near(f.matrix(f.GAMREF, 1, p, n), dV, 1e-8, "dV");
    expect_near(f.matrix(f.GAMREF, 4, p, n), test::multiply(test::multiply(Vi, dV, n), Vi, n), 1e-8,
                "V^-1 dV V^-1");
    EXPECT_NEAR(f.DLDET(p), (cholesky_log_det(Vu, n) - cholesky_log_det(Vd, n)) / (2.0 * h), 1e-8);
  }
}

std::vector<wp> random_factors(std::mt19937 &rng, i8b n) {
  std::uniform_real_distribution<double> pivot(0.5, 2.0), off(-0.8, 0.8);
  std::vector<wp> g;
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      g.push_back(i == j ? pivot(rng) : off(rng));
  return g;
}

// --- Dense agreement ---------------------------------------------------------------------------------------

TEST(StructureForms, DiagonalWithAZeroElement) {
  one_structure f(8, 4, {2.0, 0.0, 0.5, 3.0});
  f.ITER = 1;
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.PCON(2), 4); // a zero in iteration 1 is fixed
  EXPECT_NEAR(f.STRLDET(1), std::log(2.0 * 0.5 * 3.0), 1e-14);
  EXPECT_EQ(f.DLDET(2), 0.0);
  const dense V = f.matrix(f.STRREF, 7, 1, 4), Vi = f.matrix(f.STRREF, 10, 1, 4);
  for (i8b i = 1; i <= 4; ++i) {
    const double d = f.GAMMAS(i);
    EXPECT_EQ(at(V, 4, i, i), d);
    EXPECT_EQ(at(Vi, 4, i, i), d == 0.0 ? 0.0 : 1.0 / d); // the zero's inverse row is empty
    EXPECT_EQ(f.DLDET(i), d == 0.0 ? 0.0 : 1.0 / d);
  }
  // The other elements against the dense forms, without the zero.
  one_structure g(8, 3, {2.0, 0.5, 3.0});
  g.run();
  ASSERT_FALSE(g.eh.terminate);
  expect_dense_agreement(g, diag_v, 3);
}

TEST(StructureForms, UnstructuredOfOrdersOneToSix) {
  std::mt19937 rng(3);
  for (i8b n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const dense a = test::random_matrix(rng, n, false);
    std::vector<wp> g; // A A' + I, packed
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        double s = (i == j) ? 1.0 : 0.0;
        for (i8b k = 1; k <= n; ++k)
          s += at(a, n, i, k) * at(a, n, j, k);
        g.push_back(s);
      }
    one_structure f(9, n, g);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    expect_dense_agreement(f, us_v, n);
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j)
        EXPECT_EQ(f.PTYPE(packed_index(i, j)), i == j ? 2 : 4);
  }
}

TEST(StructureForms, CholeskyAndAntedependenceFromRandomFactors) {
  std::mt19937 rng(7);
  for (i8b n = 2; n <= 5; ++n) {
    for (const i8b klass : {11, 12}) {
      SCOPED_TRACE((klass == 11 ? "CHOL " : "ANTE ") + std::to_string(n));
      one_structure f(klass, n, random_factors(rng, n));
      f.run();
      ASSERT_FALSE(f.eh.terminate);
      expect_dense_agreement(f, klass == 11 ? former(chol_v) : former(ante_v), n);
    }
  }
}

// --- Starting values, bands and the repairs of the factor structures ----------------------------------------

TEST(FactorStructures, StartsBandsPivotsAndBounds) {
  struct factor_case {
    const char *what;
    i8b klass, n, band, factor_form, iter;
    std::vector<wp> g;
    std::vector<wp> after;     // parameters after the evaluation (empty: not checked)
    std::vector<i8b> codes;    // constraint codes after (empty: not checked)
  };
  const factor_case cases[] = {
      {"CHOL start ((4, 2), (2, 5))", 11, 2, 2, 0, 1, {4, 2, 5}, {4, 0.5, 4}, {}},
      {"ANTE start ((4, 2), (2, 5))", 12, 2, 2, 0, 1, {4, 2, 5}, {0.25, -0.5, 0.25}, {}},
      {"CHOL band 2 of order 4",
       11, 4, 2, 0, 1,
       {4, 1, 4, 1, 1, 4, 1, 1, 1, 4},
       {},
       {1, 1, 1, 4, 1, 1, 4, 4, 1, 1}},
      {"CHOL pivot 5e-7", 11, 3, 0, 1, 2, {1, 0.3, 5e-7, 0.2, 0.4, 2}, {1, 0.3, 5e-7, 0.2, 0, 2}, {1, 1, 4, 1, 4, 1}},
      {"ANTE pivot 250000", 12, 2, 0, 1, 2, {250000, 0.1, 1}, {100000, 0.1, 1}, {5, 1, 1}},
  };
  for (const factor_case &c : cases) {
    SCOPED_TRACE(c.what);
    one_structure f(c.klass, c.n, c.g, c.band, c.factor_form);
    f.ITER = c.iter;
    f.run();
    ASSERT_FALSE(f.eh.terminate) << f.eh.msg(f.eh.message_count).message;
    const std::vector<wp> got = f.parameters();
    for (std::size_t k = 0; k < c.after.size(); ++k)
      EXPECT_NEAR(got[k], c.after[k], 1e-14) << "parameter " << k + 1;
    for (std::size_t k = 0; k < c.codes.size(); ++k)
      EXPECT_EQ(f.PCON(static_cast<i8b>(k + 1)), c.codes[k]) << "parameter " << k + 1;
    if (c.band == 2 && c.n == 4) {
      for (i8b k : {4, 7, 8})
        EXPECT_EQ(got[static_cast<std::size_t>(k - 1)], 0.0) << "element " << k;
    }
    if (c.iter == 1) {
      EXPECT_EQ(f.PTYPE(1), 7);
    }
  }
}

TEST(FactorStructures, FailuresAndOrderOne) {
  { // a start with a negative eigenvalue: 13 rescalings announced, the 14th factorisation fails
    one_structure f(11, 2, {1, 5, 1}, 0, 0);
    f.ITER = 1;
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.count_of("Rescale initial matrix for ANTE to make it PD"), 13);
    // The class value carries the attempts, so the driver words it as its classes above 25.
    EXPECT_EQ(f.eh.msg(f.eh.message_count).message, "Failed absorbing C matrix");
    EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 1124);
  }
  { // ANTE start not positive definite: at once
    one_structure f(12, 2, {1, 5, 1}, 0, 0);
    f.ITER = 1;
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 1121);
  }
  { // wrong parameter count
    one_structure f(12, 3, {1, 0, 1});
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 1120);
  }
  { // order one: evaluated again as an identity
    one_structure f(11, 1, {2.5});
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.STRUC(3, 1), 0);
    EXPECT_NEAR(f.STRLDET(1), std::log(2.5), 1e-14);
  }
}

// --- The DIAG boundary rule and the US repairs ---------------------------------------------------------

TEST(DiagonalStructure, BoundaryRuleFollowsItsSwitch) {
  for (const bool rule_off : {false, true}) {
    SCOPED_TRACE(rule_off);
    one_structure f(8, 2, {0.05, 1.0});
    f.ITER = 5;
    f.GAMMA0(1) = 1.0;
    f.PCON(1) = 7;
    f.more.boundary_rule = rule_off;
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.GAMMAS(1), rule_off ? 0.05 : 0.0);
    EXPECT_EQ(f.zero_element, !rule_off);
    EXPECT_EQ(f.has("Element of DIAG structure set to 0.0 at iteration 5"), !rule_off);
  }
  one_structure f(8, 3, {1.0, 1.0}); // count differs from the order
  f.run();
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 1008);
}

TEST(UnstructuredStructure, RepairsInIterationOneAndStepBacksLater) {
  { // zero covariances start at 1e-5 v_ii unless fixed
    one_structure f(9, 3, {2, 0, 3, 0, 0, 4});
    f.ITER = 1;
    f.PCON(4) = 4;
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    const wp e = static_cast<wp>(0.0000099999997F);
    EXPECT_EQ(f.parameters(), (std::vector<wp>{2, e * 3, 3, 0, e * 4, 4}));
  }
  { // a negative variance in iteration 1 is inflated until the matrix factorises
    one_structure f(9, 2, {-1, 0.1, 1});
    f.ITER = 1;
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.count_of("US matrix is not positive definite!"), 1);
    const std::string &line = f.eh.msg(2).message;
    EXPECT_EQ(line.rfind("Modified NPD matrix in structure 1 begins: ", 0), 0u) << line;
    EXPECT_NE(line.find("-1.00"), std::string::npos) << line;
    EXPECT_NE(line.find("0.100"), std::string::npos) << line;
    EXPECT_EQ(f.GAMMAS(1), static_cast<wp>(0.55000001192F));
    EXPECT_EQ(f.GAMMAS(3), static_cast<wp>(1.1000000238F));
  }
  { // a non-finite parameter cannot be repaired
    one_structure f(9, 2, {1, NAN, 1});
    f.ITER = 1;
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.eh.msg(f.eh.message_count).message, "Variance structure is not positive definite");
  }
  { // iteration 4: stepped back nine times, the tenth step-back ends the evaluation
    one_structure f(9, 2, {1, 2, 1});
    f.ITER = 4;
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.count_of("NonPosDef US matrix modified at iteration 4"), 10);
    EXPECT_EQ(f.eh.msg(f.eh.message_count).iv, 1009);
  }
}

// --- A multivariate residual US by missing-trait pattern ------------------------------------------------

TEST(UnstructuredPatterns, EachPatternGetsTheInverseOfItsPresentTraits) {
  const std::vector<wp> g{4.0, 1.0, 3.0, 0.5, 0.8, 2.0};
  const i8b n = 3;
  const dense V = test::unpack(g, n);
  const i8b bits[] = {7, 5, 3, 6};
  const i8b weight[] = {2, 3, 1, 4};
  std::vector<i8b> rec(20, 0);
  for (std::size_t r = 0; r < 4; ++r) {
    rec[r * 5] = bits[r];
    rec[r * 5 + 1] = 100000000 + weight[r];
  }
  // A residual US of the three traits with the four records.
  const auto with_records = [&](one_structure &x) {
    x.NTRAIT = 3;
    x.more.NSPAT = 4;
    x.more.missing_patterns = fspan2<i8b>(rec.data(), 1, 5, 1, 4);
    x.run();
  };
  one_structure f(9, n, g);
  with_records(f);
  ASSERT_FALSE(f.eh.terminate);
  double log_det = 0.0;
  std::vector<double> dlog(6, 0.0);
  for (std::size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(bits[r]);
    std::vector<std::int64_t> present;
    for (i8b i = 1; i <= n; ++i)
      if ((bits[r] >> (n - i)) & 1)
        present.push_back(i);
    const i8b m = static_cast<i8b>(present.size());
    const dense sub = test::submatrix(V, n, present), subi = test::inverse(sub, m);
    log_det += weight[r] * cholesky_log_det(sub, m);
    dense full(static_cast<std::size_t>(n * n), 0.0);
    for (i8b a = 1; a <= m; ++a)
      for (i8b b = 1; b <= m; ++b)
        at(full, n, present[a - 1], present[b - 1]) = at(subi, m, a, b);
    EXPECT_EQ(rec[r * 5 + 2], 9);
    EXPECT_EQ(rec[r * 5 + 3], 0);
    const farray2<i8b> ref = [&] {
      farray2<i8b> x(1, 3, 1, 1);
      x(1, 1) = 9;
      x(2, 1) = 0;
      x(3, 1) = rec[r * 5 + 4];
      return x;
    }();
    expect_near(f.matrix(ref, 1, 1, n), full, 1e-12, "pattern inverse");
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j)
        dlog[static_cast<std::size_t>(packed_index(i, j) - 1)] += weight[r] * (i == j ? 1.0 : 2.0) * at(full, n, i, j);
  }
  EXPECT_NEAR(f.STRLDET(1), log_det, 1e-12);
  for (i8b k = 1; k <= 6; ++k)
    EXPECT_NEAR(f.DLDET(k), dlog[static_cast<std::size_t>(k - 1)], 1e-12) << k;
  EXPECT_EQ(f.STRREF(7, 1), 0);
  EXPECT_EQ(f.STRREF(9, 1), 5);
  EXPECT_EQ(f.STRREF(12, 1), rec[3 * 5 + 4]);

  // Records of another structure only: done without pattern terms or scale terms.
  for (std::size_t r = 0; r < 4; ++r)
    rec[r * 5 + 1] = 200000000 + weight[r];
  one_structure other(9, n, g);
  with_records(other);
  ASSERT_FALSE(other.eh.terminate);
  EXPECT_EQ(other.STRREF(7, 1), 9);
}

} // namespace
} // namespace unstructured_structures_test
} // namespace ondrel
