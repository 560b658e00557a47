// Laying out the equation store's chains in place: on random stores (random chain lengths, cells in
// random positions among cells no chain reaches) every head keeps the same chain, in the same order,
// and the chains lie one after another from the last equation's down; a store whose chains cannot be
// moved is left exactly as it was.
#include "mme_fixture.hpp"

#include "engine/solver/equation_store_compaction.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ondrel::solver_test {
namespace equation_store_compaction_test {
namespace {

// A store of `heads` rows with the cells of each chain appended in order: some heads without a chain
// (link -1 or -2, as the assembly marks them), some with head key 0, chains of 1..7 cells.
sparse_mtx_llist random_store(std::mt19937_64 &rng, i8b heads, i8b min_cells = 0) {
  std::uniform_int_distribution<i8b> length(min_cells, 7), coin(0, 9);
  std::uniform_real_distribution<wp> value(-1.0, 1.0);
  error_handler eh;
  sparse_mtx_llist s;
  s.spmt_resize_to(eh, heads * 8 + 1, {.exact = true, .form = sm_linked_list, .with_values = true});
  s.LX = heads;
  for (i8b h = 1; h <= heads; ++h) {
    const i8b n = length(rng);
    s.IX(1, h) = coin(rng) == 0 ? 0 : 1;
    s.IX(2, h) = n == 0 ? -1 - coin(rng) % 2 : 0;
    s.X(h) = value(rng);
    i8b prev = h, key = 1;
    for (i8b k = 0; k < n; ++k) {
      const i8b c = ++s.LX;
      key += 1 + coin(rng);
      s.IX(1, c) = key;
      s.IX(2, c) = 0;
      s.X(c) = value(rng);
      s.IX(2, prev) = c;
      prev = c;
    }
  }
  return s;
}

// The chains lie one after another from position heads + 1, head `heads` first, each link but a
// chain's last its position + 1.
void expect_laid_out(const sparse_mtx_llist &s, i8b heads) {
  i8b p = heads + 1;
  for (i8b h = heads; h >= 1; --h) {
    if (s.IX(2, h) <= 0)
      continue;
    ASSERT_EQ(s.IX(2, h), p) << "head " << h;
    for (; s.IX(2, p) != 0; ++p)
      ASSERT_EQ(s.IX(2, p), p + 1) << "head " << h;
    ++p;
  }
}

TEST(compact_store_rows, RandomStoresKeepTheirChainsInOrderAndLieContiguous) {
  std::mt19937_64 rng(20261216);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const i8b heads = 1 + trial % 37, NDENSE = 1 + trial % 4, spare = trial % 3 == 0 ? 0 : trial % 11;
    const sparse_mtx_llist s0 = random_store(rng, heads);
    sparse_mtx_llist s = scattered_store(rng, s0, heads, spare);
    const auto want = store_chains(s0, heads);
    const i8b LX = s.LX;
    ASSERT_TRUE(compact_store_rows(s, NDENSE, NDENSE + heads));
    EXPECT_EQ(s.LX, LX);
    EXPECT_EQ(store_chains(s, heads), want);
    expect_laid_out(s, heads);
    for (i8b h = 1; h <= heads; ++h) {
      if (s0.IX(2, h) <= 0) {
        EXPECT_EQ(s.IX(2, h), s0.IX(2, h)) << "head " << h;
      }
    }
    // Laid out already: nothing moves.
    const sparse_mtx_llist again = s;
    ASSERT_TRUE(compact_store_rows(s, NDENSE, NDENSE + heads));
    EXPECT_EQ(s.IX.storage(), again.IX.storage());
    EXPECT_EQ(s.X, again.X);
  }
}

// A fault in the first chain laid out (head `heads`) or the last (head 1), the latter after every other
// chain was marked.
TEST(compact_store_rows, StoresWhoseChainsCannotMoveAreLeftAsTheyWere) {
  const i8b heads = 6, NDENSE = 2;
  // Cell `at` (0: the first after the head) of head h's chain.
  auto cell = [](const sparse_mtx_llist &s, i8b h, int at) {
    i8b c = s.IX(2, h);
    for (int k = 0; k < at; ++k)
      c = s.IX(2, c);
    return c;
  };
  auto last = [&](const sparse_mtx_llist &s, i8b h) {
    i8b c = s.IX(2, h);
    while (s.IX(2, c) > 0)
      c = s.IX(2, c);
    return c;
  };
  struct fault {
    const char *name;
    void (*apply)(sparse_mtx_llist &, i8b h, i8b c, i8b other);
  };
  const fault faults[] = {
      {"link to a head", [](sparse_mtx_llist &s, i8b, i8b c, i8b) { s.IX(2, c) = 3; }},
      {"link beyond the cells in use", [](sparse_mtx_llist &s, i8b, i8b c, i8b) { s.IX(2, c) = s.LX + 1; }},
      {"chains merging", [](sparse_mtx_llist &s, i8b, i8b c, i8b other) { s.IX(2, c) = other; }},
      {"chain key 0", [](sparse_mtx_llist &s, i8b, i8b c, i8b) { s.IX(1, c) = 0; }},
      {"last link -1", [](sparse_mtx_llist &s, i8b, i8b c, i8b) { s.IX(2, c) = -1; }},
      {"loop", [](sparse_mtx_llist &s, i8b h, i8b c, i8b) { s.IX(2, c) = s.IX(2, h); }},
  };
  std::mt19937_64 rng(7);
  for (const fault &f : faults)
    for (const i8b h : {heads, i8b{1}}) {
      SCOPED_TRACE(std::string(f.name) + ", head " + std::to_string(h));
      sparse_mtx_llist s = scattered_store(rng, random_store(rng, heads, 2), heads, 5);
      const i8b other = h == 1 ? cell(s, 4, 1) : cell(s, 2, 1);
      // Faults in the link of the chain's last cell; the key fault at its first cell.
      f.apply(s, h, std::string(f.name) == "chain key 0" ? cell(s, h, 0) : last(s, h), other);
      const sparse_mtx_llist before = s;
      EXPECT_FALSE(compact_store_rows(s, NDENSE, NDENSE + heads));
      EXPECT_EQ(s.IX.storage(), before.IX.storage());
      EXPECT_EQ(s.X, before.X);
      EXPECT_EQ(s.LX, before.LX);
    }
}

TEST(compact_store_rows, EmptyOrUnallocatedStores) {
  sparse_mtx_llist none;
  EXPECT_TRUE(compact_store_rows(none, 3, 3)); // no sparse equations
  EXPECT_FALSE(compact_store_rows(none, 1, 4));
  std::mt19937_64 rng(3);
  sparse_mtx_llist s = random_store(rng, 5);
  s.LX = 4; // shorter than its heads
  EXPECT_FALSE(compact_store_rows(s, 1, 6));
}

} // namespace
} // namespace equation_store_compaction_test
} // namespace ondrel::solver_test
