/*
 * Checks that an equation order taken through the memo equals the one the ordering forms directly,
 * and that changed inputs make the memo form it again. An inputs object holds the pattern and the
 * ordering's settings; fresh runs the ordering on them without a memo and gives the reference
 * table, while through_memo runs them against a memo that lives across calls. Its return value
 * tells recalled from formed, and memo.formed counts the orders formed, so a test needs a first
 * call to fill the memo before it can expect a recall.
 */
#include "engine/solver/eorder_memo.hpp"

#include "eorder_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace ondrel {
namespace eorder_memo_test {
namespace {

using eorder_test::make_store;
using eorder_test::pattern;
using eorder_test::valid_order;

// An animal-model-like pattern: two dense equations, a herd-year block and animals linked to their
// parents (so that elimination creates fill and the order matters).
pattern animals(i8b n_hy, i8b n_animals) {
  // For animals(40, 400), N is 442: dense equations 1 and 2, herd-years 3 to 42, animals 43 to
  // 442.
  pattern p(2 + n_hy + n_animals, 2);
  // The fixed seed makes each call with the same sizes return the same pattern, so separately
  // built inputs agree.
  std::mt19937 gen(77);
  const i8b first = 3 + n_hy;
  for (i8b a = first; a <= p.N; ++a) {
    p.link(a, 3 + static_cast<i8b>(gen() % static_cast<unsigned>(n_hy)));
    // The first six animals get no parents. For later ones the draw stays below a - first, so a
    // parent precedes its animal; two equal draws collapse in the row's set.
    if (a - first >= 6) {
      const auto older = static_cast<unsigned>(a - first);
      p.link(a, first + static_cast<i8b>(gen() % older));
      p.link(a, first + static_cast<i8b>(gen() % older));
    }
  }
  return p;
}

struct inputs {
  pattern p;
  i8b isort = 1;
  std::array<i8b, 3> nest{0, 0, 0};
  farray1<i8b> sizes, links, first;
  farray2<i8b> structures;
  ainv_mtxs known;
  explicit inputs(pattern q) : p(std::move(q)) {
    sizes.allocate(1, 2);
    links.allocate(1, 2);
    // With N = 442 the two term sizes are 401 and 40.
    sizes(1) = p.N - 1 - 40;
    sizes(2) = 40;
    links(1) = 0;
    links(2) = 10001;
    structures.allocate(1, 15, 1, 1);
    structures.fill(0);
    structures(1, 1) = 40;
  }
};

equations_view terms_of(const inputs &in) {
  return {.NEQ = in.p.N, .NDENSE = in.p.NDENSE, .NT = 2, .term_sizes = in.sizes, .term_links = in.links};
}

farray2<i8b> fresh(const inputs &in) {
  error_handler eh;
  farray2<i8b> IORD;
  k7veorb(eh, make_store(in.p), IORD, terms_of(in), in.structures, in.first, in.isort, in.nest, in.known);
  EXPECT_FALSE(eh.terminate);
  return IORD;
}

bool through_memo(eorder_memo &memo, farray2<i8b> &IORD, const inputs &in) {
  error_handler eh;
  // The store is built anew for each call, so a recall has to come from equal contents and not
  // from seeing the same store object again.
  const bool recalled = k7veorb_recalled(eh, memo, make_store(in.p), IORD, terms_of(in), in.structures,
                                         in.first, in.isort, in.nest, in.known);
  EXPECT_FALSE(eh.terminate);
  return recalled;
}

void expect_same_table(const farray2<i8b> &got, const farray2<i8b> &want, i8b N, const std::string &where) {
  for (i8b e = 1; e <= N; ++e) {
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(got(1, e), want(1, e)) << where << ", row 1, equation " << e;
    ASSERT_EQ(got(2, e), want(2, e)) << where << ", row 2, position " << e;
  }
}

TEST(OrderMemo, TheSameInputsTakeBackTheOrderTheOrderingWouldForm) {
  const inputs in(animals(40, 400));
  eorder_memo memo;
  farray2<i8b> IORD;
  EXPECT_FALSE(through_memo(memo, IORD, in));
  EXPECT_EQ(memo.formed, 1);
  const farray2<i8b> want = fresh(in);
  expect_same_table(IORD, want, in.p.N, "formed");
  // Overwritten in between, as the absorption's repairs may do: the recall restores the whole table.
  IORD.fill(0);
  EXPECT_TRUE(through_memo(memo, IORD, in));
  EXPECT_EQ(memo.formed, 1) << "not formed again";
  EXPECT_TRUE(valid_order(IORD, in.p.N, in.p.NDENSE));
  expect_same_table(IORD, want, in.p.N, "recalled");
}

TEST(OrderMemo, InputsThatAgreeButATableTooSmallToTakeTheOrderStayKept) {
  // The order cannot be written back into a table that is not there: it is formed again, and the
  // inputs it is formed from (those of the memo) are kept for the next pass to recall.
  const inputs in(animals(40, 400));
  eorder_memo memo;
  farray2<i8b> IORD;
  through_memo(memo, IORD, in);
  // Unallocated, unlike the zero-filled table of the previous test, which kept its size.
  farray2<i8b> none;
  EXPECT_FALSE(through_memo(memo, none, in));
  EXPECT_EQ(memo.formed, 2);
  expect_same_table(none, fresh(in), in.p.N, "formed into a fresh table");
  // IORD still has its size from the first call, so this one can be recalled.
  EXPECT_TRUE(through_memo(memo, IORD, in));
  EXPECT_EQ(memo.formed, 2) << "recalled after the fresh table";
}

struct change_case {
  std::string what;
  std::function<void(inputs &)> apply;
};

TEST(OrderMemo, AnyInputTheOrderDependsOnFormsItAfresh) {
  // Equation 242; its coupling partner a + 150 = 392 is still within N = 442. Its row starts with
  // a herd-year column, so the head cell and the diagonal are different cells and the two zero
  // cases change different values.
  const i8b a = 2 + 40 + 200; // an animal in the middle
  const std::vector<change_case> cases{
      {"a new coupling", [&](inputs &in) { in.p.link(a, a + 150); }},
      {"a diagonal that is an exact zero",
       [&](inputs &in) { in.p.value[static_cast<std::size_t>(a)] = 0.0; }},
      {"a head cell that is an exact zero",
       [&](inputs &in) { in.p.head_value[static_cast<std::size_t>(a)] = 0.0; }},
      {"the method", [](inputs &in) { in.isort = 3; }},
      {"the nesting block",
       [](inputs &in) {
         in.nest = {1, 4, 10};
       }},
      {"equations placed first",
       [&](inputs &in) {
         in.first.allocate(1, 1);
         in.first(1) = a;
       }},
      {"a term's link", [](inputs &in) { in.links(2) = 0; }},
      {"the structure table", [](inputs &in) { in.structures(3, 1) = 15; }},
  };
  for (const change_case &k : cases) {
    const inputs base(animals(40, 400));
    // A new memo for each case, so the counts below are 1 after the base inputs and 2 after the
    // changed ones.
    eorder_memo memo;
    farray2<i8b> IORD;
    through_memo(memo, IORD, base);
    // The change goes into a copy, so each case differs from the base in one input only.
    inputs changed = base;
    k.apply(changed);
    EXPECT_FALSE(through_memo(memo, IORD, changed)) << k.what;
    EXPECT_EQ(memo.formed, 2) << k.what;
    expect_same_table(IORD, fresh(changed), changed.p.N, k.what);
    // And the new order is the one kept.
    EXPECT_TRUE(through_memo(memo, IORD, changed)) << k.what;
    EXPECT_EQ(memo.formed, 2) << k.what;
  }
}

TEST(OrderMemo, ANewCouplingChangesTheOrderSoAStaleOneWouldBeWrong) {
  const inputs base(animals(40, 400));
  inputs changed = base;
  // The bound keeps a + 25 inside the table: a runs from 52 to 409, and the last partner is 434.
  for (i8b a = 2 + 40 + 10; a <= base.p.N - 30; a += 7)
    changed.p.link(a, a + 25);
  const farray2<i8b> before = fresh(base), after = fresh(changed);
  bool differs = false;
  for (i8b p = 1; p <= base.p.N; ++p)
    differs = differs || before(2, p) != after(2, p);
  // Without a real difference between the two orders, the final comparison would pass even for a
  // stale table.
  ASSERT_TRUE(differs);
  eorder_memo memo;
  farray2<i8b> IORD;
  through_memo(memo, IORD, base);
  EXPECT_FALSE(through_memo(memo, IORD, changed));
  expect_same_table(IORD, after, changed.p.N, "after the change");
}

} // namespace
} // namespace eorder_memo_test
} // namespace ondrel
