// The identity table of a pedigree: codes by first appearance, the closed sort index, lookups, and the
// labels the codes turn back into.
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "pedigree/identifier_coding.hpp"
#include "pedigree/identity_labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace identifier_coding_test {
namespace {

// The text is taken by value because aipack can write into the identifier it reads, as the comma
// case further down shows. The code starts at -1, a value no test expects, so a call that left it
// unset would fail the comparison.
i8b code_of(error_handler &eh, identity_table &t, std::string text, i8b &failures, bool *added = nullptr) {
  i8b code = -1;
  bool a = false;
  aipack(eh, text, t, code, a, failures);
  if (added != nullptr)
    *added = a;
  return code;
}

// Closing goes through the argument that otherwise counts failures, here holding the close
// command. A local variable carries it, so the caller's failure count is neither read as a command
// nor changed.
void close(error_handler &eh, identity_table &t) {
  i8b command = aipack_close_command;
  std::string none;
  i8b code = 0;
  bool added = false;
  aipack(eh, none, t, code, added, command);
}

// Only the first len characters returned by aipstr belong to the label. They may be padded on
// either side, so both ends are trimmed here, while the untrimmed length goes out through the
// pointer for tests that check the padding.
std::string label(const identity_table &t, i8b code, i8b *length = nullptr) {
  i8b len = 0;
  const std::string l = aipstr(t.keys, len, code, t.mode_or_base(), t.n);
  if (length != nullptr)
    *length = len;
  const std::string_view v = rtrim_view(std::string_view(l).substr(0, static_cast<std::size_t>(len)));
  // For an all-blank label find_first_not_of returns npos, and substr would throw on it; taking
  // the minimum with the size gives an empty string instead.
  return std::string(v.substr(std::min(v.size(), v.find_first_not_of(' '))));
}

TEST(IdentityTable, IntegerCodesByFirstAppearanceAndSortIndex) {
  error_handler eh;
  identity_table t;
  i8b failures = 0;
  EXPECT_EQ(code_of(eh, t, "5", failures), 1);
  EXPECT_EQ(code_of(eh, t, "3", failures), 2);
  EXPECT_EQ(code_of(eh, t, "9", failures), 3);
  // A leading blank is not part of the identity, so this finds code 2 again instead of adding a
  // fourth entry.
  EXPECT_EQ(code_of(eh, t, " 3", failures), 2);
  for (const char *missing : {"0", "*", ".", "NA", "   "})
    EXPECT_EQ(code_of(eh, t, missing, failures), 0) << missing;
  EXPECT_EQ(t.n, 3);
  close(eh, t);
  ASSERT_TRUE(t.closed);
  // The index holds codes, not identifiers: the values 3, 5, 9 in ascending order have the codes
  // 2, 1, 3.
  EXPECT_EQ(std::vector<i8b>(t.sort_index.begin(), t.sort_index.end()), (std::vector<i8b>{2, 1, 3}));
  // A closed table never grows: an unknown identifier is a failure.
  EXPECT_EQ(code_of(eh, t, "4", failures), 0);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(t.n, 3);
  EXPECT_EQ(code_of(eh, t, "9", failures), 3);
}

TEST(IdentityTable, NamesInAnIntegerTable) {
  error_handler eh;
  identity_table t;
  i8b failures = 0;
  code_of(eh, t, "7", failures);
  // With a single integer coded, a name asks for a restart through the mode and returns code 0.
  // With the four integers of the second table the same name is counted as a failure and reported,
  // and coding goes on.
  EXPECT_EQ(code_of(eh, t, "A12", failures), 0);
  EXPECT_EQ(t.mode, aipack_restart_packed); // start again as names
  identity_table u;
  for (const char *id : {"1", "2", "3", "4"})
    code_of(eh, u, id, failures);
  EXPECT_EQ(code_of(eh, u, "A12", failures), 0);
  EXPECT_EQ(failures, 1);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "invalid INTEGER Identifier: A12");
  EXPECT_EQ(eh.msg(1).etype, ehs_info);
  // Beyond 64 bits is no integer either (it would wrap into another identity).
  EXPECT_EQ(code_of(eh, u, "99999999999999999999", failures), 0);
  EXPECT_EQ(failures, 2);
}

TEST(IdentityTable, PackedNames) {
  error_handler eh;
  identity_table t;
  t.reset(5);
  i8b failures = 0;
  EXPECT_EQ(code_of(eh, t, "abc", failures), 1);
  // A name that begins with another complete name must still get its own code.
  EXPECT_EQ(code_of(eh, t, "abcd", failures), 2);
  std::string with_comma = "abc,x";
  i8b code = 0;
  bool added = false;
  aipack(eh, with_comma, t, code, added, failures);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(with_comma, "abc x"); // the comma ends the name and is blanked
  // Quotes hold a name containing a blank together and the text after them is ignored; the inner
  // blank comes back as an underscore in the label.
  EXPECT_EQ(code_of(eh, t, " \"x y\" rest", failures), 3);
  EXPECT_EQ(code_of(eh, t, "M\xc3\xbcller", failures), 4);
  close(eh, t);
  EXPECT_EQ(label(t, 3), "x_y");
  EXPECT_EQ(label(t, 4), "M\xc3\xbcller"); // characters beyond ASCII come back as they were
  EXPECT_EQ(t.mode, 5);                    // the words of abc, abcd, x_y and Müller (1 + 1 + 1 + 2)
}

TEST(IdentityTable, LongIntegersKeepEveryDigit) {
  error_handler eh;
  identity_table t;
  t.reset(2);
  i8b failures = 0;
  // Both values exceed the signed 64-bit maximum of 9223372036854775807 and differ only in the
  // last digit, so any rounding or wrapping would merge them or change their labels.
  const std::string a = "12345678901234567890", b = "12345678901234567891";
  EXPECT_EQ(code_of(eh, t, a, failures), 1);
  EXPECT_EQ(code_of(eh, t, b, failures), 2);
  EXPECT_EQ(code_of(eh, t, "7", failures), 3);
  EXPECT_EQ(code_of(eh, t, a, failures), 1);
  close(eh, t);
  EXPECT_EQ(label(t, 1), a);
  EXPECT_EQ(label(t, 3), "7");
  i8b len = 0;
  label(t, 3, &len);
  EXPECT_EQ(len, 16);
  // The order is numeric: 7 comes before the two long numbers, although by characters it would
  // follow them.
  EXPECT_EQ(std::vector<i8b>(t.sort_index.begin(), t.sort_index.end()), (std::vector<i8b>{3, 1, 2}));
}

// Also with the hash index sized at once part-way through (as a long file's reader does): the entries
// already placed are found again.
TEST(IdentityTable, AgreesWithAnOrderedMapOnRandomNames) {
  for (const auto &[mode, sized] : {std::pair<i8b, bool>{1, false}, {5, false}, {1, true}, {5, true}}) {
    SCOPED_TRACE(sized ? "sized part-way" : "grown step by step");
    error_handler eh;
    identity_table t;
    t.reset(mode);
    // The seed is fixed for each mode (18 and 22), and the draws use remainders instead of library
    // distributions, so a failing sequence can be repeated.
    std::mt19937_64 rng(17 + static_cast<unsigned>(mode));
    std::map<std::string, i8b> oracle; // name -> code of first appearance
    std::vector<std::string> order;
    i8b failures = 0;
    for (int k = 0; k < 10000; ++k) {
      if (sized && k == 3000)
        t.expect(5000);
      std::string name;
      if (mode == 1) {
        name = std::to_string(1 + rng() % 6000);
      } else {
        const std::size_t len = 1 + rng() % 40;
        for (std::size_t c = 0; c < len; ++c)
          name += static_cast<char>("abcXYZ019_-"[rng() % 11]);
        if (name == "0")
          name = "o"; // "0" names no identity
        // Long random names hardly ever repeat by themselves, so about a third of the draws reuse
        // an earlier name to exercise the lookup of existing entries.
        if (rng() % 3 == 0 && !order.empty())
          name = order[rng() % order.size()];
      }
      // The size is read before the insertion, so the first name gets 1. For a known name emplace
      // changes nothing and returns the entry with its first code.
      const auto [it, fresh] = oracle.emplace(name, static_cast<i8b>(oracle.size() + 1));
      if (fresh)
        order.push_back(name);
      ASSERT_EQ(code_of(eh, t, name, failures), it->second) << name;
    }
    close(eh, t);
    ASSERT_EQ(t.n, static_cast<i8b>(oracle.size()));
    // The closed index lists the identities in their order: numeric for integers, by characters for names.
    std::vector<i8b> expected;
    // The map orders its keys as text, with "10" before "9", so integer identities are sorted
    // again by value; for names the map's own order is the expected one.
    if (mode == 1) {
      std::map<i8b, i8b> by_value;
      for (const auto &[name, code] : oracle)
        by_value[std::stoll(name)] = code;
      for (const auto &[value, code] : by_value)
        expected.push_back(code);
    } else {
      for (const auto &[name, code] : oracle)
        expected.push_back(code);
    }
    EXPECT_EQ(std::vector<i8b>(t.sort_index.begin(), t.sort_index.end()), expected);
    // On the closed table each code must give back its name and each name its code; the failure
    // count afterwards shows that no lookup missed.
    for (const auto &[name, code] : oracle) {
      ASSERT_EQ(label(t, code), name);
      ASSERT_EQ(code_of(eh, t, name, failures), code);
    }
    EXPECT_EQ(failures, 0);
  }
}

TEST(IdentityTable, DataValuesCodedAgainstTheClosedTable) {
  error_handler eh;
  identity_table t;
  i8b failures = 0;
  for (const char *id : {"1", "5", "100000000"})
    code_of(eh, t, id, failures);
  close(eh, t);
  struct case_t {
    wp value;
    i8b code;
    bool not_found;
    i8b failures;
  };
  // The fraction is dropped, so 1.9 finds identity 1, while -0.5 and the missing value give code 0
  // without a failure. 1e9 lies above the largest identity and only sets the flag; 7 lies between
  // known identities and only counts a failure.
  const case_t cases[] = {{1.9, 1, false, 0},          {5.0, 2, false, 0},         {-0.5, 0, false, 0},
                          {1e9, 0, true, 0},           {100000000.0, 3, false, 0}, {7.0, 0, false, 1},
                          {missing_value, 0, false, 0}};
  // Flag and counter start afresh for each value, so the expected counts are not cumulative.
  for (const case_t &c : cases) {
    i8b f = 0;
    bool nf = false;
    EXPECT_EQ(pdcode(eh, c.value, t, nf, f), c.code) << c.value;
    EXPECT_EQ(nf, c.not_found) << c.value;
    EXPECT_EQ(f, c.failures) << c.value;
  }
}

TEST(IdentityLabels, CodesOutsideTheTableAndNumbers) {
  error_handler eh;
  identity_table names;
  names.reset(5);
  i8b failures = 0;
  for (const char *id : {"abcde", "b", "c", "d", "e"})
    code_of(eh, names, id, failures);
  close(eh, names);
  i8b len = 0;
  EXPECT_EQ(label(names, 0, &len), "0");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(label(names, -3), "0");
  // Five names are coded, so code 7 is the second beyond the table. In the same way 12350 gives
  // 12345 below.
  EXPECT_EQ(label(names, 7, &len), "Extra_2");
  EXPECT_EQ(len, 10);
  label(names, 1, &len);
  EXPECT_EQ(len, 8); // five characters and three blanks of the last word
  EXPECT_EQ(label(names, 12350, &len), "Extra_12345");
  EXPECT_GE(len, 11); // the whole text, not the first ten characters

  identity_table ints;
  for (const char *id : {"123", "123456789012345"})
    code_of(eh, ints, id, failures);
  close(eh, ints);
  // aipstr is called directly because the helper would trim the padding checked here: nine blanks
  // and three digits fill a field of 12.
  std::string full = aipstr(ints.keys, len, 1, ints.mode_or_base(), ints.n);
  EXPECT_EQ(full.substr(0, 12), "         123");
  EXPECT_EQ(len, 12);
  EXPECT_EQ(label(ints, 2), "123456789012345"); // in full, never asterisks
  EXPECT_EQ(label(ints, 7), "Extra_6");
}

} // namespace
} // namespace identifier_coding_test
} // namespace ondrel
