// k7vscf, k7vsce, k7vscm and k7vscc against dense computations.
#include "engine/iteration/score_kernels.hpp"
#include "foundation/blas_lapack.hpp"
#include "score_fixture.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace score_assembly_test {
namespace {

using namespace score_test;

// ---- k7vscf ---------------------------------------------------------------------------------------

// K of order 5 with two zero pairs, held as storage 7 (entry 1), 8 (entry 2, its diagonal) and 9
// (entry 3); entry 4 has order 7; entry 5 a storage the contraction cannot read.
// The selected inverse of a fixture whose equations are all sparse but the data row.
selected_inverse_view sparse_only(const store_fixture &s) {
  return {.NDENSE = 1, .LAKEYM = s.IXROW, .SMTX_A = &s.store};
}

struct relationship : ::testing::Test {
  dense K5 = random_spd(5, 3);
  ainv_mtxs amtxs, work;
  structures st{2};
  dense_server srv;
  error_handler eh;

  relationship() {
    K5(3, 1) = K5(1, 3) = 0.0;
    K5(5, 2) = K5(2, 5) = 0.0;
    amtxs.m.allocate(1, 5);
    amtxs.MUSED = 5;
    ainv_mtx &sp = amtxs.m(1);
    std::vector<i8b> cols;
    std::vector<double> vals;
    sp.LAINV.allocate(1, 5 + 15);
    for (i8b i = 1; i <= 5; ++i) {
      sp.LAINV(i) = static_cast<i8b>(cols.size());
      for (i8b j = 1; j <= i; ++j)
        if (K5(i, j) != 0.0) {
          cols.push_back(j);
          vals.push_back(K5(i, j));
        }
    }
    sp.storage_type = storage_sparse;
    sp.nrow = 5;
    sp.nnz = static_cast<i8b>(cols.size());
    sp.AINV.allocate(1, sp.nnz);
    for (i8b k = 1; k <= sp.nnz; ++k) {
      sp.LAINV(5 + k) = cols[static_cast<std::size_t>(k - 1)];
      sp.AINV(k) = vals[static_cast<std::size_t>(k - 1)];
    }
    ainv_mtx &dg = amtxs.m(2);
    dg.storage_type = storage_diagonal;
    dg.nrow = 5;
    dg.AINV.allocate(1, 5);
    for (i8b i = 1; i <= 5; ++i)
      dg.AINV(i) = K5(i, i);
    ainv_mtx &dn = amtxs.m(3);
    dn.storage_type = storage_dense;
    dn.nrow = 5;
    dn.AINV = packed(K5);
    amtxs.m(4) = dn;
    amtxs.m(4).nrow = 7;
    amtxs.m(5).storage_type = storage_vector;
    amtxs.m(5).nrow = 5;
    st.rec(4, 2) = 21;
  }
  // K as the contraction sees it for code kcode with nK = 6.
  dense K6(i8b kcode, double f) const {
    dense k(6);
    for (i8b i = 1; i <= 6; ++i)
      for (i8b j = 1; j <= 6; ++j)
        k(i, j) = kcode == 0         ? (i == j ? f : 0.0)
                  : kcode > 0        ? srv.mats.at({21, 0})(i, j)
                  : i == 6 || j == 6 ? (i == j ? 1.0 : 0.0)
                  : kcode == -2      ? (i == j ? K5(i, j) : 0.0)
                                     : K5(i, j);
    return k;
  }
};

TEST_F(relationship, ContractionOverTheRelationshipDimension) {
  srv.mats[{21, 0}] = random_spd(6, 9);
  struct layout {
    i8b qa, qb;
  };
  for (const layout l : {layout{2, 1}, layout{1, 2}})
    for (const bool in_dense : {true, false})
      for (const i8b kcode : {-1, -2, -3, 0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << "qa " << l.qa << " qb " << l.qb << " dense " << in_dense << " K " << kcode);
        const i8b LEVOFF = in_dense ? 1 : 2, NEQD = in_dense ? 14 : 1;
        const dense Q = random_spd(LEVOFF + 1 + 12, 11);
        const store_fixture s(Q, NEQD);
        const farray1<wp> D = packed(Q);
        const i8b P = l.qa * l.qb;
        const dense K = K6(kcode, 2.0);
        const auto eq = [&](i8b x, i8b i) {
          const i8b a = (x - 1) / l.qb + 1, b = (x - 1) % l.qb + 1;
          return LEVOFF + 1 + ((a - 1) * 6 + i - 1) * l.qb + b;
        };
        st.STRUC(3, 1) = 9;
        farray1<wp> W(1, P * (P + 1) / 2);
        W(1) = 99.0;
        k7vscf(eh, kcode, {.qa = l.qa, .nK = 6, .qb = l.qb, .LEVOFF = LEVOFF}, W,
               {.NDENSE = NEQD, .dense = D, .LAKEYM = s.IXROW, .SMTX_A = &s.store}, 2.0, st.STRUC, st.rec, 2,
               {.work = work, .known = amtxs, .serve = srv.fn()});
        ASSERT_FALSE(eh.terminate);
        for (i8b x = 1; x <= P; ++x)
          for (i8b y = 1; y <= x; ++y) {
            double e = 0.0;
            for (i8b i = 1; i <= 6; ++i)
              for (i8b j = 1; j <= 6; ++j)
                e += K(i, j) * Q(eq(x, i), eq(y, j));
            EXPECT_NEAR(W(x * (x - 1) / 2 + y), e, 1e-10) << x << "," << y;
          }
      }
}

TEST_F(relationship, DiagonalOuterStructureFormsTheDiagonalOnly) {
  const dense Q = random_spd(3 + 12, 5);
  const store_fixture s(Q, 1);
  farray1<wp> general(1, 3), fast(1, 3);
  st.STRUC(3, 1) = 9;
  k7vscf(eh, -3, {.qa = 2, .nK = 6, .qb = 1, .LEVOFF = 2}, general, sparse_only(s), 1.0, st.STRUC, st.rec, 2,
         {.work = work, .known = amtxs, .serve = srv.fn()});
  st.STRUC(3, 1) = 8;
  k7vscf(eh, -3, {.qa = 2, .nK = 6, .qb = 1, .LEVOFF = 2}, fast, sparse_only(s), 1.0, st.STRUC, st.rec, 2,
         {.work = work, .known = amtxs, .serve = srv.fn()});
  ASSERT_FALSE(eh.terminate);
  EXPECT_NE(general(2), 0.0);
  EXPECT_EQ(fast(2), 0.0);
  EXPECT_NEAR(fast(1), general(1), 1e-12);
  EXPECT_NEAR(fast(3), general(3), 1e-12);
}

TEST_F(relationship, KnownMatrixErrors) {
  const dense Q = random_spd(3 + 12, 5);
  const store_fixture s(Q, 1);
  farray1<wp> W(1, 3);
  k7vscf(eh, -4, {.qa = 2, .nK = 6, .qb = 1, .LEVOFF = 2}, W, sparse_only(s), 1.0, st.STRUC, st.rec, 2,
         {.work = work, .known = amtxs, .serve = srv.fn()});
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "GRM/NRM matrix does not match structure dimension!");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  error_handler eh2;
  k7vscf(eh2, -5, {.qa = 2, .nK = 6, .qb = 1, .LEVOFF = 2}, W, sparse_only(s), 1.0, st.STRUC, st.rec, 2,
         {.work = work, .known = amtxs, .serve = srv.fn()});
  ASSERT_TRUE(eh2.terminate);
  EXPECT_EQ(eh2.msg(1).message, "unknown storage type when forming G scores");
  EXPECT_EQ(eh2.msg(1).etype, ehs_internal);
}

// ---- k7vsce ---------------------------------------------------------------------------------------

// W of order 4 (diagonal halved as the caller leaves it), trace terms, structure 1 scored with
// parameters 5 and 6, structure 2 its companion; score positions PARPOS(1, k) = 10 + k.
struct assembly : ::testing::Test {
  structures st{2};
  farray2<i8b> parrec{1, 6, 1, 6};
  farray2<i8b> PARPOS{1, 2, 1, 6};
  dense Wd = random_spd(4, 21), dD1 = random_spd(4, 22), dD2 = random_spd(4, 23), Kc = random_spd(4, 24);
  farray1<wp> T{1, 12};
  dense_server srv;
  ainv_mtxs work, amtxs;
  error_handler eh;
  static constexpr i8b n = 3, q = 4, p0 = 3, ip0 = 2;

  assembly() {
    dD1(2, 1) = dD1(1, 2) = 0.0;
    for (i8b k = 1; k <= 12; ++k)
      T(k) = 0.1 * static_cast<double>(k * k);
    for (i8b k = 1; k <= 6; ++k)
      PARPOS(1, k) = 10 + k;
    st.STRUC(1, 1) = st.STRUC(1, 2) = q;
    st.STRUC(2, 1) = 2;
    st.STRUC(4, 1) = 5;
    st.STRUC(4, 2) = 6;
    st.rec(4, 2) = 30;
    srv.mats[{30, 0}] = Kc;
    parrec(2, 5) = 31; // word 2 goes to the server with b = 2
    parrec(2, 6) = 32;
    parrec(4, 5) = 41; // word 4 with b = 4, codes negated
    parrec(4, 6) = 42;
    srv.mats[{31, 1}] = dD1;
    srv.mats[{32, 2}] = dD2;
    srv.mats[{41, -1}] = dD1;
    srv.mats[{42, -2}] = dD2;
    // The scale of the known-matrix case: entry 1 of the working store, named by word 3 of record 1.
    work.m.allocate(1, 1);
    work.MUSED = 1;
    work.m(1).storage_type = storage_vector;
    work.m(1).nrow = 1;
    work.m(1).AINV.allocate(1, 1, 2.5);
    st.rec(3, 1) = 1;
  }
  score_structures_view tables() const {
    return {.STRUC = st.STRUC, .strrec = st.rec, .parrec = parrec, .PARPOS = PARPOS, .tau = T};
  }
  double w(i8b i, i8b j) const { return Wd(i, j); }
  // Sum over the lower triangle of M(i, l) W(i, l).
  double lower(const dense &M, i8b rows) const {
    double s = 0.0;
    for (i8b i = 1; i <= rows; ++i)
      for (i8b l = 1; l <= i; ++l)
        s += M(i, l) * Wd(i, l);
    return s;
  }
  std::vector<double> run(i8b t, i8b B, i8b b, wp c, i8b &p, i8b &ip) {
    st.STRUC(3, 1) = t;
    st.STRUC(15, 1) = B;
    farray1<wp> scores(1, 20), W = packed(Wd);
    p = p0;
    ip = ip0;
    k7vsce(eh, {.s = 1, .t = t, .b = b, .compK = 2, .compR = 2}, n, q, c, scores, p, ip, W, tables(),
           {.work = work, .known = amtxs, .serve = srv.fn()});
    std::vector<double> r(21, 0.0);
    for (i8b k = 1; k <= 20; ++k)
      r[static_cast<std::size_t>(k)] = scores(k);
    return r;
  }
};

TEST_F(assembly, ScoresByClassAndBlockCount) {
  struct expectation {
    i8b t, B, b;
    wp c;
    std::map<i8b, double> scores; // the rest stay 0
    i8b p, ip;                    // after the call
  };
  const double h = n / 2.0;
  std::map<i8b, double> us;
  for (i8b i = 1, k = 1; i <= q; ++i)
    for (i8b j = 1; j <= i; ++j, ++k)
      us[p0 + k - 1] = w(i, j) - h * T(ip0 + k - 1);
  const std::vector<expectation> cases = {
      {0, 1, 4, 1.0, {{p0, w(1, 1) + w(2, 2) + w(3, 3) + w(4, 4) - h * T(ip0)}}, p0, ip0},
      {8,
       1,
       4,
       1.0,
       {{3, w(1, 1) - h * T(2)}, {4, w(2, 2) - h * T(3)}, {5, w(3, 3) - h * T(4)}, {6, w(4, 4) - h * T(5)}},
       p0,
       ip0},
      {9, 1, 4, 1.0, us, p0, ip0},
      {8, 2, 4, 1.0, {{p0, w(3, 3)}, {p0 + 1, w(4, 4)}}, p0, ip0},
      {9, 2, 4, 1.0, {{p0, w(3, 3)}, {p0 + 1, w(4, 3)}, {p0 + 2, w(4, 4)}}, p0, ip0},
      // General class: derivatives from the row server, divisor c, positions advanced.
      {7,
       1,
       2,
       2.0,
       {{p0, -h * T(ip0) + lower(dD1, 4) / 2}, {p0 + 1, -h * T(ip0 + 1) + lower(dD2, 4) / 2}},
       p0 + 2,
       ip0 + 2},
      {7,
       1,
       4,
       1.0,
       {{p0, -h * T(ip0) + lower(dD1, 4)}, {p0 + 1, -h * T(ip0 + 1) + lower(dD2, 4)}},
       p0 + 2,
       ip0 + 2},
      // Known matrix with a scale g = 2.5: the score of s's first parameter at PARPOS(1, 5).
      {-1, 1, 4, 1.0, {{15, (-(q * n) / 2.0 + lower(Kc, 4) / 2.5) / 2.5}}, p0, ip0},
  };
  for (const auto &e : cases) {
    SCOPED_TRACE(testing::Message() << "class " << e.t << " B " << e.B << " b " << e.b);
    i8b p = 0, ip = 0;
    const std::vector<double> got = run(e.t, e.B, e.b, e.c, p, ip);
    ASSERT_FALSE(eh.terminate);
    for (i8b k = 1; k <= 20; ++k) {
      const auto it = e.scores.find(k);
      EXPECT_NEAR(got[static_cast<std::size_t>(k)], it == e.scores.end() ? 0.0 : it->second, 1e-10) << k;
    }
    EXPECT_EQ(p, e.p);
    EXPECT_EQ(ip, e.ip);
  }
}

TEST_F(assembly, GeneralClassWithTwoBlocksAndTheResidualCompanion) {
  // B = 2: the lower-right block of W moves to the front; rows of order 2 from the server.
  const dense d1(2, {1.0, 0.5, 0.5, 2.0}), d2(2, {0.0, 1.0, 1.0, 0.0});
  srv.mats[{31, 1}] = d1;
  srv.mats[{32, 2}] = d2;
  // b < 2: the companion (order n = 4, one parameter 6) adds (-n q / 2 + S / c) / c, S from its rows
  // served with s's record.
  st.STRUC(2, 2) = 1;
  st.rec(4, 1) = 50;
  srv.mats[{50, 0}] = Kc;
  parrec(1, 5) = 31; // word 1 with b = 1
  parrec(1, 6) = 32;
  i8b p = 0, ip = 0;
  const std::vector<double> got = [&] {
    st.STRUC(3, 1) = 7;
    st.STRUC(15, 1) = 2;
    farray1<wp> scores(1, 20), W = packed(Wd);
    p = p0;
    ip = ip0;
    k7vsce(eh, {.s = 1, .t = 7, .b = 1, .compK = 2, .compR = 1}, 4, q, 1.0, scores, p, ip, W, tables(),
           {.work = work, .known = amtxs, .serve = srv.fn()});
    std::vector<double> r(21, 0.0);
    for (i8b k = 1; k <= 20; ++k)
      r[static_cast<std::size_t>(k)] = scores(k);
    return r;
  }();
  ASSERT_FALSE(eh.terminate);
  const double h = 2.0; // n / 2 with n = 4
  const auto block = [&](const dense &d) {
    return d(1, 1) * w(3, 3) + d(2, 1) * w(4, 3) + d(2, 2) * w(4, 4);
  };
  EXPECT_NEAR(got[p0], -h * T(ip0) + block(d1), 1e-10);
  EXPECT_NEAR(got[p0 + 1], -h * T(ip0 + 1) + block(d2), 1e-10);
  EXPECT_NEAR(got[16], -(4.0 * q) / 2 + lower(Kc, 4), 1e-10);
  EXPECT_EQ(p, p0 + 2);
}

TEST_F(assembly, KnownMatrixOutOfKilter) {
  st.STRUC(1, 2) = 3; // neither the order q ...
  st.STRUC(3, 2) = 9; // ... nor the class -1
  i8b p = 0, ip = 0;
  run(-1, 1, 4, 1.0, p, ip);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "out of kilter");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

// ---- k7vscm ---------------------------------------------------------------------------------------

dense inverse(const dense &v) {
  std::vector<double> a = v.a;
  const blas_int n = static_cast<blas_int>(v.n);
  blas_int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dense r(v.n);
  for (i8b i = 1; i <= v.n; ++i)
    for (i8b j = 1; j <= v.n; ++j)
      r(i, j) = a[static_cast<std::size_t>(i >= j ? (j - 1) * v.n + (i - 1) : (i - 1) * v.n + (j - 1))];
  return r;
}

struct sandwich : ::testing::Test {
  dense_server srv;
  ainv_mtxs work, amtxs;
  error_handler eh;
  std::vector<i8b> record{60, 0, 0};
  structures st{1};

  // T and the trace after `calls` calls with V^-1 = Vi and S.
  std::pair<farray1<wp>, wp> run(const dense &Vi, const dense &S, int calls) {
    srv.mats[{60, 0}] = Vi;
    farray1<wp> T(1, Vi.n * (Vi.n + 1) / 2);
    wp trace = -1.0;
    const farray1<wp> Sp = packed(S);
    for (int k = 0; k < calls; ++k)
      k7vscm(eh, Sp, Vi.n, work, record, st.STRUC, trace, T, amtxs, srv.fn());
    return {std::move(T), trace};
  }
};

TEST_F(sandwich, InverseSandwichAndTrace) {
  const dense V = random_spd(3, 31), S = random_spd(3, 32), Vi = inverse(V);
  const auto [T, trace] = run(Vi, S, 2); // two calls accumulate T; the trace is overwritten
  ASSERT_FALSE(eh.terminate);
  double tr = 0.0;
  for (i8b i = 1; i <= 3; ++i)
    for (i8b j = 1; j <= 3; ++j)
      tr += S(i, j) * Vi(j, i);
  EXPECT_NEAR(trace, tr, 1e-10);
  for (i8b i = 1; i <= 3; ++i)
    for (i8b j = 1; j <= i; ++j) {
      double e = 0.0;
      for (i8b k = 1; k <= 3; ++k)
        for (i8b l = 1; l <= 3; ++l)
          e += Vi(i, k) * S(k, l) * Vi(l, j);
      EXPECT_NEAR(T(i * (i - 1) / 2 + j), 2 * e, 1e-10);
    }
}

TEST_F(sandwich, OneLevelZeroLevelAndFailure) {
  {
    const auto [T, trace] = run(dense(1, {0.25}), dense(1, {3.0}), 1);
    EXPECT_DOUBLE_EQ(T(1), 3.0 * 0.25 * 0.25);
    EXPECT_DOUBLE_EQ(trace, 3.0 * 0.25);
  }
  // A zero-variance level: row 2 of V^-1 is zero, so T(2,2) = 0 and T(3,2) is taken from S.
  const dense Vi(3, {0.5, 0, 0, 0, 0, 0, 0, 0, 0.25}), S = random_spd(3, 33);
  {
    const auto [T, trace] = run(Vi, S, 1);
    EXPECT_EQ(T(3), 0.0);
    EXPECT_DOUBLE_EQ(T(5), S(3, 2));
    EXPECT_DOUBLE_EQ(T(2), 0.0); // (2,1) lies in the zero row itself: nothing to repair
    EXPECT_DOUBLE_EQ(T(6), 0.25 * S(3, 3) * 0.25);
    EXPECT_DOUBLE_EQ(trace, 0.5 * S(1, 1) + 0.25 * S(3, 3));
  }
  srv.fail_at = srv.total + 2; // the second row fails: T holds row 1
  const auto [T, trace] = run(Vi, S, 1);
  ASSERT_TRUE(eh.terminate);
  EXPECT_DOUBLE_EQ(T(1), 0.5 * S(1, 1) * 0.5);
  EXPECT_EQ(T(5), 0.0);
  (void)trace;
}

// ---- k7vscc ---------------------------------------------------------------------------------------

TEST(ScoreKernelK7vscc, BackwardScanForAKey) {
  sparse_mtx_llist c;
  c.IX.allocate(1, 2, 1, 6);
  const i8b keys[] = {9, 7, 5, 3, 2, 1}; // keys decrease as the positions increase
  for (i8b e = 1; e <= 6; ++e)
    c.IX(1, e) = keys[e - 1];
  farray1<wp> v;
  struct scan {
    i8b key, pos_after;
    bool added;
  };
  for (const scan s : {scan{5, 3, true}, scan{4, 3, false}, scan{1, 6, true}, scan{10, 0, false}}) {
    SCOPED_TRACE(s.key);
    v.allocate(1, 6, 1.0);
    i8b pos = 6;
    k7vscc(v, c, pos, s.key, 0.5);
    EXPECT_EQ(pos, s.pos_after);
    for (i8b e = 1; e <= 6; ++e)
      EXPECT_EQ(v(e), s.added && e == s.pos_after ? 1.5 : 1.0);
  }
}

// The row search stops where the entry-by-entry scan stops and adds to the same entry, from every start
// inside a row and for every key: present, absent, beyond the row's diagonal (the scan then runs on into
// the row below), and from a start below the row.
TEST(ScoreKernelK7vscc, RowSearchStopsWhereTheScanStops) {
  sparse_mtx_llist c;
  // Row A: positions 13..20, keys 1 2 4 5 9 12 13 20 from the top; row B: positions 5..12; 1..4 free.
  const i8b keys[] = {0, 0, 0, 0, 17, 11, 8, 7, 6, 3, 2, 1, 20, 13, 12, 9, 5, 4, 2, 1};
  c.IX.allocate(1, 2, 1, 20);
  for (i8b e = 1; e <= 20; ++e)
    c.IX(1, e) = keys[e - 1];
  struct row {
    i8b floor, top;
  };
  for (const row r : {row{13, 20}, row{5, 12}})
    for (i8b start = r.floor - 1; start <= r.top; ++start)
      for (i8b key = 1; key <= 22; ++key) {
        SCOPED_TRACE(testing::Message() << "start " << start << " key " << key);
        farray1<wp> scan, search;
        scan.allocate(1, 20, 1.0);
        search.allocate(1, 20, 1.0);
        i8b p = start, q = start;
        k7vscc(scan, c, p, key, 0.5);
        k7vscc_in_row(search, c, q, r.floor, key, 0.5);
        EXPECT_EQ(q, p);
        EXPECT_TRUE(search == scan);
      }
}

} // namespace
} // namespace score_assembly_test
} // namespace ondrel
