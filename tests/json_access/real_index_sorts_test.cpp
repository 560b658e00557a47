// The real-key index sorts of coordinates and record layouts: one key per record (sortd1), a pair
// ordered by its second element (sortd2), one element of a record laid end to end with others
// (sortd3). Each is the procedure of sortix, so ties end where sortix leaves them.
#include "json_access/sort_utilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace ondrel {
namespace {

// Keys with many ties and the order sortix leaves them in (worked out from the procedure by hand).
const std::vector<int> ties40 = {2, 1, 3, 0, 0, 0, 2, 0, 1, 0, 0, 3, 3, 0, 1, 0, 3, 0, 0, 1,
                                 0, 3, 0, 1, 0, 1, 2, 3, 1, 0, 2, 1, 0, 1, 2, 0, 0, 0, 1, 3};
const std::vector<i8b> ties40_order = {30, 36, 14, 25, 16, 18, 19, 23, 21, 37, 11, 10, 4, 5,
                                       33, 6,  38, 8,  26, 32, 29, 24, 34, 20, 9,  39, 2, 15,
                                       35, 31, 27, 1,  7,  28, 3,  12, 13, 17, 22, 40};

// The three sorts on n records whose order is given by `key` (ties by key equal): sortd1 on the
// keys, sortd2 on pairs with the key second and a constant first, sortd3 on the key as element 2
// of records of 3 values. The records are checked to stay untouched.
std::vector<std::vector<i8b>> three_sorts(const std::vector<wp> &key) {
  const i8b n = static_cast<i8b>(key.size());
  std::vector<wp> pairs, records;
  for (wp k : key) {
    pairs.insert(pairs.end(), {7.0, k});
    records.insert(records.end(), {-1.0, k, 99.0});
  }
  const std::vector<wp> pairs_before = pairs, records_before = records;
  std::vector<std::vector<i8b>> out(3, std::vector<i8b>(key.size(), -1));
  sortd1(n, key, out[0]);
  sortd2(n, pairs, out[1]);
  sortd3(n, 2, 3, records, out[2]);
  EXPECT_EQ(pairs, pairs_before);
  EXPECT_EQ(records, records_before);
  return out;
}

void expect_sorted_permutation(const std::vector<wp> &keys, const std::vector<i8b> &index) {
  std::vector<i8b> seen(index);
  std::sort(seen.begin(), seen.end());
  std::vector<i8b> all(keys.size());
  std::iota(all.begin(), all.end(), 1);
  ASSERT_EQ(seen, all);
  for (std::size_t k = 1; k < index.size(); ++k)
    ASSERT_LE(keys[index[k - 1] - 1], keys[index[k] - 1]) << "at " << k;
}

TEST(RealIndexSorts, SmallCasesAndTieOrder) {
  // n <= 0 leaves the index untouched; one record is record 1.
  std::vector<i8b> index = {5, 5};
  sortd1(0, std::vector<wp>{}, index);
  sortd2(-1, std::vector<wp>{}, index);
  sortd3(0, 1, 1, std::vector<wp>{}, index);
  EXPECT_EQ(index, (std::vector<i8b>{5, 5}));
  for (const auto &out : three_sorts({4.5}))
    EXPECT_EQ(out, (std::vector<i8b>{1}));
  // Nine records: insertion only, equal keys in input order.
  for (const auto &out : three_sorts({2, 1, 2, 1, 0, 2, 1, 0, 2}))
    EXPECT_EQ(out, (std::vector<i8b>{5, 8, 2, 4, 7, 1, 3, 6, 9}));
  // Forty records with ties: the partitions move equal keys exactly as sortix does.
  const std::vector<wp> keys(ties40.begin(), ties40.end());
  for (const auto &out : three_sorts(keys))
    EXPECT_EQ(out, ties40_order);
  // The pair's second element first, its first element among equal seconds.
  const std::vector<wp> xy = {1, 2, 0, 3, 5, 2};
  index.assign(3, 0);
  sortd2(3, xy, index);
  EXPECT_EQ(index, (std::vector<i8b>{1, 3, 2}));
  // A first element that decides only among equal seconds, over the quicksort's range.
  std::vector<wp> grid;
  for (int k = 0; k < 30; ++k)
    grid.insert(grid.end(), {static_cast<wp>(29 - k), static_cast<wp>(k % 3)});
  index.assign(30, 0);
  sortd2(30, grid, index);
  for (std::size_t k = 1; k < index.size(); ++k) {
    const i8b a = index[k - 1] - 1, b = index[k] - 1;
    ASSERT_TRUE(grid[2 * a + 1] < grid[2 * b + 1] || (grid[2 * a + 1] == grid[2 * b + 1] && grid[2 * a] < grid[2 * b]))
        << "at " << k;
  }
}

TEST(RealIndexSorts, LargeInputsEndSorted) {
  std::mt19937_64 rng(17);
  for (i8b n : {10, 11, 257, 100000}) {
    std::vector<wp> random(static_cast<std::size_t>(n));
    for (wp &x : random)
      x = static_cast<wp>(rng() % 1000) * 0.25 - 100.0; // ties plenty
    for (const auto &out : three_sorts(random))
      expect_sorted_permutation(random, out);
  }
  const i8b n = 1000000;
  std::vector<wp> sorted(n), reversed(n), constant(n, 3.0);
  for (i8b k = 0; k < n; ++k) {
    sorted[static_cast<std::size_t>(k)] = static_cast<wp>(k);
    reversed[static_cast<std::size_t>(k)] = static_cast<wp>(n - k);
  }
  for (const auto *keys : {&sorted, &reversed, &constant}) {
    std::vector<i8b> index(static_cast<std::size_t>(n));
    sortd1(n, *keys, index);
    expect_sorted_permutation(*keys, index);
  }
}

} // namespace
} // namespace ondrel
