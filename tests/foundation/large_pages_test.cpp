#include "foundation/farray.hpp"
#include "foundation/large_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <numeric>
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

struct alignas(64) wide {
  double x[8];
};

template <class T> bool aligned_to(const T *p, std::uintptr_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

// Sizes on both sides of the mapping threshold: zero-filled, every byte writable and kept when the
// vector grows past the threshold or shrinks back below it, mapped ones on a 2 MB boundary.
TEST(LargeBlockAllocator, SizesAroundTheThreshold) {
  constexpr std::size_t t = mapped_block_bytes;
  const std::size_t huge = std::size_t{2} << 20;
  for (std::size_t bytes : {std::size_t{1}, t - 1, t, t + 1, huge - 1, huge, huge + 1, 3 * huge + 4096}) {
    SCOPED_TRACE(bytes);
    large_vector<unsigned char> v(bytes);
    EXPECT_EQ(std::count(v.begin(), v.end(), 0), static_cast<std::ptrdiff_t>(bytes));
    for (std::size_t i = 0; i < bytes; ++i)
      v[i] = static_cast<unsigned char>(i * 7 + 1);
    if (blocks_mapped && bytes >= t) {
      EXPECT_TRUE(aligned_to(v.data(), huge));
    }
    // Growth from below the threshold to above it and back keeps every element.
    v.resize(bytes + t, 5);
    v.shrink_to_fit();
    bool same = true;
    for (std::size_t i = 0; i < bytes; ++i)
      same = same && v[i] == static_cast<unsigned char>(i * 7 + 1);
    EXPECT_TRUE(same);
    EXPECT_EQ(v.back(), 5);
    v.resize(bytes / 2);
    v.shrink_to_fit();
    same = true;
    for (std::size_t i = 0; i < v.size(); ++i)
      same = same && v[i] == static_cast<unsigned char>(i * 7 + 1);
    EXPECT_TRUE(same);
  }
}

// Over-aligned elements keep their alignment from the small path and the mapped one; blocks move
// between vectors (and into an array) without being copied.
TEST(LargeBlockAllocator, AlignmentAndOwnership) {
  for (std::size_t n : {std::size_t{3}, mapped_block_bytes / sizeof(wide) + 1}) {
    large_vector<wide> v(n);
    EXPECT_TRUE(aligned_to(v.data(), alignof(wide)));
    EXPECT_EQ(v[n - 1].x[7], 0.0);
    v[n - 1].x[7] = 2.5;
    const wide *p = v.data();
    large_vector<wide> w;
    w.swap(v);
    EXPECT_EQ(w.data(), p);
    large_vector<wide> m = std::move(w);
    EXPECT_EQ(m.data(), p);
    EXPECT_EQ(m[n - 1].x[7], 2.5);
  }
  large_vector<std::int64_t> cells(mapped_block_bytes / 4);
  std::iota(cells.begin(), cells.end(), 1);
  const std::int64_t *first = cells.data();
  const auto rows = static_cast<std::int64_t>(cells.size() / 2);
  farray2<std::int64_t> a;
  a.adopt(cells, 1, 2, 1, rows);
  EXPECT_EQ(a.data(), first);
  EXPECT_EQ(a(2, rows), 2 * rows);
}

// A size no process can have fails as operator new fails, with std::bad_alloc, on either path.
TEST(LargeBlockAllocator, ImpossibleSizesThrow) {
  large_block_allocator<double> a;
  EXPECT_THROW((void)a.allocate(std::size_t(-1) / sizeof(double) + 1), std::bad_alloc);
  EXPECT_THROW((void)a.allocate(max_block_bytes() / sizeof(double) + 1), std::bad_alloc);
  large_vector<double> v;
  EXPECT_THROW(v.resize(max_block_bytes() / sizeof(double) + 1), std::bad_alloc);
  EXPECT_TRUE(v.empty());
  farray1<double> f(1, 4);
  EXPECT_THROW(f.resize_upper(std::int64_t{1} << 61), std::bad_alloc);
  EXPECT_EQ(f.size(), 4);
}

} // namespace
} // namespace large_pages_test
} // namespace ondrel
