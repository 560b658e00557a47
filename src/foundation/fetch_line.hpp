// Asks for the cache line holding p ahead of its use, for loops that meet memory at random and can
// name their addresses a few steps early. Written as the instruction itself: GCC drops
// __builtin_prefetch from a loop that has no other effect.
#pragma once

namespace ondrel {

inline void fetch_line(const void *p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p))); }

} // namespace ondrel
