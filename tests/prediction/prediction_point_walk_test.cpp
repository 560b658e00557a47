#include "foundation/error_handler_type.hpp"
#include "prediction/prediction_point_walk.hpp"
#include "prediction/present_table.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace prediction_point_walk_test {
namespace {

using namespace prediction_testing;

// One statement over `nbase` base factors; base factor f reads data-row position f (width 1).
struct walk_fixture {
  prediction_request_arrays req;
  prediction_design_state st;
  cell_count_list first, later;
  prediction_point_sizes sizes;
  prediction_point_walk walk;
  farray1<wp> data_row{0, 10};
  i8b next_value = 1;

  explicit walk_fixture(i8b nbase) : req(empty_requests(nbase, 1)) {
    for (i8b f = 1; f <= nbase; ++f) {
      req.FREC(1, f) = f;
      req.FREC(2, f) = f;
      req.FREC(4, f) = 1;
      const i8b c = frec_column(req, 1, f);
      req.FREC(6, c) = -1; // takes no part until listed
      req.FREC(8, c) = f;
    }
    data_row.fill(-1e-37);
  }
  // Lists `values` for base factor f (classify or not); it takes part in the odometer.
  void list(i8b f, const std::vector<wp> &values, bool classify) {
    const i8b c = frec_column(req, 1, f);
    req.FREC(1, c) = classify ? 1 : 0;
    req.FREC(2, c) = next_value;
    req.FREC(3, c) = static_cast<i8b>(values.size());
    req.FREC(6, c) = 0;
    for (wp v : values)
      req.PVALS(next_value++) = v;
  }
  struct point {
    i8b row;
    bool last;
    std::vector<wp> data; // data-row positions 1..nbase
  };
  // Calls the walk until it reports the statement's last point (at most `limit` calls).
  std::vector<point> run(i8b parallel, i8b limit = 50) {
    std::vector<point> points;
    for (i8b i = 0; i < limit; ++i) {
      bool last = false;
      i8b row = 0, stop = 0;
      k7vprm(st, req, 1, sizes, parallel, first, later, walk, data_row, last, row, stop);
      EXPECT_EQ(stop, 0);
      std::vector<wp> data;
      for (i8b f = 1; f <= req.NBASE; ++f)
        data.push_back(data_row(f));
      points.push_back({row, last, data});
      if (last)
        break;
    }
    return points;
  }
};

void expect_points(const std::vector<walk_fixture::point> &got,
                   const std::vector<walk_fixture::point> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i + 1));
    EXPECT_EQ(got[i].row, want[i].row);
    EXPECT_EQ(got[i].last, want[i].last);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

constexpr wp unset = -1e-37;

TEST(PredictionPointWalk, TwoFactorOdometerLastOrderFastest) {
  walk_fixture w(2);
  w.list(1, {10, 20}, true);
  w.list(2, {1, 2, 3}, true);
  w.sizes.other = 6;
  const auto points = w.run(0);
  // Row numbers follow the odometer: B (last order position) fastest.
  std::vector<walk_fixture::point> want;
  for (i8b a = 0; a < 2; ++a)
    for (i8b b = 0; b < 3; ++b)
      want.push_back({1 + b + 3 * a, a == 1 && b == 2, {10.0 * (a + 1), wp(b + 1)}});
  expect_points(points, want);
  // The odometer is back at its start.
  EXPECT_EQ(w.req.FREC(6, frec_column(w.req, 1, 1)), 0);
  EXPECT_EQ(w.req.FREC(6, frec_column(w.req, 1, 2)), 0);
}

TEST(PredictionPointWalk, OrderDecidesTheFastestFactor) {
  walk_fixture w(2);
  w.list(1, {10, 20}, true);
  w.list(2, {1, 2, 3}, false); // averaged over its values, no part of the row number
  w.req.FREC(8, frec_column(w.req, 1, 1)) = 2;
  w.req.FREC(8, frec_column(w.req, 1, 2)) = 1;
  w.sizes.other = 2;
  const auto points = w.run(0);
  std::vector<walk_fixture::point> want;
  for (i8b b = 0; b < 3; ++b)
    for (i8b a = 0; a < 2; ++a)
      want.push_back({1 + a, a == 1 && b == 2, {10.0 * (a + 1), wp(b + 1)}});
  expect_points(points, want);
}

TEST(PredictionPointWalk, FactorOfWidthTwoTakesValuesInPairs) {
  walk_fixture w(3);
  w.req.FREC(4, 2) = -2; // factor 2 spans two data columns: positions 2 and 3
  w.list(2, {1, 2, 3, 4}, true);
  w.sizes.other = 2;
  const auto points = w.run(0);
  expect_points(points, {{1, false, {unset, 1, 2}}, {2, true, {unset, 3, 4}}});
}

TEST(PredictionPointWalk, StopsWhenAClassifyFactorHasTooFewValues) {
  walk_fixture w(3);
  w.req.FREC(4, 2) = -2;
  w.list(2, {1}, true); // one value for a factor that needs two
  bool last = false;
  i8b row = 0, stop = 0;
  k7vprm(w.st, w.req, 1, w.sizes, 0, w.first, w.later, w.walk, w.data_row, last, row, stop);
  EXPECT_EQ(stop, 1);
}

TEST(PredictionPointWalk, ParallelModeStepsTogether) {
  walk_fixture w(2);
  w.list(1, {1, 2, 3}, true);
  w.list(2, {7, 8, 9}, false);
  const auto points = w.run(-1);
  expect_points(points, {{1, false, {1, 7}}, {2, false, {2, 8}}, {3, true, {3, 9}}});
}

TEST(PredictionPointWalk, LeadFactorCarriesTheParallelList) {
  walk_fixture w(3);
  w.list(1, {1, 2, 3}, true);
  w.list(2, {7, 8, 9}, false);
  w.list(3, {5, 6}, true);
  w.req.FREC(7, frec_column(w.req, 1, 2)) = -1; // parallel to factor 1
  w.sizes.other = 6;
  const auto points = w.run(1);
  std::vector<walk_fixture::point> want;
  for (i8b a = 0; a < 3; ++a)
    for (i8b c = 0; c < 2; ++c)
      want.push_back({1 + c + 2 * a, a == 2 && c == 1, {wp(a + 1), wp(a + 7), wp(c + 5)}});
  expect_points(points, want);
}

// A statement presenting A (3 levels, classified at 1 and 3, first list) and C (2 levels, a later
// list): every occupied first-list cell restarts the later list.
TEST(PredictionPointWalk, PresentListsRestartTheLaterList) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct lists" : "sparse lists");
    walk_fixture w(3);
    w.list(1, {1, 3}, true);
    w.req.FREC(4, frec_column(w.req, 1, 1)) = -1;
    w.req.FREC(4, frec_column(w.req, 1, 3)) = -101;
    w.st.npres = 2;
    w.st.PRES(pres_levels, 1) = 3, w.st.PRES(pres_factor, 1) = 1;
    w.st.PRES(pres_levels, 2) = 2, w.st.PRES(pres_factor, 2) = 3;
    set_statement_codes(w.st, w.req, 1);
    error_handler eh;
    // Occupied: A levels 1 and 3; C levels 1 and 2.
    if (direct) {
      ASSERT_TRUE(start_direct_list(eh, w.first, 3));
      ASSERT_TRUE(start_direct_list(eh, w.later, 2));
    } else {
      ASSERT_TRUE(start_sparse_list(eh, w.first, 2));
      ASSERT_TRUE(start_sparse_list(eh, w.later, 2));
    }
    for (i8b cell : {1, 3})
      ASSERT_TRUE(k7vprds(eh, w.first, cell, 4));
    for (i8b cell : {1, 2})
      ASSERT_TRUE(k7vprds(eh, w.later, cell, 2));
    setpres6(eh, w.st, w.req, 1, w.first, w.later, w.sizes.first, w.sizes.later, w.sizes.other);
    ASSERT_EQ(eh.message_count, 0);
    EXPECT_EQ(w.sizes.first, 2);
    const auto points = w.run(0);
    // Without odometer factors every call takes the next cell.
    expect_points(points, {{1, false, {1, unset, 1}},
                           {1, false, {1, unset, 2}},
                           {2, false, {3, unset, 1}},
                           {2, true, {3, unset, 2}}});
  }
}

// The same statement with an odometer factor B (2 values, classified): its values run within each
// present cell, and the row numbers interleave the present part and B's part.
TEST(PredictionPointWalk, OdometerWithinEveryPresentCell) {
  walk_fixture w(3);
  w.list(1, {1, 3}, true);
  w.list(2, {4, 5}, true);
  w.req.FREC(4, frec_column(w.req, 1, 1)) = -1;
  w.st.npres = 1;
  w.st.PRES(pres_levels, 1) = 3, w.st.PRES(pres_factor, 1) = 1;
  set_statement_codes(w.st, w.req, 1);
  error_handler eh;
  ASSERT_TRUE(start_sparse_list(eh, w.first, 2));
  for (i8b cell : {3, 1})
    ASSERT_TRUE(k7vprds(eh, w.first, cell, 1));
  setpres6(eh, w.st, w.req, 1, w.first, w.later, w.sizes.first, w.sizes.later, w.sizes.other);
  EXPECT_EQ(w.sizes.other, 2);
  const auto points = w.run(0);
  expect_points(points, {{1, false, {1, 4, unset}},
                         {2, false, {1, 5, unset}},
                         {3, false, {3, 4, unset}},
                         {4, true, {3, 5, unset}}});
}

} // namespace
} // namespace prediction_point_walk_test
} // namespace ondrel
