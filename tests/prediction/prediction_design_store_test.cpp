/*
 * Checks the two structures kept by the design store: the chains of cells that collect values by
 * equation and prediction row, and the ascending list of equations that forms one sparse design
 * row. The tests start from empty_store. Chain tests set current_row, call l_savecol and read the
 * cells back; sparse row tests set equation_offset, call the saving routines and read m,
 * row_equations and row_values. The random tests run from fixed seeds and compare with a std::map,
 * whose key order is also the order the store has to keep.
 */
#include "foundation/error_handler_type.hpp"
#include "prediction/prediction_design_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace ondrel {
namespace prediction_design_store_test {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
// stand in a function that returns one.
prediction_design_store empty_store(i8b neq, i8b cells = 16) {
  error_handler eh;
  prediction_design_store st;
  EXPECT_TRUE(start_design_store(eh, st, neq, cells));
  return st;
}

// Every row of the store as (column, value) pairs, walked along the chain; checks the chains.
std::map<i8b, std::vector<std::pair<i8b, wp>>> rows_of(const prediction_design_store &st) {
  // An equation without stored values gets no key here, so a caller has to take an absent key as
  // an empty row.
  std::map<i8b, std::vector<std::pair<i8b, wp>>> rows;
  for (i8b e = 1; e <= st.neq; ++e) {
    // Cells 1 to neq are the chain heads, one per equation; column 0 marks a head that holds
    // nothing yet.
    if (st.cells(e).column == 0) {
      EXPECT_EQ(st.cells(e).next, 0) << "empty head of row " << e;
      continue;
    }
    i8b steps = 0;
    for (i8b p = e; p != 0; p = st.cells(p).next) {
      EXPECT_LE(p, st.cell_counter) << "row " << e << " links beyond the cells in use";
      // A bad link ends the walk of this row instead of reading beyond the cells in use or going
      // round a cycle for ever: no sound chain has more cells than cell_counter.
      if (p > st.cell_counter || ++steps > st.cell_counter)
        break;
      rows[e].push_back({st.cells(p).column, st.cells(p).value});
    }
  }
  return rows;
}

TEST(PredictionDesignStore, RandomStoresAgainstAMap) {
  const i8b neq = 50;
  prediction_design_store st = empty_store(neq);
  error_handler eh;
  std::mt19937_64 rng(117);
  std::map<std::pair<i8b, i8b>, wp> oracle;
  for (int i = 0; i < 10000; ++i) {
    // Mostly ascending prediction rows, as the walk gives them, with earlier rows mixed in.
    const i8b row = rng() % 4 == 0 ? i8b(rng() % 400 + 1) : i8b(i / 25 + 1);
    const i8b e = i8b(rng() % neq + 1);
    // At least 0.5, so no sum is zero and the relative tolerance of the final comparison never
    // shrinks to nothing.
    const wp v = static_cast<wp>(rng() % 1000) / 7.0 + 0.5;
    st.current_row = row;
    ASSERT_TRUE(make_store_room(eh, st, 1));
    l_savecol(st, v, e);
    oracle[{e, row}] += v;
  }
  const auto rows = rows_of(st);
  i8b cells = 0;
  std::map<std::pair<i8b, i8b>, wp> stored;
  for (const auto &[e, row] : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0) {
        EXPECT_LT(row[k - 1].first, row[k].first) << "row " << e << " not ascending";
      }
      stored[{e, row[k].first}] = row[k].second;
    }
    // The first entry of a row lies in its head, which is already counted in neq; the others took
    // one new cell each.
    cells += static_cast<i8b>(row.size()) - 1;
  }
  EXPECT_EQ(st.cell_counter, neq + cells);
  ASSERT_EQ(stored.size(), oracle.size());
  // The sizes agree by now, so a misplaced key shows here: stored[key] would give 0, far outside
  // the tolerance of a positive v.
  for (const auto &[key, v] : oracle)
    EXPECT_NEAR(stored[key], v, 1e-9 * v) << "equation " << key.first << " row " << key.second;
}

// (equation, prediction row, value) stores in order, the resulting row 1 and the cells in use.
struct store_case {
  const char *name;
  std::vector<std::array<wp, 3>> stores;
  std::vector<std::pair<i8b, wp>> row1;
  // Counts the three heads as well, so a case that needs no further cell expects 3.
  i8b cells;
};

TEST(PredictionDesignStore, EdgeCases) {
  const std::vector<store_case> cases = {
      {"first store uses the empty head", {{1, 4, 2.5}}, {{4, 2.5}}, 3},
      {"the same cell twice sums in one cell", {{1, 4, 2.5}, {1, 4, 1.0}}, {{4, 3.5}}, 3},
      {"same cell after a second one", {{1, 4, 1}, {1, 6, 2}, {1, 6, 3}, {1, 4, 1}}, {{4, 2}, {6, 5}}, 4},
      {"a row below the tail restarts at the head",
       {{1, 5, 1}, {1, 9, 2}, {1, 7, 3}},
       {{5, 1}, {7, 3}, {9, 2}},
       5},
      {"a row below the head takes the head's place", {{1, 5, 1}, {1, 2, 2}}, {{2, 2}, {5, 1}}, 4},
      {"equation 0 stores nothing", {{0, 3, 1}}, {}, 3},
      {"other rows do not disturb row 1", {{2, 1, 1}, {1, 3, 4}, {3, 2, 1}, {1, 8, 1}}, {{3, 4}, {8, 1}}, 4},
  };
  for (const store_case &c : cases) {
    SCOPED_TRACE(c.name);
    prediction_design_store st = empty_store(3);
    for (const auto &s : c.stores) {
      st.current_row = static_cast<i8b>(s[1]);
      // No room is asked for, since no case needs more than 5 of the 16 cells. Rows 5, 9, 7 put 5
      // in the head, 9 in cell 4 and 7 in cell 5, linked between the two.
      l_savecol(st, s[2], static_cast<i8b>(s[0]));
    }
    const auto rows = rows_of(st);
    const auto it = rows.find(1);
    const std::vector<std::pair<i8b, wp>> row1 =
        it == rows.end() ? std::vector<std::pair<i8b, wp>>{} : it->second;
    EXPECT_EQ(row1, c.row1);
    EXPECT_EQ(st.cell_counter, c.cells);
  }
}

// Asks for just two cells, one head per equation, so the chain can grow to 1000 rows only through
// make_store_room, and the tail has to stay right through that growth.
TEST(PredictionDesignStore, AscendingStoresAppendAtTheTail) {
  prediction_design_store st = empty_store(2, 2);
  error_handler eh;
  for (i8b r = 1; r <= 1000; ++r) {
    st.current_row = r;
    ASSERT_TRUE(make_store_room(eh, st, 1));
    l_savecol(st, 1.0, 2);
    ASSERT_EQ(st.cells(st.tails(2)).column, r);
    ASSERT_EQ(st.cells(st.tails(2)).next, 0);
  }
  // Row 1 sits in the head of equation 2 and the other 999 take new cells; the unused head of
  // equation 1 still counts.
  EXPECT_EQ(st.cell_counter, 2 + 999);
}

TEST(SparseDesignRow, SavesAgainstAMap) {
  prediction_design_store st = empty_store(300);
  std::mt19937_64 rng(5);
  std::map<i8b, wp> oracle;
  for (int i = 0; i < 2000; ++i) {
    st.equation_offset = i8b(rng() % 50);
    const i8b k = i8b(rng() % 250 + 1);
    // Whole numbers add up exactly, which is why the values can be compared with EXPECT_EQ below.
    const wp v = static_cast<wp>(rng() % 100 + 1);
    l_saveval(st, v, k);
    oracle[k + st.equation_offset] += v;
  }
  ASSERT_EQ(st.m, static_cast<i8b>(oracle.size()));
  i8b j = 0;
  for (const auto &[e, v] : oracle) {
    ++j;
    EXPECT_EQ(st.row_equations(j), e);
    EXPECT_EQ(st.row_values(j), v);
  }
}

TEST(SparseDesignRow, VectorsWeightsAndOffsets) {
  prediction_design_store st = empty_store(20);
  st.equation_offset = 10;
  l_savevec(st, 2.0, 0); // nothing
  EXPECT_EQ(st.m, 0);
  const std::vector<wp> zeros = {0, 0, 0};
  savewts(st, fspan1<const wp>(zeros), 3); // all zero: nothing
  EXPECT_EQ(st.m, 0);
  l_savevec(st, 2.0, 3); // 11, 12, 13
  // With the offset back at 0 the new entries belong in front of 11, so they have to be inserted,
  // not appended.
  st.equation_offset = 0;
  const std::vector<wp> w = {0.5, 0, 0.25};
  savewts(st, fspan1<const wp>(w), 3); // 1 and 3, 2 skipped
  l_saveval(st, 1.0, 12);
  ASSERT_EQ(st.m, 5);
  const std::vector<std::pair<i8b, wp>> want = {{1, 0.5}, {3, 0.25}, {11, 2}, {12, 3}, {13, 2}};
  for (i8b j = 1; j <= 5; ++j) {
    EXPECT_EQ(st.row_equations(j), want[static_cast<std::size_t>(j - 1)].first);
    EXPECT_EQ(st.row_values(j), want[static_cast<std::size_t>(j - 1)].second);
  }
}

TEST(SparseDesignRow, WhereIs) {
  // For every row length, each equation sought against a scan written here: the position of the
  // equation or of the first larger one, m when above every entry.
  for (i8b m = 1; m <= 17; ++m) {
    prediction_design_store st = empty_store(40);
    for (i8b j = 1; j <= m; ++j)
      l_saveval(st, 1.0, 2 * j); // equations 2, 4, ..., 2m
    // With m = 3 the row holds 2, 4, 6: seeking 3 or 4 gives position 2, and seeking 7 gives 3,
    // just as 6 does. The position alone therefore does not tell whether the equation is present.
    for (i8b e = 1; e <= 2 * m + 3; ++e) {
      i8b want = m;
      for (i8b j = 1; j <= m; ++j)
        if (2 * j >= e) {
          want = j;
          break;
        }
      EXPECT_EQ(l_whereis(st, e), want) << "m " << m << " equation " << e;
    }
  }
}

} // namespace
} // namespace prediction_design_store_test
} // namespace ondrel
