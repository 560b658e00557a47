#include "job/summary/qtl_weights.hpp"

#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace ondrel {
namespace qtl_weights_test {
namespace {

// One linkage group of four markers at 0, 0.2, 0.5 and 0.9, after a leading group of one marker.
farray1<wp> marker_map() {
  farray1<wp> map(1, 7);
  const wp v[] = {1, 3.0, 4, 0.0, 0.2, 0.5, 0.9};
  for (i8b i = 1; i <= 7; ++i)
    map(i) = v[i - 1];
  return map;
}

TEST(QtlMarkerWeights, WeightsOfTheWorkedPositions) {
  struct row {
    wp x;
    i8b left;
    wp w1, w2;
  };
  const row rows[] = {
      {0.3, 2, 0.645174, 0.316241}, {0.1, 1, 0.490164, 0.490164},
      {0.6, 3, 0.818731, 0.0}, // at or past the last-but-one marker: that marker alone
      {0.0, 1, 1.0, 0.0},           {missing_value, 0, 0.0, 0.0},
  };
  const farray1<wp> map = marker_map();
  for (const row &r : rows) {
    SCOPED_TRACE(r.x);
    error_handler eh;
    const qtl_flank w = qtl_marker_weights(eh, r.x, map, 3);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(w.left_marker, r.left);
    EXPECT_NEAR(w.left_weight, r.w1, 5e-7);
    EXPECT_NEAR(w.right_weight, r.w2, 5e-7);
  }
}

TEST(QtlMarkerWeights, BeforeTheFirstMarkerTheFirstStandsAlone) {
  error_handler eh;
  const qtl_flank w = qtl_marker_weights(eh, 1.0, marker_map(), 1); // the one-marker group at 3.0
  EXPECT_EQ(w.left_marker, 1);
  EXPECT_NEAR(w.left_weight, std::exp(-4.0), 1e-15);
  EXPECT_EQ(w.right_weight, 0.0);
}

TEST(QtlMarkerWeights, PositionsOffTheGroupStopTheRun) {
  const std::pair<wp, i8b> cases[] = {{-0.1, 3}, {1.0, 3}, {0.3, 8}, {0.3, 6}};
  for (const auto &[x, group] : cases) {
    SCOPED_TRACE(x);
    error_handler eh;
    qtl_marker_weights(eh, x, marker_map(), group);
    EXPECT_TRUE(eh.terminate);
  }
}

} // namespace
} // namespace qtl_weights_test
} // namespace ondrel
