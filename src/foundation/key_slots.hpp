// A hash table by open addressing from 64-bit keys to positive numbers (a level, a slot + 1). The
// caller may keep a hash as the key and compare the thing hashed where it keeps it (`same`), or use
// an exact key and accept every match. Growth keeps at most half the slots in use; it may throw
// std::bad_alloc, and the table is unchanged when it does.
#pragma once

#include "foundation/kinds.hpp"
#include "foundation/large_pages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondrel {

class key_slots {
public:
  // The number stored under `key` for which same(number) holds; 0 when none.
  template <class Same> i8b find(std::uint64_t key, Same same) const {
    if (slots_.empty())
      return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = spread(key) & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (s.number == 0)
        return 0;
      if (s.key == key && same(s.number))
        return s.number;
    }
  }
  i8b find(std::uint64_t key) const {
    return find(key, [](i8b) { return true; });
  }

  // Stores `number` (> 0) under `key`, beside any already there.
  void insert(std::uint64_t key, i8b number) {
    if (2 * (used_ + 1) > slots_.size())
      rehash(std::max<std::size_t>(64, 2 * slots_.size()));
    place({key, number});
    ++used_;
  }

  std::size_t size() const { return used_; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  void reserve(std::size_t n) {
    std::size_t want = 64;
    while (want < 2 * n)
      want *= 2;
    if (want > slots_.size())
      rehash(want);
  }

  // Spreads a key over the slots (the finaliser of splitmix64).
  static std::uint64_t spread(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }

private:
  struct slot {
    std::uint64_t key = 0;
    i8b number = 0;
  };
  std::vector<slot> slots_; // a power of two
  std::size_t used_ = 0;

  // A large table is spread over the memory at random: it is advised to large pages.
  void rehash(std::size_t count) {
    std::vector<slot> grown;
    assign_large(grown, count);
    grown.swap(slots_);
    for (const slot &s : grown)
      if (s.number != 0)
        place(s);
  }

  void place(const slot &s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = spread(s.key) & mask;
    while (slots_[i].number != 0)
      i = (i + 1) & mask;
    slots_[i] = s;
  }
};

} // namespace ondrel
