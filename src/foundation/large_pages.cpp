/*
 * Checks block sizes and serves large blocks on 2 MB pages. checked_extent and checked_elements
 * turn bounds into counts, throwing on overflow before memory is asked for. allocate_block chooses
 * between an aligned mapping of its own and operator new; release_block repeats that choice from
 * size and alignment alone, as nothing is stored with the block. advise_large_pages works on
 * memory already allocated.
 */
#include "foundation/large_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

namespace ondrel {

namespace {

// Takes the smallest of the bounds it can learn; a query that fails leaves the limit as it was.
std::size_t compute_max_block_bytes() {
  std::size_t limit = std::size_t{1} << 47; // the user half of a 4-level x86-64 address space
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::size_t>(limit, r.rlim_cur);
  struct sysinfo s {};
  if (sysinfo(&s) == 0 && s.mem_unit > 0) {
    // Multiplied in 128 bits because the byte total could wrap in 64.
    const unsigned __int128 memory = (static_cast<unsigned __int128>(s.totalram) + s.totalswap) *
                                     static_cast<unsigned __int128>(s.mem_unit);
    if (memory > 0 && memory < limit)
      limit = static_cast<std::size_t>(memory);
  }
  return limit;
}

// The page size the advice asks for.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Blocks up to 1 GiB are asked for as they are; the limit is looked at only beyond.
bool beyond_block_limit(std::size_t bytes) {
  return bytes > (std::size_t{1} << 30) && bytes > max_block_bytes();
}

} // namespace

// Computed on first use and then kept, so a later change of the process limit is not noticed.
std::size_t max_block_bytes() {
  static const std::size_t limit = compute_max_block_bytes();
  return limit;
}

std::size_t checked_elements(std::int64_t n1, std::int64_t n2, std::size_t size) {
  // Clamped before multiplying, otherwise -2 x -3 would pass as 6 elements.
  n1 = std::max<std::int64_t>(n1, 0);
  n2 = std::max<std::int64_t>(n2, 0);
  std::int64_t n = 0;
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n1, n2, &n) || __builtin_mul_overflow(static_cast<std::size_t>(n), size, &bytes))
    throw std::bad_array_new_length();
  if (beyond_block_limit(bytes))
    throw std::bad_array_new_length();
  return static_cast<std::size_t>(n);
}

std::int64_t checked_extent(std::int64_t lb, std::int64_t ub) {
  if (ub < lb)
    return 0;
  std::int64_t d = 0;
  // The second test protects the + 1 below: bounds 0..INT64_MAX have a difference that fits but an
  // extent that does not.
  if (__builtin_sub_overflow(ub, lb, &d) || d == INT64_MAX)
    throw std::bad_array_new_length();
  return d + 1;
}

void advise_large_pages(const void *p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < large_block_bytes)
    return;
  constexpr std::uintptr_t huge = huge_page;
  // Start rounds up and end rounds down, so neighbouring memory is never advised: 5 MB starting at
  // 1 MB gives 2..6 MB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
  if (end > begin)
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE); // advice only
#else
  (void)p;
  (void)bytes;
#endif
}

namespace {

// Must depend on nothing but its arguments and constants, or a block could be released by the
// wrong route.
bool mapped(std::size_t bytes, std::size_t align) {
  return blocks_mapped && bytes >= mapped_block_bytes && align <= huge_page;
}

// The length mapped for a block: whole 2 MB pages (no overflow: blocks beyond max_block_bytes are
// refused first).
std::size_t mapped_length(std::size_t bytes) {
  return (bytes + huge_page - 1) & ~(huge_page - 1);
}

void *plain_block(std::size_t bytes, std::size_t align) {
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    return ::operator new(bytes, std::align_val_t(align));
  return ::operator new(bytes);
}

} // namespace

void *allocate_block(std::size_t bytes, std::size_t align) {
  if (beyond_block_limit(bytes))
    throw std::bad_alloc();
  if (mapped(bytes, align)) {
    const std::size_t length = mapped_length(bytes);
    // Map one huge page more than needed and unmap the unaligned ends, leaving [begin, begin + length)
    // 2 MB-aligned.
    void *const p =
        mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = (at + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    // For a 4 MB block mapped at 5 MB, the mapping spans 5..11 MB: begin is 6, and 1 MB is cut
    // from each end.
    if (begin > at)
      (void)munmap(p, begin - at);
    if (const auto tail = at + length + huge_page - (begin + length); tail > 0)
      (void)munmap(reinterpret_cast<void *>(begin + length), tail);
#ifdef MADV_HUGEPAGE
    (void)madvise(reinterpret_cast<void *>(begin), length, MADV_HUGEPAGE); // advice only: plain pages else
#endif
    return reinterpret_cast<void *>(begin);
  }
  return plain_block(bytes, align);
}

void release_block(void *p, std::size_t bytes, std::size_t align) noexcept {
  if (!p)
    return;
  if (mapped(bytes, align)) {
    (void)munmap(p, mapped_length(bytes));
    return;
  }
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    ::operator delete(p, std::align_val_t(align));
  else
    ::operator delete(p);
}

} // namespace ondrel
