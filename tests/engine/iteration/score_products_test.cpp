// k7vsca and k7vscb on a three-component term against dense Kronecker products.
#include "engine/iteration/score_kernels.hpp"
#include "engine/solver/k7vxij.hpp"
#include "score_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ondrel {
namespace score_products_test {
namespace {

using namespace score_test;

constexpr i8b LEVOFF = 2; // two equations of an earlier term before the term's levels
constexpr i8b NEQD = 1;

// Term R1 (2, dense) x R2 (3, a zero off-diagonal pair) x R3 (2, diagonal); derivatives for code 1.
struct product_term : ::testing::Test {
  structures st{3};
  farray2<i8b> parrec;
  dense R[4], dR[4];
  dense Q = random_spd(LEVOFF + 1 + 12, 7);
  dense_server srv;
  ainv_mtxs work, amtxs;
  error_handler eh;

  product_term() {
    R[1] = dense(2, {2.0, 0.5, 0.5, 1.5});
    R[2] = dense(3, {1.0, 0.3, 0.0, 0.3, 2.0, -0.4, 0.0, -0.4, 1.2});
    R[3] = dense(2, {0.7, 0.0, 0.0, 1.9});
    dR[1] = dense(2, {1.0, -0.2, -0.2, 0.4});
    dR[2] = dense(3, {0.0, 1.0, 0.5, 1.0, 0.0, 0.0, 0.5, 0.0, 3.0});
    dR[3] = dense(2, {0.0, 0.0, 0.0, 1.0});
    parrec.allocate(1, 6, 1, 3);
    for (i8b k = 1; k <= 3; ++k) {
      st.STRUC(1, k) = R[k].n;
      st.rec(4, k) = k;
      parrec(4, k) = 10 + k;
      srv.mats[{k, 0}] = R[k];
      srv.mats[{10 + k, 1}] = dR[k];
    }
    // Some elements absent from the store: they read as 0.
    for (i8b r = 1; r <= Q.n; ++r)
      for (i8b c = 1; c < r; ++c)
        if (absent(r, c))
          Q(r, c) = Q(c, r) = 0.0;
  }
  static bool absent(i8b r, i8b c) { return (r + 2 * c) % 7 == 0; }
  store_fixture store() const {
    return store_fixture(Q, NEQD, [](i8b r, i8b c) { return !absent(r, c); });
  }
  double q(i8b c, i8b c2) const { return Q(LEVOFF + 1 + c, LEVOFF + 1 + c2); }
  // Index of component k in level c (1-based), last component fastest.
  i8b index(i8b c, i8b k) const {
    const i8b stride[4] = {0, 6, 2, 1};
    return (c - 1) / stride[k] % R[k].n + 1;
  }
};

TEST_F(product_term, HalfTraceOfQTimesTheProductWithTheScoredComponentReplaced) {
  const store_fixture s = store();
  for (i8b j = 1; j <= 3; ++j) {
    SCOPED_TRACE(j);
    const dense &a = j == 1 ? dR[1] : R[1], &b = j == 2 ? dR[2] : R[2], &c = j == 3 ? dR[3] : R[3];
    const dense D = kron(kron(a, b), c);
    double expected = 0.0;
    for (i8b x = 1; x <= 12; ++x)
      for (i8b y = 1; y <= 12; ++y)
        expected += q(x, y) * D(x, y);
    srv.calls.clear();
    wp score = -1.0;
    k7vsca(eh, j, 3, LEVOFF, work, score, st.STRUC, st.rec, fspan2<const i8b>(parrec).column(j), 1, s.IXROW,
           s.store, nullptr, amtxs, srv.fn());
    ASSERT_FALSE(eh.terminate);
    EXPECT_NEAR(score, expected / 2, 1e-10);
    // Rows are fetched only when their index changes: 2, 6 and 12 fetches.
    EXPECT_EQ(srv.calls[j == 1 ? 11 : 1], 2);
    EXPECT_EQ(srv.calls[j == 2 ? 12 : 2], 6);
    EXPECT_EQ(srv.calls[j == 3 ? 13 : 3], 12);
  }
}

// Both kernels hand every component its own class as the row server's extra argument, whatever the
// caller passes: a known matrix beside the scored component is served as that known matrix.
TEST_F(product_term, EveryComponentIsServedWithItsOwnClass) {
  st.STRUC(3, 1) = 0;
  st.STRUC(3, 2) = -4; // a known matrix
  st.STRUC(3, 3) = 9;
  const store_fixture s = store();
  const i8b caller_class = 0;
  for (i8b j = 1; j <= 3; ++j) {
    SCOPED_TRACE(j);
    srv.extras.clear();
    srv.ids.clear();
    wp score = 0.0;
    k7vsca(eh, j, 3, LEVOFF, work, score, st.STRUC, st.rec, fspan2<const i8b>(parrec).column(j), 1, s.IXROW,
           s.store, &caller_class, amtxs, srv.fn());
    ASSERT_FALSE(eh.terminate);
    farray1<wp> WJ;
    k7vscb(eh, j, 3, LEVOFF, WJ, work, st.STRUC, st.rec, s.IXROW, s.store, amtxs, srv.fn());
    ASSERT_FALSE(eh.terminate);
    ASSERT_EQ(srv.extras.size(), srv.ids.size());
    for (std::size_t c = 0; c < srv.ids.size(); ++c) {
      const i8b k = srv.ids[c] > 10 ? srv.ids[c] - 10 : srv.ids[c];
      ASSERT_NE(srv.extras[c], nullptr);
      EXPECT_EQ(*srv.extras[c], st.STRUC(3, k)) << "component " << k;
    }
  }
}

TEST_F(product_term, ContractionOverTheOtherComponentsOnThePatternOfTheComponent) {
  const store_fixture s = store();
  struct scored {
    i8b j, cls;
  };
  // Class 9 fills WJ; otherwise only the pattern of R_j (a zero pair for j = 2, the diagonal for j = 3).
  for (const scored t :
       {scored{1, 9}, scored{2, 9}, scored{3, 9}, scored{1, 0}, scored{2, 0}, scored{3, 8}}) {
    SCOPED_TRACE(testing::Message() << "j " << t.j << " class " << t.cls);
    for (i8b k = 1; k <= 3; ++k)
      st.STRUC(3, k) = k == t.j ? t.cls : 0;
    const i8b qj = R[t.j].n;
    dense full(qj);
    for (i8b x = 1; x <= 12; ++x)
      for (i8b y = 1; y <= 12; ++y) {
        double e = 1.0;
        for (i8b k = 1; k <= 3; ++k)
          if (k != t.j)
            e *= R[k](index(x, k), index(y, k));
        full(index(x, t.j), index(y, t.j)) += q(x, y) * e;
      }
    srv.extras.clear();
    farray1<wp> WJ(1, 1);
    k7vscb(eh, t.j, 3, LEVOFF, WJ, work, st.STRUC, st.rec, s.IXROW, s.store, amtxs, srv.fn());
    ASSERT_FALSE(eh.terminate);
    ASSERT_EQ(WJ.size(), qj * (qj + 1) / 2);
    for (i8b a = 1; a <= qj; ++a)
      for (i8b b = 1; b <= a; ++b) {
        const bool in_pattern = t.cls == 9 || R[t.j](a, b) != 0.0;
        EXPECT_NEAR(WJ(a * (a - 1) / 2 + b), in_pattern ? full(a, b) : 0.0, 1e-10) << a << "," << b;
      }
    for (const i8b *x : srv.extras) // each component's class entry goes with its rows
      EXPECT_TRUE(x == &st.STRUC(3, 1) || x == &st.STRUC(3, 2) || x == &st.STRUC(3, 3));
  }
}

TEST(ScoreKernelK7vsca, TwoSingleLevelComponents) {
  dense Q(2, {3.0, 0.0, 0.0, 5.0});
  const store_fixture s(Q, 1);
  structures st(2);
  farray2<i8b> parrec(1, 6, 1, 1);
  dense_server srv;
  st.STRUC(1, 1) = st.STRUC(1, 2) = 1;
  st.rec(4, 1) = 1;
  st.rec(4, 2) = 2;
  parrec(4, 1) = 11;
  srv.mats[{1, 0}] = dense(1, {4.0});
  srv.mats[{2, 0}] = dense(1, {0.5});
  srv.mats[{11, 0}] = dense(1, {7.0});
  srv.mats[{11, 2}] = dense(1, {3.0});
  ainv_mtxs work, amtxs;
  error_handler eh;
  wp score = 0.0;
  k7vsca(eh, 2, 2, 0, work, score, st.STRUC, st.rec, fspan2<const i8b>(parrec).column(1), 0, s.IXROW, s.store,
         nullptr, amtxs, srv.fn());
  EXPECT_DOUBLE_EQ(score, 5.0 * 4.0 * 7.0 / 2);
  k7vsca(eh, 1, 2, 0, work, score, st.STRUC, st.rec, fspan2<const i8b>(parrec).column(1), 2, s.IXROW, s.store,
         nullptr, amtxs, srv.fn());
  EXPECT_DOUBLE_EQ(score, 5.0 * 3.0 * 0.5 / 2);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(product_term, FailuresEndTheKernel) {
  const store_fixture s = store();
  srv.fail_at = 5;
  wp score = 0.0;
  k7vsca(eh, 1, 3, LEVOFF, work, score, st.STRUC, st.rec, fspan2<const i8b>(parrec).column(1), 1, s.IXROW,
         s.store, nullptr, amtxs, srv.fn());
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(srv.total, 5);

  error_handler eh2;
  st.STRUC(1, 1) = st.STRUC(1, 2) = i8b{1} << 40; // the level count overflows
  farray1<wp> WJ;
  k7vscb(eh2, 3, 3, LEVOFF, WJ, work, st.STRUC, st.rec, s.IXROW, s.store, amtxs, srv.fn());
  ASSERT_TRUE(eh2.terminate);
  EXPECT_EQ(eh2.msg(1).ecode, ehc_alloc_fail);

  error_handler eh3;
  st.STRUC(1, 1) = 2;
  st.STRUC(1, 2) = 3;
  k7vsca(eh3, 1, 3, LEVOFF, work, score, st.STRUC, st.rec, fspan2<const i8b>(parrec).column(1), 1, s.IXROW,
         s.store, nullptr, amtxs, k7vvrw_fn{});
  ASSERT_TRUE(eh3.terminate);
  EXPECT_EQ(eh3.msg(1).ecode, ehc_not_implemented);
}

TEST(SelectedInverseLookup, ForwardScanAbsentKeysAndABrokenRow) {
  dense Q(4, {0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 4, 0, 0, 5, 0, 6});
  const store_fixture s(Q, 1, [](i8b r, i8b c) { return !(r == 4 && c == 3); });
  error_handler eh;
  i8b pos = s.IXROW(4);
  EXPECT_EQ(k7vxij(eh, s.store, pos, 2), 5.0);
  const i8b after = pos;
  EXPECT_EQ(k7vxij(eh, s.store, pos, 3), 0.0); // absent: the position stays
  EXPECT_EQ(pos, after);
  EXPECT_EQ(k7vxij(eh, s.store, pos, 4), 6.0);
  EXPECT_FALSE(eh.terminate);
  pos = s.IXROW(2); // row 2 is the lowest: key 3 is not in it, the scan reaches position 1
  EXPECT_EQ(k7vxij(eh, s.store, pos, 3), 0.0);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "representation of sparse matrix not as expected");
  EXPECT_EQ(eh.msg(1).routine, "K7VXIJ");
}

} // namespace
} // namespace score_products_test
} // namespace ondrel
