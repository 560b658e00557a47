/*
 * Exercises the store that collects initial values for model terms. Entries are added at the end,
 * numbered from 1, in an array that grows ahead of the count, so the array size is the capacity
 * and it_size() the number in use. Removing and resetting lower the count, and the array stays
 * allocated unless its release is asked for.
 */
#include "model_description/reader/initial_values_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace initial_values_type_test {
namespace {

// Uses the same text for both names of the entry. The number of the new entry is returned, or 0
// when the store could not grow.
i8b add(error_handler &eh, initial_values &ivs, const std::string &term) {
  i8b index = -1;
  ivs.it_add(eh, term, term, index);
  return index;
}

TEST(initial_values_store, capacity_grows_10_20_40_and_keeps_the_entries) {
  error_handler eh;
  initial_values ivs;
  EXPECT_EQ(ivs.it_size(), 0);
  for (i8b k = 1; k <= 21; ++k) {
    ASSERT_EQ(add(eh, ivs, "t" + std::to_string(k)), k);
    // A different value in each entry shows, after the loop, that growth carries the nested arrays
    // along and not just the names.
    ivs.entries(k).values.allocate(1, 1, static_cast<wp>(k));
    // The capacity doubles when a full store is added to: entry 11 takes it from 10 to 20 and
    // entry 21 from 20 to 40.
    const i8b expected_capacity = k <= 10 ? 10 : k <= 20 ? 20 : 40;
    EXPECT_EQ(ivs.entries.size(), expected_capacity) << k;
  }
  EXPECT_EQ(ivs.it_size(), 21);
  for (i8b k = 1; k <= 21; ++k) {
    EXPECT_EQ(ivs.entries(k).term, "t" + std::to_string(k));
    EXPECT_EQ(ivs.entries(k).values(1), static_cast<wp>(k));
  }
  EXPECT_EQ(eh.message_count, 0);
}

TEST(initial_values_store, a_failed_growth_leaves_the_store_as_it_was) {
  error_handler eh;
  initial_values ivs;
  for (i8b k = 1; k <= 10; ++k)
    add(eh, ivs, "t" + std::to_string(k));
  // Makes the next guarded allocation fail, which is the growth from 10 to 20 that t11 needs. The
  // hook has to be switched off again with -1, or it would stay set for later allocations.
  test_hooks::fail_guarded_allocation(0);
  EXPECT_EQ(add(eh, ivs, "t11"), 0);
  test_hooks::fail_guarded_allocation(-1);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  // The message carries the size that was asked for, 20.
  EXPECT_EQ(eh.msg(1).iv, 20);
  EXPECT_EQ(ivs.it_size(), 10);
  EXPECT_EQ(ivs.entries.size(), 10);
  EXPECT_EQ(ivs.entries(10).term, "t10");
}

TEST(initial_values_store, has_info_looks_at_every_field_and_then_sing) {
  // The lambdas below capture nothing, so they convert to plain function pointers. Each fills one
  // field, which proves that this field alone is enough.
  struct field_case {
    const char *what;
    void (*fill)(ivalue_data &);
    bool expected;
  };
  const field_case cases[] = {
      {"nothing", [](ivalue_data &) {}, false},
      {"blank texts",
       [](ivalue_data &e) { e.use_as_same = e.ps_constraints = e.eq_constraints = e.subsection = "  "; },
       false},
      {"a value", [](ivalue_data &e) { e.values.allocate(1, 1, 0.5); }, true},
      {"a coordinate", [](ivalue_data &e) { e.coord.allocate(1, 1, 2.0); }, true},
      {"use", [](ivalue_data &e) { e.use_as_same = "A"; }, true},
      {"ps constraints", [](ivalue_data &e) { e.ps_constraints = "P"; }, true},
      {"eq constraints", [](ivalue_data &e) { e.eq_constraints = "1 1"; }, true},
      {"subsection", [](ivalue_data &e) { e.subsection = "2"; }, true},
      {"sing", [](ivalue_data &e) { e.sing = 1; }, true},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.what);
    error_handler eh;
    initial_values ivs;
    // On an empty store, asking for entry 1 is a plain no and not an error; the same holds for 0
    // and 2 below, either side of the single entry.
    EXPECT_FALSE(ivs.it_has_info(1));
    add(eh, ivs, "A");
    c.fill(ivs.entries(1));
    EXPECT_EQ(ivs.it_has_info(), c.expected);
    EXPECT_EQ(ivs.it_has_info(1), c.expected);
    EXPECT_FALSE(ivs.it_has_info(0));
    EXPECT_FALSE(ivs.it_has_info(2));
  }
}

TEST(initial_values_store, only_the_last_entry_can_be_removed_and_reset_reuses_the_array) {
  error_handler eh;
  initial_values ivs;
  add(eh, ivs, "A");
  add(eh, ivs, "B");
  // With two entries, 1 is not the last, 3 lies beyond the end, and 0 and -1 are no entries. All
  // four requests are ignored.
  for (i8b i : {1, 3, 0, -1}) {
    ivs.it_remove(i);
    EXPECT_EQ(ivs.it_size(), 2) << i;
  }
  // Set so that the clearing done by the removal can be seen.
  ivs.entries(2).sing = 1;
  ivs.it_remove();
  EXPECT_EQ(ivs.it_size(), 1);
  // Entry 2 is no longer counted but can still be read, because the capacity has not shrunk. It
  // must be blank, or the next term stored there would inherit old data.
  EXPECT_EQ(ivs.entries(2).sing, 0);
  EXPECT_EQ(ivs.entries(2).term, "");
  ivs.it_reset();
  EXPECT_EQ(ivs.it_size(), 0);
  EXPECT_TRUE(ivs.entries.allocated());
  EXPECT_EQ(add(eh, ivs, "C"), 1);
  // The argument asks for the array itself to be released.
  ivs.it_reset(true);
  EXPECT_FALSE(ivs.entries.allocated());
  EXPECT_EQ(ivs.it_size(), 0);
}

} // namespace
} // namespace initial_values_type_test
} // namespace ondrel
