#include "job/data/level_coding.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/data/transformation_forms.hpp"
#include "matrices/data_store_type.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

namespace ondrel {

// A longer label by the general string hash.
std::uint64_t label_hash(std::string_view trimmed) {
  if (trimmed.size() > 16)
    return std::hash<std::string_view>{}(trimmed);
  return label_hash(short_label_words(trimmed, 0));
}

namespace {

// Position of the first of index(1..j) whose entry is greater than the new one (j + 1 when none).
template <class Greater> i8b first_greater(std::span<i8b> index, i8b j, Greater greater) {
  i8b lo = 1, hi = j + 1;
  while (lo < hi) {
    const i8b mid = lo + (hi - lo) / 2;
    if (greater(index[static_cast<std::size_t>(mid - 1)]))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The batch merge of l_sorta and l_sorti over a comparison of levels (negative, zero, positive).
template <class Compare> void merge_batch(error_handler &eh, i8b b, i8b m, std::span<i8b> index, Compare cmp) {
  if (b <= 0)
    return;
  std::vector<i8b> scratch;
  try {
    scratch.resize(static_cast<std::size_t>(b));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = b});
    return;
  }
  // The new levels in order among themselves: insertion, a level moving in front of earlier ones only
  // when strictly smaller.
  for (i8b i = 1; i <= b; ++i) {
    const i8b level = m + i;
    i8b p = i;
    while (p > 1 && cmp(level, scratch[static_cast<std::size_t>(p - 2)]) < 0) {
      scratch[static_cast<std::size_t>(p - 1)] = scratch[static_cast<std::size_t>(p - 2)];
      --p;
    }
    scratch[static_cast<std::size_t>(p - 1)] = level;
  }
  if (m == 0) {
    std::copy(scratch.begin(), scratch.end(), index.begin());
    return;
  }
  // Merge from the top: the largest new entry goes on top unless old ones are greater; those move up
  // as a block by the number of new entries still to place.
  i8b i = b, j = m, top = m + b;
  while (i > 0) {
    const i8b level = scratch[static_cast<std::size_t>(i - 1)];
    if (j == 0 || cmp(index[static_cast<std::size_t>(j - 1)], level) <= 0) {
      index[static_cast<std::size_t>(top - 1)] = level;
      --top;
      --i;
      continue;
    }
    const i8b p = first_greater(index, j, [&](i8b old) { return cmp(old, level) > 0; });
    std::memmove(index.data() + (p - 1 + i), index.data() + (p - 1),
                 static_cast<std::size_t>(j - p + 1) * sizeof(i8b));
    top = p + i - 1;
    j = p - 1;
  }
}

template <class Compare> i8b binary_find(i8b m, std::span<const i8b> index, Compare cmp_key) {
  if (m <= 0)
    return 0;
  // cmp_key(level): the key against the level's entry.
  if (cmp_key(index[static_cast<std::size_t>(m - 1)]) > 0 || cmp_key(index[0]) < 0)
    return 0;
  i8b lo = 1, hi = m;
  while (lo <= hi) {
    const i8b mid = lo + (hi - lo + 1) / 2; // the upper middle
    const i8b level = index[static_cast<std::size_t>(mid - 1)];
    const int c = cmp_key(level);
    if (c == 0)
      return level;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

const std::string &label_at(std::span<const std::string> labels, i8b level) {
  return labels[static_cast<std::size_t>(level - 1)];
}

// The first eight characters of a label, blank-padded, as a big-endian number: ordered as the labels'
// padded comparison orders those characters.
std::uint64_t label_prefix(std::string_view label) {
  std::uint64_t x = 0;
  for (std::size_t c = 0; c < 8; ++c)
    x = (x << 8) | static_cast<unsigned char>(c < label.size() ? label[c] : ' ');
  return x;
}

// Sorts (key, level) pairs by key, keeping the order of equal keys: a byte-wise radix sort from the
// lowest byte, which skips the bytes all keys share. A comparison sort of a million labels' keys takes
// several times as long.
void stable_sort_by_key(std::vector<std::pair<std::uint64_t, i8b>> &keyed) {
  constexpr int bytes = 8, buckets = 256;
  if (keyed.size() < 2)
    return;
  std::vector<std::array<std::size_t, buckets>> counts(bytes);
  for (auto &c : counts)
    c.fill(0);
  for (const auto &e : keyed)
    for (int d = 0; d < bytes; ++d)
      ++counts[static_cast<std::size_t>(d)][(e.first >> (8 * d)) & 0xff];
  std::vector<std::pair<std::uint64_t, i8b>> other(keyed.size());
  for (int d = 0; d < bytes; ++d) {
    std::array<std::size_t, buckets> &c = counts[static_cast<std::size_t>(d)];
    if (c[(keyed.front().first >> (8 * d)) & 0xff] == keyed.size())
      continue; // one value of this byte: the order stands
    std::size_t start = 0;
    for (std::size_t &n : c)
      start += std::exchange(n, start);
    for (const auto &e : keyed)
      other[c[(e.first >> (8 * d)) & 0xff]++] = e;
    keyed.swap(other);
  }
}

} // namespace

i8b l_finda(std::string_view key, i8b m, std::span<const i8b> index, std::span<const std::string> labels) {
  return binary_find(m, index, [&](i8b level) { return compare_padded(key, label_at(labels, level)); });
}

i8b l_findi(i8b key, i8b m, std::span<const i8b> index, std::span<const i8b> values) {
  return binary_find(m, index, [&](i8b level) {
    const i8b v = values[static_cast<std::size_t>(level - 1)];
    return key < v ? -1 : (key > v ? 1 : 0);
  });
}

void l_sorta(error_handler &eh, i8b b, i8b m, std::span<i8b> index, std::span<const std::string> labels) {
  merge_batch(eh, b, m, index,
              [&](i8b a, i8b c) { return compare_padded(label_at(labels, a), label_at(labels, c)); });
}

void l_sorti(error_handler &eh, i8b b, i8b m, std::span<i8b> index, std::span<const i8b> values) {
  merge_batch(eh, b, m, index, [&](i8b a, i8b c) {
    const i8b x = values[static_cast<std::size_t>(a - 1)], y = values[static_cast<std::size_t>(c - 1)];
    return x < y ? -1 : (x > y ? 1 : 0);
  });
}

std::string_view unquoted_label(std::string_view token) {
  const std::string_view t = rtrim_view(token);
  if (t.size() >= 3 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
    return t.substr(1, t.size() - 2);
  return t;
}

i8b newalpha(error_handler &eh, std::string_view text, farray2<i8b> &FLLKEY, i8b k, farray1<std::string> &FCTRLL,
             i8b &capacity, std::span<const i2b> field_factor_slot, i8b width) {
  eht_scope scope(eh, "NEWALPHA");
  const i8b v = get_trbase_nv(field_factor_slot, k);
  if (v < 1 || v >= FLLKEY.ubound(2)) {
    eh.eht_add({.message = "field " + to_string_integer_i8b(k) + " codes no keyed factor", .etype = ehs_internal});
    return 0;
  }
  const i8b f = FLLKEY(1, v), g = FLLKEY(2, v);
  const i8b h = f + g + 1;
  // A mark as stored (fixed_label of its text), without making one.
  const auto w = static_cast<std::size_t>(std::max<i8b>(width, 0));
  const auto is_mark = [w](const std::string &slot, std::string_view mark) {
    return slot.size() == w && compare_padded(slot, mark.substr(0, std::min(mark.size(), w))) == 0;
  };
  try {
    if (!FCTRLL.allocated())
      FCTRLL.allocate(1, 0);
    const i8b size = FCTRLL.ubound();
    if (h > capacity || h > size) {
      // Grown to hold h at least: the larger of capacity and size could stop short of it.
      capacity = std::max({capacity, size, h});
      FCTRLL.resize_upper(capacity);
      const std::string free_slot = fixed_label(label_not_given, width);
      for (i8b p = size + 1; p <= capacity; ++p)
        FCTRLL(p) = free_slot;
    } else if (!(is_mark(FCTRLL(h), label_not_given) || (is_mark(FCTRLL(h), label_end_mark) && g + 1 == 1))) {
      // The block is full: the labels from h on move up by S places.
      const std::string free_slot = fixed_label(label_not_given, width);
      const i8b S = (g + 1) / 2 + 10;
      const i8b old = capacity;
      capacity = old + S;
      if (FCTRLL.ubound() < capacity) {
        const i8b was = FCTRLL.ubound();
        FCTRLL.resize_upper(capacity);
        for (i8b p = was + 1; p <= capacity; ++p)
          FCTRLL(p) = free_slot;
      }
      for (i8b p = old; p >= h; --p)
        FCTRLL(p + S).swap(FCTRLL(p));
      for (i8b p = h + 1; p <= h + S - 1; ++p)
        FCTRLL(p) = free_slot;
      for (i8b u = v + 1; u <= FLLKEY.ubound(2) && FLLKEY(5, u) != 0; ++u)
        if (FLLKEY(5, u) == keyed_string_factor && FLLKEY(1, u) > f)
          FLLKEY(1, u) += S;
    }
    FCTRLL(h) = fixed_label(unquoted_label(text), width);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = capacity});
    return 0;
  }
  FLLKEY(2, v) = g + 1;
  return g + 1;
}

void label_slots::insert(std::uint64_t hash, std::string_view label, i8b level) {
  if (level <= 0 || level > static_cast<i8b>(std::numeric_limits<std::uint32_t>::max()))
    throw std::bad_alloc();
  slot s{.hash = static_cast<std::uint32_t>(hash >> 32), .level = static_cast<std::uint32_t>(level)};
  if (label.size() <= held_text) {
    std::memcpy(s.text, label.data(), label.size());
    s.text[held_text] = static_cast<char>(label.size());
  } else {
    s.text[held_text] = static_cast<char>(long_label);
  }
  if (4 * (used_ + 1) > 3 * slots_.size()) {
    std::vector<slot> grown;
    assign_large(grown, std::max<std::size_t>(64, 2 * slots_.size()));
    grown.swap(slots_);
    for (const slot &g : grown)
      if (g.level != 0)
        place(g);
  }
  place(s);
  ++used_;
}

void label_slots::place(const slot &s) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = s.hash & mask;
  while (slots_[i].level != 0)
    i = (i + 1) & mask;
  slots_[i] = s;
}

void integer_levels::insert(i8b value, i8b level) {
  constexpr i8b far = i8b{1} << 60; // values beyond keep to the hash table (no overflow of the range)
  constexpr i8b most = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t at = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(low_);
  if (at < cells_.size() && level <= most) {
    cells_[at] = static_cast<std::uint32_t>(level);
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
    return;
  }
  const bool first = cells_.empty() && outside_.empty();
  const i8b lo = first ? value : std::min(min_, value), hi = first ? value : std::max(max_, value);
  // The span is formed only inside the bounds, where it cannot overflow.
  if (lo <= -far || hi >= far || level > most || hi - lo + 1 > 8 * level + 4096) {
    outside_.emplace_back(value, level);
    try {
      sparse_.insert(static_cast<std::uint64_t>(value), level);
    } catch (const std::bad_alloc &) {
      outside_.pop_back();
      throw;
    }
    min_ = lo;
    max_ = hi;
    return;
  }
  // Room of half the span on either side: the next new range is half as wide again, so that a value
  // moves O(log) times over the whole reading.
  const i8b span = hi - lo + 1;
  const i8b size = std::max<i8b>(2 * span, 1024);
  const i8b new_low = lo - (size - span) / 2;
  std::vector<std::uint32_t> cells(static_cast<std::size_t>(size), 0);
  const auto cell = [&](i8b v) { return static_cast<std::size_t>(v - new_low); };
  for (std::size_t c = 0; c < cells_.size(); ++c)
    if (cells_[c] != 0)
      cells[cell(low_ + static_cast<i8b>(c))] = cells_[c];
  for (const auto &[v, k] : outside_)
    cells[cell(v)] = static_cast<std::uint32_t>(k);
  cells[cell(value)] = static_cast<std::uint32_t>(level);
  low_ = new_low;
  min_ = lo;
  max_ = hi;
  cells_.swap(cells);
  sparse_.clear();
  outside_.clear();
}

// ---- level_coder -------------------------------------------------------------------------------

std::span<const std::string> level_coder::labels_of(i8b v) const {
  const farray1<std::string> &L = *t_.FCTRLL;
  const i8b offset = (*t_.FLLKEY)(1, v), n = (*t_.FLLKEY)(2, v);
  if (!L.allocated() || n <= 0 || offset < 0 || offset + n > L.ubound())
    return {};
  return {L.data() + (offset + 1 - L.lbound()), static_cast<std::size_t>(n)};
}

std::span<const i8b> level_coder::values_of(i8b v) const {
  const ragged_column &c = (*t_.level_columns)(v);
  const i8b n = std::min((*t_.FLLKEY)(2, v), c.rct_size());
  return n > 0 ? std::span<const i8b>(c.values.data(), static_cast<std::size_t>(n)) : std::span<const i8b>();
}

bool level_coder::make_room(error_handler &eh, std::vector<i8b> &index, i8b m) {
  try {
    if (static_cast<i8b>(index.size()) < m)
      index.resize(static_cast<std::size_t>(m));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = m});
    return false;
  }
  return true;
}

// Levels 1..m in ascending order, equal ones in level order: what the batch merges keep. Sorted as
// (key, level) pairs in level order by a stable sort of the keys.
void level_coder::sorted_index(i8b v, factor_state &f, i8b m) {
  f.index.resize(static_cast<std::size_t>(m));
  const auto count = static_cast<std::size_t>(m);
  std::vector<std::pair<std::uint64_t, i8b>> keyed(count);
  if ((*t_.FLLKEY)(5, v) == keyed_integer_factor) {
    // The sign bit flipped: unsigned order is then the values' order.
    const std::span<const i8b> values = values_of(v);
    for (std::size_t k = 0; k < count; ++k)
      keyed[k] = {static_cast<std::uint64_t>(values[k]) ^ (std::uint64_t{1} << 63), static_cast<i8b>(k) + 1};
    stable_sort_by_key(keyed);
  } else {
    // The first eight characters, blank-padded, as a big-endian number decide most comparisons; the
    // runs of equal ones are then ordered by the whole labels, stably.
    const std::span<const std::string> labels = labels_of(v);
    for (std::size_t k = 0; k < count; ++k)
      keyed[k] = {label_prefix(labels[k]), static_cast<i8b>(k) + 1};
    stable_sort_by_key(keyed);
    for (std::size_t a = 0; a < count;) {
      std::size_t b = a + 1;
      while (b < count && keyed[b].first == keyed[a].first)
        ++b;
      if (b - a > 1)
        std::stable_sort(keyed.begin() + static_cast<std::ptrdiff_t>(a),
                         keyed.begin() + static_cast<std::ptrdiff_t>(b), [&](const auto &x, const auto &y) {
                           return compare_padded(label_at(labels, x.second), label_at(labels, y.second)) < 0;
                         });
      a = b;
    }
  }
  for (std::size_t k = 0; k < count; ++k)
    f.index[k] = keyed[k].second;
}

bool level_coder::remember(error_handler &eh, factor_state &f, i8b value, i8b level) {
  try {
    f.levels.insert(value, level);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = level});
    return false;
  }
  return true;
}

// The label is the level's stored label without trailing blanks, the text later look-ups compare.
bool level_coder::remember_label(error_handler &eh, factor_state &f, std::uint64_t hash,
                                 std::string_view label, i8b level) {
  try {
    f.label_levels.insert(hash, label, level);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = level});
    return false;
  }
  return true;
}

level_coder::factor_state &level_coder::prepare(error_handler &eh, i8b v) {
  if (static_cast<i8b>(factors_.size()) < v) {
    factors_.resize(static_cast<std::size_t>(v));
    factor_count_ = factors_.size();
  }
  factor_state &f = factors_[static_cast<std::size_t>(v - 1)];
  if (f.prepared)
    return f;
  f.prepared = true;
  const i8b n = (*t_.FLLKEY)(2, v), m = level_batch * (n / level_batch);
  const bool integers = (*t_.FLLKEY)(5, v) == keyed_integer_factor;
  if (!merges_) {
    // Keyed unless declared levels repeat.
    f.keyed = true;
    if (integers) {
      const std::span<const i8b> values = values_of(v);
      for (std::size_t k = 0; k < values.size() && f.keyed && !eh.terminate; ++k) {
        f.keyed = f.levels.find(values[k]) == 0;
        if (f.keyed)
          remember(eh, f, values[k], static_cast<i8b>(k) + 1);
      }
    } else {
      const std::span<const std::string> labels = labels_of(v);
      for (std::size_t k = 0; k < labels.size() && f.keyed && !eh.terminate; ++k) {
        const std::string_view label = rtrim_view(labels[k]);
        const std::uint64_t key = label_hash(label);
        const auto stored = [&](i8b level) { return rtrim_view(label_at(labels, level)); };
        f.keyed = f.label_levels.find(key, label, stored) == 0;
        if (f.keyed)
          remember_label(eh, f, key, label, static_cast<i8b>(k) + 1);
      }
    }
    if (f.keyed || eh.terminate)
      return f;
    f.levels.clear();
    f.label_levels.clear();
  }
  // The index of the declared levels, as the batch merges would have left it.
  const i8b have = integers ? static_cast<i8b>(values_of(v).size()) : static_cast<i8b>(labels_of(v).size());
  if (m > 0 && have >= m && make_room(eh, f.index, m))
    sorted_index(v, f, m);
  return f;
}

void level_coder::build_indexes(error_handler &eh, i8b NF) {
  const i8b fields = std::min<i8b>(NF, static_cast<i8b>(t_.field_factor_slot.size()));
  for (i8b k = 1; k <= fields && !eh.terminate; ++k) {
    const i8b v = t_.field_factor_slot[static_cast<std::size_t>(k - 1)];
    if (v >= 1 && v <= t_.keyed_factors)
      prepare(eh, v);
  }
}

std::span<const i8b> level_coder::index(i8b v) {
  if (v < 1 || v > static_cast<i8b>(factors_.size()))
    return {};
  factor_state &f = factors_[static_cast<std::size_t>(v - 1)];
  if (f.keyed) {
    const i8b m = level_batch * ((*t_.FLLKEY)(2, v) / level_batch);
    if (f.indexed != m) {
      sorted_index(v, f, m);
      f.indexed = m;
    }
  }
  return f.index;
}

i8b level_coder::code_label(error_handler &eh, std::string_view token, i8b k, i8b v) {
  farray2<i8b> &K = *t_.FLLKEY;
  factor_state &f = prepare(eh, v);
  if (eh.terminate)
    return 0;
  const std::string_view text = unquoted_label(token);
  const i8b T = static_cast<i8b>(text.size()), L = t_.width;
  const std::string_view key = text.substr(0, static_cast<std::size_t>(std::min(T, L)));
  const i8b n = K(2, v), m = level_batch * (n / level_batch);
  const std::string_view trimmed = rtrim_view(key);
  const std::uint64_t hash = f.keyed ? label_hash(trimmed) : 0;
  if (f.keyed) {
    if (const i8b found = f.label_levels.find(hash, trimmed,
                                              [&](i8b level) {
                                                const std::span<const std::string> labels = labels_of(v);
                                                return level <= static_cast<i8b>(labels.size())
                                                           ? rtrim_view(label_at(labels, level))
                                                           : std::string_view();
                                              });
        found > 0)
      return found;
  } else if (const std::span<const std::string> labels = labels_of(v); static_cast<i8b>(labels.size()) == n) {
    for (i8b level = m + 1; level <= n; ++level)
      if (compare_padded(key, label_at(labels, level)) == 0)
        return level;
    if (const i8b found = l_finda(key, m, f.index, labels); found > 0)
      return found;
  }
  if (T > L)
    eh.eht_add({.message = "Truncating label \"" + std::string(token) + "\". Reset label length with !LL" +
                           to_string_integer_i8b(T),
                .etype = ehs_warning});
  // newalpha unquotes and cuts the label itself: given `key`, a label quoted twice ("''B1''") would be
  // stored as B1 while it is looked up as 'B1', and every record would make a new level.
  const i8b level = newalpha(eh, token, K, k, *t_.FCTRLL, *t_.capacity, t_.field_factor_slot, L);
  if (level == 0 || eh.terminate)
    return 0;
  if (f.keyed) {
    const std::span<const std::string> labels = labels_of(v);
    const std::string_view stored =
        level <= static_cast<i8b>(labels.size()) ? rtrim_view(label_at(labels, level)) : std::string_view();
    if (!remember_label(eh, f, hash, stored, level))
      return 0;
  } else if (n - m == level_batch - 1) {
    if (!make_room(eh, f.index, m + level_batch))
      return 0;
    l_sorta(eh, level_batch, m, f.index, labels_of(v));
  }
  return level;
}

i8b level_coder::code_integer(error_handler &eh, std::string_view token, i8b v, bool &bad) {
  bad = false;
  const std::string_view t = rtrim_view(token);
  i8b value = 0;
  if (t.empty() || t.size() > 11 || (t.size() == 10 && t.substr(0, 4) > "2147")) {
    bad = true;
    return 0;
  }
  const std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    bad = true;
    return 0;
  }
  factor_state &f = prepare(eh, v);
  if (eh.terminate)
    return 0;
  farray2<i8b> &K = *t_.FLLKEY;
  ragged_column &column = (*t_.level_columns)(v);
  const i8b n = K(2, v), m = level_batch * (n / level_batch);
  if (f.keyed) {
    if (const i8b found = f.levels.find(value); found > 0)
      return found;
  } else if (const std::span<const i8b> values = values_of(v); static_cast<i8b>(values.size()) == n) {
    for (i8b level = m + 1; level <= n; ++level)
      if (values[static_cast<std::size_t>(level - 1)] == value)
        return level;
    if (const i8b found = l_findi(value, m, f.index, values); found > 0)
      return found;
  }
  i8b count = n;
  column.rct_insert_integer_i8b_indx(eh, value, count, true);
  if (eh.terminate)
    return 0;
  K(2, v) = count;
  if (f.keyed) {
    if (!remember(eh, f, value, count))
      return 0;
  } else if (n - m == level_batch - 1) {
    if (!make_room(eh, f.index, m + level_batch))
      return 0;
    l_sorti(eh, level_batch, m, f.index, values_of(v));
  }
  return count;
}

} // namespace ondrel
