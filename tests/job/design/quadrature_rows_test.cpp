#include "job/design/quadrature_rows.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/design/design_mtx.hpp"
#include "job/design/design_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "numerics/quadaw.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace quadrature_rows_test {
namespace {

struct quadrature_fixture {
  error_handler eh;
  model_tables mt;
  design_tables dt;
  farray1<i8b> &FLEVEL = mt.FLEVEL, &NEWORD = mt.NEWORD;
  farray1<std::string> &FACTOR = mt.FACTOR;
  design_mtx &store = dt.design;
  farray1<wp> &abscissae = dt.abscissae, &w1 = dt.point_weights, &w2 = dt.point_weights_2,
              &response = dt.row_weights;
  i8b &m0 = dt.quadrature_m0, &m = dt.nrows;

  quadrature_fixture() {
    FLEVEL.allocate(1, 2), NEWORD.allocate(1, 2), FACTOR.allocate(1, 2), response.allocate(1, 4);
    m0 = -1, m = 4, dt.NEQ = 3;
    FLEVEL(1) = 3, FLEVEL(2) = 10;
    FACTOR(1) = "us(int,slope)", FACTOR(2) = "group";
    NEWORD(1) = 1, NEWORD(2) = 2;
    // Each data row: its response, then the first term's three columns (0 included, as the design keeps
    // them for quadrature).
    store.dmt_setup(eh, 4);
    for (i8b r = 1; r <= 4; ++r) {
      store.row_starts(r) = store.nentries;
      store.dmt_set_column(eh, 1.0, 1, 0);
      store.dmt_set_columns_real_wp_scalar(eh, 0.0, 2, 4, 0);
      response(r) = 7.0;
    }
  }
  void run(i8b g, i8b d, i8b ntrait) { setup_quadrature_points(eh, g, d, 5, ntrait, 5, mt, dt); }
};

TEST(SetupQuadraturePoints, NoGroupingTermLeavesThreeEmptyArrays) {
  quadrature_fixture q;
  q.run(0, 2, 1);
  EXPECT_EQ(q.eh.message_count, 0);
  EXPECT_EQ(q.m, 4);
  EXPECT_EQ(q.m0, 4);
  for (const farray1<wp> *a : {&q.abscissae, &q.w1, &q.w2}) {
    EXPECT_TRUE(a->allocated());
    EXPECT_EQ(a->size(), 0);
  }
}

TEST(SetupQuadraturePoints, RefusesModelsThatDoNotFit) {
  struct cse {
    i8b d, ntrait;
    std::string why; // the continuation: what failed
  };
  for (const cse &c :
       {cse{1, 1,
            "the last fixed term written, us(int,slope), has 3 levels where 1 dimension needs 1 (a random "
            "intercept: a one-level term such as mu, written last)"},
        cse{2, 2, "multivariate not permitted with quadrature"}}) {
    quadrature_fixture q;
    q.run(2, c.d, c.ntrait);
    ASSERT_TRUE(q.eh.terminate);
    ASSERT_EQ(q.eh.message_count, 2);
    EXPECT_EQ(q.eh.messages[0].message,
              "unable to preform quadrature, us(int,slope) may not be correct for quadrature");
    EXPECT_EQ(q.eh.messages[1].message, c.why);
    EXPECT_EQ(q.m, 4);
    EXPECT_EQ(q.store.row_starts.size(), 4);
    EXPECT_TRUE(q.w2.allocated());
  }
  // A data row without the term's columns after its response has nowhere for its quadrature columns.
  quadrature_fixture q;
  q.store.nentries -= 1; // row 4 loses its last column
  q.run(2, 2, 1);
  ASSERT_TRUE(q.eh.terminate);
  EXPECT_EQ(q.eh.messages[0].ecode, 4);
  EXPECT_EQ(
      q.eh.messages[0].message,
      "quadrature over a data row (4) without the 3 columns of us(int,slope), the last fixed term written, "
      "which must hold the effect's covariates in every record, is not implemented yet");
  EXPECT_EQ(q.m, 4);
}

TEST(SetupQuadraturePoints, PlaceholderRowsThenAShapeTheRuleRefuses) {
  quadrature_fixture q;
  q.run(2, 2, 1);
  EXPECT_EQ(q.m, 64); // 4 + (5 + 1) x 10
  EXPECT_EQ(q.m0, 4);
  ASSERT_EQ(q.store.row_starts.size(), 64);
  ASSERT_EQ(q.response.size(), 64);
  EXPECT_EQ(q.response(4), 7.0);
  EXPECT_EQ(q.store.nentries, 16 + 60 * 3);
  for (i8b r = 5; r <= 64; ++r) {
    EXPECT_EQ(q.response(r), 0.0);
    const i8b s = q.store.row_starts(r);
    EXPECT_EQ(s, 16 + (r - 5) * 3);
    for (i8b c = 1; c <= 3; ++c) {
      EXPECT_EQ(q.store.columns(s + c), c);
      EXPECT_EQ(q.store.values(s + c), 0.0);
    }
  }
  // Five points in two dimensions cannot be a tensor rule of 5 points per dimension.
  ASSERT_TRUE(q.eh.terminate);
  EXPECT_EQ(q.eh.messages[0].message, "issue occurred setting up quadrature points");
}

// A store of three rows: columns (1, 2, 3), (1, 3) and (1) with values 10 c + row.
struct small_design {
  error_handler eh;
  design_mtx store;
  small_design() {
    store.dmt_setup(eh, 3);
    const std::vector<std::vector<i8b>> rows = {{1, 2, 3}, {1, 3}, {1}};
    for (i8b r = 1; r <= 3; ++r) {
      store.row_starts(r) = store.nentries;
      for (const i8b c : rows[static_cast<std::size_t>(r - 1)])
        store.dmt_set_column(eh, 10.0 * static_cast<wp>(c) + static_cast<wp>(r), c, 0);
    }
  }
};

TEST(Quinit, PointsWeightsAndDesignCopy) {
  small_design s;
  farray1<wp> D, Z, v;
  // n = 10, q = 1: the ten nodes ascending, weights summing to the table's 1.
  quinit(s.eh, 1, 3, D, s.store, Z, v, 10, 10);
  ASSERT_FALSE(s.eh.terminate);
  wp sum = 0.0;
  for (i8b k = 1; k <= 10; ++k) {
    EXPECT_EQ(Z(k), quadaw::qua[static_cast<std::size_t>(k - 1)]);
    if (k > 1) {
      EXPECT_LT(Z(k - 1), Z(k));
    }
    sum += v(k);
  }
  EXPECT_NEAR(sum, 1.0, 2e-5);
  EXPECT_EQ(D(1), 21.0);
  EXPECT_EQ(D(2), 0.0); // row 2 has no column 2
  // n = 20, q = 2: point 21 is (qua(11), qua(12)) with weight quw(12) x quw(11); rows 2 and 3 of D.
  quinit(s.eh, 2, 3, D, s.store, Z, v, 400, 20);
  ASSERT_FALSE(s.eh.terminate);
  EXPECT_EQ(Z(41), quadaw::qua[10]);
  EXPECT_EQ(Z(42), quadaw::qua[11]);
  EXPECT_EQ(v(21), quadaw::quw[11] * quadaw::quw[10]);
  const std::vector<wp> copy = {21.0, 31.0, 0.0, 32.0, 0.0, 0.0};
  for (i8b k = 1; k <= 6; ++k)
    EXPECT_EQ(D(k), copy[static_cast<std::size_t>(k - 1)]) << k;
  // q = 3, n = 10: 1000 points whose weights sum to 1 within the table's precision.
  quinit(s.eh, 3, 3, D, s.store, Z, v, 1000, 10);
  ASSERT_FALSE(s.eh.terminate);
  sum = 0.0;
  for (i8b k = 1; k <= 1000; ++k)
    sum += v(k);
  EXPECT_NEAR(sum, 1.0, 5e-5);
}

TEST(Quinit, ComputedRulesAgreeWithTheTablesAndIntegrateMoments) {
  small_design s;
  farray1<wp> D, Z, v;
  // Rules other than 10 and 20 points are computed: exact for the normal moments up to the sixth.
  for (const i8b n : {5, 15, 25, 30}) {
    SCOPED_TRACE(n);
    quinit(s.eh, 1, 3, D, s.store, Z, v, n, n);
    ASSERT_FALSE(s.eh.terminate);
    wp m0 = 0, m2 = 0, m4 = 0, m6 = 0;
    for (i8b k = 1; k <= n; ++k) {
      const wp z2 = Z(k) * Z(k);
      m0 += v(k);
      m2 += v(k) * z2;
      m4 += v(k) * z2 * z2;
      m6 += v(k) * z2 * z2 * z2;
    }
    EXPECT_NEAR(m0, 1.0, 1e-12);
    EXPECT_NEAR(m2, 1.0, 1e-12);
    EXPECT_NEAR(m4, 3.0, 1e-11);
    EXPECT_NEAR(m6, 15.0, 1e-10);
  }
  // The stored 10-point rule: moments to its five digits.
  wp m2 = 0.0, m4 = 0.0;
  for (std::size_t k = 0; k < 10; ++k) {
    const wp z2 = quadaw::qua[k] * quadaw::qua[k];
    m2 += quadaw::quw[k] * z2;
    m4 += quadaw::quw[k] * z2 * z2;
  }
  EXPECT_NEAR(m2, 1.0, 1e-4);
  EXPECT_NEAR(m4, 3.0, 1e-3);
}

TEST(Quinit, BadPointCountsAreRefused) {
  struct bad {
    i8b q, npts, n;
    std::string message;
  };
  for (const bad &c : std::vector<bad>{
           {1, 12, 12, "qpoint = 12, expected a multiple of 5 when setting up quadrature points"},
           {1, 0, 0, "qpoint = 0, expected a multiple of 5 when setting up quadrature points"},
           {1, 10, -10, "qpoint = -10, expected a multiple of 5 when setting up quadrature points"},
           {1, 100, 10, "issue occurred setting up quadrature points"},
           {4, 10000, 10, "issue occurred setting up quadrature points"}}) {
    SCOPED_TRACE(c.message);
    small_design s;
    farray1<wp> D, Z, v;
    quinit(s.eh, c.q, 3, D, s.store, Z, v, c.npts, c.n);
    ASSERT_TRUE(s.eh.terminate);
    EXPECT_EQ(s.eh.msg(s.eh.message_count).message, c.message);
    EXPECT_TRUE(D.allocated());
  }
}

} // namespace
} // namespace quadrature_rows_test
} // namespace ondrel
