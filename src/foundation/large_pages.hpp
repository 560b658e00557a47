// Large fresh blocks of memory and the page faults of their first touch.
//
// Every 4 KB page of a fresh block faults once when it is first written; on some virtual machines
// that costs several milliseconds per megabyte, more than the work done in it. A block of several
// megabytes is therefore advised, before it is touched, to be backed by 2 MB pages where the system
// allows it (transparent huge pages in "madvise" mode); elsewhere the advice does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondrel {

// The largest block one allocation may ask for: what a process can map (the user half of the
// x86-64 address space, or a lower address-space limit) and no more than memory and swap together,
// since every block is filled when it is made. Asking beyond it can only fail, and under a sanitizer
// a failing operator new aborts instead of throwing, so such sizes are refused before they are asked.
std::size_t max_block_bytes();

// The number of elements of an n1 x n2 block of `size`-byte elements (negative extents count as 0).
// Throws std::bad_array_new_length, asking for nothing, when the product overflows or the block
// exceeds max_block_bytes().
std::size_t checked_elements(std::int64_t n1, std::int64_t n2, std::size_t size);

// The extent of bounds lb..ub (0 when ub < lb); throws std::bad_array_new_length when it does not
// fit 64 bits.
std::int64_t checked_extent(std::int64_t lb, std::int64_t ub);

// Blocks from this size on are advised.
inline constexpr std::size_t large_block_bytes = std::size_t{4} << 20;

// Advises the 2 MB-aligned interior of [p, p + bytes); does nothing for blocks below
// large_block_bytes.
void advise_large_pages(const void *p, std::size_t bytes);

// Makes room for n elements, advising a large fresh block before it is touched.
template <class T> void reserve_large(std::vector<T> &v, std::size_t n) {
  if (n <= v.capacity())
    return;
  v.reserve(n);
  advise_large_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
}

// v = n copies of value, with a large fresh block advised before it is filled.
template <class T> void assign_large(std::vector<T> &v, std::size_t n, const T &value = T()) {
  if (n * sizeof(T) >= large_block_bytes && n > v.capacity())
    std::vector<T>().swap(v);
  reserve_large(v, n);
  v.assign(n, value);
}

} // namespace ondrel
