/*
 * Checks that debug_dump, given a mask and a section name, answers true exactly when the mask
 * holds that section's own bit. The single parameterised test takes one SectionCase at a time and
 * probes its name with one-bit masks, then with all bits set and with none.
 */
#include "foundation/debug_dump.hpp"

#include <gtest/gtest.h>

#include <string>

namespace debug_dump_test {

using namespace ondrel;

namespace {

struct SectionCase {
  const char *section;
  int bit; // -1: matches no bit
};

class DebugDumpSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(DebugDumpSection, AnswersExactlyItsOwnBit) {
  const SectionCase c = GetParam();
  // The probe covers the assigned bits 0 to 9 and two above them. A case whose bit is -1 equals no
  // loop value, so it expects false throughout.
  for (int bit = 0; bit < 12; ++bit)
    EXPECT_EQ(debug_dump(i8b{1} << bit, c.section), bit == c.bit) << c.section << " bit " << bit;
  // With all bits set only the name decides.
  EXPECT_EQ(debug_dump(~i8b{0}, c.section), c.bit >= 0);
  EXPECT_FALSE(debug_dump(0, c.section));
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, DebugDumpSection,
    ::testing::Values(SectionCase{"STANDARDISED_JSON", 0}, SectionCase{"USER_DATA", 1},
                      SectionCase{"MODEL_STRUCTURES", 2}, SectionCase{"EINFO", 3},
                      SectionCase{"INPUT_JSON", 4}, SectionCase{"ALL_OUTPUT_FULL", 5},
                      SectionCase{"ALL_OUTPUT_INFO", 6}, SectionCase{"INTERMEDIATE_TIMINGS", 7},
                      SectionCase{"TIMINGS", 8}, SectionCase{"DATA_SUMMARY", 9},
                      // Letter case and trailing blanks do not matter.
                      SectionCase{"timings", 8}, SectionCase{"Data_Summary", 9}, SectionCase{"TIMINGS   ", 8},
                      // Leading blanks, near misses and other texts match nothing.
                      SectionCase{" TIMINGS", -1}, SectionCase{"TIMING", -1}, SectionCase{"TIMINGSX", -1},
                      SectionCase{"", -1}, SectionCase{"   ", -1}, SectionCase{"TIMINGS\t", -1}));

} // namespace

} // namespace debug_dump_test
