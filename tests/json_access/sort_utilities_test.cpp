#include "json_access/sort_utilities.hpp"

#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace sort_utilities_test {
namespace {

// Keys with many ties, and the orders the two procedures leave them in (worked out independently
// from the procedures' description). A general-purpose sort would order the ties differently.
const std::vector<i8b> ties40 = {2, 1, 3, 0, 0, 0, 2, 0, 1, 0, 0, 3, 3, 0, 1, 0, 3, 0, 0, 1,
                                 0, 3, 0, 1, 0, 1, 2, 3, 1, 0, 2, 1, 0, 1, 2, 0, 0, 0, 1, 3};
const std::vector<i8b> ties40_sortix = {30, 36, 14, 25, 16, 18, 19, 23, 21, 37, 11, 10, 4, 5,
                                        33, 6,  38, 8,  26, 32, 29, 24, 34, 20, 9,  39, 2, 15,
                                        35, 31, 27, 1,  7,  28, 3,  12, 13, 17, 22, 40};
const std::vector<i8b> ties40_myquicksort = {11, 14, 36, 16, 30, 23, 25, 37, 33, 10, 19, 4, 21, 6,
                                             5,  8,  38, 18, 20, 26, 32, 24, 15, 34, 2,  9, 39, 29,
                                             35, 1,  31, 27, 7,  28, 3,  13, 12, 17, 22, 40};

std::vector<i8b> run_sortix(const std::vector<i8b> &keys) {
  std::vector<i8b> index(keys.size(), -1);
  sortix(static_cast<i8b>(keys.size()), keys, index);
  return index;
}

template <class K> void expect_sorted_permutation(const std::vector<K> &keys, const std::vector<i8b> &index) {
  std::vector<i8b> seen(index);
  std::sort(seen.begin(), seen.end());
  std::vector<i8b> all(keys.size());
  std::iota(all.begin(), all.end(), 1);
  ASSERT_EQ(seen, all);
  for (std::size_t k = 1; k < index.size(); ++k)
    ASSERT_LE(keys[index[k - 1] - 1], keys[index[k] - 1]) << "at " << k;
}

TEST(Sortix, SmallCases) {
  std::vector<i8b> index = {7, 7};
  sortix(0, std::vector<i8b>{}, index);
  EXPECT_EQ(index, (std::vector<i8b>{7, 7})); // untouched
  EXPECT_EQ(run_sortix({42}), (std::vector<i8b>{1}));
  EXPECT_EQ(run_sortix({3, 1, 2}), (std::vector<i8b>{2, 3, 1}));
  // Nine keys: only the insertion pass, which keeps equal keys in their order.
  EXPECT_EQ(run_sortix({2, 1, 2, 1, 0, 2, 1, 0, 2}), (std::vector<i8b>{5, 8, 2, 4, 7, 1, 3, 6, 9}));
}

TEST(Sortix, TieOrderIsThatOfTheProcedure) {
  EXPECT_EQ(run_sortix(ties40), ties40_sortix);
  EXPECT_EQ(run_sortix({5, 1, 5, 3, 5, 2, 5, 4, 5, 0, 5, 1}),
            (std::vector<i8b>{10, 12, 2, 6, 4, 8, 5, 7, 9, 3, 11, 1}));
  // Keys in order but with ties still have their ties moved by the procedure.
  std::vector<i8b> ascending(24);
  for (i8b k = 0; k < 24; ++k)
    ascending[k] = k / 3;
  EXPECT_EQ(run_sortix(ascending), (std::vector<i8b>{1,  2,  3,  6,  5,  4,  7,  8,  9,  12, 11, 10,
                                                     13, 14, 15, 18, 17, 16, 19, 20, 21, 22, 23, 24}));
}

TEST(Sortix, SameOrderWithoutTheWorkingArray) {
  test_hooks::set_sort_without_work_array(true);
  const std::vector<i8b> index = run_sortix(ties40);
  std::vector<std::string> texts;
  for (i8b k : ties40)
    texts.push_back("level " + std::to_string(k));
  std::vector<i8b> text_index(texts.size());
  sortax(static_cast<i8b>(texts.size()), texts, text_index);
  test_hooks::set_sort_without_work_array(false);
  EXPECT_EQ(index, ties40_sortix);
  EXPECT_EQ(text_index, ties40_sortix);
}

TEST(Sortix, LargeInputsEndSorted) {
  std::mt19937_64 rng(11);
  for (i8b n : {10, 11, 100, 5000}) {
    std::vector<i8b> random(n), sorted(n), reversed(n), few(n);
    for (i8b k = 0; k < n; ++k) {
      random[k] = static_cast<i8b>(rng() % 1000000) - 500000;
      sorted[k] = k;
      reversed[k] = n - k;
      few[k] = static_cast<i8b>(rng() % 3);
    }
    for (const auto *keys : {&random, &sorted, &reversed, &few})
      expect_sorted_permutation(*keys, run_sortix(*keys));
  }
}

TEST(Sortix, FarrayForm) {
  farray1<i8b> keys(1, 3), index(1, 3);
  keys(1) = 3;
  keys(2) = 1;
  keys(3) = 2;
  sortix(3, keys, index);
  EXPECT_EQ(index(1), 2);
  EXPECT_EQ(index(2), 3);
  EXPECT_EQ(index(3), 1);
}

TEST(Sortax, PaddedTextOrder) {
  std::vector<std::string> keys = {"b  ", "ab ", "a  "};
  std::vector<i8b> index(3);
  sortax(3, keys, index);
  EXPECT_EQ(index, (std::vector<i8b>{3, 2, 1}));

  // Trailing blanks do not count; a byte below the blank sorts before the padding.
  keys = {"a", "a\t", "a   ", "a!"};
  index.assign(4, 0);
  sortax(4, keys, index);
  EXPECT_EQ(index, (std::vector<i8b>{2, 1, 3, 4}));

  // Fixed-width slots laid end to end.
  index.assign(3, 0);
  sortax(3, std::string_view("b  ab a  "), 3, index);
  EXPECT_EQ(index, (std::vector<i8b>{3, 2, 1}));
}

TEST(Sortax, SameProcedureAsSortix) {
  // Texts ordered as the integer keys give exactly the same index, ties included.
  std::vector<std::string> keys;
  for (i8b k : ties40)
    keys.push_back("level " + std::to_string(k));
  std::vector<i8b> index(keys.size());
  sortax(static_cast<i8b>(keys.size()), keys, index);
  EXPECT_EQ(index, ties40_sortix);
}

TEST(Sortax, KeysLongerThanSixtyCharactersCompareWhole) {
  const std::string stem(70, 'x');
  std::vector<std::string> keys;
  std::mt19937 rng(5);
  for (int k = 0; k < 200; ++k)
    keys.push_back(stem + std::to_string(rng() % 50));
  std::vector<i8b> index(keys.size());
  sortax(static_cast<i8b>(keys.size()), keys, index);
  for (std::size_t k = 1; k < index.size(); ++k)
    ASSERT_LE(keys[index[k - 1] - 1], keys[index[k] - 1]);
}

class Myquicksort : public ::testing::Test {
protected:
  // Records are the columns of a 2 x n table; the key is row 1.
  static farray2<i8b> records(const std::vector<i8b> &keys) {
    farray2<i8b> pairs(1, 2, 1, static_cast<i8b>(keys.size()));
    for (std::size_t k = 0; k < keys.size(); ++k) {
      pairs(1, static_cast<i8b>(k + 1)) = keys[k];
      pairs(2, static_cast<i8b>(k + 1)) = -1;
    }
    return pairs;
  }
  static std::vector<i8b> run(const std::vector<i8b> &keys, const std::vector<i8b> &start) {
    error_handler eh;
    farray2<i8b> pairs = records(keys);
    farray1<i8b> index(1, static_cast<i8b>(start.size()));
    std::copy(start.begin(), start.end(), index.begin());
    myquicksort(eh, pairs, index, static_cast<i8b>(start.size()));
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, 0);
    return {index.begin(), index.end()};
  }
};

TEST_F(Myquicksort, TieOrderIsThatOfTheProcedure) {
  std::vector<i8b> start(ties40.size());
  std::iota(start.begin(), start.end(), 1);
  EXPECT_EQ(run(ties40, start), ties40_myquicksort);
  EXPECT_EQ(run({5, 1, 5, 3, 5, 2, 5, 4, 5, 0, 5, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
            (std::vector<i8b>{10, 12, 2, 6, 4, 8, 3, 11, 5, 9, 7, 1}));
}

TEST_F(Myquicksort, SmallRangesAndGivenIndex) {
  // Seven entries: insertion only, equal keys keep their order.
  EXPECT_EQ(run({1, 0, 1, 0, 1, 0, 1}, {1, 2, 3, 4, 5, 6, 7}), (std::vector<i8b>{2, 4, 6, 1, 3, 5, 7}));
  // The index is taken as given: only the records it names are ordered.
  EXPECT_EQ(run({9, 8, 7, 6, 5}, {5, 1, 3}), (std::vector<i8b>{5, 3, 1}));
  EXPECT_TRUE(run({1, 2}, {}).empty());
}

TEST_F(Myquicksort, LargeInputsEndSorted) {
  std::mt19937_64 rng(3);
  for (i8b n : {8, 9, 1000, 20000}) {
    std::vector<i8b> keys(n), start(n);
    for (i8b k = 0; k < n; ++k)
      keys[k] = static_cast<i8b>(rng() % (n / 4 + 1));
    std::iota(start.begin(), start.end(), 1);
    expect_sorted_permutation(keys, run(keys, start));
  }
}

// The real-key index sorts of coordinates and record layouts: one key per record (sortd1), a pair
// ordered by its second element (sortd2), one element of a record laid end to end with others
// (sortd3). Each is the procedure of sortix, so ties end where sortix leaves them.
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
    EXPECT_EQ(out, ties40_sortix);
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
} // namespace sort_utilities_test
} // namespace ondrel
