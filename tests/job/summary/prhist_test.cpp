// The text histogram: nothing for empty counts, bars up to ten classes, columns from eleven, and the
// counts listed for large frequencies.
#include "job/summary/prhist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace prhist_test {
namespace {

std::string drawn(const std::vector<i8b> &counts, wp lo = 1.0, wp hi = 5.0) {
  std::string out;
  prhist("y   ", counts, lo, hi, out);
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t e = text.find('\n', p);
    v.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

TEST(Prhist, NothingWithoutACountOfOne) {
  EXPECT_EQ(drawn({}), "");
  EXPECT_EQ(drawn({0, 0, 0}), "");
}

TEST(Prhist, BarsForUpToTenClasses) {
  EXPECT_EQ(drawn({2, 0, 5}), "\n"
                              " Histogram of y: MaxFreq 5, Range   1.0000      5.0000    \n"
                              "  3     5 |*****\n"
                              "  2     0 |\n"
                              "  1     2 |**\n"
                              "   \n");
  // 70 fills the bar at one asterisk per count; 71 halves the scale (36 asterisks, rounded).
  const struct {
    i8b max;
    std::size_t stars;
  } cases[] = {{70, 70}, {71, 36}, {140, 70}, {141, 47}};
  for (const auto &c : cases) {
    std::vector<i8b> counts(10, 1);
    counts[9] = c.max;
    const auto l = lines(drawn(counts));
    ASSERT_EQ(l.size(), 13u);
    EXPECT_EQ(l[2].substr(0, 11),
              " 10" + std::string(6 - std::to_string(c.max).size(), ' ') + std::to_string(c.max) + " |");
    EXPECT_EQ(l[2].size() - 11, c.stars) << c.max;
  }
}

TEST(Prhist, ColumnsFromElevenClasses) {
  // MaxFreq 16: one row per count, 17 rows, the first empty; class j at position j + 1.
  std::vector<i8b> counts(11, 0);
  counts[0] = 16;
  counts[10] = 3;
  auto l = lines(drawn(counts));
  ASSERT_EQ(l.size(), 2u + 17u + 1u);
  EXPECT_EQ(l[2], std::string(12, ' '));
  EXPECT_EQ(l[3], " *          ");
  EXPECT_EQ(l[15], " *          "); // T = 3: class 11 holds 3, not above
  EXPECT_EQ(l[16], " *         *");
  EXPECT_EQ(l[18], " *         *");
  // MaxFreq 21: rows of 2, the first (T = 20) marks only the class holding 21.
  counts[0] = 21;
  counts[5] = 20;
  l = lines(drawn(counts));
  ASSERT_EQ(l.size(), 2u + 11u + 1u);
  EXPECT_EQ(l[2], " *          ");
  EXPECT_EQ(l[3], " *    *     ");
  // 250 classes share columns three at a time: position 1 holds classes 1 and 2, position 2 classes 3-5.
  std::vector<i8b> wide(250, 0);
  wide[1] = 1;
  wide[4] = 1;
  l = lines(drawn(wide));
  ASSERT_EQ(l.size(), 2u + 2u + 1u);
  EXPECT_EQ(l[3], "**" + std::string(82, ' '));
}

TEST(Prhist, CountsListedAboveOneThousand) {
  std::vector<i8b> counts(11, 5);
  counts[3] = 1000;
  std::string text = drawn(counts);
  EXPECT_EQ(text.find("Counts:"), std::string::npos);
  counts[3] = 1001;
  const auto l = lines(drawn(counts));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2],
            " Counts:       5      5      5   1001      5      5      5      5      5      5");
  EXPECT_EQ(l.back(), " Counts:       5");
  // Bars list the counts only when half a scale step exceeds 1000.
  EXPECT_EQ(drawn({140070}).find("Counts:"), std::string::npos);
  EXPECT_NE(drawn({140071}).find(" Counts:  140071"), std::string::npos);
}

} // namespace
} // namespace prhist_test
} // namespace ondrel
