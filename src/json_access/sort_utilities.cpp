#include "json_access/sort_utilities.hpp"

#include "foundation/test_hooks.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// Ranges of this many entries or fewer are left to the final insertion pass.
constexpr i8b sort_small_range = 9;
// Pairs on the stack. The larger part is pushed and the smaller one sorted on, so each entry at
// least halves the range: 64 pairs cover any 64-bit count.
constexpr int sort_stack_pairs = 64;

// The procedure of sortix and sortax over the entries 1..n of a store: get(k) and set(k, v) read
// and write entry k, less(a, b) orders two entries by their records' keys. An entry is a record
// number, or a copy of the record's key (or of a prefix of it) beside the record number, so that
// the comparisons need not reach into the keys; since less sees only the keys, every kind of store
// leaves the records in the same order.
template <class Store> void quick_index_sort(i8b n, Store &s) {
  using V = typename Store::value;
  auto less = [&s](const V &a, const V &b) { return s.less(a, b); };
  auto swap = [&s](i8b a, i8b b) {
    const V t = s.get(a);
    s.set(a, s.get(b));
    s.set(b, t);
  };

  if (n > sort_small_range) {
    i8b stack[2 * sort_stack_pairs];
    int top = 0;
    i8b L = 1, R = n;
    for (;;) {
      // Median of three at L, M, R; the ends then stop the scans.
      const i8b M = (L + R) / 2;
      if (less(s.get(M), s.get(L)))
        swap(L, M);
      if (less(s.get(R), s.get(M))) {
        if (less(s.get(R), s.get(L))) {
          const V t = s.get(R);
          s.set(R, s.get(M));
          s.set(M, s.get(L));
          s.set(L, t);
        } else {
          swap(M, R);
        }
      }
      const V P = s.get(M); // the pivot's record: its whole key takes part in every comparison
      i8b i = L, j = R;
      for (;;) {
        do
          ++i;
        while (less(s.get(i), P));
        do
          --j;
        while (less(P, s.get(j)));
        if (i >= j)
          break;
        swap(i, j);
      }
      const i8b left = i - L, right = R - j;
      if (left > sort_small_range && right > sort_small_range) {
        assert(top < 2 * sort_stack_pairs);
        if (right >= left) {
          stack[top++] = j + 1;
          stack[top++] = R;
          R = i - 1;
        } else {
          stack[top++] = L;
          stack[top++] = i - 1;
          L = j + 1;
        }
      } else if (left > sort_small_range) {
        R = i - 1;
      } else if (right > sort_small_range) {
        L = j + 1;
      } else {
        if (top == 0)
          break;
        R = stack[--top];
        L = stack[--top];
      }
    }
  }

  // One straight-insertion pass; an entry never passes an equal key.
  for (i8b k = 2; k <= n; ++k) {
    const V v = s.get(k);
    i8b i = k - 1;
    while (i >= 1 && less(v, s.get(i))) {
      s.set(i + 1, s.get(i));
      --i;
    }
    s.set(i + 1, v);
  }
}

// Entries that are record numbers only, in the caller's index.
template <class LessRecords> struct record_store {
  using value = i8b;
  i8b *index;
  LessRecords less_records;
  i8b get(i8b k) const { return index[k - 1]; }
  void set(i8b k, i8b v) { index[k - 1] = v; }
  bool less(i8b a, i8b b) const { return less_records(a, b); }
};

// Entries that are a key part (in a working array) beside the record number (in the caller's index).
template <class K, class LessKeyed> struct keyed_store {
  struct value {
    K key;
    i8b record;
  };
  K *keys;
  i8b *index;
  LessKeyed less_keyed;
  value get(i8b k) const { return {keys[k - 1], index[k - 1]}; }
  void set(i8b k, const value &v) {
    keys[k - 1] = v.key;
    index[k - 1] = v.record;
  }
  bool less(const value &a, const value &b) const { return less_keyed(a.key, a.record, b.key, b.record); }
};

// Sorts through a working copy of the key parts, kept beside the index so that the comparisons
// run through sequential memory; when that copy cannot be had, on the index alone, reaching into
// the keys. key_part(r) gives record r's key part; less_keyed(ka, a, kb, b) orders records a and b
// from their key parts (and the records themselves where the parts tie); less_records orders two
// records from their keys.
template <class K, class KeyPart, class LessKeyed, class LessRecords>
void sort_index(i8b n, std::span<i8b> index, KeyPart key_part, LessKeyed less_keyed,
                LessRecords less_records) {
  if (n <= 0)
    return;
  i8b *ix = index.data();
  for (i8b k = 1; k <= n; ++k)
    ix[k - 1] = k;
  // Keys that already ascend strictly have one order only, which the procedure must reach too.
  i8b ascending = 1;
  while (ascending < n && less_records(ascending, ascending + 1))
    ++ascending;
  if (ascending == n)
    return;

  std::unique_ptr<K[]> work(test_hooks::sort_without_work_array() ? nullptr
                                                                 : new (std::nothrow) K[static_cast<std::size_t>(n)]);
  if (!work) {
    record_store<LessRecords> s{ix, less_records};
    quick_index_sort(n, s);
    return;
  }
  for (i8b k = 1; k <= n; ++k)
    work[k - 1] = key_part(k);
  keyed_store<K, LessKeyed> s{work.get(), ix, less_keyed};
  quick_index_sort(n, s);
}

// a < b for texts compared bytewise as unsigned values, the shorter padded with blanks.
bool padded_less(std::string_view a, std::string_view b) {
  const std::size_t m = std::min(a.size(), b.size());
  if (m > 0) {
    const int c = std::memcmp(a.data(), b.data(), m);
    if (c != 0)
      return c < 0;
  }
  // The longer text's first non-blank byte beyond m decides against the blank padding.
  for (std::size_t k = m; k < a.size(); ++k)
    if (a[k] != ' ')
      return static_cast<unsigned char>(a[k]) < ' ';
  for (std::size_t k = m; k < b.size(); ++k)
    if (b[k] != ' ')
      return ' ' < static_cast<unsigned char>(b[k]);
  return false;
}

// The first eight bytes of a text, blank-padded, as a number that orders as the texts do.
std::uint64_t text_prefix(std::string_view s) {
  std::uint64_t p = 0;
  for (std::size_t k = 0; k < 8; ++k)
    p = (p << 8) | (k < s.size() ? static_cast<unsigned char>(s[k]) : static_cast<unsigned char>(' '));
  return p;
}

// sortax over any keys: key(r) gives record r's text.
template <class KeyOf> void sort_texts(i8b n, KeyOf key, std::span<i8b> index) {
  sort_index<std::uint64_t>(
      n, index, [&key](i8b r) { return text_prefix(key(r)); },
      [&key](std::uint64_t pa, i8b a, std::uint64_t pb, i8b b) {
        return pa != pb ? pa < pb : padded_less(key(a), key(b));
      },
      [&key](i8b a, i8b b) { return padded_less(key(a), key(b)); });
}

} // namespace

void sortix(i8b n, std::span<const i8b> keys, std::span<i8b> index) {
  const i8b *k = keys.data();
  sort_index<i8b>(
      n, index, [k](i8b r) { return k[r - 1]; }, [](i8b ka, i8b, i8b kb, i8b) { return ka < kb; },
      [k](i8b a, i8b b) { return k[a - 1] < k[b - 1]; });
}

void sortix(i8b n, const farray1<i8b> &keys, farray1<i8b> &index) {
  sortix(n, std::span<const i8b>(keys.data(), keys.size()), std::span<i8b>(index.data(), index.size()));
}

void sortrx(i8b n, std::span<const wp> keys, std::span<i8b> index) {
  const wp *k = keys.data();
  sort_index<wp>(
      n, index, [k](i8b r) { return k[r - 1]; }, [](wp ka, i8b, wp kb, i8b) { return ka < kb; },
      [k](i8b a, i8b b) { return k[a - 1] < k[b - 1]; });
}

void sortd1(i8b n, std::span<const wp> data, std::span<i8b> index) {
  sortrx(n, data, index);
}

void sortd2(i8b n, std::span<const wp> xy, std::span<i8b> index) {
  struct point {
    wp x = 0.0, y = 0.0;
  };
  const wp *p = xy.data();
  const auto before = [](point a, point b) { return a.y < b.y || (a.y == b.y && a.x < b.x); };
  const auto at = [p](i8b r) { return point{p[2 * (r - 1)], p[2 * (r - 1) + 1]}; };
  sort_index<point>(
      n, index, at, [before](point a, i8b, point b, i8b) { return before(a, b); },
      [before, at](i8b a, i8b b) { return before(at(a), at(b)); });
}

void sortd3(i8b n, i8b k, i8b ld, std::span<const wp> a, std::span<i8b> index) {
  const wp *base = a.data() + (k - 1);
  const auto key = [base, ld](i8b r) { return base[(r - 1) * ld]; };
  sort_index<wp>(
      n, index, key, [](wp ka, i8b, wp kb, i8b) { return ka < kb; },
      [key](i8b x, i8b y) { return key(x) < key(y); });
}

void sortax(i8b n, std::span<const std::string> keys, std::span<i8b> index) {
  const std::string *k = keys.data();
  sort_texts(
      n, [k](i8b r) { return std::string_view(k[r - 1]); }, index);
}

void sortax(i8b n, std::string_view block, i8b width, std::span<i8b> index) {
  const char *base = block.data();
  const auto w = static_cast<std::size_t>(std::max<i8b>(width, 0));
  sort_texts(
      n, [base, w](i8b r) { return std::string_view(base + static_cast<std::size_t>(r - 1) * w, w); }, index);
}

void myquicksort(error_handler &eh, const farray2<i8b> &pairs, farray1<i8b> &index, i8b n) {
  eht_scope scope(eh, "MYQUICKSORT");
  constexpr i8b small_range = 7;
  constexpr std::size_t stack_entries = 500;
  std::vector<i8b> stack;
  try {
    stack.reserve(stack_entries);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(stack_entries)});
    return;
  }
  const i8b row = pairs.lbound(1);
  auto key = [&pairs, row](i8b r) { return pairs(row, r); };
  auto I = [&index](i8b k) -> i8b & { return index(k); };

  i8b L = 1, R = n;
  for (;;) {
    if (R - L < small_range) {
      for (i8b j = L + 1; j <= R; ++j) {
        const i8b v = I(j);
        const i8b kv = key(v);
        i8b i = j - 1;
        for (; i >= L; --i) {
          if (key(I(i)) <= kv)
            break;
          I(i + 1) = I(i);
        }
        I(i + 1) = v;
      }
      if (stack.empty())
        return;
      R = stack.back();
      stack.pop_back();
      L = stack.back();
      stack.pop_back();
      continue;
    }
    const i8b M = (L + R) / 2;
    std::swap(I(M), I(L + 1));
    if (key(I(L)) > key(I(R)))
      std::swap(I(L), I(R));
    if (key(I(L + 1)) > key(I(R)))
      std::swap(I(L + 1), I(R));
    if (key(I(L)) > key(I(L + 1)))
      std::swap(I(L), I(L + 1));
    const i8b a = I(L + 1);
    const i8b P = key(a);
    i8b i = L + 1, j = R;
    for (;;) {
      do
        ++i;
      while (key(I(i)) < P);
      do
        --j;
      while (key(I(j)) > P);
      if (j < i)
        break;
      std::swap(I(i), I(j));
    }
    I(L + 1) = I(j);
    I(j) = a;
    // Push the larger part, go on with the smaller.
    try {
      if (R - i + 1 >= j - L) {
        stack.push_back(i);
        stack.push_back(R);
        R = j - 1;
      } else {
        stack.push_back(L);
        stack.push_back(j - 1);
        L = i;
      }
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(2 * stack.size())});
      return;
    }
  }
}

} // namespace ondrel
