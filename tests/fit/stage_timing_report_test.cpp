// Stage lines of a fit: suppression of short stages, seconds and minutes, the exact line layout.
#include "fit/stage_timing_report.hpp"
#include "job/stage_timing.hpp"

#include "../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace stage_timing_report_test {
namespace {

// The test's clock: what the record reads when it asks for the time.
float fake_cpu = 0.0f;
wp fake_wall = 0.0;
const stage_clock fake_clock{[] { return fake_cpu; }, [] { return fake_wall; }};

class StageTiming : public ::testing::Test {
protected:
  void SetUp() override {
    fake_cpu = 1.0f;
    fake_wall = 1000.0;
    t.clock = &fake_clock;
    stage_timing_start(t, true);
  }
  // The line a stage writes at the given times ("" for none).
  std::string stage(std::string_view text, float cpu, wp wall) {
    fake_cpu = cpu;
    fake_wall = wall;
    test_support::captured_unit out(unit);
    k7vtme(unit, text, t);
    return out.text();
  }

  static constexpr i4b unit = 61;
  stage_timing t;
};

TEST_F(StageTiming, InactiveRecordWritesNothingAndStaysAsItWas) {
  stage_timing_start(t, false);
  const stage_timing before = t;
  EXPECT_EQ(stage(stage_text_ending, 50.0f, 9000.0), "");
  EXPECT_EQ(t.last_cpu, before.last_cpu);
  EXPECT_EQ(t.current_cpu, before.current_cpu);
  EXPECT_EQ(t.current_clock, before.current_clock);
  EXPECT_EQ(t.last_clock, before.last_clock);
  EXPECT_EQ(t.fresh, before.fresh);
}

TEST_F(StageTiming, ShortStageCountsIntoTheNextLine) {
  EXPECT_EQ(stage(stage_text_prediction, 3.0f, 1002.5),
            " >> >> Prediction completed: sec       2.00       2.00         2.50       2.50\n");
  // 0.01 s later: no line, and the last values stay.
  EXPECT_EQ(stage(stage_text_written, 3.01f, 1003.0), "");
  EXPECT_FALSE(t.fresh);
  EXPECT_EQ(t.last_cpu, 3.0f);
  EXPECT_EQ(t.last_clock, 1002.5);
  // An iteration line is never suppressed, and carries the time of the stage before it.
  EXPECT_EQ(stage(stage_text_iteration, 3.02f, 1004.0),
            " >> >> Iteration complete: sec       0.02       2.02         4.00       1.50\n");
  EXPECT_EQ(stage("Finish", 3.03f, 1004.0),
            " >> >>Finish: sec       0.01       2.03         4.00       0.00\n");
}

TEST_F(StageTiming, MinutesAfter6000SecondsOfWallClock) {
  EXPECT_EQ(stage(stage_text_aov, 121.0f, 1000.0 + 6000.0),
            " >> >> AOV calc completed: sec     120.00     120.00      6000.00    6000.00\n");
  // Every later line is in minutes, the processor times included.
  EXPECT_EQ(stage(stage_text_ending, 181.0f, 1000.0 + 6001.0),
            " >> >> Ending: min      1.000      3.000      100.017      0.017\n");
}

} // namespace
} // namespace stage_timing_report_test
} // namespace ondrel
