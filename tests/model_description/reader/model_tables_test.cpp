/*
 * Checks how the parallel arrays of a factor table grow, are cleared and are searched by name. The
 * growth tests build a table with `sized`, ask reallocate_factor_information for room for n
 * factors and compare the six lengths that `lengths_of` collects. The failure test arms an
 * allocation hook around its calls and has to disarm it with -1 again, or later allocations could
 * fail too. The remaining tests clear the entries past a count and look names up, including after
 * a rename and an append.
 */
#include "foundation/alloc_utils.hpp"
#include "foundation/test_hooks.hpp"
#include "model_description/reader/model_tables.hpp"

#include "reader_testing.hpp"

namespace ondrel {
namespace model_tables_test {
namespace {

using reader_testing::tables_with;

struct lengths {
  i8b flevel, factor, nlev, inter, faconst, gmcstr;
  bool operator==(const lengths &) const = default;
};

// INTER has four rows and one column per factor, so its second extent is the one that has to
// follow the other arrays.
lengths lengths_of(const model_tables &mt) {
  return {mt.FLEVEL.size(),   mt.FACTOR.size(),  mt.NLEV.size(),
          mt.INTER.extent(2), mt.FACONST.size(), mt.GMCSTR.size()};
}

// A table whose arrays hold the given lengths, entries numbered so that moves show.
model_tables sized(i8b flevel, i8b others, i8b gmcstr) {
  model_tables mt;
  mt.FLEVEL.allocate(1, flevel);
  for (i8b k = 1; k <= flevel; ++k)
    mt.FLEVEL(k) = k;
  mt.FACTOR.allocate(1, others);
  for (i8b k = 1; k <= others; ++k)
    mt.FACTOR(k) = "v" + std::to_string(k);
  mt.NLEV.allocate(1, others);
  mt.INTER.allocate(1, 4, 1, others);
  mt.FACONST.allocate(1, others);
  mt.GMCSTR.allocate(1, gmcstr);
  return mt;
}

// `others` is the common starting length of FACTOR, NLEV, INTER's columns and FACONST, and n is
// the number of factors asked for.
struct growth_case {
  const char *label;
  i8b flevel, others, gmcstr, n;
  lengths expected;
};

class factor_array_growth : public testing::TestWithParam<growth_case> {};

TEST_P(factor_array_growth, keeps_the_arrays_in_step) {
  const growth_case &c = GetParam();
  model_tables mt = sized(c.flevel, c.others, c.gmcstr);
  error_handler eh;
  reallocate_factor_information(eh, c.n, mt);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(lengths_of(mt), c.expected) << c.label;
  // Contents kept.
  EXPECT_EQ(mt.FLEVEL(c.flevel), c.flevel);
  EXPECT_EQ(mt.FACTOR(c.others), "v" + std::to_string(c.others));
}

// A length too small for n doubles: 8 becomes 16 for n 9. With FLEVEL at 20 and n 10, the arrays
// of length 12 still double to 24 because they are shorter than FLEVEL, while GMCSTR is measured
// against n alone and stays at 12.
INSTANTIATE_TEST_SUITE_P(
    table, factor_array_growth,
    testing::Values(growth_case{"all 8, one more", 8, 8, 8, 9, {16, 16, 16, 16, 16, 16}},
                    growth_case{"FLEVEL longer, n 13", 20, 12, 12, 13, {20, 24, 24, 24, 24, 24}},
                    growth_case{"FLEVEL longer, n 10", 20, 12, 12, 10, {20, 24, 24, 24, 24, 12}},
                    growth_case{"all equal and long enough", 10, 10, 10, 4, {10, 10, 10, 10, 10, 10}}));

TEST(factor_array_growth, new_name_slots_are_unnamed_and_names_keep_any_length) {
  const std::string long_name(200, 'x');
  model_tables mt = tables_with({{"a"}, {long_name}});
  error_handler eh;
  reallocate_factor_information(eh, 9, mt);
  EXPECT_EQ(mt.FACTOR(2), long_name);
  std::string unnamed;
  for (int i = 0; i < 16; ++i)
    unnamed += "NA ";
  for (i8b k = 3; k <= 9; ++k)
    EXPECT_EQ(mt.FACTOR(k), unnamed) << k;
}

TEST(factor_array_growth, creates_an_absent_constraint_array_at_exactly_n) {
  model_tables mt = sized(10, 10, 0);
  // Length 0 is still an allocated array; deallocating makes it absent, and growth then gives it 7
  // entries, with no doubling.
  mt.GMCSTR.deallocate();
  error_handler eh;
  reallocate_factor_information(eh, 7, mt);
  EXPECT_EQ(lengths_of(mt), (lengths{10, 10, 10, 10, 10, 7}));
}

TEST(factor_array_growth, a_failed_growth_is_reported_under_its_routine_and_changes_nothing) {
  model_tables mt = sized(8, 8, 8);
  error_handler eh;
  test_hooks::fail_guarded_allocation(0);
  reallocate_factor_information(eh, 9, mt);
  test_hooks::fail_guarded_allocation(-1);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  const error_stack &st = eh.msg(1).stack;
  bool named = false;
  for (i8b i = 0; i < st.depth; ++i)
    named = named || st.names[static_cast<std::size_t>(i)].name == "REALLOCATE_FACTOR_INFORMTAION";
  EXPECT_TRUE(named);
  EXPECT_EQ(lengths_of(mt), (lengths{8, 8, 8, 8, 8, 8}));
  // An append that cannot grow the arrays appends nothing.
  mt.NFACT = 8;
  // All arrays are 8 long, so a ninth factor forces growth; the failure shows as factor number 0.
  test_hooks::fail_guarded_allocation(0);
  error_handler eh2;
  EXPECT_EQ(mt.mt_append_factor(eh2, "z"), 0);
  test_hooks::fail_guarded_allocation(-1);
  EXPECT_EQ(mt.NFACT, 8);
  EXPECT_TRUE(eh2.terminate);
}

TEST(factor_array_reset, clears_every_entry_after_the_count) {
  for (i8b count : {3, -2}) {
    model_tables mt = sized(10, 10, 10);
    for (i8b k = 1; k <= 10; ++k) {
      mt.NLEV(k) = mt.GMCSTR(k) = 7;
      mt.FACONST(k) = 1.5;
      mt.INTER(2, k) = 5;
    }
    error_handler eh;
    reset_factor_information(eh, count, mt);
    // A negative count keeps nothing, as 0 would: with -2 all ten entries are cleared.
    const i8b kept = std::max<i8b>(count, 0);
    for (i8b k = 1; k <= 10; ++k) {
      const bool keep = k <= kept;
      EXPECT_EQ(mt.FLEVEL(k), keep ? k : 0) << k;
      EXPECT_EQ(mt.NLEV(k), keep ? 7 : 0) << k;
      EXPECT_EQ(mt.GMCSTR(k), keep ? 7 : 0) << k;
      EXPECT_EQ(mt.INTER(2, k), keep ? 5 : 0) << k;
      EXPECT_EQ(mt.FACONST(k), keep ? 1.5 : 0.0) << k;
      EXPECT_EQ(mt.FACTOR(k), keep ? "v" + std::to_string(k) : "") << k;
    }
  }
}

TEST(factor_names, the_first_of_equal_names_wins_within_the_count) {
  // Trailing blanks don't count in a comparison, so entries 2 and 3 are equal and 2 is returned;
  // case does count, and a limit of 1 hides both.
  model_tables mt = tables_with({{"a"}, {"b  "}, {"b"}, {"c"}});
  EXPECT_EQ(mt.mt_factor_id("b"), 2);
  EXPECT_EQ(mt.mt_factor_id("b   "), 2);
  EXPECT_EQ(mt.mt_factor_id("B"), 0);
  EXPECT_EQ(mt.mt_factor_id(1, "b"), 0);
  EXPECT_EQ(mt.mt_factor_id("d"), 0);
  // A name overwritten in place is found once the index is told.
  mt.FACTOR(1) = "c";
  mt.mt_names_changed();
  EXPECT_EQ(mt.mt_factor_id("c"), 1);
  EXPECT_EQ(mt.mt_factor_id("a"), 0);
  // Names appended after a lookup are found.
  error_handler eh;
  mt.mt_append_factor(eh, "e");
  EXPECT_EQ(mt.mt_factor_id("e"), 5);
}

} // namespace
} // namespace model_tables_test
} // namespace ondrel
