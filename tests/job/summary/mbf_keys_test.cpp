#include "job/summary/mbf_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace mbf_keys_test {
namespace {

constexpr wp miss = -1e-37;

struct matched {
  std::vector<i8b> rows;
  i8b unmatched = -1;
  std::vector<std::string> listing;
};

matched match(const std::vector<wp> &values, const std::vector<wp> &keys, bool nearest, bool print) {
  matched m;
  mbf_sbf_zed(values, keys, nearest, print, m.rows, m.unmatched, m.listing);
  return m;
}

// Values within 1e-7 of a key take its row; a missing value takes none and is not counted; a value
// between keys takes the nearer with the nearest-key switch, else none.
TEST(mbf_sbf_zed, ExactNearestAndMissing) {
  struct case_t {
    std::vector<wp> keys, values;
    bool nearest;
    std::vector<i8b> rows;
    i8b unmatched;
  };
  const case_t cases[] = {
      {{1, 2, 3}, {2, 2.00000005, miss}, false, {2, 2, 0}, 0},
      {{10, 20}, {14, 16}, true, {1, 2}, 2},
      {{10, 20}, {14, 16}, false, {0, 0}, 2},
      {{10, 20, 30}, {5, 35, 26, 14}, true, {1, 3, 3, 1}, 4},
  };
  for (const case_t &c : cases) {
    const matched m = match(c.values, c.keys, c.nearest, false);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.unmatched, c.unmatched);
  }
}

// Every row against a lower-bound search written here with the midpoint rule, on random keys and values
// away from the midpoints (and from the keys, except those taken from the keys).
TEST(mbf_sbf_zed, AgreesWithALowerBoundSearch) {
  std::mt19937_64 rng(95);
  std::uniform_real_distribution<wp> u(0.0, 1000.0);
  for (const int nk : {1, 2, 3, 7, 64, 1000}) {
    SCOPED_TRACE(nk);
    std::vector<wp> keys(static_cast<std::size_t>(nk));
    for (wp &k : keys)
      k = std::round(u(rng) * 100.0) / 100.0;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<wp> values;
    for (int i = 0; i < 500; ++i)
      values.push_back(i % 3 == 0 ? keys[static_cast<std::size_t>(i) % keys.size()] : u(rng) - 10.0);
    for (const bool nearest : {false, true}) {
      const matched m = match(values, keys, nearest, false);
      i8b unmatched = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const wp x = values[i];
        const auto at = std::lower_bound(keys.begin(), keys.end(), x - 1e-7);
        i8b expected = 0;
        if (at != keys.end() && *at <= x + 1e-7) {
          expected = at - keys.begin() + 1;
        } else {
          ++unmatched;
          if (nearest)
            expected = at == keys.begin()        ? 1
                       : at == keys.end()        ? static_cast<i8b>(keys.size())
                       : x - *(at - 1) < *at - x ? at - keys.begin()
                                                 : at - keys.begin() + 1;
        }
        EXPECT_EQ(m.rows[i], expected) << x;
      }
      EXPECT_EQ(m.unmatched, unmatched);
    }
  }
}

// Two lines per unmatched value for the first 49, naming the data record read (position i holds record
// n + 1 - i); a value below the first key is listed even without the print switch.
TEST(mbf_sbf_zed, ListingOfUnmatchedValues) {
  const matched below = match({20, 5}, {10, 20}, false, false);
  ASSERT_EQ(below.listing.size(), 2u);
  EXPECT_EQ(below.listing[0], " Unmatched MBF data value  5.0000     in data record      1");
  EXPECT_EQ(below.listing[1], "             1  10.000    ");
  EXPECT_TRUE(match({15}, {10, 20}, false, false).listing.empty());
  const matched between = match({15}, {10, 20}, false, true);
  ASSERT_EQ(between.listing.size(), 2u);
  EXPECT_EQ(between.listing[1], "             1  10.000      20.000    ");
  std::vector<wp> sixty(60, 15.0);
  const matched many = match(sixty, {10, 20}, false, true);
  EXPECT_EQ(many.unmatched, 60);
  EXPECT_EQ(many.listing.size(), 98u);
  EXPECT_EQ(many.listing[0], " Unmatched MBF data value  15.000     in data record     60");
}

} // namespace
} // namespace mbf_keys_test
} // namespace ondrel
