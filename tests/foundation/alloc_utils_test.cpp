/*
 * Checks the routines that resize arrays and text arrays: which bounds result, which elements
 * survive and where, what fills the rest, and what state a failure leaves. Two parameterised tests
 * run tables of cases through the one- and two-dimensional integer routines, starting from arrays
 * whose values encode their own indices, so a misplaced element shows its origin. The later tests
 * cover failed and impossible allocations, calls made after an earlier error, blank-padded texts
 * and repeated growth. Some failures are forced by arming a test hook just before the call; others
 * come from sizes that cannot be allocated. Errors arrive through an error_handler whose terminate
 * flag changes what later calls do, so tests take a fresh handler after a failure.
 */
#include "foundation/alloc_utils.hpp"

#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace alloc_utils_test {

using namespace ondrel;

namespace {

using bounds = std::pair<iwb, iwb>;

// Element i of a starting array holds 1000 + i, so that kept values show where they came from.
farray1<i8b> numbered(std::optional<bounds> b) {
  farray1<i8b> a;
  if (b) {
    a.allocate(b->first, b->second);
    // For the empty bounds {1, 0} the array is allocated with no elements and this loop does not
    // run, which differs from the unallocated start.
    for (iwb i = b->first; i <= b->second; ++i)
      a(i) = 1000 + i;
  }
  return a;
}

// One row of the one-dimensional table: a starting array, the arguments of one call, and the state
// expected after it.
struct case_1d {
  const char *name;
  std::optional<bounds> start; // absent: unallocated
  // Written with designated initialisers, which must follow the order in which the fields are
  // declared. The shift pointer stays unset here because the test body supplies it.
  realloc_1d_args<i8b> args;
  // Lower and upper bound; an upper bound below the lower one, as in {1, 0}, stands for an
  // allocated but empty array.
  bounds result;
  std::vector<std::pair<iwb, i8b>> values; // (index, value) that must hold afterwards
  // How far kept elements move up: when 1..5 grows to 1..8 with at_end, old element 1 lands at 4,
  // a shift of 3.
  iwb shift = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of case_1d;
// without it a failing case would be printed as raw bytes.
void PrintTo(const case_1d &c, std::ostream *os) {
  *os << c.name;
}

class Realloc1d : public ::testing::TestWithParam<case_1d> {};

TEST_P(Realloc1d, BoundsContentsAndShift) {
  const case_1d &c = GetParam();
  farray1<i8b> a = numbered(c.start);
  // A value no case expects. Cases where nothing moves expect 0, so the routine has to write the
  // shift even then.
  iwb shift = -77;
  // The case is const, so the pointer to the local shift goes into a copy of its arguments.
  realloc_1d_args<i8b> args = c.args;
  args.shift = &shift;
  error_handler eh;
  reallocate_integer_i8b_1d(eh, a, args);
  EXPECT_FALSE(eh.terminate);
  // Stops here on an unallocated array, since the bounds and elements are read next.
  ASSERT_TRUE(a.allocated());
  EXPECT_EQ(a.lbound(), c.result.first);
  // The max turns the bounds {1, 0} into size 0; the upper bound of an empty array is left
  // unchecked.
  EXPECT_EQ(a.size(), std::max<iwb>(0, c.result.second - c.result.first + 1));
  if (!a.empty()) {
    EXPECT_EQ(a.ubound(), c.result.second);
  }
  for (auto [i, v] : c.values)
    EXPECT_EQ(a(i), v) << "element " << i;
  EXPECT_EQ(shift, c.shift);
}

// Without exact = false the requested bound is taken as it is. With it, growth goes to the larger
// of the need and factor times the old bound, factor being 2 by default: from 100, a need of 150
// gives 200 and a need of 500 gives 500, while max_upper = 120 cuts the result to 120. Shrinking
// needs keep off and more than 16384 elements freed: 20000 to 1000 frees 19000 and shrinks, 20000
// to 4000 frees 16000 and does not. An index of -2 in front of 1..5 moves everything up by 3,
// giving 1..8.
const case_1d cases_1d[] = {
    {"unallocated_default_size", {}, {}, {1, 128}, {}},
    {"unallocated_keep_alone", {}, {.keep = true}, {1, 128}, {}},
    {"grows_by_factor_and_fills",
     bounds{1, 100},
     {.upper = 150, .keep = true, .exact = false, .fill = 0},
     {1, 200},
     {{1, 1001}, {100, 1100}, {101, 0}, {200, 0}}},
    {"factor_three",
     bounds{1, 100},
     {.upper = 150, .keep = true, .exact = false, .factor = 3, .fill = 0},
     {1, 300},
     {{100, 1100}, {300, 0}}},
    {"needed_above_twice",
     bounds{1, 100},
     {.upper = 500, .keep = true, .exact = false, .fill = 0},
     {1, 500},
     {{100, 1100}, {500, 0}}},
    {"cap_wins_over_needed",
     bounds{1, 100},
     {.upper = 150, .keep = true, .exact = false, .fill = 0, .max_upper = 120},
     {1, 120},
     {{100, 1100}, {120, 0}}},
    {"shrinks_when_more_than_16384_freed", bounds{1, 20000}, {.upper = 1000, .exact = false}, {1, 1000}, {}},
    {"no_shrink_for_16000", bounds{1, 20000}, {.upper = 4000, .exact = false}, {1, 20000}, {{20000, 21000}}},
    {"no_shrink_while_keeping",
     bounds{1, 20000},
     {.upper = 1000, .keep = true, .exact = false},
     {1, 20000},
     {{20000, 21000}}},
    {"room_enough_nothing_filled",
     bounds{1, 200},
     {.upper = 150, .keep = true, .exact = false, .fill = 0},
     {1, 200},
     {{150, 1150}, {200, 1200}}},
    {"exact_same_size_keeps", bounds{1, 10}, {.upper = 10, .keep = true, .fill = 0}, {1, 10}, {{10, 1010}}},
    {"exact_same_size_without_keep_fills",
     bounds{1, 10},
     {.upper = 10, .fill = 7},
     {1, 10},
     {{1, 7}, {10, 7}}},
    {"empty_stays_empty", bounds{1, 0}, {}, {1, 0}, {}},
    {"lower_bound_change_forces_reallocation",
     bounds{1, 10},
     {.upper = 10, .keep = true, .exact = false, .lower = 0},
     {0, 10},
     {{1, 1001}, {10, 1010}}},
    {"back_to_lower_one_drops_element_zero",
     bounds{0, 10},
     {.upper = 10, .keep = true, .exact = false},
     {1, 10},
     {{1, 1001}, {10, 1010}}},
    {"at_end",
     bounds{1, 5},
     {.upper = 8, .keep = true, .fill = 0, .at_end = true},
     {1, 8},
     {{1, 0}, {3, 0}, {4, 1001}, {8, 1005}},
     3},
    {"index_in_front",
     bounds{1, 5},
     {.keep = true, .fill = 0, .index = -2},
     {1, 8},
     {{1, 0}, {3, 0}, {4, 1001}, {8, 1005}},
     3},
    {"index_inside", bounds{1, 10}, {.keep = true, .index = 4}, {1, 10}, {{10, 1010}}},
    {"index_on_unallocated", {}, {.index = 4}, {1, 5}, {}},
    {"copy_limit_fills_the_rest",
     bounds{1, 10},
     {.upper = 20, .keep = true, .copy_limit = 5, .fill = 0},
     {1, 20},
     {{5, 1005}, {6, 0}, {10, 0}, {20, 0}}},
    {"copy_limit_with_new_lower",
     bounds{1, 10},
     {.upper = 12, .keep = true, .copy_limit = 5, .fill = -1, .lower = 3},
     {3, 12},
     {{3, 1003}, {5, 1005}, {6, -1}, {12, -1}}},
};

// The case names become part of the test names, so each must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SizeRule, Realloc1d, ::testing::ValuesIn(cases_1d),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- two dimensions ----

farray2<i8b> numbered_2d(std::optional<std::pair<bounds, bounds>> b) {
  farray2<i8b> a;
  if (b) {
    a.allocate(b->first.first, b->first.second, b->second.first, b->second.second);
    // Row and column can both be read back from a value as long as columns stay below 100000:
    // element (3, 4) holds 300004.
    for (iwb j = b->second.first; j <= b->second.second; ++j)
      for (iwb i = b->first.first; i <= b->first.second; ++i)
        a(i, j) = 100000 * i + j;
  }
  return a;
}

// The two-dimensional counterpart of case_1d; start holds the row bounds first, then the column
// bounds.
struct case_2d {
  const char *name;
  std::optional<std::pair<bounds, bounds>> start;
  // An ltype of L or u keeps one triangle and fills the other: with L, (3, 1) survives and (1, 2)
  // becomes 0. When lower_1 = 0 makes the copied ranges of rows and columns unequal, the whole
  // rectangle is kept instead, so (1, 4) survives. Without keep, a triangular request ignores
  // lower_1 = 0 and starts its rows at 1.
  realloc_2d_args<i8b> args;
  bounds rows, cols;
  std::vector<std::tuple<iwb, iwb, i8b>> values;
  // Counts columns: with at_end, growing 5 columns to 8 moves (2, 5) to (2, 8), a shift of 3,
  // while the rows stay put.
  iwb shift = 0;
};

void PrintTo(const case_2d &c, std::ostream *os) {
  *os << c.name;
}

class Realloc2d : public ::testing::TestWithParam<case_2d> {};

// Follows the one-dimensional test: a preset shift that must be overwritten, a copy of the
// arguments, and a stop if the array is unallocated.
TEST_P(Realloc2d, BoundsContentsAndShift) {
  const case_2d &c = GetParam();
  farray2<i8b> a = numbered_2d(c.start);
  iwb shift = -77;
  realloc_2d_args<i8b> args = c.args;
  args.shift = &shift;
  error_handler eh;
  reallocate_integer_i8b_2d(eh, a, args);
  EXPECT_FALSE(eh.terminate);
  ASSERT_TRUE(a.allocated());
  EXPECT_EQ(a.lbound(1), c.rows.first);
  EXPECT_EQ(a.ubound(1), c.rows.second);
  EXPECT_EQ(a.lbound(2), c.cols.first);
  EXPECT_EQ(a.ubound(2), c.cols.second);
  for (auto [i, j, v] : c.values)
    EXPECT_EQ(a(i, j), v) << "element " << i << "," << j;
  EXPECT_EQ(shift, c.shift);
}

const std::pair<bounds, bounds> r2c100{{1, 2}, {1, 100}};

// The freed amount that allows shrinking is counted in columns and falls as rows are added. With 3
// rows, 16384 / 3 is about 5461: going from 10000 to 4000 columns frees 6000 and shrinks, going to
// 5000 frees 5000 and does not. With 200 rows, freeing 500 columns is enough. A row bound left out
// under exact = false doubles, 3 to 6, even though the columns already fit. Copy limits also act
// when the rows do not change: limits 2 and 3 keep (2, 3) and overwrite (3, 1) and (1, 4) with the
// fill.
const case_2d cases_2d[] = {
    {"unallocated_eight_by_eight", {}, {}, {1, 8}, {1, 8}, {}},
    {"columns_grow_by_factor",
     r2c100,
     {.upper_1 = 2, .upper_2 = 150, .keep = true, .exact = false, .fill = 0},
     {1, 2},
     {1, 200},
     {{1, 1, 100001}, {2, 100, 200100}, {1, 101, 0}, {2, 200, 0}}},
    {"columns_shrink_past_scaled_threshold",
     std::pair<bounds, bounds>{{1, 3}, {1, 10000}},
     {.upper_1 = 3, .upper_2 = 4000, .exact = false},
     {1, 3},
     {1, 4000},
     {}},
    {"columns_kept_below_scaled_threshold",
     std::pair<bounds, bounds>{{1, 3}, {1, 10000}},
     {.upper_1 = 3, .upper_2 = 5000, .exact = false},
     {1, 3},
     {1, 10000},
     {{3, 10000, 310000}}},
    {"threshold_128_for_many_rows",
     std::pair<bounds, bounds>{{1, 200}, {1, 1000}},
     {.upper_1 = 200, .upper_2 = 500, .exact = false},
     {1, 200},
     {1, 500},
     {}},
    {"rows_not_given_double",
     std::pair<bounds, bounds>{{1, 3}, {1, 4}},
     {.upper_2 = 4, .keep = true, .exact = false, .fill = 0},
     {1, 6},
     {1, 4},
     {{3, 4, 300004}, {6, 4, 0}}},
    {"at_end_columns",
     std::pair<bounds, bounds>{{1, 2}, {1, 5}},
     {.upper_1 = 2, .upper_2 = 8, .keep = true, .fill = 0, .at_end = true},
     {1, 2},
     {1, 8},
     {{1, 1, 0}, {2, 3, 0}, {1, 4, 100001}, {2, 8, 200005}},
     3},
    {"lower_triangle_kept",
     std::pair<bounds, bounds>{{1, 3}, {1, 3}},
     {.upper_1 = 5, .upper_2 = 5, .keep = true, .ltype = "L", .fill = 0},
     {1, 5},
     {1, 5},
     {{1, 1, 100001}, {3, 1, 300001}, {3, 3, 300003}, {1, 2, 0}, {2, 3, 0}, {5, 5, 0}}},
    {"upper_triangle_kept",
     std::pair<bounds, bounds>{{1, 3}, {1, 3}},
     {.upper_1 = 5, .upper_2 = 5, .keep = true, .ltype = "u", .fill = 0},
     {1, 5},
     {1, 5},
     {{1, 3, 100003}, {2, 2, 200002}, {2, 1, 0}, {3, 2, 0}}},
    {"triangle_with_unequal_copy_bounds_is_general",
     std::pair<bounds, bounds>{{1, 3}, {1, 4}},
     {.upper_1 = 5, .upper_2 = 5, .keep = true, .ltype = "L", .fill = 0, .lower_1 = 0},
     {0, 5},
     {1, 5},
     {{1, 4, 100004}, {3, 1, 300001}, {0, 1, 0}, {5, 5, 0}}},
    {"triangle_without_keep_starts_at_one",
     std::pair<bounds, bounds>{{1, 3}, {1, 4}},
     {.upper_1 = 5, .upper_2 = 5, .ltype = "L", .lower_1 = 0},
     {1, 5},
     {1, 5},
     {}},
    {"copy_limits_in_place",
     std::pair<bounds, bounds>{{1, 3}, {1, 4}},
     {.upper_1 = 3, .upper_2 = 6, .keep = true, .copy_limit_1 = 2, .copy_limit_2 = 3, .fill = -1},
     {1, 3},
     {1, 6},
     {{2, 3, 200003}, {3, 1, -1}, {1, 4, -1}, {3, 6, -1}}},
};

INSTANTIATE_TEST_SUITE_P(SizeRule, Realloc2d, ::testing::ValuesIn(cases_2d),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- failures ----

void expect_alloc_failure(const error_handler &eh, iwb iv, const char *routine) {
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // check.
  ASSERT_TRUE(eh.terminate);
  ASSERT_GE(eh.message_count, 1);
  // Messages are numbered from 1, so the count is also the number of the latest one.
  const error_message &m = eh.msg(eh.message_count);
  EXPECT_EQ(m.ecode, ehc_alloc_fail);
  EXPECT_EQ(m.iv, iv);
  EXPECT_EQ(m.routine, routine);
}

// Two dimensions: the -999 message carries the rows' bound, the line after it both extents.
void expect_alloc_failure_2d(const error_handler &eh, iwb iv, const char *routine, const std::string &sizes) {
  // Two messages are needed because the failure itself is the last but one, followed by its
  // continuation line.
  ASSERT_GE(eh.message_count, 2);
  const error_message &m = eh.msg(eh.message_count - 1);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(m.ecode, ehc_alloc_fail);
  EXPECT_EQ(m.iv, iv);
  EXPECT_EQ(m.routine, routine);
  const error_message &c = eh.msg(eh.message_count);
  EXPECT_EQ(c.etype, ehs_continuation);
  EXPECT_EQ(c.message, "the array asked for has " + sizes);
}

// All four pairings of keep and at_end must survive a failure, including those without keep, where
// the old contents were not asked for.
TEST(ReallocFailure, FailedGrowthLeavesTheArrayAsItWas) {
  for (bool keep : {true, false}) {
    for (bool at_end : {false, true}) {
      error_handler eh;
      farray1<i8b> a = numbered(bounds{1, 5});
      const farray1<i8b> before = a;
      iwb shift = -77;
      // Arms one failure for the next guarded allocation, so it has to be repeated in each pass,
      // directly before the call under test.
      test_hooks::fail_guarded_allocation();
      reallocate_integer_i8b_1d(
          eh, a, {.upper = 100000, .keep = keep, .exact = false, .shift = &shift, .at_end = at_end});
      // The message reports the bound needed, 100000, which exceeds the doubled old bound of 10.
      expect_alloc_failure(eh, 100000, "REALLOCATE_INTEGER_I8B_1D_OUT");
      EXPECT_TRUE(a == before);
      // The shift is not written on failure, so a caller cannot mistake it for a completed move.
      EXPECT_EQ(shift, -77);
    }
  }
}

TEST(ReallocFailure, ByteCountThatOverflowsFailsWithoutAllocating) {
  error_handler eh;
  farray1<wp> a;
  // This is 2^61 - 1 elements; at 8 bytes each they need 2^64 - 8 bytes, more than a signed 64-bit
  // count can hold.
  const iwb huge = std::numeric_limits<iwb>::max() / 4;
  reallocate_real_wp_1d(eh, a, {.upper = huge});
  expect_alloc_failure(eh, huge, "REALLOCATE_REAL_WP_1D_OUT");
  EXPECT_FALSE(a.allocated());

  // 2^62 bytes: no product overflows, but no process can map it; refused before it is asked for.
  error_handler eh2;
  farray2<i4b> m;
  reallocate_integer_i4b_2d(eh2, m, {.upper_1 = 1 << 30, .upper_2 = 1 << 30});
  expect_alloc_failure_2d(eh2, 1 << 30, "REALLOCATE_INTEGER_I4B_2D_OUT",
                          "1073741824 rows and 1073741824 columns of 4 bytes");
  EXPECT_FALSE(m.allocated());

  // The element count itself overflows 64 bits.
  error_handler eh3;
  farray2<wp> w(1, 2, 1, 3);
  w(2, 3) = 23.0;
  // The shift is done on an iwb because shifting a 32-bit int by 32 is undefined. The product of
  // the two extents is 2^64, which would wrap to 0 in 64 bits and look like a tiny request.
  const iwb two_32 = iwb{1} << 32;
  reallocate_real_wp_2d(eh3, w, {.upper_1 = two_32, .upper_2 = two_32, .keep = true});
  expect_alloc_failure_2d(eh3, two_32, "REALLOCATE_REAL_WP_2D_OUT",
                          "4294967296 rows and 4294967296 columns of 8 bytes");
  EXPECT_EQ(w.extent(1), 2); // as it was
  EXPECT_EQ(w(2, 3), 23.0);
}

// The arrays themselves refuse sizes they cannot hold, with std::bad_alloc and nothing asked for.
TEST(ArraySizes, ImpossibleSizesThrowBadAllocAndLeaveTheArrayUnallocated) {
  const iwb lo = std::numeric_limits<iwb>::min(), hi = std::numeric_limits<iwb>::max();
  // Allocated at first on purpose: a refused allocate gives up the old storage, whereas the
  // refused resize_columns further down keeps it.
  farray1<wp> a(1, 3);
  EXPECT_THROW(a.allocate(lo, hi), std::bad_alloc); // the extent does not fit 64 bits
  EXPECT_FALSE(a.allocated());
  EXPECT_THROW(a.allocate(1, iwb{1} << 62, 0.5), std::bad_alloc); // bytes overflow
  EXPECT_FALSE(a.allocated());
  farray2<i8b> b;
  EXPECT_THROW(b.allocate(1, iwb{1} << 32, 1, iwb{1} << 32), std::bad_alloc); // count overflows
  EXPECT_FALSE(b.allocated());
  EXPECT_THROW(b.allocate(1, iwb{1} << 20, 1, iwb{1} << 40), std::bad_alloc); // beyond any process
  EXPECT_FALSE(b.allocated());
  b.allocate(1, 2, 1, 2);
  EXPECT_THROW(b.resize_columns(iwb{1} << 62), std::bad_alloc);
  EXPECT_EQ(b.extent(2), 2); // as it was
  large_vector<i8b> cells(4);
  // A wrapped count of 2^64 would be 0, not 4. The mismatch is reported as length_error, and the
  // caller still owns its four cells.
  EXPECT_THROW(b.adopt(cells, 1, iwb{1} << 32, 1, iwb{1} << 32), std::length_error);
  EXPECT_EQ(cells.size(), 4u);
}

TEST(ReallocFailure, TwoDimensionsAndTextsStayAsTheyWere) {
  error_handler eh;
  farray2<i8b> a = numbered_2d(std::pair<bounds, bounds>{{1, 2}, {1, 3}});
  test_hooks::fail_guarded_allocation();
  reallocate_integer_i8b_2d(eh, a, {.upper_1 = 4, .upper_2 = 9, .keep = true});
  expect_alloc_failure_2d(eh, 4, "REALLOCATE_INTEGER_I8B_2D_OUT", "4 rows and 9 columns of 8 bytes");
  EXPECT_EQ(a.ubound(1), 2);
  EXPECT_EQ(a.ubound(2), 3);
  EXPECT_EQ(a(2, 3), 200003);

  // The stored element length must still be 4 after the failed change to 8; if it were updated
  // before the allocation succeeded, the texts would be read with the wrong width.
  error_handler eh2;
  variable_text_array t;
  reallocate_character_1d(eh2, t, {.upper = 2, .element_length = 4});
  t.set(1, "ab");
  test_hooks::fail_guarded_allocation();
  reallocate_character_1d(eh2, t, {.upper = 3, .keep = true, .element_length = 8});
  expect_alloc_failure(eh2, 3, "REALLOCATE_CHARACTER_VARIABLE_1D_OUT");
  EXPECT_EQ(t.element_length, 4);
  EXPECT_EQ(t(1), "ab  ");
}

TEST(ReallocFailure, SeamFailsTheChosenStepOnly) {
  error_handler eh;
  farray1<i4b> a;
  // The argument is the number of guarded allocations let through before the failure: with 1, the
  // growth to 4 succeeds and the growth to 6 fails.
  test_hooks::fail_guarded_allocation(1);
  reallocate_integer_i4b_1d(eh, a, {.upper = 4});
  EXPECT_FALSE(eh.terminate);
  reallocate_integer_i4b_1d(eh, a, {.upper = 6});
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(a.size(), 4);
  // A handler that has terminated would make the next call drop the array, so it is reset. The
  // success that follows shows that the hook fails once and then disarms itself.
  eh = error_handler{};
  reallocate_integer_i4b_1d(eh, a, {.upper = 6});
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(a.size(), 6);
}

TEST(ReallocTerminated, NeededReallocationLeavesTheArrayUnallocated) {
  error_handler eh;
  // Puts the handler into its terminated state before any array is touched, as if an earlier step
  // had failed.
  eh.eht_add({.ecode = ehc_invalid_input});
  ASSERT_TRUE(eh.terminate);
  const iwb count = eh.message_count;

  farray1<i8b> same = numbered(bounds{1, 200});
  reallocate_integer_i8b_1d(eh, same, {.upper = 150, .exact = false});
  EXPECT_EQ(same.size(), 200); // the rule needs nothing: untouched

  // Here keep does not save the contents: the array is released and nothing takes its place.
  farray1<i8b> grown = numbered(bounds{1, 5});
  reallocate_integer_i8b_1d(eh, grown, {.upper = 10, .keep = true});
  EXPECT_FALSE(grown.allocated());

  fixed_text_array f(3);
  reallocate_character_1d(eh, f, {.upper = 2});
  EXPECT_FALSE(f.allocated());
  // Variable-length texts are the exception: they are still allocated, with blank elements of the
  // requested length.
  variable_text_array v;
  reallocate_character_1d(eh, v, {.upper = 2, .element_length = 3});
  ASSERT_TRUE(v.allocated());
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v(2), "   ");
  // Calls made after termination add no messages of their own, so the first error stays the latest
  // one.
  EXPECT_EQ(eh.message_count, count);
}

// ---- texts ----

TEST(ReallocText, VariableLengthDefaultsAndLengthChange) {
  error_handler eh;
  variable_text_array t;
  reallocate_character_1d(eh, t);
  // With no arguments a text array gets 128 elements of 30 blanks.
  EXPECT_EQ(t.element_length, 30);
  EXPECT_EQ(t.size(), 128);
  EXPECT_EQ(t(128), std::string(30, ' '));

  reallocate_character_1d(eh, t, {.upper = 2, .element_length = 10});
  t.set(1, "abc");
  t.set(2, "a text longer than ten");
  EXPECT_EQ(t(2), "a text lon");
  // Same bound, exact false: only the element length forces the reallocation.
  reallocate_character_1d(eh, t, {.upper = 2, .keep = true, .exact = false, .element_length = 20});
  EXPECT_EQ(t.size(), 2);
  EXPECT_EQ(t(1), "abc" + std::string(17, ' '));
  EXPECT_EQ(t(2), "a text lon" + std::string(10, ' '));
  // A shorter element length cuts kept texts on the right: "abc" becomes "ab".
  reallocate_character_1d(eh, t, {.upper = 2, .keep = true, .element_length = 2});
  EXPECT_EQ(t(1), "ab");
  EXPECT_FALSE(eh.terminate);
}

TEST(ReallocText, FixedLengthKeepsAndFills) {
  error_handler eh;
  fixed_text_array t(4);
  reallocate_character_1d(eh, t, {.upper = 2});
  t.set(1, "ab");
  t.set(2, "cdefg");
  // The length of 4 belongs to the array, so the requested 9 has no effect, and the fill is padded
  // to 4 as well.
  reallocate_character_1d(eh, t, {.upper = 5, .keep = true, .fill = "NA", .element_length = 9});
  ASSERT_EQ(t.size(), 5);
  EXPECT_EQ(t.element_length, 4);
  EXPECT_EQ(t(1), "ab  ");
  EXPECT_EQ(t(2), "cdef");
  EXPECT_EQ(t(3), "NA  ");
  // The size is already right, yet the copy limit still applies: element 1 stays and the later
  // ones are overwritten.
  reallocate_character_1d(eh, t, {.upper = 5, .keep = true, .copy_limit = 1, .fill = ""});
  EXPECT_EQ(t(1), "ab  ");
  EXPECT_EQ(t(2), "    ");
  // A cap below the present size does not shrink the array: 5 elements remain although only 3 are
  // needed and the cap is 4.
  reallocate_character_1d(eh, t, {.upper = 3, .keep = true, .exact = false, .max_upper = 4});
  EXPECT_EQ(t.size(), 5);
}

// Growing one element at a time with the exact rule keeps the bounds exact.
TEST(ReallocGrowth, OneAtATimeExactBoundsAndValues) {
  error_handler eh;
  farray1<wp> a;
  for (iwb n = 1; n <= 5000; ++n) {
    reallocate_real_wp_1d(eh, a, {.upper = n, .keep = true});
    a(n) = static_cast<wp>(n);
  }
  ASSERT_EQ(a.size(), 5000);
  for (iwb n = 1; n <= 5000; ++n)
    ASSERT_EQ(a(n), static_cast<wp>(n));
  // Spare storage behind the exact bounds is allowed, but at most twice the 5000 elements in use.
  EXPECT_LT(a.capacity(), 2 * 5000 + 1);

  farray2<i8b> m;
  for (iwb j = 1; j <= 300; ++j) {
    reallocate_integer_i8b_2d(eh, m, {.upper_1 = 3, .upper_2 = j, .keep = true});
    // Rows 1 and 3 hold opposite numbers, so a column whose two cells came from different columns
    // would not sum to 0.
    m(1, j) = j;
    m(3, j) = -j;
  }
  ASSERT_EQ(m.ubound(2), 300);
  for (iwb j = 1; j <= 300; ++j)
    ASSERT_EQ(m(1, j) + m(3, j), 0);
  EXPECT_FALSE(eh.terminate);
}

} // namespace

} // namespace alloc_utils_test
