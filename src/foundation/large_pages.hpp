// Large fresh blocks of memory and the page faults of their first touch.
//
// Every 4 KB page of a fresh block faults once when it is first written; on some virtual machines
// that costs several milliseconds per megabyte, more than the work done in it. A block of several
// megabytes is therefore advised, before it is touched, to be backed by 2 MB pages where the system
// allows it (transparent huge pages in "madvise" mode); elsewhere the advice does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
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

// Blocks from this size on are served by large_block_allocator from their own mapping: 2 MB-aligned,
// its length rounded up to whole 2 MB pages and advised, so that the block faults once per 2 MB
// instead of once per 4 KB. The rounding costs less than 2 MB of memory a live block, never more
// than the block itself; from 256 KB on the faults fell little further while the peak memory of a
// fit of 70 MB rose by half.
inline constexpr std::size_t mapped_block_bytes = std::size_t{1} << 20;

// Whether large blocks come from mappings of their own: not under the sanitizers, so that they still
// watch every block.
#if defined(ONDREL_SANITIZE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool blocks_mapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool blocks_mapped = false;
#else
inline constexpr bool blocks_mapped = true;
#endif
#else
inline constexpr bool blocks_mapped = true;
#endif

// A block of `bytes` bytes aligned to `align`: from mapped_block_bytes on a mapping of its own (see
// above), below it (and where !blocks_mapped) from operator new. Throws std::bad_alloc where operator
// new would, and for a block beyond max_block_bytes() without asking.
void *allocate_block(std::size_t bytes, std::size_t align);
// Gives back a block from allocate_block with the same size and alignment.
void release_block(void *p, std::size_t bytes, std::size_t align) noexcept;

// The allocator of the library's large arrays: std::allocator's behaviour, with large blocks on
// 2 MB pages (allocate_block). Stateless, so containers using it swap and move freely.
template <class T> struct large_block_allocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  large_block_allocator() = default;
  template <class U> large_block_allocator(const large_block_allocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T *>(allocate_block(n * sizeof(T), alignof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { release_block(p, n * sizeof(T), alignof(T)); }

  template <class U> bool operator==(const large_block_allocator<U> &) const noexcept { return true; }
};

// A vector whose storage comes from large_block_allocator.
template <class T> using large_vector = std::vector<T, large_block_allocator<T>>;

// Advises the 2 MB-aligned interior of [p, p + bytes); does nothing for blocks below
// large_block_bytes.
void advise_large_pages(const void *p, std::size_t bytes);

// Makes room for n elements, advising a large fresh block before it is touched.
template <class T, class A> void reserve_large(std::vector<T, A> &v, std::size_t n) {
  if (n <= v.capacity())
    return;
  v.reserve(n);
  if constexpr (!std::is_same_v<A, large_block_allocator<T>>) // those blocks come advised
    advise_large_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
}

// v = n copies of value, with a large fresh block advised before it is filled.
template <class T, class A> void assign_large(std::vector<T, A> &v, std::size_t n, const T &value = T()) {
  if (n * sizeof(T) >= large_block_bytes && n > v.capacity())
    std::vector<T, A>().swap(v);
  reserve_large(v, n);
  v.assign(n, value);
}

} // namespace ondrel
