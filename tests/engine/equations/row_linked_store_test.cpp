#include "engine/equations/row_linked_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace ondrel {
namespace row_linked_store_test {
namespace {

// A store of `rows` empty rows and `capacity` cells.
struct store {
  farray1<linklist> cells;
  i8b used, capacity, cursor = 0, free_count = 0;
  error_handler eh;
  store(i8b rows, i8b capacity_) : used(rows), capacity(capacity_) { cells.allocate(1, capacity_); }

  // Row r as (column, value) pairs, checking that the columns ascend and no cell lies beyond `used`.
  std::vector<std::pair<i8b, double>> row(i8b r) const {
    std::vector<std::pair<i8b, double>> out;
    if (cells(r).column == 0)
      return out;
    for (i8b p = r; p != 0; p = cells(p).next) {
      EXPECT_TRUE(p == r || (p > 0 && p <= used)) << "cell " << p << " of row " << r;
      if (!out.empty()) {
        EXPECT_LT(out.back().first, cells(p).column) << "row " << r;
      }
      out.emplace_back(cells(p).column, cells(p).value);
      if (out.size() > static_cast<std::size_t>(cells.size()))
        break;
    }
    return out;
  }
  void add(i8b r, i8b c, double v, i8b hint = 0) { k7vwvs(eh, cells, used, hint, capacity, r, c, v); }
};

using row_t = std::vector<std::pair<i8b, double>>;

TEST(RowLinkedStore, SingleValues) {
  store s(3, 10);
  s.add(2, 5, 1.5); // an empty head takes the value
  EXPECT_EQ(s.used, 3);
  EXPECT_EQ(s.row(2), (row_t{{5, 1.5}}));
  s.add(2, 2, 0.5); // before the head: the head moves to a new cell
  EXPECT_EQ(s.used, 4);
  EXPECT_EQ(s.cells(2).column, 2);
  EXPECT_EQ(s.cells(2).next, 4);
  EXPECT_EQ(s.cells(4).column, 5);
  EXPECT_EQ(s.cells(4).next, 0);
  EXPECT_EQ(s.cells(4).value, 1.5);
  s.add(2, 5, 1.0); // sums in one cell
  s.add(2, 9, 2.0); // appended
  EXPECT_EQ(s.row(2), (row_t{{2, 0.5}, {5, 2.5}, {9, 2.0}}));
  EXPECT_EQ(s.used, 5);
  EXPECT_TRUE(s.row(1).empty());
  EXPECT_FALSE(s.eh.terminate);
}

TEST(RowLinkedStore, Hints) {
  store s(2, 10);
  s.add(1, 3, 1.0);
  s.add(1, 7, 1.0);
  i8b hint = 0;
  k7vwvs(s.eh, s.cells, s.used, hint, s.capacity, 1, 5, 1.0);
  EXPECT_EQ(hint, 0); // a hint of 0 stays 0
  hint = 3;           // a cell of the row
  k7vwvs(s.eh, s.cells, s.used, hint, s.capacity, 1, 9, 1.0);
  EXPECT_EQ(s.cells(hint).column, 9);                         // left at the cell that holds the value
  k7vwvs(s.eh, s.cells, s.used, hint, s.capacity, 1, 4, 2.0); // hint beyond the column: from the head
  EXPECT_EQ(s.cells(hint).column, 4);
  EXPECT_EQ(s.row(1), (row_t{{3, 1.0}, {4, 2.0}, {5, 1.0}, {7, 1.0}, {9, 1.0}}));
}

TEST(RowLinkedStore, NoSpareCellIsAnInternalError) {
  store s(2, 3);
  s.add(1, 4, 1.0);
  s.add(1, 6, 1.0); // takes cell 3, the last
  ASSERT_FALSE(s.eh.terminate);
  s.add(1, 5, 1.0);
  ASSERT_TRUE(s.eh.terminate);
  EXPECT_EQ(s.eh.msg(s.eh.message_count).etype, ehs_internal);
  EXPECT_EQ(s.used, 3);
  EXPECT_EQ(s.row(1), (row_t{{4, 1.0}, {6, 1.0}}));
}

TEST(RowLinkedStore, ScaledVectors) {
  const std::vector<double> v{1.0, 0.0, 1e-15, 2.0};
  {
    store s(2, 4);
    k7vwvv(s.eh, s.cells, s.used, s.cursor, s.free_count, s.capacity, 1, 1e-16, v, 4);
    EXPECT_EQ(s.capacity, 4); // nothing added, no growth
    EXPECT_TRUE(s.row(1).empty());
  }
  {
    // used = capacity - 2n + 1 with no free cells: the store doubles before adding.
    store s(3, 10);
    s.used = 3;
    k7vwvv(s.eh, s.cells, s.used, s.cursor, s.free_count, s.capacity, 2, 1.0, v, 4);
    ASSERT_FALSE(s.eh.terminate);
    EXPECT_EQ(s.capacity, 20);
    EXPECT_EQ(s.cells.size(), 20);
    EXPECT_EQ(s.row(2), (row_t{{1, 1.0}, {4, 2.0}}));
    k7vwvv(s.eh, s.cells, s.used, s.cursor, s.free_count, s.capacity, 2, 0.5, std::vector<double>{0, 4, 0, 2},
           4);
    EXPECT_EQ(s.row(2), (row_t{{1, 1.0}, {2, 2.0}, {4, 3.0}}));
  }
  {
    // A vector longer than twice the capacity still fits.
    store s(1, 2);
    const std::vector<double> ones(9, 1.0);
    k7vwvv(s.eh, s.cells, s.used, s.cursor, s.free_count, s.capacity, 1, 1.0, ones, 9);
    ASSERT_FALSE(s.eh.terminate);
    EXPECT_GE(s.capacity, 9);
    EXPECT_EQ(s.row(1).size(), 9u);
  }
  {
    store s(2, 10);
    s.used = 12;
    s.free_count = 10; // no growth asked for
    k7vwvv(s.eh, s.cells, s.used, s.cursor, s.free_count, s.capacity, 1, 1.0, v, 4);
    ASSERT_TRUE(s.eh.terminate);
    EXPECT_EQ(s.eh.msg(s.eh.message_count).message,
              "something went wrong, expected lx <= mx: lx = 12, mx = 10");
    EXPECT_EQ(s.eh.msg(s.eh.message_count).routine, "K7VWVV");
    EXPECT_TRUE(s.row(1).empty());
  }
}

TEST(RowLinkedStore, GrowllNeverShrinks) {
  error_handler eh;
  farray1<linklist> cells;
  i8b capacity = -1;
  growll(eh, cells, 0, capacity, 0);
  EXPECT_TRUE(cells.allocated());
  EXPECT_EQ(cells.size(), 0);
  EXPECT_EQ(capacity, 0);
  growll(eh, cells, 0, capacity, 4);
  cells(1) = {3, 2, 1.5};
  cells(2) = {4, 0, 2.5};
  cells(3) = {9, 9, 9.0}; // beyond `used`: not kept
  growll(eh, cells, 2, capacity, 8);
  EXPECT_EQ(capacity, 8);
  EXPECT_EQ(cells(1).column, 3);
  EXPECT_EQ(cells(2).value, 2.5);
  EXPECT_EQ(cells(3).column, 0);
  growll(eh, cells, 2, capacity, 5);
  EXPECT_EQ(capacity, 8);
  EXPECT_EQ(cells.size(), 8);
  EXPECT_FALSE(eh.terminate);
  // A size that cannot be had: -999, the array and its capacity as they were.
  growll(eh, cells, 2, capacity, i8b{1} << 60);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(eh.message_count).routine, "GROWLL");
  EXPECT_EQ(capacity, 8);
  EXPECT_EQ(cells.size(), 8);
  EXPECT_EQ(cells(2).value, 2.5);
}

TEST(RowLinkedStore, DesignRowProducts) {
  // Two values: header, columns 2, 4, 7; then header and column 3, the end of the store.
  const std::vector<double> xv{9.0, 1.0, 2.0, 0.5, 8.0, 3.0};
  const std::vector<i8b> xc{1, 2, 4, 7, 1, 3};
  const std::vector<double> b{100, 1, 2, 3, 4, 5, 6};
  EXPECT_DOUBLE_EQ(k7vybr(xv, xc, b, 7, 1), 1.0 * 1 + 2.0 * 3 + 0.5 * 6);
  EXPECT_DOUBLE_EQ(k7vybr(xv, xc, b, 6, 1), 1.0 * 1 + 2.0 * 3); // column 7 is beyond n
  EXPECT_DOUBLE_EQ(k7vybr(xv, xc, b, 7, 5), 3.0 * 2);           // the last value ends with the store
  EXPECT_DOUBLE_EQ(k7vybr(xv, xc, b, 7, 6), 0.0);
}

TEST(RowLinkedStore, RandomSequencesEqualAMapSum) {
  std::mt19937 rng(7);
  for (const bool chain : {false, true}) {
    const i8b rows = 6;
    store s(rows, 40);
    std::map<std::pair<i8b, i8b>, double> want;
    std::map<i8b, i8b> hints;
    if (chain) { // cells 7..12 reusable, 13 ends the chain
      for (i8b k = 7; k <= 12; ++k)
        s.cells(k).next = k + 1;
      s.used = 13;
      s.cursor = 7;
      s.free_count = 6;
    }
    for (int step = 0; step < 200; ++step) {
      const i8b r = 1 + static_cast<i8b>(rng() % rows);
      if (step % 3 == 0) {
        std::vector<double> v(8);
        for (double &x : v)
          x = rng() % 3 == 0 ? static_cast<double>(rng() % 7) - 3.0 : 0.0;
        const double scale = 0.5;
        k7vwvv(s.eh, s.cells, s.used, s.cursor, s.free_count, s.capacity, r, scale, v, 8);
        for (i8b j = 1; j <= 8; ++j)
          if (v[static_cast<std::size_t>(j - 1)] != 0.0)
            want[{r, j}] += scale * v[static_cast<std::size_t>(j - 1)];
      } else {
        if (s.used + 1 > s.capacity)
          growll(s.eh, s.cells, s.used, s.capacity, 2 * s.capacity);
        const i8b c = 1 + static_cast<i8b>(rng() % 12);
        const double x = static_cast<double>(rng() % 5) + 1.0;
        i8b &h = hints[r];
        if (h == 0)
          h = r;
        k7vwvs(s.eh, s.cells, s.used, h, s.capacity, r, c, x);
        want[{r, c}] += x;
      }
      ASSERT_FALSE(s.eh.terminate) << "step " << step;
      ASSERT_LE(s.used, s.capacity);
      ASSERT_GE(s.free_count, 0);
    }
    std::map<std::pair<i8b, i8b>, double> got;
    for (i8b r = 1; r <= rows; ++r)
      for (const auto &[c, x] : s.row(r))
        got[{r, c}] += x;
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[k, x] : want)
      EXPECT_NEAR(got[k], x, 1e-12) << "(" << k.first << ", " << k.second << ")";
    if (chain) {
      EXPECT_EQ(s.free_count, 0);
    }
  }
}

} // namespace
} // namespace row_linked_store_test
} // namespace ondrel
