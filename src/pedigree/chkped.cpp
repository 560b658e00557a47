// Pedigree checks and recoding of the A-inverse object.
//
// Every identity text goes once through a hash table keyed by the text without its trailing blanks;
// only the base parents, the texts named in warnings and the duplicates are sorted. That gives the
// codes and messages of sorting the parent columns, the rows and the combined list, without sorting
// millions of texts. The one thing such sorts leave to the tie order of sat_sort is which of several
// spellings of a base parent (the same text with different trailing blanks in one parent column)
// names it: only then is that column sorted as get_unique_sorted_vals does.
#include "pedigree/ainverse.hpp"

#include "foundation/fetch_line.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "pedigree/pedigree_detail.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace ondrel {

namespace {

using ainverse_detail::text_column;
using pedigree_detail::at;
using pedigree_detail::text_of;

// ismissing with the user's codes in a hash set.
class missing_codes {
public:
  explicit missing_codes(const string_array &mv) {
    for (i8b k = 1; k <= mv.sat_size(); ++k)
      codes_.insert(rtrim_view(text_of(mv, k)));
  }
  bool operator()(std::string_view text) const {
    const std::string_view t = rtrim_view(text);
    return t.empty() || t == "0" || t == "nan" || t == "NA" || (!codes_.empty() && codes_.contains(t));
  }

private:
  std::unordered_set<std::string_view> codes_;
};

// One distinct identity text, one cache line: the first bytes of the text are kept in the entry, so
// that telling texts apart rarely reads the text itself.
struct alignas(64) identity {
  std::string_view text; // without trailing blanks
  char head[16] = {};    // its first 16 bytes
  i8b row = 0;           // its first input row, 0 for a base parent
  i8b code = 0;
  std::int32_t male_length = -1;   // length as first met in the male column, -1 when not a male parent
  std::int32_t female_length = -1; // the same for the female column
  bool male_spellings = false;     // the male column holds it with different trailing blanks
  bool female_spellings = false;   // the same for the female column

  bool is_male() const { return male_length >= 0; }
  bool is_female() const { return female_length >= 0; }
  bool holds(std::string_view t) const {
    if (t.size() != text.size())
      return false;
    const std::size_t h = std::min<std::size_t>(t.size(), sizeof head);
    return std::memcmp(head, t.data(), h) == 0 &&
           (t.size() <= sizeof head || std::memcmp(text.data() + h, t.data() + h, t.size() - h) == 0);
  }
};

// Open addressing over the texts' hashes; a slot holds the hash's upper half and an index into `ids`.
// The caller fetches slots and entries a few look-ups ahead (prefetch_slot, prefetch_entry), so that
// the cache misses of a table of millions of texts overlap.
class identity_table {
public:
  explicit identity_table(std::size_t expected) {
    std::size_t cap = 1024;
    while (cap < 2 * expected)
      cap *= 2;
    assign_large(slots_, cap, slot{});
    reserve_large(ids, expected);
  }
  static std::uint64_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
  // Fetches the slot of a hash, and the entry it names, ahead of a look-up.
  void prefetch_slot(std::uint64_t h) const { fetch_line(&slots_[h & (slots_.size() - 1)]); }
  void prefetch_entry(std::uint64_t h) const {
    const slot &s = slots_[h & (slots_.size() - 1)];
    if (s.index != empty && s.index < ids.size())
      fetch_line(&ids[s.index]);
  }
  // The index of the identity with this text (trailing blanks removed) and hash, added when new.
  i8b find_or_add(std::string_view text, std::uint64_t h) {
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t p = h & mask;; p = (p + 1) & mask) {
      slot &s = slots_[p];
      if (s.index == empty) {
        if (ids.size() >= INT32_MAX)
          throw std::length_error("identity table"); // two thousand million texts: out of memory
        s = {tag, static_cast<std::uint32_t>(ids.size())};
        identity &x = ids.emplace_back();
        x.text = text;
        std::memcpy(x.head, text.data(), std::min(text.size(), sizeof x.head));
        if (2 * ids.size() > slots_.size())
          grow();
        return static_cast<i8b>(ids.size()) - 1;
      }
      if (s.tag == tag && ids[s.index].holds(text))
        return s.index;
    }
  }

  std::vector<identity> ids;

private:
  static constexpr std::uint32_t empty = 0xffffffffU;
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = empty;
  };
  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    assign_large(slots_, 2 * old.size(), slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const slot &s : old) {
      if (s.index == empty)
        continue;
      std::size_t p = hash(ids[s.index].text) & mask;
      while (slots_[p].index != empty)
        p = (p + 1) & mask;
      slots_[p] = s;
    }
  }
  std::vector<slot> slots_;
};

void note_spelling(std::int32_t &length, bool &spellings, std::string_view raw) {
  const auto len = static_cast<std::int32_t>(std::min<std::size_t>(raw.size(), INT32_MAX));
  if (length < 0)
    length = len;
  else if (length != len)
    spellings = true;
}

bool text_less(std::string_view a, std::string_view b) {
  return compare_padded(a, b) < 0;
}

void error(error_handler &eh, const std::string &message) {
  eh.eht_add({.message = message, .etype = ehs_error, .terminate = true});
}

// The base parent's text as the parent column that names it spells it (the male column first).
class base_parent_spelling {
public:
  base_parent_spelling(error_handler &eh, const text_column &male, const text_column &female, i8b m,
                       const string_array &mv)
      : eh_(eh), male_(male), female_(female), m_(m), mv_(mv) {}

  std::string operator()(const identity &p) {
    const bool from_male = p.is_male();
    const std::size_t length = static_cast<std::size_t>(from_male ? p.male_length : p.female_length);
    if (!(from_male ? p.male_spellings : p.female_spellings))
      return std::string(p.text) + std::string(length - p.text.size(), ' ');
    // Several spellings: the one the sorted column keeps first.
    string_array &unique = from_male ? male_unique_ : female_unique_;
    if (!unique.sat_is_used()) {
      string_array copy;
      i8b count = 0;
      get_unique_sorted_vals(eh_, m_, (from_male ? male_ : female_).strings(eh_, copy), count, unique, mv_);
    }
    const i8b k = unique.sat_find(p.text, {}, true);
    return k > 0 ? std::string(text_of(unique, k)) : std::string(p.text);
  }

private:
  error_handler &eh_;
  const text_column &male_;
  const text_column &female_;
  i8b m_;
  const string_array &mv_;
  string_array male_unique_, female_unique_;
};

// Identities go back to the host as one block of NUL-ended texts: a NUL inside one would split it.
bool identities_without_nul(error_handler &eh, const text_column &id, const text_column &male,
                            const text_column &female, i8b m) {
  const std::array<std::pair<const text_column *, const char *>, 3> columns{
      {{&id, "The identity of individual "},
       {&male, "The male parent of individual "},
       {&female, "The female parent of individual "}}};
  for (i8b i = 1; i <= m; ++i)
    for (const auto &[column, what] : columns)
      if (const std::size_t k = (*column)(i).find('\0'); k != std::string_view::npos) {
        error(eh, what + to_string_integer_i8b(i) + " holds a NUL character at position " +
                      to_string_integer_i8b(static_cast<i8b>(k) + 1) + ".");
        return false;
      }
  return true;
}

void recode(error_handler &eh, const text_column &id, const text_column &male, const text_column &female,
            const farray1<wp> &fgen, const farray1<i8b> &sex, i8b m, const string_array &mv, wp fgen2,
            bool bee, i8b G, tainverse &record) {
  const missing_codes missing(mv);
  identity_table table(at(m) + at(m) / 4 + 16);
  // Per row: the index of its identity, -1 missing; four bytes each, as fresh memory costs its zeroing.
  std::vector<std::int32_t> id_of, male_of, female_of;
  assign_large(id_of, at(m) + 1, std::int32_t{-1});
  assign_large(male_of, at(m) + 1, std::int32_t{-1});
  assign_large(female_of, at(m) + 1, std::int32_t{-1});
  std::string_view duplicate;
  bool has_duplicate = false;
  // The texts of row i (identity, male, female) are keys 3(i-1) .. 3(i-1)+2. Each key's slot is
  // fetched `ahead` keys before its look-up and the entry its slot names half as far ahead, so that
  // the cache misses of a table of millions of texts overlap.
  constexpr i8b ahead = 32;
  struct key {
    std::string_view raw, text;
    std::uint64_t hash = 0;
    bool known = false;
  };
  std::array<key, 2 * ahead> ring;
  const std::array<const text_column *, 3> columns{&id, &male, &female};
  const i8b total = 3 * m;
  auto load = [&](i8b t) {
    key &k = ring[at(t % (2 * ahead))];
    k.raw = (*columns[at(t % 3)])(t / 3 + 1);
    k.known = !missing(k.raw);
    if (k.known) {
      k.text = rtrim_view(k.raw);
      k.hash = identity_table::hash(k.text);
      table.prefetch_slot(k.hash);
    }
  };
  for (i8b t = 0; t < std::min(ahead, total); ++t)
    load(t);
  for (i8b t = 0; t < total; ++t) {
    if (t + ahead < total)
      load(t + ahead);
    if (t + ahead / 2 < total && ring[at((t + ahead / 2) % (2 * ahead))].known)
      table.prefetch_entry(ring[at((t + ahead / 2) % (2 * ahead))].hash);
    const key &k = ring[at(t % (2 * ahead))];
    if (!k.known)
      continue;
    const i8b i = t / 3 + 1;
    const i8b e = table.find_or_add(k.text, k.hash);
    identity &x = table.ids[at(e)];
    switch (t % 3) {
    case 0:
      id_of[at(i)] = static_cast<std::int32_t>(e);
      if (x.row == 0) {
        x.row = i;
      } else if (!has_duplicate || text_less(x.text, duplicate)) {
        duplicate = x.text;
        has_duplicate = true;
      }
      break;
    case 1:
      male_of[at(i)] = static_cast<std::int32_t>(e);
      note_spelling(x.male_length, x.male_spellings, k.raw);
      break;
    default:
      female_of[at(i)] = static_cast<std::int32_t>(e);
      note_spelling(x.female_length, x.female_spellings, k.raw);
    }
  }
  std::vector<identity> &ids = table.ids;
  auto group_name = [&](i8b k) { return ids[at(k)].row >= 1 && ids[at(k)].row <= G; };

  // Texts in both parent columns, in ascending order.
  if (!bee) {
    std::vector<i8b> both;
    for (std::size_t k = 0; k < ids.size(); ++k)
      if (ids[k].is_male() && ids[k].is_female() && !group_name(static_cast<i8b>(k)))
        both.push_back(static_cast<i8b>(k));
    std::sort(both.begin(), both.end(),
              [&](i8b a, i8b b) { return text_less(ids[at(a)].text, ids[at(b)].text); });
    for (i8b k : both)
      eh.eht_add({.message = std::string(ids[at(k)].text) + " is both a male and female parent.",
                  .etype = ehs_warning});
  }

  for (i8b i = 1; i <= m; ++i) {
    const i8b k = id_of[at(i)];
    if (k < 0)
      return error(eh, "One of the pedigree ids is missing at row " + to_string_integer_i8b(i) + ".");
    const std::string name(ids[at(k)].text);
    if (male_of[at(i)] == k)
      return error(eh, name + " cannot be its own male parent.");
    if (female_of[at(i)] == k)
      return error(eh, name + " cannot be its own female parent.");
    if (male_of[at(i)] >= 0 && male_of[at(i)] == female_of[at(i)] && !group_name(male_of[at(i)]))
      eh.eht_add({.message = name + " has " + std::string(male(i)) + " as both male and female parent.",
                  .etype = ehs_warning});
  }
  if (has_duplicate)
    return error(eh, std::string(duplicate) + " occurs more than once in the pedigree.");

  record.selfing_levels = fgen.allocated();
  if (sex.allocated()) {
    if (fgen.allocated())
      return error(eh, "Only one of selfing_levels and gender can be set.");
    record.gender = true;
    for (i8b i = 1; i <= m; ++i) {
      const identity &x = ids[at(id_of[at(i)])];
      if (sex(i) == 0 && x.is_female())
        return error(eh, std::string(x.text) + " has sex=male but is a female parent.");
      if (sex(i) == 1 && x.is_male())
        return error(eh, std::string(x.text) + " has sex=female but is a male parent.");
    }
  }

  // Codes: the base parents in ascending text order, then the rows in input order.
  std::vector<i8b> base;
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (ids[k].row == 0)
      base.push_back(static_cast<i8b>(k));
  std::sort(base.begin(), base.end(),
            [&](i8b a, i8b b) { return text_less(ids[at(a)].text, ids[at(b)].text); });
  const i8b B = static_cast<i8b>(base.size());
  const i8b u = B + m;
  for (i8b c = 1; c <= B; ++c)
    ids[at(base[at(c - 1)])].code = c;
  for (i8b i = 1; i <= m; ++i)
    ids[at(id_of[at(i)])].code = B + i;

  record.uid.sat_resize(eh, u);
  if (eh.terminate)
    return;
  record.pedigree.allocate(1, u, 1, 3);
  const bool values = record.selfing_levels || record.gender;
  if (values)
    record.level_or_sex.allocate(1, u);
  base_parent_spelling spelling(eh, male, female, m, mv);
  for (i8b c = 1; c <= B; ++c) {
    const identity &p = ids[at(base[at(c - 1)])];
    record.uid.elements(c).text = spelling(p);
    record.pedigree(c, 1) = c;
    if (record.selfing_levels)
      record.level_or_sex(c) = fgen2;
    else if (record.gender)
      record.level_or_sex(c) = p.is_male() ? 1.0 : 2.0;
  }
  auto code_of = [&](i8b k) { return k < 0 ? i8b{0} : ids[at(k)].code; };
  for (i8b i = 1; i <= m; ++i) {
    const i8b c = B + i;
    record.uid.elements(c).text = std::string(id(i));
    record.pedigree(c, 1) = c;
    record.pedigree(c, 2) = code_of(male_of[at(i)]);
    record.pedigree(c, 3) = code_of(female_of[at(i)]);
    if (record.selfing_levels)
      record.level_or_sex(c) = fgen(i);
    else if (record.gender)
      record.level_or_sex(c) = static_cast<wp>(sex(i) + 1);
  }
  record.n = u;
}

} // namespace

bool ismissing(std::string_view text, const string_array &mv) {
  if (is_blank(text))
    return true;
  if (equal_trimmed(text, "0") || equal_trimmed(text, "nan") || equal_trimmed(text, "NA"))
    return true;
  return mv.sat_size() > 0 && mv.sat_find(text) > 0;
}

void get_unique_sorted_vals(error_handler &eh, i8b k, const string_array &values, i8b &count,
                            string_array &unique, const string_array &mv) {
  eht_scope scope(eh, "GET_UNIQUE_VALS");
  unique.sat_empty();
  count = 0;
  string_array known;
  i8b n = 0;
  for (i8b j = 1; j <= k; ++j) {
    const std::string_view t = text_of(values, j);
    if (!ismissing(t, mv)) {
      known.sat_set(eh, t, &n);
      if (eh.terminate)
        return;
    }
  }
  if (n == 0)
    return;
  known.sat_sort({}, n);
  for (i8b j = 1; j <= n; ++j) {
    const std::string_view t = text_of(known, j);
    if (count > 0 && equal_trimmed(t, text_of(unique, count)))
      continue;
    unique.sat_set(eh, t, &count);
    if (eh.terminate)
      return;
  }
}

const string_array &text_column::strings(error_handler &eh, string_array &copy) const {
  if (strings_ != nullptr)
    return *strings_;
  copy.sat_resize(eh, size_);
  for (i8b i = 1; i <= copy.sat_size(); ++i)
    copy.elements(i).text.emplace((*this)(i));
  return copy;
}

void chkped(error_handler &eh, const string_array &id, const string_array &male, const string_array &female,
            const farray1<wp> &fgen, const farray1<i8b> &sex, i8b m, const string_array &mv, wp fgen2,
            bool bee, i8b G, tainverse &record) {
  ainverse_detail::chkped(eh, id, male, female, fgen, sex, m, mv, fgen2, bee, G, record);
}

void ainverse_detail::chkped(error_handler &eh, const text_column &id, const text_column &male,
                             const text_column &female, const farray1<wp> &fgen, const farray1<i8b> &sex,
                             i8b m, const string_array &mv, wp fgen2, bool bee, i8b G, tainverse &record) {
  record = tainverse{};
  eht_scope scope(eh, "CHKPED");
  if (m < 0 || id.size() < m || male.size() < m || female.size() < m ||
      (fgen.allocated() && (fgen.lbound() > 1 || fgen.ubound() < m)) ||
      (sex.allocated() && (sex.lbound() > 1 || sex.ubound() < m))) {
    eh.eht_add({.message = "the pedigree arrays hold fewer than " + to_string_integer_i8b(m) + " rows",
                .etype = ehs_internal});
    return;
  }
  if (G > m)
    return error(eh, "The number of groups (" + to_string_integer_i8b(G) +
                         ") is larger than the number of individuals (" + to_string_integer_i8b(m) + ").");
  if (!identities_without_nul(eh, id, male, female, m))
    return;
  try {
    recode(eh, id, male, female, fgen, sex, m, mv, fgen2, bee, std::max<i8b>(G, 0), record);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 3 * m});
  } catch (const std::length_error &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 3 * m});
  }
  if (eh.terminate)
    return;
  sortped(eh, record.uid, record.pedigree, record.level_or_sex);
  if (eh.terminate)
    return;
  record.inverted = false;
}

} // namespace ondrel
