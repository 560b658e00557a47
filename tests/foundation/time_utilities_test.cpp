/*
 * Drives a store of named timers with a clock the tests set by hand, so that measured times and
 * printed reports are exact. The fixture installs the clock before each test and takes it out
 * afterwards; a test starts a timer, moves the clock and ends the timer. Timers are found by name
 * and group together, and their ids follow the order of registration. Reports go to standard
 * output, which is captured and compared as a whole.
 */
#include "foundation/time_utilities.hpp"

#include "captured_unit.hpp"
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace time_utilities_test {

using namespace ondrel;
using ondrel::test_support::captured_unit;

namespace {

// A clock the tests move by hand: ticks are milliseconds.
i8b fake_now = 0;
i8b fake_ticks() {
  return fake_now;
}

class Timers : public ::testing::Test {
protected:
  void SetUp() override {
    fake_now = 1000;
    // At 1000 ticks per second one step of fake_now is a millisecond.
    test_hooks::set_timer_clock(fake_ticks, 1000);
  }
  // The clock hook outlives the fixture object, so it has to be cleared for later tests.
  void TearDown() override { test_hooks::set_timer_clock(nullptr, 0); }

  // Runs the timer for `ms` milliseconds.
  void run(std::string_view name, std::optional<std::string_view> group, i8b ms) {
    store.ts_start(name, group);
    fake_now += ms;
    store.ts_end(name, group);
  }
  const timing_data &timer(std::string_view name, std::optional<std::string_view> group = {}) const {
    const i8b id = store.ts_find_id(name, group);
    // An unknown timer has id 0, which is not a position in timers; this reports it by name.
    EXPECT_GT(id, 0) << name;
    return store.timers(id);
  }

  timing_store store;
};

TEST_F(Timers, StartRegistersByNameAndGroup) {
  store.ts_initialise();
  // Four runs make three timers, because the third run differs from the first only in trailing
  // blanks and adds to it: 5 + 3 = 8 in 2 calls. A timer without a group belongs to DEFAULT_GROUP.
  run("ABSORB", "AIREML", 5);
  run("ABSORB", {}, 7);
  run("ABSORB  ", "AIREML  ", 3); // trailing blanks never matter
  run("absorb", "AIREML", 1);     // case does
  EXPECT_EQ(store.ts_size(), 3);
  EXPECT_EQ(store.ts_find_id("ABSORB", "AIREML"), 1);
  EXPECT_EQ(store.ts_find_id("ABSORB"), 2);
  EXPECT_EQ(store.ts_find_id("ABSORB", "DEFAULT_GROUP"), 2);
  EXPECT_EQ(store.ts_find_id("absorb", "AIREML"), 3);
  EXPECT_EQ(store.ts_find_id("absorb"), 0);
  EXPECT_EQ(store.ts_find_id(" ABSORB", "AIREML"), 0);
  EXPECT_EQ(timer("ABSORB", "AIREML").total, 8);
  EXPECT_EQ(timer("ABSORB", "AIREML").calls, 2);
  EXPECT_EQ(timer("ABSORB").total, 7);
  EXPECT_EQ(timer("ABSORB").group, "DEFAULT_GROUP");
}

TEST_F(Timers, SecondStartRestartsTheInterval) {
  store.ts_initialise();
  store.ts_start("T");
  fake_now += 100;
  // The second start discards the 100 ms already passed, so only the 4 ms after it are counted.
  // Calls are counted at the start, which gives 2 for a single end.
  store.ts_start("T");
  fake_now += 4;
  store.ts_end("T");
  EXPECT_EQ(timer("T").total, 4);
  EXPECT_EQ(timer("T").calls, 2);
  EXPECT_EQ(timer("T").stamp.value, 4);
  EXPECT_EQ(timer("T").stamp.mark, fake_now);
}

struct GrowthCase {
  std::optional<i8b> size;
  int registrations;
  i8b capacity;
};

class TimerGrowth : public Timers, public ::testing::WithParamInterface<GrowthCase> {};

// A full store of n timers grows to 2n + 2 places. With no size given it begins with 10, so the
// 11th timer leads to 22 and the 23rd to 46. A size of -5 behaves like 0, growing through 2 and 6
// to 14.
TEST_P(TimerGrowth, CapacityGrowsToTwiceNPlusTwo) {
  const GrowthCase c = GetParam();
  store.ts_initialise(c.size);
  for (int i = 0; i < c.registrations; ++i)
    store.ts_register("timer " + std::to_string(i));
  EXPECT_EQ(store.n_timers, c.registrations);
  EXPECT_EQ(store.timers.size(), c.capacity);
  // Ids stay those of registration.
  for (int i = 0; i < c.registrations; ++i)
    EXPECT_EQ(store.ts_find_id("timer " + std::to_string(i)), i + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerGrowth,
                         ::testing::Values(GrowthCase{{}, 10, 10}, GrowthCase{{}, 11, 22},
                                           GrowthCase{{}, 23, 46}, GrowthCase{30, 31, 62},
                                           GrowthCase{0, 1, 2}, GrowthCase{0, 3, 6}, GrowthCase{-5, 7, 14}));

TEST_F(Timers, SwitchedOffAndUnknownTimersChangeNothing) {
  captured_unit out(unit_stdout);
  store.ts_start("T"); // never initialised: off
  EXPECT_EQ(store.ts_size(), 0);
  // The second argument switches the store off, after which starting, ending, resetting and
  // dumping have no effect, and not even the title is printed.
  store.ts_initialise(10, false);
  store.ts_start("T");
  store.ts_end("T");
  store.ts_reset();
  store.ts_dump({}, {}, 0, "Title");
  EXPECT_EQ(store.ts_size(), 0);
  // A direct registration switches a store without timers on.
  store.ts_register("T");
  EXPECT_TRUE(store.active);
  EXPECT_EQ(store.ts_size(), 1);
  // Ending a timer that was not started neither registers it nor prints anything.
  store.ts_end("U");
  EXPECT_EQ(store.ts_size(), 1);
  EXPECT_EQ(out.text(), "");
}

TEST_F(Timers, InitialiseDiscardsAndResetZeroes) {
  store.ts_initialise();
  run("A", "G", 5);
  run("B", "G", 6);
  run("C", {}, 7);
  // A name with a group resets one timer, a group alone resets its members, and no argument resets
  // them all. A reset keeps the timer and its name, whereas initialising removes the timers.
  store.ts_reset("A", "G");
  EXPECT_EQ(timer("A", "G").total, 0);
  EXPECT_EQ(timer("B", "G").total, 6);
  store.ts_reset({}, "G");
  EXPECT_EQ(timer("B", "G").calls, 0);
  EXPECT_EQ(timer("C").total, 7);
  store.ts_reset();
  EXPECT_EQ(timer("C").total, 0);
  EXPECT_EQ(timer("C").name, "C");
  store.ts_initialise(3);
  EXPECT_EQ(store.ts_size(), 0);
  EXPECT_EQ(store.timers.size(), 3);
  EXPECT_EQ(store.ts_find_id("C"), 0);
}

TEST_F(Timers, ReportRow) {
  captured_unit out(unit_stdout);
  timing_data t;
  t.td_initialise(" ABSORB  ", "AIREML");
  t.total = 1520;
  t.calls = 12;
  // The indent of 1 is three blanks. With a width the name is trimmed and then padded to it, so
  // "ABSORB" gets two blanks to reach 8.
  t.td_dump(unit_stdout, 1, 8);
  t.td_dump(unit_stdout, 0, 3); // longer than the width: whole
  t.td_dump();                  // the name as stored
  EXPECT_EQ(out.text(), "   ABSORB  : 1520  (12 calls)\n"
                        "ABSORB: 1520  (12 calls)\n"
                        " ABSORB  : 1520  (12 calls)\n");
}

TEST_F(Timers, GroupedReportWithOtherLast) {
  captured_unit out(unit_stdout);
  store.ts_initialise();
  // Named groups print in order of their first timer's name, not of registration: AIREML comes
  // before ZETA although ZETA was first.
  run("SOLVE", "ZETA", 3);
  run("setup", {}, 1);
  run("ABSORB", "AIREML  ", 1520);
  run("AI", "AIREML", 40);
  run("read", {}, 2);
  store.ts_dump({}, {}, 0, "Timings");
  // A group's rows are as wide as "Other", the longest group name or its own longest name.
  EXPECT_EQ(out.text(), "Timings ...\n"
                        "   AIREML\n"
                        "      ABSORB: 1520  (1 calls)\n"
                        "      AI    : 40  (1 calls)\n"
                        "   ZETA\n"
                        "      SOLVE : 3  (1 calls)\n"
                        "   Other\n"
                        "      setup : 1  (1 calls)\n"
                        "      read  : 2  (1 calls)\n"
                        "... Timings\n");
}

TEST_F(Timers, FlatGroupAndNamedReports) {
  captured_unit out(unit_stdout);
  store.ts_initialise();
  run("LONGER_NAME", "G", 1);
  run("x", {}, 2);
  store.ts_dump({}, {}, 1, {}, false); // every timer first, then the groups; no title
  store.ts_dump({}, "G", 0, "Group", true, 14);
  // A name without a group looks in the default group. A name that is not found still prints the
  // title lines with nothing between them.
  store.ts_dump("x", {}, 0, "One");
  store.ts_dump("missing", {}, 0, "None");
  EXPECT_EQ(out.text(), "   LONGER_NAME: 1  (1 calls)\n"
                        "   x          : 2  (1 calls)\n"
                        "   G\n"
                        "      LONGER_NAME: 1  (1 calls)\n"
                        "   Other\n"
                        "      x    : 2  (1 calls)\n"
                        "Group ...\n"
                        "   LONGER_NAME   : 1  (1 calls)\n"
                        "... Group\n"
                        "One ...\n"
                        "   x: 2  (1 calls)\n"
                        "... One\n"
                        "None ...\n"
                        "... None\n");
}

TEST_F(Timers, OtherOnlyWhenTheDefaultGroupHasTimers) {
  captured_unit out(unit_stdout);
  store.ts_initialise();
  store.ts_dump({}, {}, 0, "Empty"); // no timers: nothing at all
  run("a", {}, 1);
  store.ts_dump();
  // Starting afresh drops "a", so the default group has no timers and the next report has no
  // "Other" part.
  store.ts_initialise();
  run("b", "G", 1);
  store.ts_dump();
  EXPECT_EQ(out.text(), "Other\n"
                        "   a    : 1  (1 calls)\n"
                        "G\n"
                        "   b    : 1  (1 calls)\n");
}

TEST_F(Timers, VerboseTimerProgressLines) {
  captured_unit out(unit_stdout);
  store.ts_initialise(10, true, true);
  // After 0 and 5 ms the total equals the last interval and no running total is printed. After 2
  // more it is 7, and the extra line appears.
  run("STEP", {}, 0);
  run("STEP", {}, 5);
  run("STEP", {}, 2);
  store.ts_start("QUIET", {}, false); // the start's flag decides at registration
  store.ts_end("QUIET");
  timing_store quiet;
  quiet.ts_initialise(); // the store does not allow verbose timers
  quiet.ts_start("LOUD");
  quiet.ts_end("LOUD");
  EXPECT_EQ(out.text(), "STEP ...\n"
                        "Time (STEP)     : 0\n"
                        "... STEP\n"
                        "STEP ...\n"
                        "Time (STEP)     : 5\n"
                        "... STEP\n"
                        "STEP ...\n"
                        "Time (STEP)     : 2\n"
                        "Running Total (STEP) : 7\n"
                        "... STEP\n");
}

TEST_F(Timers, ClockStepsBackwards) {
  i8b count = 0;
  // The first call has no earlier reading to compare with and just stores the clock in count. The
  // next gives (3500 - 1000) / 1000 = 2.5 seconds.
  timings(count);
  EXPECT_EQ(count, 1000);
  fake_now = 3500;
  wp seconds = -1;
  timings(count, &seconds);
  EXPECT_DOUBLE_EQ(seconds, 2.5);
  fake_now = 200;
  // When the clock goes back the elapsed time is 0 rather than negative, and count still takes the
  // new reading so later calls measure from there.
  timings(count, &seconds);
  EXPECT_EQ(seconds, 0.0);
  EXPECT_EQ(count, 200);
}

TEST_F(Timers, MillisecondStamps) {
  test_hooks::set_timer_clock(fake_ticks, 1000000); // microseconds: readings are ticks / 1000
  // The remaining 999 ticks are cut off, not rounded up: 5000999 / 1000 gives 5000.
  fake_now = 5'000'999;
  millisec_stamp start, later;
  millisec_count(start);
  EXPECT_EQ(start.value, 5000);
  EXPECT_EQ(start.mark, 5000);
  fake_now = 5'250'000;
  // Given an earlier stamp, value is the time since its mark, 5250 - 5000 = 250, while mark holds
  // the reading itself.
  millisec_count(later, &start);
  EXPECT_EQ(later.value, 250);
  EXPECT_EQ(later.mark, 5250);
}

TEST_F(Timers, WaitReturnsAtOnceForNothing) {
  // The clock stands still here, so any wait would never end.
  wait_for_some_time(0);
  wait_for_some_time(-3);
  // The wait below needs a clock that moves, so the real one is put back first.
  test_hooks::set_timer_clock(nullptr, 0);
  wait_for_some_time(2);
}

} // namespace

} // namespace time_utilities_test
