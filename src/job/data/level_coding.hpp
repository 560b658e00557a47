// Level coding while a text data file is read: the labels (or supplied integer values) of a keyed factor
// become level numbers 1, 2, 3 ... in the order of first appearance, after any declared in advance.
//
// Each keyed factor keeps a sort index over its levels, extended in batches of 17: the index covers
// levels 1..m with m = 17 * floor(n / 17) in ascending order of their labels (values), equal ones in
// level order; the tail m+1..n is searched one by one. Labels compare as blank-padded texts.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/key_slots.hpp"
#include "foundation/kinds.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

struct error_handler;
struct ragged_column;

inline constexpr i8b level_batch = 17;

// l_finda: the level whose label equals `key` among the first m indexed labels, 0 when none.
// `labels` holds the factor's labels from level 1.
i8b l_finda(std::string_view key, i8b m, std::span<const i8b> index, std::span<const std::string> labels);
// l_findi: the same for integer values (`values` from level 1).
i8b l_findi(i8b key, i8b m, std::span<const i8b> index, std::span<const i8b> values);

// l_sorta / l_sorti: extend the index from m to m + b entries by merging in levels m+1..m+b; the index
// must have room for m + b entries. Old entries stay in front of equal new ones. A scratch list that
// cannot be had is an allocation failure (-999) and leaves the index as it was.
void l_sorta(error_handler &eh, i8b b, i8b m, std::span<i8b> index, std::span<const std::string> labels);
void l_sorti(error_handler &eh, i8b b, i8b m, std::span<i8b> index, std::span<const i8b> values);

// newalpha: appends `text` as the next level of the keyed factor that field k codes; FLLKEY row 2 of
// that factor grows by 1 and the new count is returned (0 after a failure, the handler terminated).
// A label in matching quotes (at least 3 characters) is stored without them; labels are `width` wide.
i8b newalpha(error_handler &eh, std::string_view text, farray2<i8b> &FLLKEY, i8b k,
             farray1<std::string> &FCTRLL, i8b &capacity, std::span<const i2b> field_factor_slot, i8b width);

// The text a token is looked up by, the form newalpha stores: a token in matching quotes without them.
std::string_view unquoted_label(std::string_view token);

// A label of at most 16 characters as two words, its first character the lowest byte of `low`, zeros
// past its characters: the form label look-ups hash and compare.
struct short_label {
  std::uint64_t low = 0, high = 0;
  std::size_t size = 0;
};

// The words of `label` (at most 16 characters); `room`: the characters readable from its first (16 or
// more: two whole words are read and the characters past the label masked off).
[[gnu::always_inline]] inline short_label short_label_words(std::string_view label, std::size_t room) {
  short_label w{.size = label.size()};
  if (room >= 16) {
    std::memcpy(&w.low, label.data(), 8);
    std::memcpy(&w.high, label.data() + 8, 8);
    const std::size_t n = label.size();
    if (n < 8) {
      w.low &= (std::uint64_t{1} << (8 * n)) - 1;
      w.high = 0;
    } else if (n < 16) {
      w.high &= (std::uint64_t{1} << (8 * (n - 8))) - 1;
    }
  } else {
    char text[16] = {};
    std::memcpy(text, label.data(), label.size());
    std::memcpy(&w.low, text, 8);
    std::memcpy(&w.high, text + 8, 8);
  }
  return w;
}

// A label's key in the look-up table: the hash of its text without trailing blanks, mixed so that its
// upper half alone chooses a slot. A short label (most are) is mixed from its two words in place of a
// call of the general string hash: one 128-bit product of the words, its halves folded, so that every
// character reaches the upper half. Neither factor is zero: the constants' top bytes are no text.
inline std::uint64_t label_hash(const short_label &w) {
  const unsigned __int128 p = static_cast<unsigned __int128>(w.low ^ 0x9e3779b97f4a7c15ULL) *
                              ((w.high + w.size) ^ 0xc2b2ae3d27d4eb4fULL);
  return static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p);
}
std::uint64_t label_hash(std::string_view trimmed);

// The tables the coding reads and extends for one job's data reading.
struct level_coding_tables {
  farray2<i8b> *FLLKEY = nullptr;
  farray1<std::string> *FCTRLL = nullptr;
  i8b *capacity = nullptr; // label slots of FCTRLL in use
  std::span<const i2b> field_factor_slot;
  farray1<ragged_column> *level_columns = nullptr; // integer level values per keyed factor
  i8b width = 24;                                  // label length L
  i8b keyed_factors = 0;
};

// A hash table from labels to levels. A label of up to 23 characters (without trailing blanks) is held
// in its slot, so that a look-up reads one slot and not the label table too; a longer one is compared
// where the caller keeps it (`stored`, the level's label without trailing blanks). Slots are 32 bytes:
// the fresh memory of the table's growth costs as much as its look-ups.
class label_slots {
public:
  template <class Stored> i8b find(std::uint64_t hash, std::string_view label, Stored stored) const {
    return probe(hash, [&](const slot &s) {
      const auto held = static_cast<unsigned char>(s.text[held_text]);
      return held == long_label ? stored(s.level) == label
                                : held == label.size() && std::memcmp(s.text, label.data(), held) == 0;
    });
  }
  // The same for a label of at most 16 characters, compared a word at a time.
  [[gnu::always_inline]] i8b find_short(std::uint64_t hash, const short_label &label) const {
    return probe(hash, [&](const slot &s) {
      if (static_cast<unsigned char>(s.text[held_text]) != label.size)
        return false;
      std::uint64_t low = 0, high = 0;
      std::memcpy(&low, s.text, 8);
      std::memcpy(&high, s.text + 8, 8);
      return low == label.low && high == label.high;
    });
  }
  // Asks for the first slot a look-up of `hash` reads to be brought to the cache.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty())
      __builtin_prefetch(slots_.data() + ((hash >> 32) & (slots_.size() - 1)));
  }
  // Stores `level` (> 0) with its label under `hash`; may throw std::bad_alloc (also for a level beyond
  // 32 bits), leaving the table as it was.
  void insert(std::uint64_t hash, std::string_view label, i8b level);
  void clear() {
    slots_.clear();
    used_ = 0;
  }

private:
  static constexpr std::size_t held_text = 23; // text[held_text]: the length held, or long_label
  static constexpr unsigned char long_label = 0xff;
  struct slot {
    std::uint32_t hash = 0; // the upper half of the label's hash, which also chooses the slot
    std::uint32_t level = 0;
    char text[held_text + 1] = {};
  };
  std::vector<slot> slots_; // a power of two, at most three quarters in use
  std::size_t used_ = 0;
  void place(const slot &s);
  // Walks the slots of `hash` from the one its upper half chooses to the first empty one: the level of
  // the first slot of that hash whose label `same` accepts, or 0.
  template <class Same> [[gnu::always_inline]] i8b probe(std::uint64_t hash, Same same) const {
    if (slots_.empty())
      return 0;
    const std::size_t mask = slots_.size() - 1;
    const auto upper = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = upper & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (s.level == 0)
        return 0;
      if (s.hash == upper && same(s))
        return s.level;
    }
  }
};

// Integer values to levels. Values within a range are held densely, one cell per value (its level, or
// 0), so that the identifiers of a file, commonly numbered closely, are found by one read of a small
// table; others go to a hash table. The range covers all values stored, with room around them, once
// they span at most 8 values per level (plus 4096): its cells then take no more memory than the
// hash table would.
class integer_levels {
public:
  [[gnu::always_inline]] i8b find(i8b value) const {
    const std::uint64_t at = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(low_);
    return at < cells_.size() ? cells_[at] : sparse_.find(static_cast<std::uint64_t>(value));
  }
  // Asks for the cell of `value` to be brought to the cache ahead of its look-up.
  void prefetch(i8b value) const {
    const std::uint64_t at = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(low_);
    if (at < cells_.size())
      __builtin_prefetch(cells_.data() + at);
  }
  // Stores `level` (> 0) for `value` (not yet stored). May throw std::bad_alloc, leaving the table as
  // it was.
  void insert(i8b value, i8b level);
  void clear() {
    low_ = 0;
    cells_.clear();
    sparse_.clear();
    outside_.clear();
  }

private:
  i8b low_ = 0;           // the value of cells_[0]
  i8b min_ = 0, max_ = 0; // of the values stored (none: cells_ and outside_ empty)
  std::vector<std::uint32_t> cells_;
  key_slots sparse_;                         // values outside the range
  std::vector<std::pair<i8b, i8b>> outside_; // the same as (value, level), for a growing range
};

// Level look-ups of the keyed factors of one data reading. By default a factor's levels are found
// through a hash of its labels (values), and its sort index is made when asked for: the codes, the
// messages and the index are those of the batch merges, which the coder uses instead (`merges`) and
// for a factor whose declared labels repeat one another (there the search decides which level an
// equal label finds).
class level_coder {
public:
  explicit level_coder(level_coding_tables t, bool merges = false) : t_(t), merges_(merges) {}

  // On record 1: the index of every keyed factor coded by fields 1..NF that has 17 or more declared
  // levels (labels, or integer values, ordered as the batch merge orders them).
  void build_indexes(error_handler &eh, i8b NF);
  // The level of an alphanumeric token in field k (keyed factor v); a new label is appended (with the
  // truncation warning when it is longer than the label length). 0 after a failure (handler terminated).
  i8b code_label(error_handler &eh, std::string_view token, i8b k, i8b v);
  // The level of an integer token of keyed factor v; 0 with `bad` set when the token is no integer of
  // at most 11 characters (of 10, not above "2147" in its first four); 0 after a failure.
  i8b code_integer(error_handler &eh, std::string_view token, i8b v, bool &bad);
  // The level code_integer gives integer `value` of keyed factor v when its look-up table holds it
  // already, 0 when code_integer has to decide.
  [[gnu::always_inline]] i8b known_integer(i8b v, i8b value) const {
    if (static_cast<std::uint64_t>(v - 1) >= factor_count_)
      return 0;
    const factor_state &f = factors_[static_cast<std::size_t>(v - 1)];
    return f.keyed ? f.levels.find(value) : 0;
  }
  // The level code_label gives a label of at most 16 characters (no quotes, no trailing blanks) of keyed
  // factor v when its look-up table holds it already, 0 when code_label has to decide.
  [[gnu::always_inline]] i8b known_label(i8b v, std::uint64_t hash, const short_label &label) const {
    if (static_cast<std::uint64_t>(v - 1) >= factor_count_ || static_cast<i8b>(label.size) > t_.width)
      return 0;
    const factor_state &f = factors_[static_cast<std::size_t>(v - 1)];
    return f.keyed ? f.label_levels.find_short(hash, label) : 0;
  }
  void prefetch_label(i8b v, std::uint64_t hash) const {
    if (static_cast<std::uint64_t>(v - 1) < factor_count_ && factors_[static_cast<std::size_t>(v - 1)].keyed)
      factors_[static_cast<std::size_t>(v - 1)].label_levels.prefetch(hash);
  }
  // Brings the look-up of `value` of keyed factor v to the cache (a hint: nothing else changes).
  void prefetch_integer(i8b v, i8b value) const {
    if (static_cast<std::uint64_t>(v - 1) < factor_count_ && factors_[static_cast<std::size_t>(v - 1)].keyed)
      factors_[static_cast<std::size_t>(v - 1)].levels.prefetch(value);
  }

  // The sort index of keyed factor v: levels 1..17 * floor(n / 17) in ascending order of their labels
  // (values), equal ones in level order.
  std::span<const i8b> index(i8b v);

private:
  struct factor_state {
    bool prepared = false;
    bool keyed = false;       // hash look-ups; the index is made on request (set once prepared)
    std::vector<i8b> index;   // merges: kept up to date
    i8b indexed = 0;          // keyed: the levels `index` was made for
    integer_levels levels;    // keyed: an integer's value to its level
    label_slots label_levels; // keyed: a label to its level
  };
  factor_state &prepare(error_handler &eh, i8b v);
  bool make_room(error_handler &eh, std::vector<i8b> &index, i8b m);
  bool remember(error_handler &eh, factor_state &f, i8b value, i8b level);
  bool remember_label(error_handler &eh, factor_state &f, std::uint64_t hash, std::string_view label,
                      i8b level);
  void sorted_index(i8b v, factor_state &f, i8b m);
  std::span<const std::string> labels_of(i8b v) const;
  std::span<const i8b> values_of(i8b v) const;

  level_coding_tables t_;
  bool merges_ = false;
  std::vector<factor_state> factors_; // per keyed factor v - 1
  // factors_.size(), kept: every look-up tests it, and the vector's own size divides by the state's
  // size, which is no power of two.
  std::size_t factor_count_ = 0;
};

} // namespace ondrel
