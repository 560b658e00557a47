#include "matrices/k7vlli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace ondrel {
namespace k7vlli_test {
namespace {

// Row 3's chain: position 3 (key 2, value 0.5) then position 9 (key 7, value 0.25, link 0), in a
// container of 12 positions with 9 in use.
class RowChain : public ::testing::Test {
protected:
  void SetUp() override {
    c.spmt_resize_to(eh, 12, {.exact = true});
    for (i8b k = 1; k <= 12; ++k)
      c.IX(2, k) = -1;
    node(3, 2, 9, 0.5);
    node(9, 7, 0, 0.25);
    c.LX = 9;
  }
  void node(i8b k, i8b key, i8b link, wp v) {
    c.IX(1, k) = key;
    c.IX(2, k) = link;
    c.X(k) = v;
  }
  // The (key, value) pairs along the chain from `head`.
  std::vector<std::pair<i8b, wp>> chain(i8b head) const {
    std::vector<std::pair<i8b, wp>> out;
    for (i8b p = head; p > 0; p = c.IX(2, p))
      out.emplace_back(c.IX(1, p), c.X(p));
    return out;
  }
  error_handler eh;
  sparse_mtx_llist c;
};

TEST_F(RowChain, InsertBetweenMovesTheLargerNode) {
  i8b pos = 3;
  k7vlli(eh, c, pos, 5, 1.5);
  EXPECT_EQ(c.LX, 10);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(c.IX(1, 9), 5);
  EXPECT_EQ(c.X(9), 1.5);
  EXPECT_EQ(c.IX(2, 9), 10);
  EXPECT_EQ(c.IX(1, 10), 7);
  EXPECT_EQ(c.IX(2, 10), 0);
  EXPECT_EQ(c.X(10), 0.25);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(RowChain, EqualKeyAccumulates) {
  i8b pos = 3;
  k7vlli(eh, c, pos, 2, 1.0);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(c.X(3), 1.5);
  EXPECT_EQ(c.LX, 9);
}

TEST_F(RowChain, SmallerKeyThanTheHeadKeepsTheHead) {
  i8b pos = 3;
  k7vlli(eh, c, pos, 1, 4.0);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(chain(3), (std::vector<std::pair<i8b, wp>>{{1, 4.0}, {2, 0.5}, {7, 0.25}}));
  EXPECT_EQ(c.IX(1, 3), 1);
}

TEST_F(RowChain, AscendingKeysReuseThePosition) {
  i8b pos = 3;
  for (auto [key, v] : {std::pair<i8b, wp>{1, 1.0}, {2, 1.0}, {4, 1.0}, {6, 1.0}, {7, 1.0}})
    k7vlli(eh, c, pos, key, v);
  EXPECT_EQ(chain(3), (std::vector<std::pair<i8b, wp>>{{1, 1.0}, {2, 1.5}, {4, 1.0}, {6, 1.0}, {7, 1.25}}));
  EXPECT_EQ(c.LX, 12); // one new position per new key
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(RowChain, ChainEndingFirstIsAnInternalError) {
  i8b pos = 3;
  k7vlli(eh, c, pos, 8, 1.0);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "sparse matrix linked list not set up as expected (0, 9)");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(eh.msg(1).routine, "K7VLLI");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(c.LX, 9);
  EXPECT_EQ(chain(3), (std::vector<std::pair<i8b, wp>>{{2, 0.5}, {7, 0.25}}));

  // Read at the first node visited, and a node linked to itself.
  error_handler eh2;
  pos = 9;
  k7vlli(eh2, c, pos, 8, 1.0);
  EXPECT_EQ(eh2.msg(1).message, "sparse matrix linked list not set up as expected (0, 0)");
  error_handler eh3;
  node(9, 7, 9, 0.25);
  pos = 3;
  k7vlli(eh3, c, pos, 8, 1.0);
  EXPECT_EQ(eh3.msg(1).message, "sparse matrix linked list not set up as expected (9, 9)");
}

TEST_F(RowChain, DiagonalHead) {
  node(5, 5, 0, 2.0);
  i8b pos = 5;
  k7vlli(eh, c, pos, 5, 0.5);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(c.X(5), 2.5);
}

TEST_F(RowChain, GrowthOfAFullContainer) {
  struct Case {
    i8b size, grown;
  };
  for (Case t : {Case{40, 80}, Case{4, 14}}) {
    error_handler e;
    sparse_mtx_llist s;
    s.spmt_resize_to(e, t.size, {.exact = true});
    s.IX(1, 1) = 10;
    s.IX(2, 1) = 0;
    s.X(1) = 1.0;
    s.LX = t.size;
    i8b pos = 1;
    k7vlli(e, s, pos, 3, 2.0);
    EXPECT_EQ(s.SIZE, t.grown);
    EXPECT_EQ(pos, t.size + 1);
    EXPECT_EQ(s.IX(1, 1), 3);
    EXPECT_EQ(s.IX(1, pos), 10);
    EXPECT_EQ(s.X(pos), 1.0);
  }
}

TEST_F(RowChain, AppendAfterTheLastNode) {
  node(4, 4, -1, 1.0); // nothing linked to the head yet
  k7vlld(eh, c, 4, 4, 0.0);
  EXPECT_EQ(c.LX, 10);
  EXPECT_EQ(c.IX(2, 4), 10);
  EXPECT_EQ(c.IX(1, 10), 4);
  EXPECT_EQ(c.IX(2, 10), 0);
  EXPECT_EQ(c.X(10), 0.0);

  struct Case {
    i8b size, grown;
  };
  for (Case t : {Case{9, 20}, Case{4, 15}}) {
    error_handler e;
    sparse_mtx_llist s;
    s.spmt_resize_to(e, t.size, {.exact = true});
    s.IX(2, 1) = -1;
    s.LX = t.size;
    k7vlld(e, s, 1, 1, 3.0);
    EXPECT_EQ(s.SIZE, t.grown);
    EXPECT_EQ(s.LX, t.size + 1);
    EXPECT_EQ(s.IX(2, 1), t.size + 1);
    EXPECT_EQ(s.X(t.size + 1), 3.0);
  }
}

TEST_F(RowChain, FailedGrowthLeavesLXAsItWas) {
  // A container that claims more positions than it holds makes the growth ask for too much.
  const i8b huge = i8b{1} << 60;
  c.SIZE = c.LX = huge;
  k7vlld(eh, c, 3, 1, 1.0);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(eh.msg(2).message, "reallocation error thrown in K7VLLD");
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_EQ(c.LX, huge);
  EXPECT_EQ(c.IX(2, 3), 9);

  error_handler eh2;
  i8b pos = 3;
  k7vlli(eh2, c, pos, 1, 1.0);
  EXPECT_TRUE(eh2.terminate);
  EXPECT_EQ(c.LX, huge);
  EXPECT_EQ(c.IX(1, 3), 2);
}

TEST_F(RowChain, LocateAKey) {
  // Rows from 101 on have their heads at position row - 100.
  node(3, 103, -1, 1.0);
  EXPECT_EQ(k7vxii(103, c, 100), 0); // nothing linked to the head
  node(3, 103, 0, 1.0);
  EXPECT_EQ(k7vxii(103, c, 100), 3);
  node(3, 101, 9, 1.0);
  node(9, 102, 10, 1.0);
  node(10, 104, 0, 1.0);
  EXPECT_EQ(k7vxii(103, c, 100), 10);
  node(10, 102, 0, 1.0);
  EXPECT_EQ(k7vxii(103, c, 100), 0); // the chain ends first
}

// Random lower-triangle triplets accumulated through k7vlli and converted must equal a map-summed
// reference, whatever order the triplets come in.
TEST(RowChainCrossCheck, RandomTripletsMatchAMapSum) {
  const i8b n = 300;
  std::mt19937_64 rng(17);
  error_handler eh;
  sparse_mtx_llist c;
  c.spmt_reserve(eh, n);
  for (i8b r = 1; r <= n; ++r) {
    c.IX(1, r) = r; // the diagonal heads the row and stays its last node
    c.IX(2, r) = 0;
    c.X(r) = 0.0;
  }
  c.LX = n;
  std::map<std::pair<i8b, i8b>, wp> reference;
  for (int t = 0; t < 20000; ++t) {
    const i8b row = 1 + static_cast<i8b>(rng() % n);
    const i8b col = 1 + static_cast<i8b>(rng() % row);
    const wp v = static_cast<wp>(static_cast<int>(rng() % 2001) - 1000) / 8.0; // exact sums
    if (t % 3 == 0) {
      // A run of ascending keys in one row, the position carried along.
      i8b pos = row;
      for (i8b k = col; k <= row; k += 1 + static_cast<i8b>(rng() % 7)) {
        k7vlli(eh, c, pos, k, v);
        reference[{row, k}] += v;
      }
    } else {
      i8b pos = row;
      k7vlli(eh, c, pos, col, v);
      reference[{row, col}] += v;
    }
    ASSERT_FALSE(eh.terminate);
  }
  for (i8b r = 1; r <= n; ++r)
    reference[{r, r}] += 0.0; // every row holds its diagonal
  c.spmt_convert_to(eh, sm_sparse, n);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(c.LX, static_cast<i8b>(reference.size()));
  auto it = reference.begin();
  for (i8b k = 1; k <= c.LX; ++k, ++it) {
    ASSERT_EQ(c.IX(1, k), it->first.first);
    ASSERT_EQ(c.IX(2, k), it->first.second);
    ASSERT_EQ(c.X(k), it->second);
  }
}

} // namespace
} // namespace k7vlli_test
} // namespace ondrel
