#include "pedigree/identifier_coding.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/large_pages.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>

namespace ondrel {

namespace {

constexpr i8b max_words = 64; // a packed identifier covers at most 256 characters

// An identifier taken apart for lookup and storage.
struct packed_id {
  i8b w = 0;
  i8b words[max_words]; // only the first w are read; left unset, so that no look-up zero-fills them
  i8b hi = 0, lo = 0; // the integer forms
};

// A bijection of 64-bit values (each step is invertible), which find_open relies on in integer mode.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

std::uint64_t hash_of(const identity_table &t, const packed_id &p) {
  if (t.mode == 1)
    return mix(static_cast<std::uint64_t>(p.lo));
  if (t.mode == 2)
    return mix(static_cast<std::uint64_t>(p.hi) * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(p.lo));
  std::uint64_t h = static_cast<std::uint64_t>(p.w);
  for (i8b k = 0; k < p.w; ++k)
    h = mix(h ^ static_cast<std::uint64_t>(p.words[k]));
  return h;
}

// The words of identity i of an open packed table.
const i8b *words_of(const identity_table &t, i8b i, i8b &w) {
  const i8b header = t.keys[static_cast<std::size_t>(i - 1)];
  w = header % 128;
  const i8b offset = header / 128;
  return (t.closed ? t.keys.data() + t.n : t.pool.data()) + offset;
}

bool equals(const identity_table &t, const packed_id &p, i8b i) {
  if (t.mode == 1)
    return t.keys[static_cast<std::size_t>(i - 1)] == p.lo;
  if (t.mode == 2)
    return t.keys[static_cast<std::size_t>(2 * i - 2)] == p.hi &&
           t.keys[static_cast<std::size_t>(2 * i - 1)] == p.lo;
  i8b w = 0;
  const i8b *words = words_of(t, i, w);
  return w == p.w && std::equal(words, words + w, p.words);
}

// l_getdir: the order of the identities, negative, zero or positive for identity a against b: by the
// value (mode 1), by the two words (mode 2), by the words in turn and then their count (packed).
int l_getdir(const identity_table &t, i8b a, i8b b) {
  const auto cmp = [](i8b x, i8b y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (t.mode == 1)
    return cmp(t.keys[static_cast<std::size_t>(a - 1)], t.keys[static_cast<std::size_t>(b - 1)]);
  if (t.mode == 2) {
    const int c =
        cmp(t.keys[static_cast<std::size_t>(2 * a - 2)], t.keys[static_cast<std::size_t>(2 * b - 2)]);
    return c != 0 ? c
                  : cmp(t.keys[static_cast<std::size_t>(2 * a - 1)],
                        t.keys[static_cast<std::size_t>(2 * b - 1)]);
  }
  i8b wa = 0, wb = 0;
  const i8b *pa = words_of(t, a, wa);
  const i8b *pb = words_of(t, b, wb);
  for (i8b k = 0; k < std::min(wa, wb); ++k)
    if (const int c = cmp(pa[k], pb[k]); c != 0)
      return c;
  return cmp(wa, wb);
}

i8b find_open(const identity_table &t, const packed_id &p, std::uint64_t h, std::size_t &slot) {
  if (t.slots.empty())
    return 0;
  const std::size_t mask = t.slots.size() - 1;
  slot = static_cast<std::size_t>(h) & mask;
  // In integer mode the hash is a bijection of the value: equal hashes are equal identities, and
  // the key need not be fetched (a second cache miss per look-up in a table of millions).
  const bool hash_decides = t.mode == 1;
  while (t.slots[slot].code != 0) {
    if (t.slots[slot].hash == h && (hash_decides || equals(t, p, t.slots[slot].code)))
      return t.slots[slot].code;
    slot = (slot + 1) & mask;
  }
  return 0;
}

// The hash index at `size` slots (a power of two), its entries placed again by the hashes they carry.
void resize_slots(identity_table &t, std::size_t size) {
  std::vector<identity_table::slot> old;
  old.swap(t.slots);
  assign_large(t.slots, size);
  const std::size_t mask = t.slots.size() - 1;
  for (const identity_table::slot &e : old) {
    if (e.code == 0)
      continue;
    std::size_t s = static_cast<std::size_t>(e.hash) & mask;
    while (t.slots[s].code != 0)
      s = (s + 1) & mask;
    t.slots[s] = e;
  }
}

// The hash index at twice the size (kept at most half full).
void grow_slots(identity_table &t) {
  resize_slots(t, std::max<std::size_t>(64, 2 * t.slots.size()));
}

// Binary search of the closed table's sort index.
i8b find_closed(const identity_table &t, const packed_id &p) {
  i8b lo = 1, hi = t.n;
  while (lo <= hi) {
    const i8b mid = lo + (hi - lo) / 2;
    const i8b code = t.sort_index(mid);
    // Compare p with identity `code` by the same order as l_getdir.
    int c = 0;
    if (t.mode == 1) {
      const i8b v = t.keys[static_cast<std::size_t>(code - 1)];
      c = p.lo < v ? -1 : (p.lo > v ? 1 : 0);
    } else if (t.mode == 2) {
      const i8b a = t.keys[static_cast<std::size_t>(2 * code - 2)],
                b = t.keys[static_cast<std::size_t>(2 * code - 1)];
      c = p.hi != a ? (p.hi < a ? -1 : 1) : (p.lo < b ? -1 : (p.lo > b ? 1 : 0));
    } else {
      i8b w = 0;
      const i8b *words = words_of(t, code, w);
      for (i8b k = 0; k < std::min(w, p.w) && c == 0; ++k)
        c = p.words[k] < words[k] ? -1 : (p.words[k] > words[k] ? 1 : 0);
      if (c == 0)
        c = p.w < w ? -1 : (p.w > w ? 1 : 0);
    }
    if (c == 0)
      return code;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

// Decimal digits into the integer forms; false when the identifier is not all digits or does not fit
// (64 bits in mode 1, 36 digits in mode 2).
bool read_integer(std::string_view id, i8b mode, packed_id &p) {
  if (id.empty())
    return false;
  if (mode == 1) {
    i8b v = 0;
    for (char ch : id) {
      if (ch < '0' || ch > '9')
        return false;
      if (__builtin_mul_overflow(v, i8b{10}, &v) || __builtin_add_overflow(v, i8b{ch - '0'}, &v))
        return false;
    }
    p.lo = v;
    return true;
  }
  if (id.size() > 36)
    return false;
  for (char ch : id)
    if (ch < '0' || ch > '9')
      return false;
  const std::size_t split = id.size() > 18 ? id.size() - 18 : 0;
  p.hi = 0;
  p.lo = 0;
  for (std::size_t k = 0; k < split; ++k)
    p.hi = p.hi * 10 + (id[k] - '0');
  for (std::size_t k = split; k < id.size(); ++k)
    p.lo = p.lo * 10 + (id[k] - '0');
  return true;
}

void pack_name(std::string_view id, packed_id &p) {
  const std::size_t n = std::min<std::size_t>(id.size(), static_cast<std::size_t>(4 * max_words));
  p.w = static_cast<i8b>((n + 3) / 4);
  for (i8b k = 0; k < p.w; ++k) {
    i8b word = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const std::size_t at = static_cast<std::size_t>(4 * k) + c;
      i8b code = 32;
      if (at < n) {
        code = static_cast<unsigned char>(id[at]);
        if (code < 34)
          code = 33;
      }
      word = word * 256 + code;
    }
    p.words[k] = word;
  }
}

void close_table(error_handler &eh, identity_table &t) {
  try {
    t.sort_index.allocate(1, t.n);
    for (i8b i = 1; i <= t.n; ++i)
      t.sort_index(i) = i;
    std::sort(t.sort_index.begin(), t.sort_index.end(), [&t](i8b a, i8b b) { return l_getdir(t, a, b) < 0; });
    if (t.mode >= 3) {
      t.keys.resize(static_cast<std::size_t>(t.n));
      t.keys.insert(t.keys.end(), t.pool.begin(), t.pool.begin() + t.packed_words);
      std::vector<i8b>().swap(t.pool);
      t.mode = std::max<i8b>(3, t.packed_words);
    }
    std::vector<identity_table::slot>().swap(t.slots);
    t.closed = true;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = t.n});
  }
}

} // namespace

void identity_table::reset(i8b new_mode) {
  *this = identity_table{};
  mode = new_mode;
}

void identity_table::expect(i8b identities) {
  if (closed || identities < 1)
    return;
  std::size_t size = 64;
  while (size < 2 * static_cast<std::size_t>(identities))
    size *= 2;
  if (size > slots.size())
    resize_slots(*this, size);
}

void identity_table::reserve(i8b identities, i8b name_bytes) {
  reserve_large(keys, static_cast<std::size_t>(std::max<i8b>(identities, 0)) * (mode == 2 ? 2 : 1));
  if (mode >= 3)
    reserve_large(pool, static_cast<std::size_t>(std::max<i8b>(name_bytes, 0) / 4 + identities + 16));
}

void aipack(error_handler &eh, std::string &text, identity_table &table, i8b &code, bool &added,
            i8b &failures) {
  eht_scope scope(eh, "AIPACK");
  if (failures == aipack_close_command) {
    close_table(eh, table);
    return;
  }
  code = 0;
  added = false;
  std::size_t at = text.find_first_not_of(' ');
  if (at == std::string::npos)
    return;
  if (at > 0 && (text[at] == '\'' || text[at] == '"')) {
    const char q = text[at];
    const std::size_t close = text.find(q, at + 1);
    const std::size_t end = close == std::string::npos ? text.size() : close;
    for (std::size_t k = at + 1; k < end; ++k)
      if (text[k] == ' ')
        text[k] = '_';
    text[at] = ' ';
    if (close != std::string::npos)
      text[close] = ' ';
    at = text.find_first_not_of(' ', at);
    if (at == std::string::npos)
      return;
  }
  std::size_t end = text.find(' ', at);
  if (end == std::string::npos)
    end = text.size();
  const std::size_t comma = text.find(',', at);
  if (comma != std::string::npos && comma < end) {
    text[comma] = ' ';
    end = comma;
  }
  const std::string_view id(text.data() + at, end - at);
  if (id == "0" || id == "*" || id == "." || id == "NA")
    return;

  packed_id p;
  if (table.mode >= 3) {
    pack_name(id, p);
  } else if (!read_integer(id, table.mode, p)) {
    if (table.mode == 1 && table.n <= 3 && !table.closed) {
      table.mode = aipack_restart_packed;
      return;
    }
    eh.eht_add({.message = "invalid INTEGER Identifier: " + std::string(text, 0, end), .etype = ehs_info});
    ++failures;
    return;
  }

  if (table.closed) {
    code = find_closed(table, p);
    if (code == 0)
      ++failures;
    return;
  }
  std::size_t slot = 0;
  const std::uint64_t h = hash_of(table, p);
  code = find_open(table, p, h, slot);
  if (code != 0)
    return;
  try {
    if (2 * (table.n + 1) > static_cast<i8b>(table.slots.size())) {
      grow_slots(table);
      find_open(table, p, h, slot);
    }
    // Geometric growth with large blocks advised: first touches of fresh pages are what cost here.
    const auto room = [](std::vector<i8b> &v, std::size_t more) {
      if (v.size() + more > v.capacity())
        reserve_large(v, std::max<std::size_t>(2 * v.capacity(), v.size() + more + 1024));
    };
    room(table.keys, 2);
    if (table.mode >= 3)
      room(table.pool, static_cast<std::size_t>(p.w));
    if (table.mode == 1) {
      table.keys.push_back(p.lo);
    } else if (table.mode == 2) {
      table.keys.push_back(p.hi);
      table.keys.push_back(p.lo);
    } else {
      table.pool.insert(table.pool.end(), p.words, p.words + p.w);
      table.keys.push_back(table.packed_words * 128 + p.w);
      table.packed_words += p.w;
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = table.n + 1});
    return;
  }
  ++table.n;
  table.slots[slot] = {table.n, h};
  code = table.n;
  added = true;
}

identity_table closed_identity_table(const farray1<i8b> &codes, const farray1<i8b> &keys, i8b n, i8b mode) {
  identity_table t;
  t.n = std::max<i8b>(n, 0);
  t.closed = true;
  if (codes.allocated() && codes.size() >= t.n) {
    t.sort_index.allocate(1, t.n);
    for (i8b k = 1; k <= t.n; ++k)
      t.sort_index(k) = codes(codes.lbound() + k - 1);
  } else {
    t.n = 0;
    t.sort_index.allocate(1, 0);
  }
  if (keys.allocated())
    t.keys.assign(keys.begin(), keys.end());
  const bool packed = mode >= 3 || (mode == t.n && static_cast<i8b>(t.keys.size()) > t.n * std::max<i8b>(mode, 1));
  t.mode = packed ? std::max<i8b>(3, static_cast<i8b>(t.keys.size()) - t.n) : mode;
  if (!packed && static_cast<i8b>(t.keys.size()) < t.mode * t.n)
    t.n = 0; // a key list shorter than its identities: nothing can be found
  return t;
}

i8b pdcode(error_handler &eh, wp value, identity_table &table, bool &not_found, i8b &failures) {
  eht_scope scope(eh, "PDCODE");
  not_found = true;
  if (!table.closed) {
    eh.eht_add({.message = "pedigree identities are looked up before their table was closed",
                .etype = ehs_internal});
    return 0;
  }
  if (is_missing_value(value)) {
    not_found = false;
    return 0;
  }
  if (std::abs(value) > 100000000.0)
    return 0;
  const i8b v = static_cast<i8b>(std::trunc(value));
  std::string text(256, ' ');
  const std::string digits = std::to_string(v);
  text.replace(15 - digits.size(), digits.size(), digits);
  i8b code = 0;
  bool added = false;
  aipack(eh, text, table, code, added, failures);
  not_found = added;
  return code;
}

} // namespace ondrel
