// The distinct points of a power structure's section: regular layouts are compacted to their points in
// the order they first occur, irregular ones refused with the message that names the fault.
#include "job/structures/distinct_points.hpp"

#include "structures_testing.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace ondrel {
namespace distinct_points_test {
namespace {

using structures_testing::texts;

const std::string repeats = "issue sorting X[,Y] values for Spatial structure, expected to find ";

TEST(DistinctPoints, RegularLayoutsCompactAndIrregularOnesAreRefused) {
  struct layout {
    const char *name;
    std::vector<wp> xy; // nc values a record
    i8b nc, np;
    std::vector<wp> points; // rows 1..np after the call, when accepted
    std::string message;    // the error, when refused
  };
  // Points A = (1, 5), B = (2, 5), C = (1, 6): B and C share one coordinate each with A.
  const std::vector<layout> cases = {
      {"ABAB", {1, 5, 2, 5, 1, 5, 2, 5}, 2, 2, {1, 5, 2, 5}, ""},
      {"AABB", {1, 5, 1, 5, 2, 5, 2, 5}, 2, 2, {1, 5, 2, 5}, ""},
      {"AAAB", {1, 5, 1, 5, 1, 5, 2, 5}, 2, 2, {}, repeats + "2 repeats of 2 coordinates"},
      {"AAABBC", {1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 6}, 2, 2, {}, repeats + "3 repeats of 2 coordinates"},
      {"ABC distinct", {1, 5, 2, 5, 1, 6}, 2, 3, {1, 5, 2, 5, 1, 6}, ""},
      {"ABCA", {1, 5, 2, 5, 1, 6, 1, 5}, 2, 3, {}, repeats + "1 repeats of 3 coordinates"},
      {"one record", {4, 4}, 2, 1, {4, 4}, ""},
      {"x only, blocks of three", {3, 3, 3, 1, 1, 1, 2, 2, 2}, 1, 3, {3, 1, 2}, ""},
      {"0 and -0 are one point", {0.0, 1, -0.0, 1}, 2, 1, {0, 1}, ""},
      {"fewer points than expected", {1, 5, 1, 5, 1, 5, 1, 5}, 2, 2, {},
       repeats + "2 repeats of 2 coordinates"},
      {"one record, two points expected", {7}, 1, 2, {}, repeats + "0 repeats of 2 coordinates"},
  };
  for (const layout &c : cases) {
    SCOPED_TRACE(c.name);
    error_handler eh;
    std::vector<wp> xy = c.xy;
    aidpow(eh, xy, c.nc, c.np, static_cast<i8b>(c.xy.size()) / c.nc);
    if (c.message.empty()) {
      EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
      EXPECT_EQ(std::vector<wp>(xy.begin(), xy.begin() + static_cast<std::ptrdiff_t>(c.points.size())), c.points);
    } else {
      EXPECT_EQ(texts(eh), std::vector<std::string>{c.message});
      EXPECT_EQ(eh.msg(1).etype, ehs_error);
    }
  }
}

// Many points repeated in blocks, then given as all points followed by their repeats: the same points
// in first-occurrence order (a keyed lookup must keep the order of the row-by-row comparison).
TEST(DistinctPoints, LargeLayoutsKeepFirstOccurrenceOrder) {
  const i8b np = 20000;
  std::vector<wp> points;
  for (i8b k = 0; k < np; ++k)
    points.insert(points.end(), {static_cast<wp>((k * 7919) % np), static_cast<wp>(k % 13)});
  std::vector<wp> twice = points, blocks;
  twice.insert(twice.end(), points.begin(), points.end());
  for (i8b k = 0; k < np; ++k)
    for (int rep = 0; rep < 2; ++rep)
      blocks.insert(blocks.end(), {points[2 * k], points[2 * k + 1]});
  for (std::vector<wp> *xy : {&twice, &blocks}) {
    error_handler eh;
    aidpow(eh, *xy, 2, np, 2 * np);
    EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
    EXPECT_TRUE(std::equal(points.begin(), points.end(), xy->begin()));
  }
}

} // namespace
} // namespace distinct_points_test
} // namespace ondrel
