#include "engine/equations/k7vxxr.hpp"

#include "../structures/row_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace k7vxxr_test {
namespace {

using namespace ondrel::test;

dmat kron(const dmat &a, const dmat &b) {
  const i8b na = order_of(a), nb = order_of(b);
  dmat c = zeros(na * nb);
  for (i8b i = 1; i <= na; ++i)
    for (i8b j = 1; j <= na; ++j)
      for (i8b k = 1; k <= nb; ++k)
        for (i8b l = 1; l <= nb; ++l)
          el(c, (i - 1) * nb + k, (j - 1) * nb + l) = el(a, i, j) * el(b, k, l);
  return c;
}

dmat times(dmat a, double f) {
  for (auto &rw : a)
    for (double &x : rw)
      x *= f;
  return a;
}

// A product of terms: the structure columns, one reference pair per term (rows 7-12, as the structure
// references are held) and per parameter (rows 1-6).
struct product {
  stores s;
  i8b D;
  farray2<i8b> STRUC, term_refs, param_refs{1, 6, 1, 4};
  i8b scale_pos = 0, offset = 0;
  double sigma2 = 1.0;

  explicit product(std::vector<i8b> orders) : D(static_cast<i8b>(orders.size())) {
    STRUC.allocate(1, 15, 1, D);
    STRUC.fill(0);
    term_refs.allocate(7, 12, 1, D);
    term_refs.fill(0);
    param_refs.fill(0);
    for (i8b t = 1; t <= D; ++t)
      STRUC(1, t) = orders[static_cast<std::size_t>(t - 1)];
  }
  void term(i8b t, i8b kind, i8b a, i8b d, i8b cls = 0) {
    term_refs(10, t) = kind;
    term_refs(11, t) = a;
    term_refs(12, t) = d;
    STRUC(3, t) = cls;
  }
  i8b order() const {
    i8b n = 1;
    for (i8b t = 1; t <= D; ++t)
      n *= STRUC(1, t);
    return n;
  }

  struct result {
    std::vector<i8b> cols;
    std::vector<double> vals; // by column
  };
  result row(i8b i, i8b deriv_term = 0, i8b h = 0, i8b values_len = -1, i8b index_len = -1) {
    const i8b n = order();
    result r;
    r.vals.assign(static_cast<std::size_t>(values_len >= 0 ? values_len : n), 0.0);
    std::vector<i8b> ix(static_cast<std::size_t>(index_len >= 0 ? index_len : n + 1), 0);
    std::vector<double> term_row(static_cast<std::size_t>(n), 0.0);
    i8b m = -1;
    k7vxxr(s.eh, i, n,
           {.D = D,
            .STRUC = STRUC,
            .sigma2 = sigma2,
            .param_refs = param_refs,
            .term_refs = term_refs,
            .scale_pos = scale_pos,
            .record_offset = offset},
           deriv_term, h,
           {.values = fspan1<wp>(r.vals), .index_list = fspan1<i8b>(ix), .term_row = fspan1<wp>(term_row)}, m,
           s.work, s.known, s.cursors);
    if (!s.eh.terminate)
      r.cols.assign(ix.begin(), ix.begin() + m);
    return r;
  }
  // Every row, asked in order, equals the dense matrix.
  void expect_rows(const dmat &V, i8b deriv_term = 0, i8b h = 0) {
    const i8b n = order();
    ASSERT_EQ(order_of(V), n);
    for (i8b i = 1; i <= n; ++i) {
      const result r = row(i, deriv_term, h);
      ASSERT_FALSE(s.eh.terminate) << "row " << i;
      std::vector<double> full(static_cast<std::size_t>(n), 0.0);
      for (std::size_t k = 0; k < r.cols.size(); ++k) {
        if (k > 0) {
          ASSERT_LT(r.cols[k - 1], r.cols[k]) << "row " << i;
        }
        full[static_cast<std::size_t>(r.cols[k] - 1)] = r.vals[static_cast<std::size_t>(r.cols[k] - 1)];
      }
      for (i8b j = 1; j <= n; ++j)
        EXPECT_NEAR(full[static_cast<std::size_t>(j - 1)], el(V, i, j), 1e-12)
            << "row " << i << " column " << j;
    }
  }
};

// Three terms of orders 3, 2, 4: a packed triangle, a Toeplitz vector and g times a sparse known matrix.
struct three_terms : product {
  dmat P1, T2, K3;
  double g = 1.5;
  three_terms() : product({3, 2, 4}) {
    P1 = some_symmetric(3, 31);
    T2 = {{2.0, 0.6}, {0.6, 2.0}};
    K3 = {{4, -1, 0, 0}, {-1, 4, -1, 0}, {0, -1, 4, -1}, {0, 0, -1, 4}};
    // K3 stored sparse: lower rows, each ending with its diagonal; row starts then columns.
    const i8b kid = stores::add(s.eh, s.known, {4, -1, 4, -1, 4, -1, 4}, storage_sparse, 4,
                                {0, 1, 3, 5, 1, 1, 2, 2, 3, 3, 4});
    term(1, 9, 0, s.add_work(packed(P1)));
    term(2, 2, 0, s.add_work({2.0, 0.6}));
    term(3, 0, 0, s.add_work({g}), -kid);
  }
};

TEST(DirectProductRows, ThreeTermsEqualTheKroneckerProduct) {
  three_terms p;
  p.sigma2 = 2.5;
  p.expect_rows(times(kron(p.P1, kron(p.T2, times(p.K3, p.g))), 1.0 / 2.5));
  // Again, with a scale vector after an offset of 3 records.
  const std::vector<double> sv{9,   9,   9,   0.5, 1.2, 0.8, 2.0, 1.1, 0.9, 1.3, 0.7, 1.6, 1.0, 0.6,
                               1.4, 1.5, 0.4, 1.8, 1.2, 0.3, 1.1, 0.9, 2.2, 1.7, 0.8, 1.0, 1.9};
  p.scale_pos = stores::add(p.s.eh, p.s.known, sv);
  p.offset = 3;
  dmat V = times(kron(p.P1, kron(p.T2, times(p.K3, p.g))), 1.0 / 2.5);
  for (i8b i = 1; i <= 24; ++i)
    for (i8b j = 1; j <= 24; ++j)
      el(V, i, j) *= sv[static_cast<std::size_t>(2 + i)] * sv[static_cast<std::size_t>(2 + j)];
  p.expect_rows(V);
}

TEST(DirectProductRows, DerivativeTermTakesItsParameterRecordAndSelector) {
  three_terms p;
  const i8b gid = p.s.add_work({3.0});
  p.STRUC(4, 2) = 2; // first parameter of term 2
  p.STRUC(5, 2) = 1; // derivative numbering starts at offset 1
  // h = 0 (below row 5): record 2, selector 0, so a one-value scale g multiplies once.
  p.param_refs(4, 2) = 1002;
  p.param_refs(5, 2) = -gid;
  // h = 1: record 3, selector -1, so the scale multiplies by g squared.
  p.param_refs(4, 3) = 1001;
  p.param_refs(5, 3) = -gid;
  const dmat E12 = {{0, 3}, {3, 0}}, E11 = {{9, 0}, {0, 0}};
  p.expect_rows(kron(p.P1, kron(E12, times(p.K3, p.g))), 2, 0);
  p.expect_rows(kron(p.P1, kron(E11, times(p.K3, p.g))), 2, 1);
  // A derivative term without parameters keeps its own matrix.
  p.STRUC(4, 1) = 0;
  p.expect_rows(kron(p.P1, kron(p.T2, times(p.K3, p.g))), 1, 0);
}

TEST(DirectProductRows, TwoTermsIndexOrderAndOneTerm) {
  product p({3, 2});
  const dmat T1 = {{1.0, 0.5, 0.25}, {0.5, 1.0, 0.5}, {0.25, 0.5, 1.0}}, P2 = {{2.0, -0.4}, {-0.4, 3.0}};
  p.term(1, 2, 0, p.s.add_work({1.0, 0.5, 0.25}));
  p.term(2, 9, 0, p.s.add_work(packed(P2)));
  // Row 4 is (i1, i2) = (2, 2); column 2 (j1 - 1) + j2.
  const auto r = p.row(4);
  ASSERT_EQ(r.cols, (std::vector<i8b>{1, 2, 3, 4, 5, 6}));
  EXPECT_DOUBLE_EQ(r.vals[0], 0.5 * -0.4);
  EXPECT_DOUBLE_EQ(r.vals[3], 1.0 * 3.0);
  EXPECT_DOUBLE_EQ(r.vals[4], 0.5 * -0.4);
  p.expect_rows(kron(T1, P2));

  product one({3});
  one.sigma2 = 4.0;
  one.term(1, 2, 0, one.s.add_work({1.0, 0.5, 0.25}));
  one.expect_rows(times(T1, 0.25));
}

// Sparse known matrices anywhere in a product, two in one product included (of one order, where a
// shared index would serve one matrix's rows for the other): each term keeps its own row index.
TEST(DirectProductRows, SparseKnownMatricesInAnyPosition) {
  const dmat K = {{4, -1, 0}, {-1, 4, -1}, {0, -1, 4}}, L = {{2, 0, 0.5}, {0, 3, 0}, {0.5, 0, 1}};
  const dmat P2 = {{2.0, -0.4}, {-0.4, 3.0}};
  const auto add_k = [](stores &s) {
    return stores::add(s.eh, s.known, {4, -1, 4, -1, 4}, storage_sparse, 3, {0, 1, 3, 1, 1, 2, 2, 3});
  };
  const auto add_l = [](stores &s) {
    return stores::add(s.eh, s.known, {2, 3, 0.5, 1}, storage_sparse, 3, {0, 1, 2, 1, 2, 1, 3});
  };
  {
    SCOPED_TRACE("two sparse terms");
    product p({3, 3});
    const i8b k = add_k(p.s), l = add_l(p.s);
    p.term(1, 0, 0, p.s.add_work({1.0}), -k);
    p.term(2, 0, 0, p.s.add_work({1.0}), -l);
    p.expect_rows(kron(K, L));
  }
  {
    SCOPED_TRACE("sparse first, packed last");
    product p({3, 2});
    const i8b k = add_k(p.s);
    p.term(1, 0, 0, p.s.add_work({1.0}), -k);
    p.term(2, 9, 0, p.s.add_work(packed(P2)));
    p.expect_rows(kron(K, P2));
  }
  {
    SCOPED_TRACE("packed first, sparse middle, sparse last");
    product p({2, 3, 3});
    const i8b k = add_k(p.s), l = add_l(p.s);
    p.term(1, 9, 0, p.s.add_work(packed(P2)));
    p.term(2, 0, 0, p.s.add_work({1.0}), -l);
    p.term(3, 0, 0, p.s.add_work({1.0}), -k);
    p.expect_rows(kron(P2, kron(L, K)));
  }
}

TEST(DirectProductRows, IdentityTermsAndAnEmptyTermRow) {
  product p({3, 2});
  p.sigma2 = 2.0;
  p.term(1, 0, 0, 0); // absent identifiers: identities
  p.term(2, 0, 0, 0);
  const auto r = p.row(5);
  ASSERT_EQ(r.cols, (std::vector<i8b>{5}));
  EXPECT_DOUBLE_EQ(r.vals[4], 0.5);

  p.term(1, 101, 0, 0); // the pattern E_11: rows 2 and 3 of term 1 are empty
  EXPECT_TRUE(p.row(3).cols.empty());
  EXPECT_FALSE(p.s.eh.terminate);
  EXPECT_EQ(p.row(2).cols, (std::vector<i8b>{2}));
}

TEST(DirectProductRows, ShortBuffersAreInternalErrors) {
  const struct { i8b values_len, index_len; } cases[] = {{23, 25}, {24, 3}};
  for (const auto &c : cases) {
    three_terms p;
    const auto r = p.row(7, 0, 0, c.values_len, c.index_len);
    ASSERT_TRUE(p.s.eh.terminate);
    EXPECT_EQ(last(p.s.eh).etype, ehs_internal);
    if (c.index_len >= 24) {
      EXPECT_EQ(r.vals, std::vector<double>(static_cast<std::size_t>(c.values_len), 0.0));
    }
  }
  // An error of the row server ends the call.
  three_terms p;
  p.term(2, 6, 0, p.s.add_work({1.0}));
  p.row(1);
  ASSERT_TRUE(p.s.eh.terminate);
  EXPECT_EQ(last(p.s.eh).message, "undefined structure");
}

} // namespace
} // namespace k7vxxr_test
} // namespace ondrel
