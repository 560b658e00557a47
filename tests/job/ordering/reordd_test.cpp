/*
 * Tests reordd, which sorts sets of labels and writes their orders side by side into the two-row
 * table LEVORD. label_sets builds the input: text labels go one after another into the shared
 * store FCTRLL, integer labels into a column of their own, and one FLLKEY column describes each
 * set. Fill the sets first, then call run, which returns the count as reordd leaves it. Row 1 of
 * LEVORD gives label positions in sorted order and row 2 gives the rank of each label.
 */
#include "job/ordering/reordd.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/data/job_data.hpp"
#include "matrices/data_store_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace ondrel {
namespace reordd_test {
namespace {

// Label sets for reordd: each set is text labels or integer labels, sorted or not.
struct label_sets {
  farray2<i8b> FLLKEY;
  farray1<std::string> FCTRLL;
  farray1<ragged_column> columns;

  explicit label_sets(i8b n) {
    FLLKEY.allocate(1, fllkey_rows, 1, n);
    columns.allocate(1, n);
    FCTRLL.allocate(1, 0);
  }
  void text(i8b j, const std::vector<std::string> &labels, bool sorted) {
    // Taken before the labels are appended, so label k of this set is FCTRLL(offset + k). With two
    // labels already stored, the next set gets offset 2 and starts at FCTRLL(3).
    const i8b offset = FCTRLL.size();
    for (const auto &l : labels) {
      FCTRLL.resize_upper(FCTRLL.size() + 1);
      FCTRLL(FCTRLL.size()) = l;
    }
    set(j, offset, static_cast<i8b>(labels.size()), sorted, keyed_string_factor);
  }
  void integers(i8b j, const std::vector<i8b> &values, bool sorted) {
    columns(j).values.allocate(1, static_cast<i8b>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
      columns(j).values(static_cast<i8b>(k) + 1) = values[k];
    set(j, 0, static_cast<i8b>(values.size()), sorted, keyed_integer_factor);
  }
  void set(i8b j, i8b offset, i8b m, bool sorted, i8b kind) {
    FLLKEY(1, j) = offset;
    FLLKEY(2, j) = m;
    // On input 0 asks for sorting and -1 leaves the set out. reordd replaces the 0 by the set's
    // column offset in LEVORD and keeps the -1.
    FLLKEY(3, j) = sorted ? 0 : -1;
    FLLKEY(4, j) = j;
    FLLKEY(5, j) = kind;
  }
  i8b run(error_handler &eh, farray2<i8b> &LEVORD, i8b sort_count = 1) {
    reordd(eh, LEVORD, columns, FCTRLL, FLLKEY.extent(2), FLLKEY, sort_count);
    return sort_count;
  }
};

std::vector<i8b> row(const farray2<i8b> &a, i8b r, i8b from, i8b to) {
  std::vector<i8b> v;
  for (i8b k = from; k <= to; ++k)
    v.push_back(a(r, k));
  return v;
}

TEST(Reordd, TextAndIntegerLabels) {
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "integer");
    label_sets s(1);
    if (text)
      s.text(1, {"b", "c", "a"}, true);
    else
      s.integers(1, {30, 10, 20}, true);
    error_handler eh;
    farray2<i8b> LEVORD;
    EXPECT_EQ(s.run(eh, LEVORD), 3);
    EXPECT_FALSE(eh.terminate);
    // "a" < "b" < "c" and 10 < 20 < 30.
    EXPECT_EQ(row(LEVORD, 1, 1, 3), text ? (std::vector<i8b>{3, 1, 2}) : (std::vector<i8b>{2, 3, 1}));
    // Row 2 inverts row 1: for "b", "c", "a" the ranks are 2, 3, 1, because "b" is the second
    // smallest label.
    EXPECT_EQ(row(LEVORD, 2, 1, 3), text ? (std::vector<i8b>{2, 3, 1}) : (std::vector<i8b>{3, 1, 2}));
    EXPECT_EQ(s.FLLKEY(3, 1), 0);
  }
}

TEST(Reordd, OnlySortedSetsTakeOffsetsAndTheTableSpansAllSets) {
  label_sets s(3);
  s.text(1, {"x", "y"}, false);
  s.integers(2, {5, 4, 6}, true);
  s.text(3, {}, true);
  error_handler eh;
  farray2<i8b> LEVORD;
  EXPECT_EQ(s.run(eh, LEVORD), 3);
  // The table has 2 + 3 + 0 = 5 columns, one per label of all sets, while the returned count of 3
  // covers the sorted labels only.
  EXPECT_EQ(LEVORD.extent(2), 5);
  EXPECT_EQ(s.FLLKEY(3, 1), -1);
  EXPECT_EQ(s.FLLKEY(3, 2), 0);
  EXPECT_EQ(s.FLLKEY(3, 3), 3); // an empty sorted set still takes its offset
  EXPECT_EQ(row(LEVORD, 1, 1, 3), (std::vector<i8b>{2, 1, 3}));
  EXPECT_EQ(row(LEVORD, 2, 1, 3), (std::vector<i8b>{2, 1, 3}));
}

TEST(Reordd, NothingToSortLeavesAnEmptyTableAndTheCount) {
  label_sets s(1);
  s.text(1, {"b", "a"}, false);
  error_handler eh;
  farray2<i8b> LEVORD;
  // The start value 7 differs from the default 1, so getting it back shows that the count was left
  // alone.
  EXPECT_EQ(s.run(eh, LEVORD, 7), 7);
  ASSERT_TRUE(LEVORD.allocated());
  EXPECT_EQ(LEVORD.extent(1), 2);
  EXPECT_EQ(LEVORD.extent(2), 0);
}

TEST(Reordd, LabelsMissingFromTheStoreAreReportedNotRead) {
  label_sets s(1);
  s.text(1, {"b", "a"}, true);
  // The key now claims five labels where the store holds two.
  s.FLLKEY(2, 1) = 5;
  error_handler eh;
  farray2<i8b> LEVORD;
  s.run(eh, LEVORD);
  EXPECT_TRUE(eh.terminate);
}

// Row 1 is an argsort of distinct labels and row 2 its inverse, checked against std::sort.
TEST(Reordd, RandomDistinctLabelsAgainstAnIndependentArgsort) {
  std::mt19937_64 rng(11);
  const i8b m = 2000;
  std::vector<i8b> ints(static_cast<std::size_t>(m));
  std::iota(ints.begin(), ints.end(), -700);
  std::shuffle(ints.begin(), ints.end(), rng);
  std::vector<std::string> texts;
  // 7919 and 100003 have no common factor, so the 2000 consecutive integers give distinct texts;
  // 13 becomes "L2944". Equal labels would leave the order expected from std::sort undefined.
  for (i8b v : ints)
    texts.push_back("L" + std::to_string(v * 7919 % 100003));
  label_sets s(2);
  s.text(1, texts, true);
  s.integers(2, ints, true);
  error_handler eh;
  farray2<i8b> LEVORD;
  EXPECT_EQ(s.run(eh, LEVORD), 2 * m);
  for (i8b set = 0; set < 2; ++set) {
    std::vector<i8b> expect(static_cast<std::size_t>(m));
    std::iota(expect.begin(), expect.end(), 1);
    std::sort(expect.begin(), expect.end(), [&](i8b a, i8b b) {
      return set == 0 ? texts[a - 1] < texts[b - 1] : ints[a - 1] < ints[b - 1];
    });
    // The second set starts after the 2000 columns of the first, so q is 0 and then 2000.
    const i8b q = set * m;
    EXPECT_EQ(row(LEVORD, 1, q + 1, q + m), expect);
    for (i8b k = 1; k <= m; ++k)
      ASSERT_EQ(LEVORD(2, q + expect[k - 1]), k);
  }
}

} // namespace
} // namespace reordd_test
} // namespace ondrel
