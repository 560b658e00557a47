#include "job/design/quadrature_rows.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/design/design_mtx.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace {

struct quadrature_fixture {
  error_handler eh;
  farray1<i8b> FLEVEL{1, 2}, NEWORD{1, 2};
  farray1<std::string> FACTOR{1, 2};
  design_mtx store;
  farray1<wp> abscissae, w1, w2, response{1, 4};
  i8b m0 = -1, m = 4;

  quadrature_fixture() {
    FLEVEL(1) = 3, FLEVEL(2) = 10;
    FACTOR(1) = "us(int,slope)", FACTOR(2) = "group";
    NEWORD(1) = 1, NEWORD(2) = 2;
    store.dmt_setup(eh, 4);
    for (i8b r = 1; r <= 4; ++r) {
      store.row_starts(r) = store.nentries;
      store.dmt_set_column(eh, 1.0, 1, 0);
      response(r) = 7.0;
    }
  }
  void run(i8b g, i8b d, i8b ntrait) {
    setup_quadrature_points(eh, g, d, 5, ntrait, 3, FLEVEL, NEWORD, FACTOR, store, abscissae, m0, w1, w2, 5,
                            response, m);
  }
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
  };
  for (cse c : {cse{1, 1}, cse{2, 2}}) {
    quadrature_fixture q;
    q.run(2, c.d, c.ntrait);
    ASSERT_TRUE(q.eh.terminate);
    ASSERT_EQ(q.eh.message_count, 2);
    EXPECT_EQ(q.eh.messages[0].message,
              "unable to preform quadrature, us(int,slope) may not be correct for quadrature");
    EXPECT_EQ(q.eh.messages[1].message, "multivariate not permitted with quadrature");
    EXPECT_EQ(q.m, 4);
    EXPECT_EQ(q.store.row_starts.size(), 4);
    EXPECT_TRUE(q.w2.allocated());
  }
}

TEST(SetupQuadraturePoints, PlaceholderRowsThenTheRuleNotBuiltYet) {
  quadrature_fixture q;
  q.run(2, 2, 1);
  EXPECT_EQ(q.m, 64); // 4 + (5 + 1) x 10
  EXPECT_EQ(q.m0, 4);
  ASSERT_EQ(q.store.row_starts.size(), 64);
  ASSERT_EQ(q.response.size(), 64);
  EXPECT_EQ(q.response(4), 7.0);
  EXPECT_EQ(q.store.nentries, 4 + 60 * 3);
  for (i8b r = 5; r <= 64; ++r) {
    EXPECT_EQ(q.response(r), 0.0);
    const i8b s = q.store.row_starts(r);
    EXPECT_EQ(s, 4 + (r - 5) * 3);
    for (i8b c = 1; c <= 3; ++c) {
      EXPECT_EQ(q.store.columns(s + c), c);
      EXPECT_EQ(q.store.values(s + c), 0.0);
    }
  }
  // The rule comes with the fit's generalised-model code.
  ASSERT_TRUE(q.eh.terminate);
  EXPECT_EQ(q.eh.messages[0].ecode, ehc_not_implemented);
  EXPECT_EQ(q.abscissae.size(), 0);
}

} // namespace
} // namespace ondrel
