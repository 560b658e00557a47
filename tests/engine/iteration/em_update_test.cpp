// The EM updates of unstructured variance matrices against dense computations written here with
// LAPACK: the packed kernels, and the EM step of a US(2) matrix crossed with an identity of 30 levels
// on simulated data, whose inverse coefficient matrix is formed densely and handed over as the
// selected inverse.
#include "../../api/dense_reml_oracle.hpp"
#include "engine/iteration/em_kernels.hpp"
#include "engine/iteration/k7vemu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

extern "C" {
void dgesv_(const int *n, const int *nrhs, double *a, const int *lda, int *ipiv, double *b, const int *ldb,
            int *info);
}

namespace ondrel {
namespace em_update_test {
namespace {

using oracle::matrix;

i8b pk(i8b i, i8b k) {
  return i >= k ? i * (i - 1) / 2 + k : k * (k - 1) / 2 + i;
}

std::vector<double> packed(const matrix &a) {
  std::vector<double> p;
  for (int i = 0; i < a.rows; ++i)
    for (int k = 0; k <= i; ++k)
      p.push_back(a(i, k));
  return p;
}

matrix unpacked(const std::vector<double> &p, int n) {
  matrix a(n, n);
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= n; ++k)
      a(i - 1, k - 1) = p[static_cast<std::size_t>(pk(i, k) - 1)];
  return a;
}

matrix random_spd(std::mt19937 &rng, int n) {
  std::normal_distribution<double> z;
  matrix b(n, n);
  for (double &v : b.a)
    v = z(rng);
  matrix a = oracle::multiply(b, b, true);
  for (int i = 0; i < n; ++i)
    a(i, i) += n;
  return a;
}

matrix transpose(const matrix &a) {
  matrix t(a.cols, a.rows);
  for (int i = 0; i < a.rows; ++i)
    for (int k = 0; k < a.cols; ++k)
      t(k, i) = a(i, k);
  return t;
}

void expect_near(const std::vector<double> &got, const std::vector<double> &want, double tol,
                 const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], tol * std::max(1.0, std::abs(want[k]))) << what << " element " << k + 1;
}

// The four kernels on random matrices of orders 1, 3 and 6.
TEST(EmKernels, PackedProductsAndSolveMatchDenseAlgebra) {
  std::mt19937 rng(101);
  std::normal_distribution<double> z;
  for (const int n : {1, 3, 6}) {
    SCOPED_TRACE(n);
    const matrix G = random_spd(rng, n), X = random_spd(rng, n), A = random_spd(rng, n);
    error_handler eh;
    std::vector<double> P(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
    const std::vector<double> g = packed(G), x = packed(X);
    k7vemp(eh, fspan1<wp>(P), fspan1<const wp>(g), fspan1<const wp>(x), n);
    ASSERT_FALSE(eh.terminate);
    expect_near(P, packed(oracle::multiply(oracle::multiply(G, X), G)), 1e-12, "G X G");

    std::vector<double> v(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n), std::nan(""));
    for (double &e : v)
      e = z(rng);
    const std::vector<double> a = packed(A);
    k7vems(fspan1<const wp>(a), fspan1<const wp>(v), fspan1<wp>(y), n);
    matrix vm(n, 1);
    vm.a = v;
    expect_near(y, oracle::multiply(A, vm).a, 1e-12, "A x over a y of NaN");

    std::vector<double> b = v, work = a;
    EXPECT_TRUE(k7vemb(fspan1<wp>(b), fspan1<wp>(work), n));
    expect_near(b, oracle::cholesky(A).solve(vm).a, 1e-10, "A x = b");

    matrix Pm(n, n);
    for (double &e : Pm.a)
      e = z(rng);
    std::vector<double> s = packed(X);
    k7vemm(eh, fspan1<const wp>(Pm.a), fspan1<wp>(s), n);
    ASSERT_FALSE(eh.terminate);
    expect_near(s, packed(oracle::multiply(oracle::multiply(Pm, X), transpose(Pm))), 1e-12, "P S P'");
  }
}

// A diagonal system is solved whatever its pivots; a zero pivot is reported instead of giving inf or
// NaN (the PX step is then left out). The EM step of a scalar with one level is g + 2g²d.
TEST(EmKernels, SolveEdgesAndScalarStep) {
  std::vector<double> b = {1.0, 2.0, 3.0}, a = {4.0, 0.0, 1e-10, 0.0, 0.0, 2.0};
  EXPECT_TRUE(k7vemb(fspan1<wp>(b), fspan1<wp>(a), 3));
  EXPECT_DOUBLE_EQ(b[0], 0.25);
  EXPECT_DOUBLE_EQ(b[1], 2e10);
  EXPECT_DOUBLE_EQ(b[2], 1.5);
  std::vector<double> c = {1.0, 2.0, 3.0}, s = {4.0, 1.0, 0.0, 0.5, 0.0, 2.0};
  EXPECT_FALSE(k7vemb(fspan1<wp>(c), fspan1<wp>(s), 3));

  error_handler eh;
  const std::vector<double> g = {0.7}, d = {0.3};
  std::vector<double> out = {0.0};
  ASSERT_TRUE(em_basic_step(eh, fspan1<wp>(out), fspan1<const wp>(d), fspan1<const wp>(g), 1, 1.0));
  EXPECT_NEAR(out[0], 0.7 + 2 * 0.49 * 0.3, 1e-15);
}

// y = μ_trait + u(level, trait) + e, two traits, 30 levels, σ² = 1, u ~ N(0, G0 ⊗ I). The mixed-model
// equations are the response row, the two trait means, then the 60 effects, traits outermost.
constexpr int traits = 2, levels = 30, neq = 1 + traits + traits * levels;

struct us_by_identity {
  matrix G0 = matrix(traits, traits);
  matrix X, Z;
  std::vector<double> y;
  matrix Cinv;                // inverse of the coefficient matrix (fixed and random equations)
  std::vector<double> sol;    // its solutions
  std::vector<double> scores; // REML scores of G0's elements at G0 (dense, from P)
  std::vector<double> dense;  // the bordered inverse as the selected-inverse store (order neq)
  std::vector<double> SOLS;   // solutions of the store, scaled by √S2
  static constexpr double S2 = 2.5;

  explicit us_by_identity(const std::vector<double> &g0) {
    G0 = unpacked(g0, traits);
    std::mt19937 rng(4242);
    std::normal_distribution<double> z;
    std::vector<std::array<int, 2>> cell; // (level, trait) of each record
    for (int l = 0; l < levels; ++l)
      for (int j = 0; j < traits; ++j)
        for (int r = 0; r < 1 + (l + j) % 3; ++r)
          cell.push_back({l, j});
    const int n = static_cast<int>(cell.size());
    X = matrix(n, traits);
    Z = matrix(n, traits * levels);
    std::vector<double> u(traits * levels);
    for (int l = 0; l < levels; ++l) {
      const double a = z(rng), b = z(rng);
      u[static_cast<std::size_t>(l)] = 1.1 * a;
      u[static_cast<std::size_t>(levels + l)] = 0.5 * a + 0.8 * b;
    }
    for (int i = 0; i < n; ++i) {
      const int l = cell[static_cast<std::size_t>(i)][0], j = cell[static_cast<std::size_t>(i)][1];
      X(i, j) = 1.0;
      Z(i, j * levels + l) = 1.0;
      y.push_back(3.0 + j + u[static_cast<std::size_t>(j * levels + l)] + z(rng));
    }
    // C = [X'X X'Z; Z'X Z'Z + G0⁻¹ ⊗ I].
    const int p = traits, m = traits * levels;
    matrix W(n, p + m);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < p; ++k)
        W(i, k) = X(i, k);
      for (int k = 0; k < m; ++k)
        W(i, p + k) = Z(i, k);
    }
    matrix C = oracle::multiply(W, W, true);
    const matrix Gi = oracle::cholesky(G0).inverse();
    for (int l = 0; l < levels; ++l)
      for (int j = 0; j < traits; ++j)
        for (int k = 0; k < traits; ++k)
          C(p + j * levels + l, p + k * levels + l) += Gi(j, k);
    Cinv = oracle::cholesky(C).inverse();
    matrix ym(n, 1);
    ym.a = y;
    sol = oracle::multiply(Cinv, oracle::multiply(W, ym, true)).a;
    // The store: the response row first, with a unit diagonal nobody reads.
    matrix B(neq, neq);
    B(0, 0) = 1.0;
    for (int i = 0; i < p + m; ++i)
      for (int k = 0; k < p + m; ++k)
        B(i + 1, k + 1) = Cinv(i, k);
    dense = packed(B);
    SOLS.assign(1, 0.0);
    for (const double s : sol)
      SOLS.push_back(s * std::sqrt(S2));
    // Scores: −½ tr(P V_θ) + ½ y'P V_θ P y, V = Z (G0 ⊗ I) Z' + I.
    matrix V(n, n);
    for (int i = 0; i < n; ++i) {
      V(i, i) += 1.0;
      for (int k = 0; k < n; ++k) {
        const int li = cell[static_cast<std::size_t>(i)][0], lk = cell[static_cast<std::size_t>(k)][0];
        if (li == lk)
          V(i, k) += G0(cell[static_cast<std::size_t>(i)][1], cell[static_cast<std::size_t>(k)][1]);
      }
    }
    const matrix Vi = oracle::cholesky(V).inverse();
    const matrix VX = oracle::multiply(Vi, X);
    const matrix XVXi = oracle::cholesky(oracle::multiply(X, VX, true)).inverse();
    matrix P = Vi;
    const matrix corr = oracle::multiply(oracle::multiply(VX, XVXi), transpose(VX));
    for (std::size_t k = 0; k < P.a.size(); ++k)
      P.a[k] -= corr.a[k];
    const matrix Py = oracle::multiply(P, ym);
    for (int a = 0; a < traits; ++a)
      for (int b = 0; b <= a; ++b) {
        matrix Vt(n, n);
        for (int i = 0; i < n; ++i)
          for (int k = 0; k < n; ++k) {
            const int li = cell[static_cast<std::size_t>(i)][0], lk = cell[static_cast<std::size_t>(k)][0];
            const int ti = cell[static_cast<std::size_t>(i)][1], tk = cell[static_cast<std::size_t>(k)][1];
            if (li == lk && ((ti == a && tk == b) || (ti == b && tk == a)))
              Vt(i, k) = 1.0;
          }
        const matrix VtPy = oracle::multiply(Vt, Py);
        double quad = 0.0;
        for (int i = 0; i < n; ++i)
          quad += Py(i, 0) * VtPy(i, 0);
        scores.push_back(-0.5 * oracle::trace_of_product(P, Vt) + 0.5 * quad);
      }
  }

  // û_l and C_l of level l (0-based).
  matrix level_block(int l) const {
    matrix c(traits, traits);
    for (int j = 0; j < traits; ++j)
      for (int k = 0; k < traits; ++k)
        c(j, k) = Cinv(traits + j * levels + l, traits + k * levels + l);
    return c;
  }
  matrix level_effects(int l) const {
    matrix u(traits, 1);
    for (int j = 0; j < traits; ++j)
      u(j, 0) = sol[static_cast<std::size_t>(traits + j * levels + l)];
    return u;
  }
  // (1/q) Σ (û û' + C_l): the textbook EM step at G0.
  matrix textbook() const {
    matrix t(traits, traits);
    for (int l = 0; l < levels; ++l) {
      const matrix c = level_block(l), u = level_effects(l);
      for (int j = 0; j < traits; ++j)
        for (int k = 0; k < traits; ++k)
          t(j, k) += (c(j, k) + u(j, 0) * u(k, 0)) / levels;
    }
    return t;
  }
};

// Made once: the dense scores take a while.
const us_by_identity &fixture() {
  static const us_by_identity f({1.0, 0.4, 0.8});
  return f;
}

// The update's arrays around the fixture: parameters 1-3 the US matrix, 4 another free parameter.
struct em_arrays {
  farray1<wp> E, E0, SCORES, S;
  farray2<i8b> AIMAP, STRUC;
  farray1<i8b> PCON, RLEVEL, TYFACT;
  i8b MAXCHG = 0, em_count = 0;
  k7vupd_em_context em;
  error_handler eh;

  em_arrays(const us_by_identity &f, const std::vector<double> &e0) {
    E.allocate(1, 4, 0.0);
    E0.allocate(1, 4, 0.0);
    SCORES.allocate(1, 4, 0.0);
    S.allocate(1, 10, 0.0);
    PCON.allocate(1, 4, 1);
    AIMAP.allocate(1, 2, 1, 4);
    for (i8b k = 1; k <= 4; ++k) {
      AIMAP(1, k) = AIMAP(2, k) = k;
      E(k) = E0(k) = k <= 3 ? e0[static_cast<std::size_t>(k - 1)] : 0.5;
      SCORES(k) = k <= 3 ? f.scores[static_cast<std::size_t>(k - 1)] : 0.3;
    }
    const double ai[10] = {5.0, 1.0, 4.0, 0.5, 0.2, 3.0, 0.7, -0.4, 0.9, 6.0};
    for (i8b k = 1; k <= 10; ++k)
      S(k) = ai[k - 1];
    STRUC.allocate(1, 15, 1, 2);
    for (i8b r = 1; r <= 15; ++r)
      STRUC(r, 1) = STRUC(r, 2) = 0;
    STRUC(1, 1) = traits;
    STRUC(2, 1) = 3;
    STRUC(3, 1) = 9;
    STRUC(4, 1) = 1;
    STRUC(15, 1) = 1;
    STRUC(1, 2) = levels;
    STRUC(15, 2) = 1;
    RLEVEL.allocate(1, 2);
    RLEVEL(1) = traits;
    RLEVEL(2) = traits * levels;
    TYFACT.allocate(1, 2);
    TYFACT(1) = 0;
    TYFACT(2) = 20001;
    em.eq.NEQ = neq;
    em.eq.NDENSE = neq;
    em.dense = fspan1<const wp>(f.dense);
    em.SOLS = f.SOLS.data();
    em.eq.NT = 2;
    em.eq.term_sizes = RLEVEL;
    em.eq.term_links = TYFACT;
    em.S2 = us_by_identity::S2;
  }
  void run(i8b m, i8b PF = 0) {
    k7vemu_arrays u{E, E0, SCORES, S, AIMAP, PCON, MAXCHG, 4, STRUC};
    k7vemu(eh, em, m, em_count, PF, u);
  }
  std::vector<double> block() const { return {E(1), E(2), E(3)}; }
};

// The single step is the textbook EM step (1/q) Σ (û û' + C_l) at G0, the scores being the dense
// REML ones; the other free parameter's score moves along the AI matrix by the change.
TEST(EmUpdate, SingleStepIsTheTextbookEmStep) {
  const std::vector<double> g0 = {1.0, 0.4, 0.8};
  const us_by_identity &f = fixture();
  em_arrays a(f, g0);
  a.run(5);
  ASSERT_FALSE(a.eh.terminate);
  expect_near(a.block(), packed(f.textbook()), 1e-10, "E");
  EXPECT_EQ(a.E(4), 0.5);
  EXPECT_EQ(a.em_count, 1);
  EXPECT_EQ(a.MAXCHG, 3);
  for (i8b k = 1; k <= 4; ++k)
    EXPECT_EQ(a.PCON(k), k <= 3 ? 61 : 1);
  double s4 = 0.3;
  for (i8b k = 1; k <= 3; ++k)
    s4 -= a.S(pk(4, k)) * (a.E(k) - g0[static_cast<std::size_t>(k - 1)]);
  EXPECT_NEAR(a.SCORES(4), s4, 1e-14);
}

// The cycles on the level statistics y_l = C_l⁻¹ û_l, D_l = C_l⁻¹ − G0⁻¹, computed here with LAPACK:
// G_t⁻¹ → C = (D_l + G_t⁻¹)⁻¹, û = C y_l, G_{t+1} = (1/q) Σ (û û' + C); with PX-EM also Λ from
// Σ (M3_l ⊗ D_l) vec Λ = vec Σ y_l û' (dgesv) and G_{t+1} := Λ G_{t+1} Λ'.
matrix dense_cycles(const us_by_identity &f, int m) {
  const matrix G0i = oracle::cholesky(f.G0).inverse();
  std::vector<matrix> y, D;
  for (int l = 0; l < levels; ++l) {
    const matrix ci = oracle::cholesky(f.level_block(l)).inverse();
    y.push_back(oracle::multiply(ci, f.level_effects(l)));
    matrix d = ci;
    for (std::size_t k = 0; k < d.a.size(); ++k)
      d.a[k] -= G0i.a[k];
    D.push_back(d);
  }
  const bool px = m % 2 == 0;
  matrix G = m == 6 ? f.G0 : f.textbook();
  const int count = m >= 6 ? 1 : 10, n2 = traits * traits;
  for (int t = 0; t < count; ++t) {
    const matrix Gi = oracle::cholesky(G).inverse();
    matrix T(traits, traits), M1(traits, traits), M2(n2, n2);
    for (int l = 0; l < levels; ++l) {
      matrix a = D[static_cast<std::size_t>(l)];
      for (std::size_t k = 0; k < a.a.size(); ++k)
        a.a[k] += Gi.a[k];
      const matrix C = oracle::cholesky(a).inverse();
      const matrix u = oracle::multiply(C, y[static_cast<std::size_t>(l)]);
      matrix M3(traits, traits);
      for (int j = 0; j < traits; ++j)
        for (int k = 0; k < traits; ++k) {
          M3(j, k) = C(j, k) + u(j, 0) * u(k, 0);
          T(j, k) += M3(j, k);
          M1(j, k) += y[static_cast<std::size_t>(l)](j, 0) * u(k, 0);
        }
      for (int j = 0; j < traits; ++j)
        for (int k = 0; k < traits; ++k)
          for (int r = 0; r < traits; ++r)
            for (int c = 0; c < traits; ++c)
              M2(j * traits + r, k * traits + c) += M3(j, k) * D[static_cast<std::size_t>(l)](r, c);
    }
    for (double &v : T.a)
      v /= levels;
    G = T;
    if (px) {
      std::vector<int> ipiv(n2);
      int info = 0, one = 1;
      std::vector<double> lambda = M1.a; // column-major: vec by columns
      dgesv_(&n2, &one, M2.a.data(), &n2, ipiv.data(), lambda.data(), &n2, &info);
      EXPECT_EQ(info, 0);
      matrix L(traits, traits);
      L.a = lambda;
      G = oracle::multiply(oracle::multiply(L, G), transpose(L));
    }
  }
  return G;
}

TEST(EmUpdate, CyclesMatchTheDenseCycles) {
  const std::vector<double> g0 = {1.0, 0.4, 0.8};
  const us_by_identity &f = fixture();
  // 1 iterated EM, 2 iterated PX-EM, 6 one PX-EM cycle from G0, 7 the step and one EM cycle, 8 the
  // step and one PX-EM cycle.
  for (const i8b m : {1, 2, 6, 7, 8}) {
    SCOPED_TRACE(m);
    em_arrays a(f, g0);
    a.run(m);
    ASSERT_FALSE(a.eh.terminate);
    EXPECT_EQ(a.eh.message_count, 0);
    expect_near(a.block(), packed(dense_cycles(f, static_cast<int>(m))), 1e-9, "E");
    EXPECT_EQ(a.em_count, m >= 6 ? 2 : 11);
    EXPECT_EQ(a.PCON(1), 61);
  }
}

// An indefinite entry matrix gives no cycles: the warning, and the single step's values.
TEST(EmUpdate, IndefiniteEntryMatrixKeepsTheSingleStep) {
  const us_by_identity &f = fixture();
  const std::vector<double> g0 = {1.0, 1.5, 0.8};
  em_arrays a(f, g0);
  a.run(2);
  ASSERT_FALSE(a.eh.terminate);
  ASSERT_EQ(a.eh.message_count, 1);
  EXPECT_EQ(a.eh.msg(1).message, "NonPosDef US matrix: EM update aborted");
  const matrix G = unpacked(g0, traits);
  matrix W = unpacked({f.scores[0] * 2, f.scores[1], f.scores[2] * 2}, traits);
  const matrix GWG = oracle::multiply(oracle::multiply(G, W), G);
  std::vector<double> want = packed(GWG);
  for (std::size_t k = 0; k < want.size(); ++k)
    want[k] = g0[k] + want[k] / levels;
  expect_near(a.block(), want, 1e-12, "E");
  EXPECT_EQ(a.PCON(2), 61);
}

// A filter naming a parameter outside the US block (the other variance) leaves the block alone for
// methods 1 and 2; methods 3 and 4 drop the filter and make the same cycles as 1 and 2.
TEST(EmUpdate, MethodsThreeAndFourUpdateEveryStructure) {
  const std::vector<double> g0 = {1.0, 0.4, 0.8};
  const us_by_identity &f = fixture();
  for (const i8b m : {1, 2}) {
    SCOPED_TRACE(m);
    em_arrays filtered(f, g0);
    filtered.run(m, 4);
    ASSERT_FALSE(filtered.eh.terminate);
    EXPECT_EQ(filtered.block(), g0);
    EXPECT_EQ(filtered.em_count, 0);
    EXPECT_EQ(filtered.PCON(1), 1);
    em_arrays every(f, g0);
    every.run(m + 2, 4);
    ASSERT_FALSE(every.eh.terminate);
    expect_near(every.block(), packed(dense_cycles(f, static_cast<int>(m))), 1e-9, "E");
    EXPECT_EQ(every.em_count, 11);
    EXPECT_EQ(every.PCON(1), 61);
  }
}

// Scores that carry the basic step outside the positive-definite matrices: the first cycle finds its
// matrix indefinite, keeps the values it started from (the basic step's) and fixes the block, its codes
// raised by 7 instead of 60, without the entry matrix's warning.
TEST(EmUpdate, CycleLosingDefinitenessFixesTheBlock) {
  const std::vector<double> g0 = {1.0, 0.4, 0.8};
  const us_by_identity &f = fixture();
  for (const i8b m : {1, 2, 7}) {
    SCOPED_TRACE(m);
    em_arrays a(f, g0);
    a.SCORES(1) = 0.0;
    a.SCORES(2) = 200.0;
    a.SCORES(3) = 0.0;
    a.run(m);
    ASSERT_FALSE(a.eh.terminate);
    EXPECT_EQ(a.eh.message_count, 0);
    const matrix G = unpacked(g0, traits);
    const matrix W = unpacked({0.0, 200.0, 0.0}, traits);
    std::vector<double> want = packed(oracle::multiply(oracle::multiply(G, W), G));
    for (std::size_t k = 0; k < want.size(); ++k)
      want[k] = g0[k] + want[k] / levels;
    ASSERT_LT(want[0] * want[2] - want[1] * want[1], 0.0); // the basic step is indefinite
    expect_near(a.block(), want, 1e-12, "E");
    EXPECT_EQ(a.em_count, 1);
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_EQ(a.PCON(k), 8) << k;
    EXPECT_EQ(a.PCON(4), 1);
  }
}

// Levels measured almost without error and both traits' effects equal: the cycles drive G toward a
// singular matrix; once the first diagonal of its inverse times its first variance passes 1e8 the block
// is fixed with the notice, its codes raised by 7.
TEST(EmUpdate, NearlySingularResultFixesTheBlock) {
  const std::vector<double> g0 = {1.0, 0.4, 0.8};
  us_by_identity f = fixture();
  // Level blocks C_l = (1e10 I + G0⁻¹)⁻¹ and û_l equal in both traits; the fixed part the identity.
  const matrix G0i = oracle::cholesky(unpacked(g0, traits)).inverse();
  matrix info = G0i;
  for (int j = 0; j < traits; ++j)
    info(j, j) += 1e10;
  const matrix C = oracle::cholesky(info).inverse();
  matrix B(neq, neq);
  for (int i = 0; i <= traits; ++i)
    B(i, i) = 1.0;
  std::mt19937 rng(77);
  std::normal_distribution<double> z;
  for (int l = 0; l < levels; ++l) {
    const double a = z(rng);
    for (int j = 0; j < traits; ++j) {
      f.SOLS[static_cast<std::size_t>(1 + traits + j * levels + l)] = a * std::sqrt(us_by_identity::S2);
      for (int k = 0; k < traits; ++k)
        B(1 + traits + j * levels + l, 1 + traits + k * levels + l) = C(j, k);
    }
  }
  f.dense = packed(B);
  em_arrays a(f, g0);
  for (i8b k = 1; k <= 3; ++k)
    a.SCORES(k) = 0.0;
  a.run(1);
  ASSERT_FALSE(a.eh.terminate);
  ASSERT_EQ(a.eh.message_count, 1);
  EXPECT_EQ(a.eh.msg(1).message, "US structure fixed; almost SINGULAR");
  const std::vector<double> g = a.block();
  const matrix Gi = oracle::cholesky(unpacked(g, traits)).inverse();
  EXPECT_GT(Gi(0, 0) * g[0], 1e8);
  EXPECT_LT(a.em_count, 11); // stopped before the tenth cycle
  for (i8b k = 1; k <= 3; ++k)
    EXPECT_EQ(a.PCON(k), 8) << k;
}

} // namespace
} // namespace em_update_test
} // namespace ondrel
