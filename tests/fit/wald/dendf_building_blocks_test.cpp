// Absorption, incremental F, aliased rows and the adjusted matrix, against a GLS fit refitted densely
// and dense products written here.
#include "fit/wald/dendf_building_blocks.hpp"

#include "gls_fixture.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ondrel {
namespace dendf_building_blocks_test {
namespace {

using test_support::dense;
using test_support::gls_fixture;

wp el(const farray1<wp> &A, i8b i, i8b j) {
  return A(packed_index_sym(i, j));
}

// Sweeping the first term out of [s, b'; b, C^-1] leaves the inverse and the estimates of the model
// refitted without it; the swept rows become zero apart from their response entries.
TEST(K7vkdr, SweepingATermRemovesItFromTheModel) {
  gls_fixture fx({2, 1, 3}, 25, 3);
  farray1<wp> A = fx.augmented();
  const farray1<wp> before = A;
  const i8b n = fx.p + 1;
  error_handler eh;
  k7vkdr(eh, A, A.size(), n, 2, 3);
  ASSERT_FALSE(eh.terminate);

  std::vector<wp> b;
  dense Ci(0);
  fx.refit(2, b, Ci);
  EXPECT_EQ(el(A, 1, 1), fx.s);
  for (i8b i = 4; i <= n; ++i) {
    EXPECT_NEAR(el(A, i, 1), b[static_cast<std::size_t>(i - 4)], 1e-10);
    for (i8b j = 4; j <= i; ++j)
      EXPECT_NEAR(el(A, i, j), Ci(i - 3, j - 3), 1e-10);
  }
  EXPECT_EQ(el(A, 2, 1), el(before, 2, 1)); // the first pivot keeps its response entry
  for (i8b h : {2, 3}) {
    for (i8b j = 2; j <= n; ++j)
      EXPECT_EQ(el(A, h, j), 0.0) << h << "," << j;
  }
  // A second sweep over the same rows passes them over.
  const farray1<wp> once = A;
  k7vkdr(eh, A, A.size(), n, 2, 3);
  for (i8b e = 1; e <= A.size(); ++e)
    EXPECT_EQ(A(e), once(e));
}

TEST(K7vkdr, EmptyRangeAndRangeOutsideTheMatrix) {
  gls_fixture fx({2, 1}, 10, 4);
  farray1<wp> A = fx.augmented();
  const farray1<wp> before = A;
  error_handler eh;
  k7vkdr(eh, A, A.size(), fx.p + 1, 3, 2);
  EXPECT_FALSE(eh.terminate);
  for (i8b e = 1; e <= A.size(); ++e)
    EXPECT_EQ(A(e), before(e));
  k7vkdr(eh, A, A.size(), fx.p + 1, 1, 2);
  EXPECT_TRUE(eh.terminate);
  for (i8b e = 1; e <= A.size(); ++e)
    EXPECT_EQ(A(e), before(e));
}

// F(k) is the Wald F of term k in the model of terms k..last; untested terms are absorbed all the same.
TEST(K7vkai, SequentialWaldF) {
  gls_fixture fx({2, 1, 3, 2}, 30, 5);
  const farray1<wp> A = fx.augmented();
  const farray1<wp> kept = A;
  for (bool skip_second : {false, true}) {
    std::vector<i8b> df = fx.sizes;
    if (skip_second)
      df[1] = 0;
    std::vector<wp> F(4, -5.0);
    error_handler eh;
    k7vkai(eh, A, A.size(), fx.p + 1, F, df, fx.sizes, 4);
    ASSERT_FALSE(eh.terminate);
    for (i8b k = 1; k <= 4; ++k) {
      if (skip_second && k == 2)
        EXPECT_EQ(F[1], -5.0);
      else
        EXPECT_NEAR(F[static_cast<std::size_t>(k - 1)], fx.sequential_f(k), 1e-10) << k;
    }
  }
  for (i8b e = 1; e <= A.size(); ++e)
    EXPECT_EQ(A(e), kept(e));
}

TEST(K7vkai, OnlyTermsInsideTheMatrixAreHandled) {
  gls_fixture fx({2, 3}, 12, 6);
  const farray1<wp> A = fx.augmented();
  const i8b n = fx.p + 1;
  struct shape {
    std::vector<i8b> sizes;
    i8b nterms;
    i8b written;
  };
  for (const shape &c : {shape{{2, 3, 4}, 3, 2}, shape{{2, 3}, 0, 0}, shape{{6, 1}, 2, 0}}) {
    std::vector<wp> F(3, -5.0);
    std::vector<i8b> df = c.sizes;
    df.resize(3, 1);
    error_handler eh;
    k7vkai(eh, A, A.size(), n, F, df, c.sizes, c.nterms);
    EXPECT_FALSE(eh.terminate);
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_EQ(F[static_cast<std::size_t>(k - 1)] != -5.0, k <= c.written) << k;
  }
}

// Every element whose row or column (from 2 on) is aliased becomes 0, and (1,1); nothing else changes.
TEST(K7vkzr, ClearsAliasedRowsAndColumns) {
  const i8b n = 5, f = packed_length(n);
  farray2<wp> A(1, f, 0, 2);
  for (i8b c = 0; c <= 2; ++c)
    for (i8b e = 1; e <= f; ++e)
      A(e, c) = 100.0 * static_cast<wp>(c) + static_cast<wp>(e);
  const farray2<wp> before = A;
  farray1<wp> D(1, n);
  for (i8b i = 1; i <= n; ++i)
    D(i) = 1.0;
  D(3) = 0.0;
  D(5) = 0.0;
  k7vkzr(D, A, f, -1, n);
  for (i8b e = 1; e <= f; ++e)
    EXPECT_EQ(A(e, 0), before(e, 0));
  k7vkzr(D, A, f, 1, n);
  for (i8b c = 0; c <= 2; ++c)
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        const bool cleared =
            c <= 1 && ((i == 1 && j == 1) || (i >= 2 && D(i) == 0.0) || (j >= 2 && D(j) == 0.0));
        const i8b e = packed_index(i, j);
        EXPECT_EQ(A(e, c), cleared ? 0.0 : before(e, c)) << c << ":" << i << "," << j;
      }
}

// The adjusted matrix against its formula with dense products: parameter 2 is missing, so list
// position 2 is parameter 3 and must read derivative column 3; parameter 3 is the residual scale.
TEST(K7vkpa, AdjustedMatrixMatchesDenseFormula) {
  const i8b u = 4, f = packed_length(u), g = 5;
  std::mt19937 gen(7);
  std::uniform_real_distribution<wp> rnd(-1.0, 1.0);
  auto sym = [&](i8b order) {
    dense S(order);
    for (i8b i = 1; i <= order; ++i)
      for (i8b j = 1; j <= i; ++j)
        S(i, j) = S(j, i) = rnd(gen) + (i == j ? 3.0 : 0.0);
    return S;
  };
  auto pack = [&](const dense &S, wp *out) {
    for (i8b i = 1; i <= S.n; ++i)
      for (i8b j = 1; j <= i; ++j)
        out[packed_index(i, j) - 1] = S(i, j);
  };
  const auto mul = test_support::multiply;
  dense CA = sym(u), D0 = sym(u), VWd = sym(g - 1);
  CA(3, 3) = 1e-13; // an aliased row keeps C~
  std::vector<dense> Dp;
  for (i8b a = 1; a < g; ++a)
    Dp.push_back(sym(u));
  const wp s2 = 1.9;
  const i8b c = 3;
  std::vector<wp> GP = {0.5, missing_value, 1.9, 0.7};

  farray1<wp> ca(1, f), r(1, f), vw(1, packed_length(g - 1));
  farray2<wp> block(1, f, 0, g - 1);
  pack(CA, ca.data());
  pack(D0, block.column(0));
  for (i8b a = 1; a < g; ++a)
    pack(Dp[static_cast<std::size_t>(a - 1)], block.column(a));
  pack(VWd, vw.data());
  fspan2<const wp> D(block.column(1), 1, f, 1, g - 1, f);
  error_handler eh;
  k7vkpa(eh, fspan1<wp>(block.column(0), 1, f), D, f, g, GP, ca, r, 0, std::vector<i8b>{}, u, vw, 10, s2, c);
  ASSERT_FALSE(eh.terminate);

  dense Ct = CA;
  for (i8b i = 1; i <= u; ++i)
    Ct(i, 1) = Ct(1, i) = 0.0;
  dense Z = mul(mul(Ct, D0), Ct);
  const std::vector<i8b> list = {1, 3, 4};
  auto T = [&](i8b a) {
    if (a == c) {
      dense t = Ct;
      for (auto &x : t.a)
        x /= s2;
      return t;
    }
    return mul(mul(Ct, Dp[static_cast<std::size_t>(a - 1)]), Ct);
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const i8b a = list[i];
    for (std::size_t j = 0; j <= i; ++j) {
      const i8b b = list[j];
      const dense Tb = T(b);
      if (a == c) {
        const wp factor = (a == b ? 1.0 : 2.0) * VWd(a, b) / s2;
        for (std::size_t e = 0; e < Z.a.size(); ++e)
          Z.a[e] -= factor * Tb.a[e];
      } else {
        const dense WT = mul(mul(Ct, Dp[static_cast<std::size_t>(a - 1)]), Tb);
        const wp sc = -VWd(a, b) / (a == b ? 2.0 : 1.0);
        for (i8b x = 1; x <= u; ++x)
          for (i8b y = 1; y <= u; ++y)
            Z(x, y) += sc * (WT(x, y) + WT(y, x));
      }
    }
  }
  for (i8b i = 1; i <= u; ++i)
    for (i8b j = 1; j <= i; ++j) {
      const i8b e = packed_index(i, j);
      EXPECT_NEAR(block(e, 0), Z(i, j), 1e-10) << i << "," << j;
      const bool adjusted = i >= 2 && j >= 2 && Ct(i, i) > 1e-12;
      EXPECT_NEAR(r(e), Ct(i, j) + (adjusted ? 2.0 * Z(i, j) : 0.0), 1e-10) << i << "," << j;
    }
}

} // namespace
} // namespace dendf_building_blocks_test
} // namespace ondrel
