// `unique` finds equal messages through a keyed table; these cases check it against a plain search of
// the messages held, through every operation that changes the message list.
#include "foundation/error_handler_type.hpp"
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace ondrel {
namespace error_handler_unique_test {
namespace {

std::string_view trimmed(const std::string &s) {
  const auto end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string_view{} : std::string_view(s).substr(0, end + 1);
}

// The comparison eht_add documents: text, severity, code, routine and id, trailing blanks ignored.
bool held(const error_handler &eh, const std::string &text, i8b etype, i8b ecode, const std::string &routine,
          i8b id) {
  for (i8b i = 1; i <= eh.message_count; ++i) {
    const error_message &m = eh.msg(i);
    if (m.etype == etype && m.ecode == ecode && m.id == id && trimmed(m.message) == trimmed(text) &&
        trimmed(m.routine) == trimmed(routine))
      return true;
  }
  return false;
}

TEST(ErrorHandlerUnique, AgreesWithAPlainSearchThroughEveryChangeOfTheList) {
  std::mt19937 rng(20261214);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char *texts[] = {"bad value", "bad value  ", "missing", "out of range", "other"};
  const char *routines[] = {"READ_A", "READ_B "};
  error_handler eh;
  eh.eht_initialise(4); // small, so that growth, and with a failed growth room-making, happen often
  int unique_adds = 0, found = 0;
  for (int step = 0; step < 4000; ++step) {
    const std::string text = texts[pick(5)];
    const std::string routine = routines[pick(2)];
    const i8b etype = 1 + pick(3);
    const i8b id = pick(2);
    const int op = pick(100);
    if (op < 60) {
      const bool expected = held(eh, text, etype, ehc_io, routine, id);
      const i8b before = eh.message_count;
      bool dup = !expected;
      eh.eht_add({.message = text,
                  .etype = etype,
                  .ecode = ehc_io,
                  .routine = routine,
                  .id = static_cast<i4b>(id),
                  .unique = true,
                  .duplicate = &dup,
                  .location = pick(3)});
      ASSERT_EQ(dup, expected) << "step " << step;
      ASSERT_EQ(eh.message_count, before + (expected ? 0 : 1)) << "step " << step;
      ++unique_adds;
      found += expected;
    } else if (op < 75) {
      eh.eht_add({.message = text,
                  .etype = etype,
                  .ecode = ehc_io,
                  .routine = routine,
                  .id = static_cast<i4b>(id),
                  .location = pick(3)});
    } else if (op < 80) {
      eh.eht_add({.message = text, .etype = ehs_continuation});
    } else if (op < 85 && eh.message_count >= 1) {
      eh.eht_adjust({.message = texts[pick(5)],
                     .etype = 1 + pick(3),
                     .id = pick(2),
                     .index = 1 + pick(static_cast<int>(eh.message_count))});
    } else if (op < 90) {
      eh.eht_reset({}, pick(3));
    } else if (op < 95) {
      // The next growth fails: the add makes room by dropping a less severe message, or is lost.
      test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 1);
      eh.eht_add({.message = text, .etype = 4, .ecode = ehc_io, .routine = routine, .unique = true});
      test_hooks::fail_error_handler_allocations(eht_alloc_site::message_array, 0);
    } else if (op < 97) {
      error_handler copy = eh; // a copy answers like the original
      bool dup = false;
      copy.eht_add({.message = text,
                    .etype = etype,
                    .ecode = ehc_io,
                    .routine = routine,
                    .id = static_cast<i4b>(id),
                    .duplicate = &dup});
      ASSERT_EQ(dup, held(eh, text, etype, ehc_io, routine, id)) << "step " << step;
    } else {
      eh.eht_reset();
    }
  }
  // The mix found both answers many times.
  EXPECT_GT(found, 200);
  EXPECT_GT(unique_adds - found, 200);
}

TEST(ErrorHandlerUnique, KeepsTheOrderOfDistinctMessages) {
  error_handler eh;
  for (int i = 0; i < 3000; ++i)
    eh.eht_add({.message = "value " + std::to_string(i % 1000), .etype = ehs_warning, .unique = true});
  ASSERT_EQ(eh.message_count, 1000);
  for (i8b i = 1; i <= 1000; ++i)
    ASSERT_EQ(eh.msg(i).message, "value " + std::to_string(i - 1));
}

} // namespace
} // namespace error_handler_unique_test
} // namespace ondrel
