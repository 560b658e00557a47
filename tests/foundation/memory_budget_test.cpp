// The weighing of a need against the memory available: sizes in words, and a need beyond the machine
// refused with code -999 and both sizes, a small one let through.
#include "foundation/error_handler_type.hpp"
#include "foundation/memory_budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace memory_budget_test {
namespace {

TEST(memory_budget, SizesAreWrittenInTheirLargestWholeUnit) {
  EXPECT_EQ(memory_size_text(512.0), "512 bytes");
  EXPECT_EQ(memory_size_text(1536.0), "1.5 KB");
  EXPECT_EQ(memory_size_text(40.0 * 1024 * 1024), "40 MB");
  EXPECT_EQ(memory_size_text(298.0 * 1024 * 1024 * 1024), "298 GB");
}

TEST(memory_budget, ANeedBeyondWhatIsAvailableIsRefusedWithBothSizes) {
  const available_memory now = memory_available_now();
  ASSERT_GT(now.bytes, 0u);
  ASSERT_FALSE(now.source.empty());

  error_handler small;
  EXPECT_TRUE(memory_for(small, 4096.0, "a test"));
  EXPECT_FALSE(small.terminate);
  EXPECT_EQ(small.message_count, 0);

  error_handler huge;
  EXPECT_FALSE(memory_for(huge, 1.0e30, "a test"));
  EXPECT_TRUE(huge.terminate);
  ASSERT_EQ(huge.message_count, 1);
  const std::string text = huge.messages[0].message;
  EXPECT_EQ(text.rfind("the fit needs at least ", 0), 0u) << text;
  EXPECT_NE(text.find(" of memory for a test, but only "), std::string::npos) << text;
  EXPECT_NE(text.find(" are available (" + now.source), std::string::npos) << text;
  EXPECT_EQ(huge.messages[0].ecode, ehc_alloc_fail);
}

} // namespace
} // namespace memory_budget_test
} // namespace ondrel
