/*
 * Checks getmbf, which reads a covariate basis file named on a directive line into a matrix of
 * keys and covariates. Dense cases are written by text_file and binary_file, read through the
 * fixture, and compared with expected_matrix, which works out the result from the raw records.
 * Smaller files with results written by hand cover missing values, recoding, level maps, sparse
 * rows and failures. The handler belongs to the fixture and gathers messages over calls, so a test
 * that reads several files resets it in between.
 */
#include "model_description/directives/getmbf.hpp"

#include "directive_support.hpp"
#include "foundation/communication_type.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace getmbf_test {
namespace {

using directive_test::message;
using directive_test::messages_of;
using rows = std::vector<std::vector<wp>>;

// The matrix a covariate basis file should give, built from the raw records: key field k (0: the
// record's number), covariates from field f, keys ascending, a repeated key dropped after its first
// record, stored column by column with the keys first.
std::vector<wp> expected_matrix(const rows &raw, i8b k, i8b f, i8b c) {
  rows kept;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Field numbers count from 1, hence k - 1. With k = 0 the records {1.5, 2}, {3, 4}, {5, 6} get
    // the keys 1, 2, 3.
    std::vector<wp> r{k > 0 ? raw[i][static_cast<std::size_t>(k - 1)] : static_cast<wp>(i + 1)};
    for (i8b j = 0; j < c; ++j)
      r.push_back(raw[i][static_cast<std::size_t>(f - 1 + j)]);
    kept.push_back(r);
  }
  // The sort must be stable: equal keys then stay in file order, and unique, which keeps the first
  // of a run, keeps the earliest record. {3, 1}, {7, 2}, {3, 9} leaves {3, 1} and {7, 2}, stored
  // as 3, 7, 1, 2.
  std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a[0] < b[0]; });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a[0] == b[0]; }),
             kept.end());
  std::vector<wp> out;
  for (i8b j = 0; j <= c; ++j)
    for (const auto &r : kept)
      out.push_back(r[static_cast<std::size_t>(j)]);
  return out;
}

std::string text_file(const rows &raw) {
  std::ostringstream s;
  // 17 significant digits bring a double back exactly, so values such as 1.0 / 3 can be compared
  // for equality after the trip through text.
  s.precision(17);
  for (const auto &r : raw) {
    // Separators alternate between a blank and a comma with a tab, so one line exercises both
    // kinds.
    for (std::size_t j = 0; j < r.size(); ++j)
      s << (j == 0 ? "" : j % 2 ? " " : ",\t") << r[j];
    s << '\n';
  }
  return s.str();
}

// Unformatted sequential records: a 4-byte length before and after each record's values.
template <class T> std::string binary_file(const rows &raw) {
  std::string out;
  for (const auto &r : raw) {
    // The length counts bytes, not values: three fields make 24 as double and 12 as float.
    const std::uint32_t bytes = static_cast<std::uint32_t>(r.size() * sizeof(T));
    out.append(reinterpret_cast<const char *>(&bytes), 4);
    for (const wp v : r) {
      const T x = static_cast<T>(v);
      out.append(reinterpret_cast<const char *>(&x), sizeof(T));
    }
    out.append(reinterpret_cast<const char *>(&bytes), 4);
  }
  return out;
}

class CovariateBasis : public ::ScratchDir {
protected:
  void SetUp() override {
    // This override replaces the base class's SetUp, which has to be called for the scratch
    // directory.
    ScratchDir::SetUp();
    ct.ct_reset(true);
    mt.FLEVEL(mt.mt_append_factor(eh, "Site")) = 0;
  }
  // The directive line: the item's words in the first 11 columns, then the file name and qualifiers.
  static std::string directive(const std::string &path, const std::string &qualifiers) {
    std::string line = "!MBF Site";
    line.resize(11, ' ');
    line += path + "   " + qualifiers;
    // At least 20 blanks follow the qualifiers, and a long path widens the line instead of being
    // cut.
    line.resize(std::max<std::size_t>(line.size() + 20, 120), ' ');
    return line;
  }
  // What a call returns, copied out of the arrays. The -1 defaults differ from the values the
  // tests expect, so a result that was not set shows up.
  struct outcome {
    std::vector<wp> values;
    std::vector<i8b> index;
    i8b c = -1, r = -1, flag = -1, kind = 0, declared = 0;
  };
  outcome read(const std::string &path, const std::string &qualifiers, i8b declared = 0) {
    outcome o;
    o.declared = declared;
    std::string line = directive(path, qualifiers);
    farray1<wp> values;
    farray1<i8b> index;
    i8b traits = 0;
    // The declared size and the kind go in through the braces and are read back from o afterwards,
    // as getmbf may change both.
    getmbf(eh, values, index, {"Site", o.declared, o.kind}, line, o.c, o.r, false, {ct, mt, traits, nullptr},
           o.flag);
    o.values.assign(values.begin(), values.end());
    o.index.assign(index.begin(), index.end());
    return o;
  }

  error_handler eh;
  communication ct;
  model_tables mt;
};

// One set of records with its qualifiers, and the key field, first covariate field and covariate
// count that those qualifiers should lead to.
struct dense_case {
  const char *label;
  rows raw;
  const char *qualifiers;
  i8b k, f, c; // for the oracle
};

TEST_F(CovariateBasis, dense_files_give_the_matrix_of_their_records) {
  const rows twelve = {{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 0.5, -1, 2, 3, 4, 5, 6, 7, 8, 9, 1e-3}};
  // Many records after a long first line: the room guessed from that line is too small, so the
  // columns grow while records arrive in several blocks; keys shuffled, every tenth one repeated.
  rows many = {{1.0 / 3, 2.0 / 3, 1.0 / 7}};
  // 37 and 700 share no factor, so the plain keys are all different. Every tenth record steps back
  // by 37: i = 10 gives 370 - 37 = 333, the key of i = 9.
  for (int i = 1; i < 700; ++i)
    many.push_back({static_cast<wp>(i % 10 == 0 ? (i * 37) % 700 - 37 : (i * 37) % 700), static_cast<wp>(i),
                    static_cast<wp>(-i)});
  const dense_case cases[] = {
      {"keyed by record number", {{1.5, 2}, {3, 4}, {5, 6}}, "!NOK", 0, 1, 2},
      {"key 3, !RF 2", {{9, 9, 3, 8, 5, 6}, {9, 9, 1, 8, 7, 8}}, "!KEY 3 !RF 2", 3, 5, 2},
      {"key 3, !F 2", {{9, 9, 3, 8, 5, 6}, {9, 9, 1, 8, 7, 8}}, "!KEY 3 !F 2", 3, 4, 3},
      {"twelve fields", twelve, "", 1, 2, 11},
      {"descending keys", {{30, 1}, {20, 2}, {10, 3}, {5, 4}}, "", 1, 2, 1},
      {"adjacent duplicates", {{5, 1}, {5, 2}, {6, 3}, {6, 4}, {7, 5}}, "", 1, 2, 1},
      {"duplicates apart", {{3, 1}, {7, 2}, {3, 9}}, "", 1, 2, 1},
      {"many records, long first line", many, "", 1, 2, 2},
  };
  for (const dense_case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<wp> expected = expected_matrix(c.raw, c.k, c.f, c.c);
    // The matrix has one key column and c covariate columns, so its size divided by c + 1 is the
    // number of records kept.
    const i8b r = static_cast<i8b>(expected.size()) / (c.c + 1);
    // The same records go through as text and as binary doubles, and both must give the same
    // matrix.
    for (const auto &[name, contents] : {std::pair{std::string("m.txt"), text_file(c.raw)},
                                         std::pair{std::string("m.dbl"), binary_file<double>(c.raw)}}) {
      SCOPED_TRACE(name);
      eh = {};
      const outcome o = read(file(name, contents), c.qualifiers);
      EXPECT_EQ(o.flag, 0);
      EXPECT_FALSE(eh.terminate);
      EXPECT_EQ(o.values, expected);
      EXPECT_EQ(o.r, r);
      EXPECT_EQ(o.c, c.c);
      EXPECT_EQ(o.declared, c.c); // counted from the first record
      EXPECT_TRUE(o.index.empty());
      // One message is expected for each record dropped, so three records under one key would give
      // two.
      const i8b dropped = static_cast<i8b>(c.raw.size()) - r;
      const std::vector<message> said = messages_of(eh);
      EXPECT_EQ(std::count_if(said.begin(), said.end(),
                              [](const message &m) {
                                return m.text.starts_with("duplicated data in MBF file dropped, KEY: ");
                              }),
                dropped);
    }
  }
}

// The expected values are narrowed to float and widened again, because 0.1 stored as a float is
// not the double 0.1 and the comparison is exact.
TEST_F(CovariateBasis, single_precision_binary_records_are_widened) {
  const rows raw = {{2, 0.1, 0.2}, {1, 0.3, 0.4}};
  const outcome o = read(file("m.bin", binary_file<float>(raw)), "");
  rows widened = raw;
  for (auto &r : widened)
    for (wp &v : r)
      v = static_cast<wp>(static_cast<float>(v));
  EXPECT_EQ(o.values, expected_matrix(widened, 1, 2, 2));
  ASSERT_FALSE(messages_of(eh).empty());
  EXPECT_EQ(messages_of(eh).front().text, "assumed SP binary " + dir_ + "/m.bin");
  // The note gives the records first and the covariate fields second; a file with two records and
  // one covariate reads 2 of 1 fields.
  EXPECT_EQ(messages_of(eh).back(), (message{"MBF factor Site, 2 of 2 fields", ehs_note}));
}

TEST_F(CovariateBasis, a_declared_size_fixes_the_record_length) {
  // Two covariates declared: the third value of each line is not read.
  const outcome o = read(file("m.txt", "4 1 2 99\n3 5 6 99\n"), "", 2);
  // Sorting puts key 3 first, so the columns are 3, 4 for the keys, then 5, 1 and 6, 2.
  EXPECT_EQ(o.values, (std::vector<wp>{3, 4, 5, 1, 6, 2}));
  EXPECT_EQ(o.declared, 2);
}

TEST_F(CovariateBasis, missing_fields_are_kept_and_announced) {
  const outcome o = read(file("m.txt", "h1\nh2\n2 NA 3\n1 4 *\n"), "!SKIP 2");
  // Two heading lines are skipped and the rows sorted by key. NA and * are both stored as
  // missing_value in their own cells, not as zero, whatever the notice says of their later
  // treatment.
  EXPECT_EQ(o.values, (std::vector<wp>{1, 2, 4, missing_value, missing_value, 3}));
  EXPECT_EQ(messages_of(eh).back(),
            (message{"the 2 missing values in Site which will be treated as ZEROs", ehs_notice}));
  // Missing values only in skipped fields say nothing.
  eh = {};
  const outcome skipped = read(file("m.txt", "2 NA 5\n1 * 6\n"), "!F 3");
  EXPECT_EQ(skipped.values, (std::vector<wp>{1, 2, 6, 5}));
  EXPECT_EQ(messages_of(eh), (std::vector<message>{{"MBF factor Site, 2 of 1 fields", ehs_note}}));
}

TEST_F(CovariateBasis, recodings_apply_to_the_text_or_to_the_covariates) {
  // Letters are replaced in the text before it is read as numbers, one character at a time here:
  // BB becomes 44.
  const outcome alpha = read(file("m.txt", "1 A B\n2 BB A\n"), "!RECODE A=3;B=4");
  EXPECT_EQ(alpha.values, (std::vector<wp>{1, 2, 3, 44, 4, 3}));
  eh = {};
  // Numeric pairs are applied once to a value: 2 becomes 1 and is not then turned into 0 by the
  // first pair.
  const outcome numeric = read(file("m.txt", "1 1 2\n2 3 1\n"), "!RECODE 1=0;2=1");
  EXPECT_EQ(numeric.values, (std::vector<wp>{1, 2, 0, 3, 1, 0})); // keys unchanged
  eh = {};
  // For a level map the covariate count comes back as the largest level, 7, while the stored
  // values remain one key column and one column of levels.
  const outcome level_map = read(file("m.txt", "10 3\n11 7\n12 1\n"), "!FAC");
  EXPECT_EQ(level_map.kind, mbf_kind_level_map);
  EXPECT_EQ(level_map.c, 7);
  EXPECT_EQ(level_map.declared, 1);
  EXPECT_EQ(level_map.values, (std::vector<wp>{10, 11, 12, 3, 7, 1}));
}

// A failure can show in flag, in terminate or in both, so the two are stated separately: a line
// with too few values terminates with flag still 0.
struct failure_case {
  const char *label;
  const char *contents;
  const char *qualifiers;
  i8b flag;
  bool terminate;
  std::optional<message> last; // the last message, when one is expected
};

TEST_F(CovariateBasis, bad_lines_and_files_fail_clearly) {
  std::string forty;
  for (int i = 1; i < 40; ++i)
    forty += std::to_string(i) + " 1 2\n";
  forty += "40 1\n41 1 2\n";
  const std::string long_line = "1 2\n2 " + std::string(5000, '7') + "\n";
  const std::string alpha_error =
      "issue in alpha !MBF !RECODE string: OLD=NEW, NEW string must be same length as OLD string";
  const failure_case cases[] = {
      {"too few values at line 40", forty.c_str(), "", 0, true,
       message{"Failed to read MBF file line 40 1", ehs_error}},
      {"5000-character second line", long_line.c_str(), "", 1, false,
       message{"Failed to read MBF input file; line \"2 777777777777777777...] is too long, convert file to "
               "binary",
               ehs_warning}},
      {"letters in the first line", "1 x 2\n", "", 1, true, message{"1 x 2", ehs_continuation}},
      {"a minus sign later on", "1 3 2\n2 - 2\n", "", 1, true,
       message{"failed to properly read data in the MBF file, there were 0 missing values and 1 INVALID "
               "characters",
               ehs_error}},
      {"missing key", "1 2\nNA 3\n", "", 0, true,
       message{"missing value not permitted in KEY field, record 3: Site", ehs_error}},
      {"NEW longer than OLD", "1 2\n", "!RECODE AB=XYZ", 0, true, message{alpha_error, ehs_error}},
      {"recode without a list", "1 2\n", "!RECODE", 1, false, std::nullopt},
      {"recode without a pair", "1 2\n", "!RECODE ABC", 1, false, std::nullopt},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.label);
    eh = {};
    const outcome o = read(file("m.txt", c.contents), c.qualifiers);
    EXPECT_EQ(o.flag, c.flag);
    EXPECT_EQ(eh.terminate, c.terminate);
    // No partial matrix is handed back, whichever of the two signals reports the failure.
    EXPECT_TRUE(o.values.empty());
    if (c.last) {
      // Stops here when there is no message, since back() on an empty vector is undefined.
      ASSERT_GT(eh.message_count, 0);
      EXPECT_EQ(messages_of(eh).back(), *c.last);
    }
  }
  // No file name, a file that does not exist.
  for (const std::string &path : {std::string(), dir_ + "/absent.txt"}) {
    eh = {};
    EXPECT_EQ(read(path, "").flag, 1);
  }
}

// A sparse line holds a key and then pairs of column and value. A key with no pairs, such as 14,
// is still a row.
TEST_F(CovariateBasis, sparse_files_hold_rows_of_column_value_pairs) {
  const outcome o = read(file("s.txt", "12 1 0.5 3 2.0\n13 2 1\n14\n"), "!SP", 3);
  EXPECT_EQ(o.flag, 0);
  EXPECT_EQ(o.kind, mbf_kind_sparse);
  EXPECT_EQ(o.r, 3);
  EXPECT_EQ(o.c, 3);
  // The three keys come first, then the cell values row by row.
  EXPECT_EQ(o.values, (std::vector<wp>{12, 13, 14, 0.5, 2.0, 1}));
  // The first r + 1 = 4 entries are row starts counted from 1, then come the column numbers 1, 3,
  // 2. Row 1 owns cells 1 and 2, row 2 owns cell 3, and row 3 is empty because its start equals
  // the closing entry 4.
  EXPECT_EQ(o.index, (std::vector<i8b>{1, 3, 4, 4, 1, 3, 2}));
  EXPECT_EQ(eh.message_count, 0);

  // One column number above the declared 3, one key lower than the key before it, and one row
  // whose columns run 2 then 1.
  const struct {
    const char *contents;
    message said;
  } bad[] = {
      {"12 1 0.5 4 2.0\n",
       {"issue parsing !MBF !SPARSE input, column number 4 exceeds declared size (3) in row 1 (Key value     "
        " 12.00",
        ehs_error}},
      {"12 1 0.5\n11 2 1\n13 1 1\n",
       {"issue parsing !MBF !SPARSE input, key Values and cell values must be order", ehs_error}},
      {"12 2 0.5 1 1\n",
       {"issue parsing !MBF !SPARSE input, key Values and cell values must be order", ehs_error}},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.contents);
    eh = {};
    const outcome s = read(file("s.txt", c.contents), "!SP", 3);
    EXPECT_EQ(s.flag, 1); // any problem fails the file, however few
    // The whole list is compared, so a second message for the same problem would fail the test.
    EXPECT_EQ(messages_of(eh), std::vector<message>{c.said});
    EXPECT_FALSE(eh.terminate);
  }
}

} // namespace
} // namespace getmbf_test
} // namespace ondrel
