#include "foundation/parallel_guard.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <omp.h>
#include <stdexcept>

namespace ondrel {
namespace parallel_guard_test {
namespace {

// A small threaded kernel written as the rule asks: y(j) = 2 x(j) over 1..n, reading x through a
// subscript shifted by `shift` (so that a shift past the bounds fails a checked subscript in some
// thread), and optionally throwing bad_alloc at one iteration.
bool scale(error_handler &eh, const farray1<double> &x, farray1<double> &y, std::int64_t shift,
           std::int64_t alloc_fails_at = 0) {
  eht_scope scope(eh, "SCALE");
  const std::int64_t n = y.size();
  parallel_guard guard;
#pragma omp parallel for schedule(static) num_threads(4)
  for (std::int64_t j = 1; j <= n; ++j)
    guard.run([&] {
      if (j == alloc_fails_at)
        throw std::bad_alloc();
      y(j) = 2.0 * x(j + shift);
    });
  return !guard.report(eh);
}

class ParallelGuard : public ::testing::Test {
protected:
  static constexpr std::int64_t n = 1000;
  farray1<double> x{1, n}, y{1, n};
  error_handler eh;
  void SetUp() override {
    for (std::int64_t j = 1; j <= n; ++j)
      x(j) = static_cast<double>(j);
  }
};

TEST_F(ParallelGuard, CleanRegionReportsNothing) {
  ASSERT_TRUE(scale(eh, x, y, 0));
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(eh.terminate);
  for (std::int64_t j = 1; j <= n; ++j)
    ASSERT_EQ(y(j), 2.0 * static_cast<double>(j));
}

#ifdef ONDREL_CHECKED
TEST_F(ParallelGuard, CheckedSubscriptInAThreadBecomesOneInternalError) {
  // The last few iterations (in the last thread) read past x.
  ASSERT_FALSE(scale(eh, x, y, 3));
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_NE(eh.msg(1).message.find("internal error: farray1: subscript"), std::string::npos)
      << eh.msg(1).message;
  EXPECT_EQ(eh.msg(1).routine, "SCALE");
  EXPECT_TRUE(eh.terminate);
}
#endif

TEST_F(ParallelGuard, OutOfMemoryInAThreadBecomesCode999) {
  ASSERT_FALSE(scale(eh, x, y, 0, 500));
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
  EXPECT_TRUE(eh.terminate);
}

TEST(ParallelGuardReport, FirstFailingThreadIsReportedAndTheGuardClears) {
  error_handler eh;
  parallel_guard guard;
#pragma omp parallel num_threads(3)
  guard.run([&] { throw std::runtime_error("thread " + std::to_string(omp_get_thread_num())); });
  EXPECT_TRUE(guard.failed());
  ASSERT_TRUE(guard.report(eh));
  EXPECT_EQ(eh.msg(1).message, "internal error: thread 0");
  EXPECT_FALSE(guard.failed());
  EXPECT_FALSE(guard.report(eh));
  EXPECT_EQ(eh.message_count, 1);
}

} // namespace
} // namespace parallel_guard_test
} // namespace ondrel
