// The levels of an extended factor-analytic term substituted for zero specific variances, read back from
// the rewritten equations: their residual sums and cross-products against the original equations C and
// the substitution T (u_i = Σ_l λ(i, l) f_l) formed densely, and the selected inverse of the substituted
// equations turned into that of the original ones, T S T′.
#include "engine/equations/k7vxxg.hpp"
#include "engine/iteration/xfa_zero_levels.hpp"

#include "../equations/xfa_case.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace xfa_zero_levels_test {
namespace {

using test::at;
using test::dense;
using test::xfa_case;

// The case's equations rewritten by the substitution, and its structure table: the factor-analytic term
// (class 15) and an identity of the slots, in the order of the nest.
struct substituted {
  xfa_case x;
  dense C;
  test::equations eq;
  std::vector<wp> theta;
  farray2<i8b> STRUC;
  xfa_zero_term t;
  error_handler eh;

  explicit substituted(const xfa_case &c) : x(c), C(c.data()), eq(c.assembled(C)), theta(c.theta()) {
    bool flag = false;
    k7vxxf(eh, eq.sparse, x.ndense(), x.N(), x.f(), fspan1<const wp>(theta.data(), 1, n_theta()), x.nest, x.k,
           x.nest == 2 ? x.m : x.n(), x.nest == 2 ? x.n() : x.m, x.t, flag);
    EXPECT_FALSE(eh.terminate) << eh.eht_last_message();
    STRUC.allocate(1, 15, 1, 2);
    STRUC.fill(0);
    const i8b col = x.nest == 1 ? 1 : 2, other = 3 - col;
    STRUC(1, col) = x.n();
    STRUC(3, col) = 15;
    STRUC(4, col) = 1;
    STRUC(6, col) = x.k;
    STRUC(7, col) = static_cast<i8b>(x.zero_levels.size());
    STRUC(1, other) = x.m;
    EXPECT_TRUE(
        xfa_zero_term_of(eh, STRUC, fspan1<const wp>(theta.data(), 1, n_theta()), 1, 2, x.P(), x.f() + 1, t));
  }
  i8b n_theta() const { return static_cast<i8b>(theta.size()); }
  wp lambda(i8b i, i8b l) const { return theta[static_cast<std::size_t>(x.t * l + i - 1)]; }
  bool zero(i8b e, i8b &i, i8b &s) const {
    for (i8b a : x.zero_levels)
      for (i8b j = 1; j <= x.m; ++j)
        if (x.level_eq(a, j) == e) {
          i = a;
          s = j;
          return true;
        }
    return false;
  }
  // T: u_i of a zero level in slot s is Σ_l λ(i, l) f_l of the same slot; the identity elsewhere.
  dense T() const {
    const i8b N = x.N();
    dense T = test::identity(N);
    for (i8b e = 1; e <= N; ++e)
      if (i8b i = 0, s = 0; zero(e, i, s)) {
        at(T, N, e, e) = 0.0;
        for (i8b l = 1; l <= x.k; ++l)
          at(T, N, e, x.factor_eq(l, s)) = lambda(i, l);
      }
    return T;
  }
};

std::vector<xfa_case> cases() {
  std::vector<xfa_case> out;
  for (i8b nest : {1, 2})
    for (i8b k : {1, 2}) {
      out.push_back({nest, k, 4, 3, {2}});
      out.push_back({nest, k, 4, 3, {1, 2, 3, 4}});
    }
  return out;
}

std::string name(const xfa_case &x) {
  return "nest " + std::to_string(x.nest) + " k " + std::to_string(x.k) + " zeros " +
         std::to_string(x.zero_levels.size());
}

TEST(XfaZeroLevels, LayoutResidualSumsAndCrossProductsOfTheOriginalEquations) {
  std::mt19937 rng(105);
  std::uniform_real_distribution<double> u01(-1.0, 1.0);
  for (const xfa_case &c : cases()) {
    SCOPED_TRACE(name(c));
    substituted s(c);
    const i8b N = c.N();
    ASSERT_EQ(s.t.column, c.nest == 1 ? 1 : 2);
    ASSERT_EQ(s.t.zeros.size(), c.zero_levels.size());
    for (i8b a = 1; a <= c.n(); ++a)
      for (i8b j = 1; j <= c.m; ++j)
        EXPECT_EQ(s.t.eq(a, j), a <= c.t ? c.level_eq(a, j) : c.factor_eq(a - c.t, j));
    // Solutions of the substituted equations; a zero level's is Σ λ f̂ of its slot (T ŝ).
    std::vector<wp> sol(static_cast<std::size_t>(N));
    for (double &v : sol)
      v = u01(rng);
    const dense T = s.T();
    std::vector<wp> full(sol.size(), 0.0);
    for (i8b e = 1; e <= N; ++e)
      for (i8b k = 1; k <= N; ++k)
        full[static_cast<std::size_t>(e - 1)] += at(T, N, e, k) * sol[static_cast<std::size_t>(k - 1)];
    std::vector<wp> u = sol;
    xfa_level_residuals(s.eh, s.eq.sparse, c.ndense(), N, fspan1<wp>(u.data(), 1, N),
                        fspan1<const wp>(s.theta.data(), 1, s.n_theta()), s.t);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    std::vector<std::vector<std::pair<i8b, wp>>> products;
    ASSERT_TRUE(xfa_level_products(s.eh, s.eq.sparse, c.ndense(), N,
                                   fspan1<const wp>(s.theta.data(), 1, s.n_theta()), s.t, products));
    for (std::size_t z = 0; z < s.t.zeros.size(); ++z)
      for (i8b j = 1; j <= c.m; ++j) {
        const i8b E = c.level_eq(s.t.zeros[z], j);
        // r = C(E, 1) - Σ_{c >= 2} C(E, c) (T ŝ)_c.
        wp r = at(s.C, N, E, 1);
        for (i8b k = 2; k <= N; ++k)
          r -= at(s.C, N, E, k) * full[static_cast<std::size_t>(k - 1)];
        EXPECT_NEAR(u[static_cast<std::size_t>(E - 1)], r, 1e-11) << "level " << E;
        // The cross-products in the substituted equations: (T′ C)(c, E) over c >= 2.
        std::map<i8b, wp> got;
        for (const auto &[col, v] :
             products[z * static_cast<std::size_t>(c.m) + static_cast<std::size_t>(j - 1)])
          got[col] += v;
        for (i8b k = 2; k <= N; ++k) {
          wp want = 0.0;
          for (i8b a = 1; a <= N; ++a)
            want += at(T, N, a, k) * at(s.C, N, a, E);
          EXPECT_NEAR(got.count(k) ? got[k] : 0.0, want, 1e-11) << "level " << E << " column " << k;
        }
      }
    // Other solutions are left alone.
    for (i8b e = 1; e <= N; ++e)
      if (i8b i = 0, sl = 0; !s.zero(e, i, sl)) {
        EXPECT_EQ(u[static_cast<std::size_t>(e - 1)], sol[static_cast<std::size_t>(e - 1)]);
      }
  }
}

TEST(XfaZeroLevels, SelectedInverseOfTheOriginalEquations) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u01(-1.0, 1.0);
  for (const xfa_case &c : cases()) {
    SCOPED_TRACE(name(c));
    substituted s(c);
    const i8b N = c.N(), nd = c.ndense();
    // A symmetric "inverse" S of the substituted equations with junk at the eliminated levels, held as
    // the score drivers read it: the dense part packed, row e > nd at row_end(e - 1) + 1 .. row_end(e),
    // its diagonal first and key 1 last.
    dense S(static_cast<std::size_t>(N * N), 0.0);
    for (i8b i = 1; i <= N; ++i)
      for (i8b j = 1; j <= i; ++j)
        at(S, N, i, j) = at(S, N, j, i) = i == 1 || j == 1 ? 0.0 : u01(rng);
    std::vector<wp> dense_part;
    for (i8b i = 1; i <= nd; ++i)
      for (i8b j = 1; j <= i; ++j)
        dense_part.push_back(at(S, N, i, j));
    std::vector<i8b> row_end(static_cast<std::size_t>(N), 0);
    sparse_mtx_llist inv;
    i8b total = 0;
    for (i8b e = nd + 1; e <= N; ++e)
      total += e;
    inv.IX.allocate(1, 2, 1, total);
    inv.X.allocate(1, total);
    inv.LX = inv.SIZE = total;
    i8b pos = 0;
    for (i8b e = nd + 1; e <= N; ++e) {
      for (i8b key = e; key >= 1; --key) {
        ++pos;
        inv.IX(1, pos) = key;
        inv.IX(2, pos) = key;
        inv.X(pos) = at(S, N, e, key);
      }
      row_end[static_cast<std::size_t>(e - 1)] = pos;
    }
    std::vector<wp> D(static_cast<std::size_t>(N));
    for (i8b e = 1; e <= N; ++e)
      D[static_cast<std::size_t>(e - 1)] = at(S, N, e, e);
    xfa_inverse_consistency(s.eh, inv, fspan1<const i8b>(row_end.data(), 1, N),
                            fspan1<const wp>(dense_part.data(), 1, static_cast<i8b>(dense_part.size())),
                            fspan1<wp>(D.data(), 1, N), nd, N,
                            fspan1<const wp>(s.theta.data(), 1, s.n_theta()), s.t);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    // T S_k T′, S_k the inverse over the equations that stay (the eliminated rows and columns cleared).
    const dense T = s.T();
    dense Sk = S;
    for (i8b e = 1; e <= N; ++e)
      if (i8b i = 0, sl = 0; s.zero(e, i, sl))
        for (i8b k = 1; k <= N; ++k)
          at(Sk, N, e, k) = at(Sk, N, k, e) = 0.0;
    dense want(static_cast<std::size_t>(N * N), 0.0);
    for (i8b a = 1; a <= N; ++a)
      for (i8b b = 1; b <= N; ++b)
        for (i8b p = 1; p <= N; ++p)
          for (i8b q = 1; q <= N; ++q)
            at(want, N, a, b) += at(T, N, a, p) * at(Sk, N, p, q) * at(T, N, b, q);
    pos = 0;
    for (i8b e = nd + 1; e <= N; ++e)
      for (i8b key = e; key >= 1; --key) {
        ++pos;
        EXPECT_NEAR(inv.X(pos), key == 1 ? 0.0 : at(want, N, e, key), 1e-12) << e << "," << key;
      }
    for (i8b e = nd + 1; e <= N; ++e)
      EXPECT_NEAR(D[static_cast<std::size_t>(e - 1)], at(want, N, e, e), 1e-12) << e;
  }
}

} // namespace
} // namespace xfa_zero_levels_test
} // namespace ondrel
