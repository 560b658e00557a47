#include "foundation/farray.hpp"
#include "foundation/large_pages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace large_pages_test {
namespace {

// Blocks above the advice threshold behave as any other: value-initialised, contents kept on growth.
TEST(LargePages, AdvisedBlocksKeepTheirContents) {
  const std::int64_t n = static_cast<std::int64_t>(large_block_bytes / sizeof(double)) * 3;
  farray1<double> a(0, n);
  EXPECT_EQ(a(n), 0.0);
  a(7) = 1.5;
  a.resize_upper(2 * n);
  EXPECT_EQ(a(7), 1.5);
  EXPECT_EQ(a(2 * n), 0.0);

  farray2<std::int64_t> b(1, 2, 1, n);
  b(2, n) = 3;
  b.resize_columns(n + 5);
  EXPECT_EQ(b(2, n), 3);
  EXPECT_EQ(b(1, n + 5), 0);

  std::vector<int> v{1, 2};
  assign_large(v, static_cast<std::size_t>(n), 9);
  EXPECT_EQ(v.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(v.front(), 9);
  EXPECT_EQ(v.back(), 9);
  advise_large_pages(v.data(), 16); // a small block: nothing happens
}

} // namespace
} // namespace large_pages_test
} // namespace ondrel
