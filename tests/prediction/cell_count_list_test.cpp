/*
 * Exercises a list of cell counts that is stored either directly, with one pair of words for each
 * table cell, or sparsely, as ascending pairs of cell number and count with single empty pairs
 * (holes) among them. Lists are started, fed through k7vprds and, where holes remain, closed up by
 * k7vprdt; words_of then reads them back for comparison with written-out pairs or a std::map.
 * sparse_of bypasses the insertions and writes a chosen layout straight into the words, so that
 * one step can be followed from a known state. The last tests cover zeroing the counts of unlisted
 * levels and looking up a level in a pair list.
 */
#include "foundation/error_handler_type.hpp"
#include "foundation/test_hooks.hpp"
#include "prediction/cell_count_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace ondrel {
namespace cell_count_list_test {
namespace {

using pairs = std::vector<std::pair<i8b, i8b>>;

// Pairs 1..n as (word 1, word 2).
pairs words_of(const cell_count_list &list) {
  // Holes are copied too, so a comparison checks where each hole sits as well as the counts. In a
  // direct list n is the number of cells, and word 1 of a pair is then the count.
  pairs out;
  for (i8b j = 1; j <= list.n; ++j)
    out.emplace_back(list.words(2 * j - 1), list.words(2 * j));
  return out;
}

// A sparse list holding exactly the given pairs (holes written as (0, 0)).
cell_count_list sparse_of(const pairs &p, i8b h) {
  error_handler eh;
  cell_count_list list;
  // The one pair more than p needs is room for the zero pair that marks the end, which
  // InsertionCases reads at word 2n + 1. EXPECT is used because the ASSERT macros work only in
  // functions that return void.
  EXPECT_TRUE(start_sparse_list(eh, list, static_cast<i8b>(p.size()) + 1));
  for (std::size_t j = 0; j < p.size(); ++j) {
    // j counts from 0 but words from 1: the pair at j = 2 fills words 5 and 6.
    list.words(2 * static_cast<i8b>(j) + 1) = p[j].first;
    list.words(2 * static_cast<i8b>(j) + 2) = p[j].second;
  }
  // n counts holes as well as held pairs. h comes from the caller and is not derived from p, which
  // lets a test build a list whose h disagrees with its holes.
  list.n = static_cast<i8b>(p.size());
  list.h = h;
  return list;
}

// The shape every sparse list keeps between insertions.
void expect_sparse_shape(const cell_count_list &list) {
  // A list with n = 0 has no first or last pair to look at. ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_GE(list.n, 1);
  // Holes may stand only between held pairs, so neither end of the list is a hole.
  EXPECT_GT(list.cell(1), 0);
  EXPECT_GT(list.cell(list.n), 0);
  i8b holes = 0;
  i8b previous = 0;
  for (i8b j = 1; j <= list.n; ++j) {
    if (list.cell(j) == 0) {
      ++holes;
      EXPECT_EQ(list.words(2 * j), 0);
      EXPECT_NE(list.cell(j - 1), 0) << "adjacent holes at " << j;
      continue;
    }
    EXPECT_GT(list.cell(j), previous) << "pair " << j;
    // A hole leaves previous alone, so the order is checked across it: in 20, hole, 30 the 30 is
    // compared with 20.
    previous = list.cell(j);
  }
  EXPECT_EQ(holes, list.h);
}

TEST(CellCountList, RandomInsertionsMatchAMapAfterCompaction) {
  // The fixed seed makes a failure repeatable. The three rounds share the generator, so the draws
  // of a later round depend on how many the earlier ones took.
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<i8b> inc(1, 7);
  // Few cells hit again and again, or mostly new cells; with or without an ordered run first.
  for (const auto &[cells, ascending_start] :
       {std::pair<i8b, bool>{3000, false}, {3000, true}, {100000, false}}) {
    SCOPED_TRACE(cells);
    std::uniform_int_distribution<i8b> cell(1, cells);
    error_handler eh;
    cell_count_list list;
    // Room for only 2 pairs at the start, so the list has to grow during the round.
    ASSERT_TRUE(start_sparse_list(eh, list, 2));
    std::map<i8b, i8b> oracle;
    if (ascending_start) // an ordered run first, as data read in order give
      for (i8b c = 5; c <= cells; c += 5) {
        ASSERT_TRUE(k7vprds(eh, list, c, 1));
        ++oracle[c];
      }
    for (int i = 0; i < 10000; ++i) {
      const i8b c = cell(rng);
      const i8b d = inc(rng);
      ASSERT_TRUE(k7vprds(eh, list, c, d));
      oracle[c] += d;
      // The shape check walks the whole list, so it runs on every 997th insertion only, beginning
      // with the first (i = 0).
      if (i % 997 == 0)
        expect_sparse_shape(list);
    }
    expect_sparse_shape(list);
    // h is 0 if the last insertions happened to fill every hole; the pairs are then already
    // contiguous and need no compaction.
    if (list.h > 0)
      k7vprdt(eh, list);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(list.h, 0);
    // A std::map iterates in ascending key order, the order the compacted pairs must have, so no
    // sorting is needed.
    pairs expected(oracle.begin(), oracle.end());
    EXPECT_EQ(words_of(list), expected);
  }
}

// One insertion into a hand-made list: the pairs, n and h before and after.
struct insertion_case {
  const char *what;
  pairs before;
  // Must equal the number of (0, 0) pairs in before, since sparse_of passes it on unchecked.
  i8b h_before;
  i8b cell, increment;
  pairs after;
  i8b h_after;
};

TEST(CellCountList, InsertionCases) {
  // A spread puts one hole between each two neighbours among the pairs behind the new one. With 15
  // put into 10, 20, 30, two pairs follow, so one hole is made and n goes from 3 to 3 + 1 + 1 = 5.
  // With 5 put before four pairs, three holes are made and n is 4 + 1 + 3 = 8. A shift uses up an
  // existing hole instead, so n stays and h drops by one.
  const std::vector<insertion_case> cases = {
      {"first addition to an empty list", {}, 0, 7, 2, {{7, 2}}, 0},
      {"repeat of the last cell", {{3, 1}, {9, 4}}, 0, 9, 5, {{3, 1}, {9, 9}}, 0},
      {"append after the last cell", {{3, 1}, {9, 4}}, 0, 12, 1, {{3, 1}, {9, 4}, {12, 1}}, 0},
      {"before pair 1 without holes: the whole list spreads",
       {{10, 1}, {20, 2}, {30, 3}, {40, 4}},
       0,
       5,
       9,
       {{5, 9}, {10, 1}, {0, 0}, {20, 2}, {0, 0}, {30, 3}, {0, 0}, {40, 4}},
       3},
      {"before pair 1 with a hole: shift up to it",
       {{10, 1}, {20, 2}, {0, 0}, {30, 3}},
       1,
       5,
       9,
       {{5, 9}, {10, 1}, {20, 2}, {30, 3}},
       0},
      {"next to a hole: the hole takes the pair",
       {{5, 9}, {10, 1}, {0, 0}, {20, 2}, {0, 0}, {30, 3}},
       2,
       15,
       4,
       {{5, 9}, {10, 1}, {15, 4}, {20, 2}, {0, 0}, {30, 3}},
       1},
      {"shift to the next hole",
       {{10, 1}, {20, 1}, {30, 1}, {0, 0}, {40, 1}, {50, 1}},
       1,
       15,
       2,
       {{10, 1}, {15, 2}, {20, 1}, {30, 1}, {40, 1}, {50, 1}},
       0},
      {"no hole after the place: spread from it",
       {{10, 1}, {20, 2}, {30, 3}},
       0,
       15,
       6,
       {{10, 1}, {15, 6}, {20, 2}, {0, 0}, {30, 3}},
       1},
      {"a cell already held in the middle",
       {{10, 1}, {20, 2}, {30, 3}},
       0,
       20,
       5,
       {{10, 1}, {20, 7}, {30, 3}},
       0},
  };
  for (const insertion_case &c : cases) {
    SCOPED_TRACE(c.what);
    error_handler eh;
    cell_count_list list = sparse_of(c.before, c.h_before);
    ASSERT_TRUE(k7vprds(eh, list, c.cell, c.increment));
    EXPECT_EQ(words_of(list), c.after);
    EXPECT_EQ(list.h, c.h_after);
    // The pair after the end reads as the end of the list.
    EXPECT_EQ(list.words(2 * list.n + 1), 0);
    EXPECT_EQ(eh.message_count, 0);
  }
}

TEST(CellCountList, BinarySearchFindsHeldCellsAmongHoles) {
  // A long spread list: every cell found and incremented in place, however the probes fall.
  error_handler eh;
  cell_count_list list;
  ASSERT_TRUE(start_sparse_list(eh, list, 2));
  // Ascending cells 200, 202, ... 400 are appended one after another: 101 pairs and no hole yet.
  for (i8b c = 100; c <= 200; ++c)
    ASSERT_TRUE(k7vprds(eh, list, 2 * c, 1));
  ASSERT_TRUE(k7vprds(eh, list, 1, 1)); // spreads the list behind pair 1
  // The 101 pairs behind cell 1 get 100 holes between them, so n is 1 + 101 + 100 = 202.
  ASSERT_GT(list.h, 90);
  const i8b n = list.n;
  for (i8b c = 100; c <= 200; ++c)
    ASSERT_TRUE(k7vprds(eh, list, 2 * c, 10));
  // An unchanged n shows that no held cell was missed by the search and entered a second time.
  EXPECT_EQ(list.n, n);
  // Pair 1 is cell 1, which got no second addition; the other held cells have 1 + 10 = 11.
  for (i8b j = 2; j <= list.n; ++j) {
    if (list.cell(j) != 0) {
      EXPECT_EQ(list.words(2 * j), 11) << "cell " << list.cell(j);
    }
  }
}

TEST(CellCountList, FarHoleSpreadsInsteadOfALongShift) {
  // 100 pairs without a hole, then a hole and one more pair: an insertion near the front spreads the
  // pairs after it (the far hole squeezed out) instead of shifting 100 pairs.
  pairs before;
  for (i8b c = 1; c <= 100; ++c)
    before.emplace_back(10 * c, c);
  before.emplace_back(0, 0);
  before.emplace_back(2000, 7);
  error_handler eh;
  cell_count_list list = sparse_of(before, 1);
  ASSERT_TRUE(k7vprds(eh, list, 15, 3));
  expect_sparse_shape(list);
  // Pair 10 and the new pair 15 stay in front, 100 pairs follow (20 to 1000, then 2000) with 99
  // new holes between them: 2 + 100 + 99 = 201.
  EXPECT_EQ(list.n, 201);
  EXPECT_EQ(list.h, 99);
  EXPECT_EQ(list.cell(2), 15);
  EXPECT_EQ(list.cell(3), 20);
  EXPECT_EQ(list.cell(4), 0);
  EXPECT_EQ(list.cell(201), 2000);
  k7vprdt(eh, list);
  pairs expected = {{10, 1}, {15, 3}};
  for (i8b c = 2; c <= 100; ++c)
    expected.emplace_back(10 * c, c);
  expected.emplace_back(2000, 7);
  EXPECT_EQ(words_of(list), expected);
  EXPECT_EQ(eh.message_count, 0);
}

TEST(CellCountList, DirectListIsCountedByCell) {
  error_handler eh;
  cell_count_list list;
  ASSERT_TRUE(start_direct_list(eh, list, 5));
  ASSERT_TRUE(k7vprds(eh, list, 3, 2));
  ASSERT_TRUE(k7vprds(eh, list, 3, 1));
  ASSERT_TRUE(k7vprds(eh, list, 5, 4));
  // n is the table size from the start and does not depend on which cells were hit.
  EXPECT_EQ(list.n, 5);
  // The count stands in word 1 and word 2 stays 0. The 3 in the third pair is the sum 2 + 1, not
  // the cell number.
  EXPECT_EQ(words_of(list), (pairs{{0, 0}, {0, 0}, {3, 0}, {0, 0}, {4, 0}}));
}

TEST(CellCountList, SparseListAsLongAsTheTableStaysSparse) {
  // Table of 4 cells: cells 3, 4, then 1 spread the list to 4 pairs, as many as the table has.
  error_handler eh;
  cell_count_list list;
  ASSERT_TRUE(start_sparse_list(eh, list, 2));
  for (const i8b c : {3, 4, 1})
    ASSERT_TRUE(k7vprds(eh, list, c, 1));
  ASSERT_EQ(list.n, 4);
  ASSERT_EQ(words_of(list), (pairs{{1, 1}, {3, 1}, {0, 0}, {4, 1}}));
  // Read as a direct list, cell 2 would have turned the cell number 3 into 4.
  ASSERT_TRUE(k7vprds(eh, list, 2, 5));
  // Cell 3 moves one place back into the hole at pair 3, which frees pair 2 for the new cell; n
  // stays 4.
  EXPECT_EQ(words_of(list), (pairs{{1, 1}, {2, 5}, {3, 1}, {4, 1}}));
  EXPECT_EQ(list.h, 0);
  EXPECT_FALSE(list.direct);
}

TEST(CellCountList, GrowthThatFailsLeavesTheList) {
  error_handler eh;
  cell_count_list list;
  ASSERT_TRUE(start_sparse_list(eh, list, 2));
  ASSERT_TRUE(k7vprds(eh, list, 4, 1)); // room for 2 pairs: pair 1 and the end pair
  // Armed only now, so that the failure falls on the growth cell 9 needs and not on starting the
  // list.
  test_hooks::fail_guarded_allocation(0);
  EXPECT_FALSE(k7vprds(eh, list, 9, 1));
  test_hooks::reset();
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(words_of(list), (pairs{{4, 1}}));
  EXPECT_EQ(list.h, 0);
}

TEST(CellCountList, CellOutsideTheTableIsRefused) {
  error_handler eh;
  cell_count_list direct, sparse;
  ASSERT_TRUE(start_direct_list(eh, direct, 3));
  // The 2 is room for pairs, not a limit on cell numbers: cell 5 is accepted below.
  ASSERT_TRUE(start_sparse_list(eh, sparse, 2));
  ASSERT_TRUE(k7vprds(eh, sparse, 5, 1));
  EXPECT_FALSE(k7vprds(eh, direct, 4, 1));
  EXPECT_FALSE(k7vprds(eh, direct, 0, 1));
  EXPECT_FALSE(k7vprds(eh, sparse, 0, 1));
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(eh.msg(1).message, "cell 4 is outside the count list of 3 cells");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(words_of(direct), (pairs{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(words_of(sparse), (pairs{{5, 1}}));
}

TEST(CellCountList, CompactionAndItsMismatch) {
  {
    error_handler eh;
    cell_count_list list = sparse_of({{1, 2}, {0, 0}, {3, 1}, {0, 0}, {5, 4}}, 2);
    k7vprdt(eh, list);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(words_of(list), (pairs{{1, 2}, {3, 1}, {5, 4}}));
    EXPECT_EQ(list.h, 0);
  }
  {
    error_handler eh;
    // h claims 2 holes but the pairs contain only one, so compaction must report the mismatch and
    // leave n at 5.
    cell_count_list list = sparse_of({{1, 2}, {0, 0}, {3, 1}, {4, 1}, {5, 4}}, 2);
    k7vprdt(eh, list);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, "unexpected values: 5 2 5 5");
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    EXPECT_EQ(eh.msg(1).routine, "K7VPRDT");
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(list.n, 5);
  }
}

// Restriction of a table of 2 outer x 3 levels x 2 inner cells to the levels some values name.
TEST(CellCountList, RestrictionToListedLevels) {
  const i8b inner = 2, levels = 3, outer = 2, cells = inner * levels * outer;
  struct restriction_case {
    const char *what;
    std::vector<wp> values;
    std::vector<i8b> listed; // levels expected to keep their counts
  };
  const std::vector<restriction_case> cases = {
      {"every level", {3, 1, 2}, {1, 2, 3}},
      {"halves round away from zero", {1.5, 2.5}, {2, 3}},
      {"0.4 and values beyond the levels list nothing", {0.4, 4, -1, -2.5}, {}},
      {"just below a half", {1.49}, {1}},
  };
  for (const restriction_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto expected_count = [&](i8b cell) {
      // The inner cells run fastest, then the levels. Cell 6 gives 5 / 2 = 2, so level 3; cell 7
      // gives 6 / 2 = 3, which wraps to level 1 of the second outer block.
      const i8b level = (cell - 1) / inner % levels + 1;
      for (const i8b l : c.listed)
        if (l == level)
          return cell;
      return i8b{0};
    };
    std::vector<wp> values = c.values;
    error_handler eh;
    cell_count_list direct;
    ASSERT_TRUE(start_direct_list(eh, direct, cells));
    cell_count_list sparse;
    ASSERT_TRUE(start_sparse_list(eh, sparse, 2));
    for (i8b cell = 1; cell <= cells; ++cell) {
      // Each cell gets its own number as its count, so a count kept or cleared in the wrong place
      // shows up.
      ASSERT_TRUE(k7vprds(eh, direct, cell, cell));
      ASSERT_TRUE(k7vprds(eh, sparse, cell, cell));
    }
    l_zeropden(eh, direct, inner, levels, outer, values);
    l_zeropspa(eh, sparse, inner, levels, values);
    for (i8b cell = 1; cell <= cells; ++cell) {
      EXPECT_EQ(direct.count(cell), expected_count(cell)) << "direct cell " << cell;
      // The cells were added in ascending order, so pair j holds cell j. A cleared pair keeps its
      // cell number and only its count becomes 0; it does not turn into a hole.
      EXPECT_EQ(sparse.cell(cell), cell);
      EXPECT_EQ(sparse.count(cell), expected_count(cell)) << "sparse cell " << cell;
    }
    EXPECT_EQ(eh.message_count, 0);
  }
}

TEST(CellCountList, PrnumberLooksUpListedLevels) {
  // Pairs of level and count in ascending order of level. A level that is not listed, be it
  // between, below or above the listed ones, is looked up as 0.
  const std::vector<i8b> list = {2, 20, 5, 50, 6, 60, 11, 110, 40, 400};
  const i8b n = 5;
  const std::vector<std::pair<i8b, i8b>> lookups = {{1, 0},    {2, 20}, {3, 0},    {5, 50}, {6, 60}, {7, 0},
                                                    {11, 110}, {39, 0}, {40, 400}, {41, 0}, {-3, 0}};
  std::vector<i8b> words = list;
  for (const auto &[level, count] : lookups)
    EXPECT_EQ(prnumber(words, n, level), count) << "level " << level;
  // Only the first n pairs are read, and a list of one pair holds exactly its level.
  EXPECT_EQ(prnumber(words, 3, 11), 0);
  EXPECT_EQ(prnumber(words, 1, 2), 20);
  EXPECT_EQ(prnumber(words, 1, 5), 0);
  EXPECT_EQ(prnumber(words, 0, 2), 0);
}

} // namespace
} // namespace cell_count_list_test
} // namespace ondrel
