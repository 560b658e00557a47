#include "foundation/large_pages.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace ondrel {

void advise_large_pages(const void *p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < large_block_bytes)
    return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
  if (end > begin)
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE); // advice only
#else
  (void)p;
  (void)bytes;
#endif
}

} // namespace ondrel
