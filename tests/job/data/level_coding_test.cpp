// Level coding while data are read: labels and integer values become levels in order of first
// appearance, the sort index covers 17 * floor(n / 17) levels in stable ascending order, new labels go
// into the factor's block of the label table (which grows and shifts later blocks when full).
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_coding.hpp"
#include "matrices/data_store_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace level_coding_test {
namespace {

constexpr i8b W = 8; // label width of the fixtures

// Keyed factors coded by fields 1..K: factor v of `kinds[v-1]` with `declared[v-1]` labels (kind 1,
// "L1", "L2", ...) or integer values (kind 2, 10, 20, ...) given in advance, laid out as the job does.
struct coding_fixture {
  farray2<i8b> FLLKEY;
  farray1<std::string> FCTRLL;
  i8b capacity = 0;
  std::vector<i2b> slots;
  farray1<ragged_column> columns;
  error_handler eh;

  i8b width = W;

  coding_fixture(const std::vector<i8b> &kinds, const std::vector<i8b> &declared, i8b label_width = W)
      : width(label_width) {
    const i8b K = static_cast<i8b>(kinds.size());
    FLLKEY.allocate(1, 5, 1, K + 1);
    FLLKEY.fill(0);
    columns.allocate(1, K);
    i8b offset = 0;
    for (i8b v = 1; v <= K; ++v) {
      slots.push_back(static_cast<i2b>(v));
      FLLKEY(2, v) = declared[v - 1];
      FLLKEY(4, v) = v;
      FLLKEY(5, v) = kinds[v - 1];
      if (kinds[v - 1] == keyed_string_factor) {
        FLLKEY(1, v) = offset;
        offset += declared[v - 1] + 1;
      } else {
        i8b n = 0;
        for (i8b k = 1; k <= declared[v - 1]; ++k)
          columns(v).rct_insert_integer_i8b_indx(eh, 10 * k, n, true);
      }
    }
    FCTRLL.allocate(1, offset, fixed_label(label_not_given, width));
    for (i8b v = 1; v <= K; ++v)
      if (kinds[v - 1] == keyed_string_factor) {
        for (i8b k = 1; k <= declared[v - 1]; ++k)
          FCTRLL(FLLKEY(1, v) + k) = fixed_label("L" + std::to_string(k), width);
        FCTRLL(FLLKEY(1, v) + declared[v - 1] + 1) = fixed_label(label_end_mark, width);
      }
    capacity = offset;
    FLLKEY(1, K + 1) = offset;
  }
  level_coding_tables tables() {
    return {.FLLKEY = &FLLKEY,
            .FCTRLL = &FCTRLL,
            .capacity = &capacity,
            .field_factor_slot = slots,
            .level_columns = &columns,
            .width = width,
            .keyed_factors = static_cast<i8b>(slots.size())};
  }
  std::string label(i8b v, i8b level) const { return FCTRLL(FLLKEY(1, v) + level); }
};

// The index as it must be: levels 1..17 * floor(n / 17) stably sorted by `less`.
template <class Less> std::vector<i8b> expected_index(i8b n, Less less) {
  std::vector<i8b> e(static_cast<std::size_t>(level_batch * (n / level_batch)));
  for (std::size_t i = 0; i < e.size(); ++i)
    e[i] = static_cast<i8b>(i) + 1;
  std::stable_sort(e.begin(), e.end(), less);
  return e;
}

std::vector<i8b> used(std::span<const i8b> index, i8b n) {
  const auto m = static_cast<std::size_t>(level_batch * (n / level_batch));
  return std::vector<i8b>(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(std::min(m, index.size())));
}

TEST(LevelCoding, LabelsInOrderOfFirstAppearanceAndTheFirstMerge) {
  coding_fixture fx({keyed_string_factor}, {0});
  level_coder coder(fx.tables());
  coder.build_indexes(fx.eh, 1);
  EXPECT_EQ(coder.code_label(fx.eh, "b", 1, 1), 1);
  EXPECT_EQ(coder.code_label(fx.eh, "a", 1, 1), 2);
  EXPECT_EQ(coder.code_label(fx.eh, "c", 1, 1), 3);
  EXPECT_EQ(coder.code_label(fx.eh, "a", 1, 1), 2);
  // 16 levels: nothing indexed, every look-up scans the tail.
  const std::string more = "zyxwvutsrqpon";
  for (std::size_t k = 0; k < more.size(); ++k)
    EXPECT_EQ(coder.code_label(fx.eh, std::string(1, more[k]), 1, 1), static_cast<i8b>(k) + 4);
  EXPECT_EQ(fx.FLLKEY(2, 1), 16);
  EXPECT_TRUE(used(coder.index(1), 16).empty());
  // The 17th level merges levels 1..17 into the index in ascending label order; the 18th is tail.
  EXPECT_EQ(coder.code_label(fx.eh, "m", 1, 1), 17);
  const auto by_label = [&](i8b a, i8b b) { return fx.label(1, a) < fx.label(1, b); };
  EXPECT_EQ(used(coder.index(1), 17), expected_index(17, by_label));
  EXPECT_EQ(coder.code_label(fx.eh, "aa", 1, 1), 18);
  EXPECT_EQ(used(coder.index(1), 18).size(), 17u);
  for (i8b level = 1; level <= 18; ++level)
    EXPECT_EQ(coder.code_label(fx.eh, rtrim_view(fx.label(1, level)), 1, 1), level);
  EXPECT_FALSE(fx.eh.terminate);
  EXPECT_EQ(fx.eh.message_count, 0);
}

// 40 declared labels: 34 indexed on record 1, the last 6 found in the tail; a long token is cut with
// one warning and a token differing only beyond the label width gets the same level; a quoted token
// finds its level again by the text between the quotes.
TEST(LevelCoding, DeclaredLabelsTruncationAndQuotes) {
  coding_fixture fx({keyed_string_factor}, {40});
  level_coder coder(fx.tables());
  coder.build_indexes(fx.eh, 1);
  ASSERT_EQ(coder.index(1).size(), 34u);
  const auto by_label = [&](i8b a, i8b b) { return fx.label(1, a) < fx.label(1, b); };
  EXPECT_EQ(used(coder.index(1), 40), expected_index(40, by_label));
  for (i8b k : {1, 7, 34, 35, 40})
    EXPECT_EQ(coder.code_label(fx.eh, "L" + std::to_string(k), 1, 1), k);
  EXPECT_EQ(fx.eh.message_count, 0);

  EXPECT_EQ(coder.code_label(fx.eh, "ABCDEFGHxyzzy", 1, 1), 41); // L + 5 characters
  ASSERT_EQ(fx.eh.message_count, 1);
  EXPECT_EQ(fx.eh.msg(1).message, "Truncating label \"ABCDEFGHxyzzy\". Reset label length with !LL13");
  EXPECT_EQ(fx.eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(coder.code_label(fx.eh, "ABCDEFGHother", 1, 1), 41);
  EXPECT_EQ(fx.eh.message_count, 1);
  EXPECT_EQ(fx.label(1, 41), "ABCDEFGH");

  EXPECT_EQ(coder.code_label(fx.eh, "\"a b\"", 1, 1), 42);
  EXPECT_EQ(fx.label(1, 42), fixed_label("a b", W));
  EXPECT_EQ(coder.code_label(fx.eh, "\"a b\"", 1, 1), 42);
  EXPECT_EQ(coder.code_label(fx.eh, "a b", 1, 1), 42);
  EXPECT_FALSE(fx.eh.terminate);
}

TEST(LevelCoding, IntegerTokens) {
  coding_fixture fx({keyed_integer_factor}, {0});
  level_coder coder(fx.tables());
  struct token_case {
    std::string token;
    bool bad;
  };
  const std::vector<token_case> cases = {
      {"2147483647", false}, {"2148000000", true}, {"12345678901", false}, {"123456789012", true},
      {"-42", false},        {"4x", true},         {"", true},            {"+7", false},
  };
  i8b next = 1;
  for (const token_case &c : cases) {
    SCOPED_TRACE(c.token);
    bool bad = false;
    const i8b level = coder.code_integer(fx.eh, c.token, 1, bad);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(level, c.bad ? 0 : next);
    if (!c.bad) {
      EXPECT_EQ(fx.columns(1).values(next++), std::stoll(c.token));
    }
  }
  bool bad = true;
  EXPECT_EQ(coder.code_integer(fx.eh, "12345678901", 1, bad), 2);
  EXPECT_FALSE(bad);
}

// 40 integer levels declared: on record 1 the index of levels 1..34 is built from their values, so the
// binary search finds them (before, it read entries never made); level 40 is found in the tail.
TEST(LevelCoding, DeclaredIntegerLevelsAreIndexed) {
  coding_fixture fx({keyed_string_factor, keyed_integer_factor}, {0, 40});
  level_coder coder(fx.tables());
  coder.build_indexes(fx.eh, 2);
  ASSERT_EQ(coder.index(2).size(), 34u);
  bool bad = true;
  for (i8b k : {40, 1, 17, 34, 35})
    EXPECT_EQ(coder.code_integer(fx.eh, std::to_string(10 * k), 2, bad), k);
  EXPECT_EQ(coder.code_integer(fx.eh, "15", 2, bad), 41);
  EXPECT_FALSE(bad);
  EXPECT_EQ(fx.FLLKEY(2, 2), 41);
}

// Streams of 10^4 tokens with many repeats, against a map in the test: codes in order of first
// appearance, and after every token the index equals the stable sort of the levels it covers; the
// keyed look-up and the batch merges alike.
TEST(LevelCoding, StreamsAgainstAMap) {
  for (const bool merges : {false, true})
  for (const i8b kind : {keyed_string_factor, keyed_integer_factor}) {
    SCOPED_TRACE(kind);
    SCOPED_TRACE(merges ? "batch merges" : "keyed look-up");
    std::mt19937_64 rng(86);
    coding_fixture fx({kind}, {0});
    level_coder coder(fx.tables(), merges);
    std::map<std::string, i8b> seen;
    std::vector<std::string> order;
    std::vector<long long> value; // of each integer token in `order`, converted once rather than per comparison
    for (int t = 0; t < 10000; ++t) {
      std::string token;
      const std::uint64_t r = rng() % 3000;
      if (kind == keyed_string_factor)
        token = "k" + std::to_string(r * 7919 % 3001); // 1 to 5 characters, ties in the first ones
      else
        token = t % 5 == 0 ? std::to_string(1000000000 + r) : t % 5 == 1 ? std::to_string(10000000000LL + r)
                                                                         : std::to_string(r);
      const auto [it, added] = seen.emplace(token, static_cast<i8b>(seen.size()) + 1);
      bool bad = false;
      const i8b level = kind == keyed_string_factor ? coder.code_label(fx.eh, token, 1, 1)
                                                    : coder.code_integer(fx.eh, token, 1, bad);
      ASSERT_EQ(level, it->second) << token;
      if (added) {
        order.push_back(token);
        value.push_back(kind == keyed_string_factor ? 0 : std::stoll(token));
        const i8b n = static_cast<i8b>(order.size());
        if (n % level_batch == 0) {
          const auto less = [&](i8b a, i8b b) {
            if (kind == keyed_string_factor)
              return order[a - 1] < order[b - 1];
            return value[a - 1] < value[b - 1];
          };
          ASSERT_EQ(used(coder.index(1), n), expected_index(n, less)) << n;
        }
      }
    }
    EXPECT_EQ(fx.FLLKEY(2, 1), static_cast<i8b>(order.size()));
    EXPECT_GT(order.size(), 2000u);
    EXPECT_FALSE(fx.eh.terminate);
  }
}

// The 17-entry batch merge written out: the batch's new levels m+1..m+17 placed by insertion (a level
// moves in front of earlier ones only when strictly smaller), then merged with the old entries from the
// top, an old entry staying in front of an equal new one.
template <class Compare> void merge_batch_of_17(std::vector<i8b> &index, i8b m, Compare cmp) {
  std::vector<i8b> batch;
  for (i8b level = m + 1; level <= m + level_batch; ++level) {
    auto p = batch.end();
    while (p != batch.begin() && cmp(level, *(p - 1)) < 0)
      --p;
    batch.insert(p, level);
  }
  std::vector<i8b> merged(static_cast<std::size_t>(m + level_batch));
  std::size_t i = batch.size(), j = static_cast<std::size_t>(m), top = merged.size();
  while (top > 0) {
    if (i > 0 && (j == 0 || cmp(index[j - 1], batch[i - 1]) <= 0))
      merged[--top] = batch[--i];
    else
      merged[--top] = index[--j];
  }
  index = merged;
}

// The keyed coder against the batch merges written out above: streams with repeats of labels 12 wide
// (shared first eight characters, "!" just above the blank, quoted ones with a blank, ones cut to the
// width) and of integers (10 and 11 digits, negative, small). The codes follow first appearance of the
// text looked up; after every 17th new level the index equals the written-out merges; the messages are
// one truncation warning per new cut label, the same as the coder's own merges give.
TEST(LevelCoding, KeyedIndexEqualsTheWrittenOutMerges) {
  constexpr i8b wide = 12;
  for (const i8b kind : {keyed_string_factor, keyed_integer_factor}) {
    SCOPED_TRACE(kind);
    std::mt19937_64 rng(17);
    coding_fixture keyed_fx({kind}, {0}, wide), merged_fx({kind}, {0}, wide);
    level_coder keyed(keyed_fx.tables()), merged(merged_fx.tables(), true);
    std::map<std::string, i8b> seen;
    std::vector<std::string> order; // the looked-up text of each level
    std::vector<i8b> index;
    i8b cut = 0;
    for (int t = 0; t < 6000; ++t) {
      std::string token, text;
      if (kind == keyed_string_factor) {
        static const char *const heads[] = {"ABCDEFGH", "ABCDEFG", "ABCDEFGHI", "AB"};
        token = heads[rng() % 4];
        for (std::uint64_t c = 0, tail = rng() % 6; c < tail; ++c)
          token += "!AZ"[rng() % 3];
        if (rng() % 10 == 0 && token.size() > 3)
          token = "\"" + token.substr(0, 3) + " " + token.substr(3) + "\"";
        text = std::string(unquoted_label(token));
        if (static_cast<i8b>(text.size()) > wide)
          text.resize(wide);
      } else {
        const std::uint64_t r = rng() % 700;
        const int form = static_cast<int>(rng() % 4);
        token = form == 0   ? std::to_string(2147000000 + 997 * r)
                : form == 1 ? std::to_string(10000000000LL + 1009 * r)
                : form == 2 ? "-" + std::to_string(r + 1)
                            : std::to_string(r);
        text = token;
      }
      const auto [it, added] = seen.emplace(text, static_cast<i8b>(seen.size()) + 1);
      if (added && kind == keyed_string_factor && unquoted_label(token).size() > static_cast<std::size_t>(wide))
        ++cut;
      bool bad = false;
      const i8b a = kind == keyed_string_factor ? keyed.code_label(keyed_fx.eh, token, 1, 1)
                                                : keyed.code_integer(keyed_fx.eh, token, 1, bad);
      const i8b b = kind == keyed_string_factor ? merged.code_label(merged_fx.eh, token, 1, 1)
                                                : merged.code_integer(merged_fx.eh, token, 1, bad);
      ASSERT_EQ(a, it->second) << token;
      ASSERT_EQ(b, it->second) << token;
      if (!added)
        continue;
      order.push_back(text);
      const i8b n = static_cast<i8b>(order.size());
      if (n % level_batch != 0)
        continue;
      merge_batch_of_17(index, n - level_batch, [&](i8b x, i8b y) {
        if (kind == keyed_string_factor)
          return compare_padded(order[x - 1], order[y - 1]);
        const long long u = std::stoll(order[x - 1]), w = std::stoll(order[y - 1]);
        return u < w ? -1 : (u > w ? 1 : 0);
      });
      ASSERT_EQ(used(keyed.index(1), n), index) << n;
      ASSERT_EQ(used(merged.index(1), n), index) << n;
    }
    EXPECT_GT(order.size(), 300u);
    ASSERT_EQ(keyed_fx.eh.message_count, cut);
    ASSERT_EQ(merged_fx.eh.message_count, cut);
    for (i8b k = 1; k <= cut; ++k)
      EXPECT_EQ(keyed_fx.eh.msg(k).message, merged_fx.eh.msg(k).message);
    if (kind == keyed_string_factor) {
      EXPECT_GT(cut, 0);
    }
    EXPECT_FALSE(keyed_fx.eh.terminate);
  }
}

// Labels on both sides of the 23 characters the keyed look-up holds beside its hash (21 to 26 wide,
// sharing their first 20, "!" just above the blank, a trailing blank, some in quotes), declared ones
// among them: in a 32-wide table the keyed coder gives the codes of the batch merges token by token,
// codes in order of first appearance of the unquoted text, and the same index.
TEST(LevelCoding, KeyedLookUpOfShortAndLongLabelsEqualsTheMerges) {
  constexpr i8b wide = 32;
  coding_fixture keyed_fx({keyed_string_factor}, {20}, wide), merged_fx({keyed_string_factor}, {20}, wide);
  for (coding_fixture *fx : {&keyed_fx, &merged_fx}) {
    fx->FCTRLL(3) = fixed_label("ABCDEFGHIJKLMNOPQRSTMMMM", wide); // 24 characters
    fx->FCTRLL(4) = fixed_label("ABCDEFGHIJKLMNOPQRSTMMM", wide);  // 23
  }
  level_coder keyed(keyed_fx.tables()), merged(merged_fx.tables(), true);
  keyed.build_indexes(keyed_fx.eh, 1);
  merged.build_indexes(merged_fx.eh, 1);
  std::map<std::string, i8b, std::less<>> seen;
  for (i8b k = 1; k <= 20; ++k)
    seen.emplace(rtrim_view(keyed_fx.label(1, k)), k);
  std::mt19937_64 rng(86);
  for (int t = 0; t < 4000; ++t) {
    std::string text = "ABCDEFGHIJKLMNOPQRST";
    for (std::uint64_t c = 0, tail = 1 + rng() % 6; c < tail; ++c)
      text += "MNO!"[rng() % 4];
    const std::string token = rng() % 10 == 0 ? "'" + text + "'" : (rng() % 8 == 0 ? text + " " : text);
    const i8b a = keyed.code_label(keyed_fx.eh, token, 1, 1);
    const i8b b = merged.code_label(merged_fx.eh, token, 1, 1);
    ASSERT_EQ(a, b) << token;
    const auto [it, added] = seen.emplace(text, keyed_fx.FLLKEY(2, 1));
    ASSERT_EQ(a, it->second) << token;
  }
  const i8b n = keyed_fx.FLLKEY(2, 1);
  EXPECT_EQ(n, merged_fx.FLLKEY(2, 1));
  EXPECT_GT(n, 300);
  EXPECT_EQ(used(keyed.index(1), n), used(merged.index(1), n));
  EXPECT_FALSE(keyed_fx.eh.terminate);
}

// Labels under one hash: only the text decides, whether held in the slot (up to 23 characters) or
// compared where the caller keeps it; a table grown past its first size still finds every one.
// Integer values to levels, dense or not: streams of many shapes (ascending, descending, random over
// narrow and wide ranges, clusters with outliers, far apart, at the ends of the 64-bit range) against a
// map; a value never stored is not found, whatever range the table holds at the time.
TEST(LevelCoding, IntegerLevelsAgainstAMap) {
  constexpr i8b big = std::numeric_limits<i8b>::max(), small = std::numeric_limits<i8b>::min();
  using draw = std::function<i8b(std::mt19937_64 &, int)>;
  const auto uniform = [](i8b lo, i8b hi) {
    return [=](std::mt19937_64 &g, int) {
      return lo + static_cast<i8b>(g() % static_cast<std::uint64_t>(hi - lo));
    };
  };
  const std::vector<std::pair<std::string, draw>> shapes = {
      {"ascending", [](std::mt19937_64 &g, int n) { return n / 2 + static_cast<i8b>(g() % 3); }},
      {"descending", [](std::mt19937_64 &, int n) { return 1000000 - 3 * n; }},
      {"random narrow", uniform(100000, 200000)},
      {"random wide", uniform(0, 1000000000)},
      {"cluster and outliers",
       [](std::mt19937_64 &g, int) {
         return g() % 20 == 0 ? static_cast<i8b>(g() % 200000000000ULL) - 100000000000
                              : 5000 + static_cast<i8b>(g() % 10000);
       }},
      {"two clusters",
       [](std::mt19937_64 &g, int) { return static_cast<i8b>(g() % 1000) + (g() % 2 ? 10000000000 : 0); }},
      {"ends of the range",
       [=](std::mt19937_64 &g, int) {
         const i8b k = static_cast<i8b>(g() % 600);
         switch (g() % 6) {
         case 0:
           return big - k;
         case 1:
           return small + k;
         case 2:
           return (i8b{1} << 60) - 300 + k;
         case 3:
           return -(i8b{1} << 60) + 300 - k;
         case 4:
           return k - 300;
         default:
           return static_cast<i8b>(g());
         }
       }},
  };
  for (const auto &[name, next] : shapes) {
    SCOPED_TRACE(name);
    std::mt19937_64 g(17);
    integer_levels table;
    std::map<i8b, i8b> levels;
    for (int n = 0; n < 30000; ++n) {
      const i8b v = next(g, n);
      const auto it = levels.find(v);
      const i8b expected = it == levels.end() ? 0 : it->second;
      ASSERT_EQ(table.find(v), expected) << v;
      if (expected == 0) {
        const i8b level = static_cast<i8b>(levels.size()) + 1;
        table.insert(v, level);
        levels[v] = level;
      }
      // Past the largest value the probe wraps to the smallest (no signed overflow).
      const i8b probe = static_cast<i8b>(static_cast<std::uint64_t>(v) + 1 + g() % 5);
      const auto p = levels.find(probe);
      ASSERT_EQ(table.find(probe), p == levels.end() ? 0 : p->second) << probe;
    }
    for (const auto &[v, level] : levels)
      ASSERT_EQ(table.find(v), level) << v;
  }
}

TEST(LevelCoding, LabelSlotsTellLabelsOfOneHashApart) {
  std::vector<std::string> stored = {"",
                                     "A",
                                     "ABCDEFGHIJKLMNOPQRSTUVW",
                                     "ABCDEFGHIJKLMNOPQRSTUVX",
                                     "ABCDEFGHIJKLMNOPQRSTUVWX",
                                     "ABCDEFGHIJKLMNOPQRSTUVWY",
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  for (int k = 0; k < 120; ++k)
    stored.push_back("B" + std::to_string(k));
  const auto stored_of = [&](i8b level) {
    return std::string_view(stored[static_cast<std::size_t>(level - 1)]);
  };
  label_slots table;
  constexpr std::uint64_t same = 0x1234567890abcdefULL;
  for (std::size_t k = 1; k < stored.size(); ++k) // level 1 ("") left out
    table.insert(k < 7 ? same : std::hash<std::string>{}(stored[k]), stored[k], static_cast<i8b>(k) + 1);
  for (std::size_t k = 1; k < stored.size(); ++k)
    EXPECT_EQ(table.find(k < 7 ? same : std::hash<std::string>{}(stored[k]), stored[k], stored_of),
              static_cast<i8b>(k) + 1)
        << stored[k];
  for (const char *absent :
       {"", "B", "ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKLMNOPQRSTUVWZ", "ABCDEFGHIJKLMNOPQRSTUVWXY"})
    EXPECT_EQ(table.find(same, absent, stored_of), 0) << absent;
  table.clear();
  EXPECT_EQ(table.find(same, "A", stored_of), 0);
}

// Declared labels that repeat: the keyed coder falls back to the search, so both coders give the
// same levels, the repeated label its level as the search finds it.
TEST(LevelCoding, RepeatedDeclaredLabelsCodeAsTheSearchDoes) {
  std::vector<i8b> got[2];
  for (const bool merges : {false, true}) {
    coding_fixture fx({keyed_string_factor}, {20});
    fx.FCTRLL(7) = fixed_label("L3", W);
    level_coder coder(fx.tables(), merges);
    coder.build_indexes(fx.eh, 1);
    for (const char *token : {"L3", "L7", "L20", "L1", "new", "L19"})
      got[merges].push_back(coder.code_label(fx.eh, token, 1, 1));
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0][4], 22); // "L7" is no longer declared
}

// The batch merge keeps old entries in front of equal new ones (a transcription of the merge would
// too); equal labels among the new entries keep their level order.
TEST(LevelCoding, MergeKeepsOldEntriesBeforeEqualNewOnes) {
  std::vector<std::string> labels = {"b", "a", "b", "c", "a"};
  std::vector<i8b> index = {2, 1, 3, 0, 0};
  error_handler eh;
  // Levels 1..3 indexed (a, b, b by level); 4 and 5 merged.
  index = {2, 1, 3, 0, 0};
  l_sorta(eh, 2, 3, index, labels);
  EXPECT_EQ(index, (std::vector<i8b>{2, 5, 1, 3, 4}));
  std::vector<i8b> values = {5, 5, 3, 5, 3};
  std::vector<i8b> vindex = {0, 0, 0, 0, 0};
  l_sorti(eh, 5, 0, vindex, values);
  EXPECT_EQ(vindex, (std::vector<i8b>{3, 5, 1, 2, 4}));
  EXPECT_EQ(l_finda("c", 5, index, labels), 4);
  EXPECT_EQ(l_finda("0", 5, index, labels), 0);
  EXPECT_EQ(l_finda("d", 5, index, labels), 0);
  EXPECT_EQ(l_finda("bb", 5, index, labels), 0);
  EXPECT_EQ(l_findi(4, 5, vindex, values), 0);
  EXPECT_EQ(l_findi(3, 5, vindex, values) % 2, 1); // level 3 or 5
}

// newalpha: plain and quoted labels, a full block growing by floor(g / 2) + 10 with the later blocks
// moved, and a position beyond the table (it grows to hold it).
TEST(LevelCoding, NewAlphaStoresGrowsAndShifts) {
  coding_fixture fx({keyed_string_factor, keyed_string_factor}, {4, 1});
  // Factor 1's block is 1..4 (end mark at 5), factor 2's 6 (end mark 7).
  ASSERT_EQ(fx.FLLKEY(1, 2), 5);
  i8b &cap = fx.capacity;
  // The end mark counts as free for a factor's first label only: the fifth label of factor 1 finds
  // the block full and the table grows by 4 / 2 + 10 = 12.
  EXPECT_EQ(newalpha(fx.eh, "x", fx.FLLKEY, 1, fx.FCTRLL, cap, fx.slots, W), 5);
  EXPECT_EQ(cap, 7 + 12);
  EXPECT_EQ(fx.FLLKEY(1, 2), 5 + 12);
  EXPECT_EQ(fx.label(1, 5), fixed_label("x", W));
  EXPECT_EQ(fx.label(2, 1), fixed_label("L1", W));
  EXPECT_EQ(fx.FCTRLL(fx.FLLKEY(1, 2) + 2), fixed_label(label_end_mark, W));
  EXPECT_EQ(fx.FCTRLL(6), fixed_label(label_not_given, W));
  EXPECT_EQ(newalpha(fx.eh, "'y z'", fx.FLLKEY, 1, fx.FCTRLL, cap, fx.slots, W), 6);
  EXPECT_EQ(fx.label(1, 6), fixed_label("y z", W));

  // A factor whose block lies beyond the table: the table grows to hold the position.
  fx.FLLKEY(1, 2) = 40;
  fx.FLLKEY(2, 2) = 0;
  EXPECT_EQ(newalpha(fx.eh, "far", fx.FLLKEY, 2, fx.FCTRLL, cap, fx.slots, W), 1);
  EXPECT_GE(fx.FCTRLL.ubound(), 41);
  EXPECT_EQ(fx.FCTRLL(41), fixed_label("far", W));
  EXPECT_FALSE(fx.eh.terminate);
}

} // namespace
} // namespace level_coding_test
} // namespace ondrel
