/*
 * Checks how dtslsh turns nested terms (A/B) and dotted chains (A.B.C) into new factors in
 * model_tables. The fixture sets up four factors, make_list builds the list of terms read so far,
 * and marks says what is pending. dtslsh appends factors to the tables, puts their numbers in the
 * list in place of the entries they came from, and clears the marks. The tests therefore look at
 * the tables, the list and the marks after the call.
 */
#include "model_description/directives/dtslsh.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace ondrel {
namespace dtslsh_test {
namespace {

// Factors 1 Site (12 levels), 2 Variety (5), 3 Block (120), 4 Rep (3).
class NestedTerms : public ::testing::Test {
protected:
  void SetUp() override {
    const std::pair<const char *, i8b> factors[] = {{"Site", 12}, {"Variety", 5}, {"Block", 120}, {"Rep", 3}};
    for (const auto &[name, levels] : factors)
      mt.FLEVEL(mt.mt_append_factor(eh, name)) = levels;
  }
  // A term list holding a leading term 9 and the given entries, with first values 0.25, 0 ..., and the
  // last entry's first value 0.5; second values 1, 2, 3, ...
  void make_list(const std::vector<i8b> &entries) {
    // Resets the whole list, so a test that wants only_level must set it after calling make_list.
    list = {};
    list.count = 1 + static_cast<i8b>(entries.size());
    list.terms.allocate(1, list.count);
    list.first_values.allocate(1, list.count, 0.0);
    list.second_values.allocate(1, list.count);
    list.terms(1) = 9;
    list.first_values(1) = 0.25;
    for (i8b i = 2; i <= list.count; ++i) {
      // Position 2 takes entries[0], because position 1 holds the leading term.
      list.terms(i) = entries[static_cast<std::size_t>(i - 2)];
      list.second_values(i) = static_cast<wp>(i);
    }
    list.first_values(list.count) = 0.5;
  }
  std::array<i8b, 4> inter(i8b k) { return {mt.INTER(1, k), mt.INTER(2, k), mt.INTER(3, k), mt.INTER(4, k)}; }
  std::string name(i8b k) { return std::string(rtrim_view(mt.FACTOR(k))); }

  error_handler eh;
  model_tables mt;
  nested_term_list list;
  nesting_marks marks{true, true, 0};
};

TEST_F(NestedTerms, one_factor_per_level_of_the_outer_factor) {
  make_list({-1, 2}); // -Site/Variety
  const std::string line = "y ~ mu -Site/Variety";
  dtslsh(eh, line, list, marks, static_cast<i8b>(line.size()), false, mt);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(marks.nesting || marks.second || marks.chain_count != 0);
  // Stops the test on a wrong count, since the loop below indexes 12 new factors and 12 new list
  // entries.
  ASSERT_EQ(mt.NFACT, 4 + 12);
  ASSERT_EQ(list.count, 1 + 12);
  for (i8b q = 1; q <= 12; ++q) {
    SCOPED_TRACE(q);
    const i8b k = 4 + q;
    // The name starts with two letters of the outer factor and the level, with an underscore
    // before a single digit: 3 gives Si_3 and 12 gives Si12.
    EXPECT_EQ(name(k), (q < 10 ? "Si_" : "Si") + std::to_string(q) + ".Variety");
    // The cells hold the outer factor, the inner factor, the inner factor's 5 levels and the outer
    // level negated, so level 3 gives {1, 2, 5, -3}.
    EXPECT_EQ(inter(k), (std::array<i8b, 4>{1, 2, 5, -q}));
    EXPECT_EQ(mt.FLEVEL(k), 5);
    EXPECT_EQ(mt.GMCSTR(k), 1);
    EXPECT_EQ(mt.FACONST(k), 0.0);
    EXPECT_EQ(list.terms(1 + q), -k);         // A's sign, in the order made
    EXPECT_EQ(list.first_values(1 + q), 0.5); // A's zero took B's value
    EXPECT_EQ(list.second_values(1 + q), 2.0);
  }
  EXPECT_EQ(name(4 + 3), "Si_3.Variety");
  EXPECT_EQ(list.terms(1), 9);
  EXPECT_EQ(list.first_values(1), 0.25);
}

TEST_F(NestedTerms, levels_above_99_are_written_whole) {
  make_list({3, 2}); // Block/Variety
  const std::string line = "Block/Variety";
  dtslsh(eh, line, list, marks, 13, true, mt);
  ASSERT_EQ(mt.NFACT, 4 + 120);
  std::set<std::string> names;
  for (i8b k = 5; k <= mt.NFACT; ++k)
    names.insert(name(k));
  // 120 distinct names show that no two levels were shortened to the same text.
  EXPECT_EQ(names.size(), 120u);
  EXPECT_EQ(name(4 + 100), "Bl100.Variety");
  EXPECT_EQ(name(4 + 120), "Bl120.Variety");
  EXPECT_EQ(list.first_values(2), 0.0); // kept: no value carried over
}

TEST_F(NestedTerms, only_the_level_asked_for) {
  make_list({1, 4});
  list.only_level = 3;
  dtslsh(eh, "Site/Rep", list, marks, 8, false, mt);
  ASSERT_EQ(mt.NFACT, 5);
  EXPECT_EQ(name(5), "Si_3.Rep");
  EXPECT_EQ(inter(5), (std::array<i8b, 4>{1, 4, 3, -3}));
  // The leading term and one new term: the other 11 levels of Site get no factor.
  EXPECT_EQ(list.count, 2);
}

TEST_F(NestedTerms, a_chain_of_two_dots_makes_the_interactions) {
  make_list({1, 2, 4});
  marks.chain_count = 2;
  const std::string line = "y ~ Site.Variety.Rep,";
  dtslsh(eh, line, list, marks, static_cast<i8b>(line.size()), false, mt);
  EXPECT_EQ(marks.chain_count, 0);
  ASSERT_EQ(mt.NFACT, 6);
  EXPECT_EQ(name(5), "Site.Variety");
  // In a chain the fourth cell is the left factor's level count, not a negated level, and the new
  // factor has 12 * 5 = 60 levels.
  EXPECT_EQ(inter(5), (std::array<i8b, 4>{1, 2, 5, 12}));
  EXPECT_EQ(mt.FLEVEL(5), 60);
  EXPECT_EQ(name(6), "Site.Variety.Rep");
  // The second dot joins the new factor 5 to Rep, giving 60 * 3 = 180 levels.
  EXPECT_EQ(inter(6), (std::array<i8b, 4>{5, 4, 3, 60}));
  EXPECT_EQ(mt.FLEVEL(6), 180);
  ASSERT_EQ(list.count, 2);
  // Only the last interaction stays in the list; factor 5 is reached through the first cell of
  // factor 6.
  EXPECT_EQ(list.terms(2), 6);
}

TEST_F(NestedTerms, a_list_of_one_term_only_clears_the_marks) {
  list = {};
  list.count = 1;
  list.terms.allocate(1, 1, 1);
  marks.chain_count = 1;
  // With only one term there is nothing to combine, so no factor is made even though a chain is
  // marked.
  dtslsh(eh, "Site", list, marks, 4, false, mt);
  EXPECT_EQ(mt.NFACT, 4);
  EXPECT_EQ(list.count, 1);
  EXPECT_FALSE(marks.nesting || marks.second || marks.chain_count != 0);
}

} // namespace
} // namespace dtslsh_test
} // namespace ondrel
