// The body readers and the whole readers of relationship-matrix files on files the tests write,
// good and hostile: sparse triples, diagonals, rows in text and binary records, packed triangles of
// known order and direct-access .rgrm files.
#include "relationship_files/getgiv_readers.hpp"

#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "grm_files.hpp"
#include "relationship_files/getgiv_body.hpp"
#include "relationship_files/getgiv_open.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace getgiv_readers_test {
namespace {

using namespace grm_test;

std::vector<wp> first(const farray1<wp> &a, iwb n) {
  return {a.data(), a.data() + n};
}
std::vector<i8b> first(const farray1<i8b> &a, iwb n) {
  return {a.data(), a.data() + n};
}

// The packed lower triangle of order n with element (i, j) = 10 i + j.
std::vector<wp> triangle(i8b n) {
  std::vector<wp> v;
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      v.push_back(static_cast<wp>(10 * i + j));
  return v;
}

class GrmRead : public ScratchDir {
protected:
  // Reads `name` with the GRM reader.
  void read_grm(error_handler &eh, const std::string &name, i8b dense = 0, i8b skip = 0) {
    dense_ = dense;
    group_ = 7;
    save_ = 0;
    l_getgiv_read_grm(eh, 1.5, dense_, group_, save_, skip, dir_ + "/" + name, ldet_, m_);
  }
  i8b dense_ = 0, group_ = 0, save_ = 0;
  wp ldet_ = 0.0;
  grm_matrix_read m_;
};

// ---- sparse ----

TEST_F(GrmRead, SparseDropsOffDiagonalZerosKeepsDiagonalZerosAndNaN) {
  file("s.grm", "1 1 4\n2 1 0\n2 2 5\n3 3 0\n4 2 NaN\n4 4 1,\n");
  error_handler eh;
  read_grm(eh, "s.grm");
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(dense_, 0);
  ASSERT_EQ(m_.nnz, 5);
  EXPECT_EQ(m_.order, 4);
  EXPECT_EQ(first(m_.rows, 5), (std::vector<i8b>{1, 2, 3, 4, 4}));
  EXPECT_EQ(first(m_.cols, 5), (std::vector<i8b>{1, 2, 3, 2, 4}));
  EXPECT_EQ(m_.values(3), 0.0);
  EXPECT_TRUE(std::isnan(m_.values(4)));
}

TEST_F(GrmRead, SparseGrowsFromItsInitialCapacity) {
  std::string text = "1 1 2\n";
  for (int i = 2; i <= 1500; ++i)
    text += std::to_string(i) + " " + std::to_string(i) + " 2\n";
  file("s.grm", text);
  error_handler eh;
  read_grm(eh, "s.grm");
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(m_.nnz, 1500);
  EXPECT_EQ(m_.order, 1500);
  EXPECT_EQ(m_.rows(1500), 1500);
  // Grown once to about the count the file's size suggests, not doubled.
  for (iwb size : {m_.rows.size(), m_.cols.size(), m_.values.size()}) {
    EXPECT_GE(size, 1500);
    EXPECT_LE(size, 1700);
  }
}

// Lines of plain numbers and lines in the other list-directed forms side by side: each read as the
// list-directed rules say, whichever way the reader takes.
TEST_F(GrmRead, SparseLinesInTheListForms) {
  file("s.grm", "1 1 4\n"
                "2,1,0.5\n"        // commas
                "2 2 +1.5e0\n"     // signed exponent form
                "3\t1\t-2.5D-1\n"  // tabs, D exponent
                "3 2\n 0.75\n"     // an entry over two lines
                "2*3 1.25\n"       // a repeat count
                "+4 4 7 junk x/\n" // text after the third value
                "5 4 1.0+1\n"      // exponent without its letter
                "5 5 0.1\r\n"      // CR line end
                "6 6 1e-320\n");   // subnormal
  error_handler eh;
  read_grm(eh, "s.grm");
  ASSERT_FALSE(eh.terminate) << messages(eh);
  ASSERT_EQ(m_.nnz, 10);
  EXPECT_EQ(m_.order, 6);
  EXPECT_EQ(first(m_.rows, 10), (std::vector<i8b>{1, 2, 2, 3, 3, 3, 4, 5, 5, 6}));
  EXPECT_EQ(first(m_.cols, 10), (std::vector<i8b>{1, 1, 2, 1, 2, 3, 4, 4, 5, 6}));
  EXPECT_EQ(first(m_.values, 10), (std::vector<wp>{4, 0.5, 1.5, -0.25, 0.75, 1.25, 7, 10, 0.1, 1e-320}));
}

// Indices that are no integers of the index kind are a read error naming the entries read.
TEST_F(GrmRead, SparseIndicesOutOfRangeOrSignedTwiceAreAReadError) {
  for (const char *bad : {"99999999999999999999 1 1\n", "+-2 1 1\n", "2 1 --1\n"}) {
    file("s.grm", std::string("1 1 4\n") + bad);
    error_handler eh;
    read_grm(eh, "s.grm");
    EXPECT_TRUE(eh.terminate) << bad;
    EXPECT_TRUE(has_message(eh, "attempting to read line 1")) << bad << messages(eh);
  }
}

TEST_F(GrmRead, SparseIndicesWrittenAsRealsAreAReadError) {
  file("s.grm", "1 1 4\n2 2 5\n2.0 1.0 3\n");
  error_handler eh;
  read_grm(eh, "s.grm");
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has_message(eh, "unable to read from the file " + dir_ + "/s.grm, attempting to read line 2"))
      << messages(eh);
}

// Files of random lines, plain numbers mixed with every other list-directed form, read by the sparse
// and the row readers give what the list-directed reader gives for the same text, bit for bit.
class GrmListEquivalence : public GrmRead {
protected:
  std::mt19937 rng_{20240917};
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // A value token, or a repeat "2*x" standing for two values when `two` allows it (then `count` is 2).
  std::string value(bool two, int &count) {
    static const std::vector<std::string> plain = {"0",
                                                   "1",
                                                   "-2",
                                                   "+3.5",
                                                   "0.1",
                                                   ".5",
                                                   "5.",
                                                   "-.25e+2",
                                                   "1E-3",
                                                   "6.02e23",
                                                   "1e-320",
                                                   "-0",
                                                   "+0.0",
                                                   "123456789.123456789",
                                                   "0.30000000000000004",
                                                   "2.2250738585072014e-308"};
    static const std::vector<std::string> other = {
        "1.5D1", "2+1", "-2.5-1", "NaN", "7.5,", "1.25q1", "0." + std::string(450, '0') + "1"};
    count = 1;
    if (two && pick(8) == 0) {
      count = 2;
      return "2*" + plain[pick(plain.size())];
    }
    return pick(4) == 0 ? other[pick(other.size())] : plain[pick(plain.size())];
  }
  std::string gap() {
    static const char *const gaps[] = {" ", "  ", "\t", " \t "};
    return gaps[pick(4)];
  }
  std::string tail() {
    static const char *const tails[] = {"", "", "", " junk", " 7 8", "\tx/", "\r"};
    return std::string(tails[pick(7)]) + "\n" + (pick(20) == 0 ? "\n" : "");
  }
};

bool same_bits(const std::vector<wp> &a, const std::vector<wp> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(wp)) == 0);
}

TEST_F(GrmListEquivalence, SparseEntries) {
  std::string rest;
  for (int e = 0; e < 3000; ++e) {
    static const char *const index[] = {"1", "2", "+3", "04", "5"};
    const bool repeat = pick(10) == 0;
    std::string line = repeat ? std::string("2*3") : std::string(index[pick(5)]) + gap() + index[pick(5)];
    int count = 0;
    line += (pick(15) == 0 ? std::string("\n") : gap()) + value(false, count);
    rest += line + tail();
  }
  file("s.grm", "1 1 2.5\n" + rest);
  error_handler eh;
  read_grm(eh, "s.grm");
  ASSERT_FALSE(eh.terminate) << messages(eh);

  std::vector<i8b> rows{1}, cols{1};
  std::vector<wp> values{2.5};
  text_line_source src(rest);
  for (;;) {
    i8b r = 0, c = 0;
    wp v = 0.0;
    const int st = read_list(src, {r, c, v});
    if (st < 0)
      break;
    ASSERT_EQ(st, fmt_ok);
    if (v == 0.0 && r != c)
      continue;
    rows.push_back(r);
    cols.push_back(c);
    values.push_back(v);
  }
  ASSERT_EQ(m_.nnz, static_cast<i8b>(values.size()));
  EXPECT_EQ(first(m_.rows, m_.nnz), rows);
  EXPECT_EQ(first(m_.cols, m_.nnz), cols);
  EXPECT_TRUE(same_bits(first(m_.values, m_.nnz), values));
}

TEST_F(GrmListEquivalence, TextRows) {
  const i8b n = 60;
  std::string rest;
  for (i8b r = 2; r <= n; ++r) {
    for (i8b left = r; left > 0;) {
      int count = 0;
      rest += value(left >= 2, count);
      left -= count;
      rest += left == 0 ? tail() : pick(6) == 0 ? std::string("\n") : gap();
    }
  }
  file("t.grm", "2.5\n" + rest);
  error_handler eh;
  read_grm(eh, "t.grm", -1);
  ASSERT_FALSE(eh.terminate) << messages(eh);

  std::vector<wp> values{2.5};
  text_line_source src(rest);
  for (i8b r = 2; r <= n; ++r) {
    std::vector<wp> row(static_cast<std::size_t>(r));
    ASSERT_EQ(read_list(src, std::span<wp>(row)), fmt_ok);
    values.insert(values.end(), row.begin(), row.end());
  }
  ASSERT_EQ(m_.order, n);
  EXPECT_TRUE(same_bits(first(m_.values, n * (n + 1) / 2), values));
}

// ---- diagonal and text rows ----

struct text_case {
  const char *label;
  std::string contents;
  i8b dense;
  bool diagonal;
  i8b order;
  std::vector<wp> values;
  std::string error; // expected message instead, "" for none
};

class GrmTextBodies : public GrmRead, public ::testing::WithParamInterface<text_case> {};

TEST_P(GrmTextBodies, ValuesAndOrder) {
  const text_case &c = GetParam();
  file("t.grm", c.contents);
  error_handler eh;
  read_grm(eh, "t.grm", c.dense);
  if (!c.error.empty()) {
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, c.error)) << messages(eh);
    return;
  }
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(m_.diagonal, c.diagonal);
  EXPECT_EQ(m_.order, c.order);
  EXPECT_EQ(first(m_.values, static_cast<iwb>(c.values.size())), c.values);
}

std::string packed_text(i8b n, iwb count) {
  std::string s;
  const std::vector<wp> v = triangle(n);
  for (iwb k = 0; k < count; ++k)
    s += std::to_string(static_cast<int>(v[static_cast<std::size_t>(k)])) + (k % 7 == 6 ? "\n" : " ");
  return s + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrmTextBodies,
    ::testing::Values(
        text_case{"diagonal_second_value_ignored", "2.5\n3 9\n4 9,8\n", 0, true, 3, {2.5, 3, 4}, ""},
        text_case{"diagonal_bad_value", "2.5\n3\nx\n", 0, true, 0, {}, "attempting to read line 3"},
        text_case{
            "full_square_rows", "11 12 13\n21 22 23\n31 32 33\n", -1, false, 3, {11, 21, 22, 31, 32, 33}, ""},
        text_case{"rows_over_lines", "11\n21\n22\n31 32\n33\n", -1, false, 3, {11, 21, 22, 31, 32, 33}, ""},
        text_case{"last_row_cut_short", "11\n21 22\n31 32\n", -1, false, 2, {11, 21, 22}, ""},
        text_case{"detected_rows", "11 0.5\n21 22 0.5\n", 0, false, 2, {11, 21, 22}, ""},
        text_case{"bad_row_value", "11\n21 x\n", -1, false, 0, {}, "attempting to read line 2"},
        // Rows in the other list-directed forms, and a row whose later line has one, read as the
        // list-directed rules say; signs, CR line ends and text past a row's end beside plain numbers.
        text_case{
            "rows_list_forms", "11\n2*21.5\n31,32 , 33\n", -1, false, 3, {11, 21.5, 21.5, 31, 32, 33}, ""},
        text_case{"rows_exponent_forms",
                  "15\n1.5D1 2+1\n-2.5-1 +.5 1.25q1\n",
                  -1,
                  false,
                  3,
                  {15, 15, 20, -0.25, 0.5, 12.5},
                  ""},
        text_case{"rows_signs_and_ends",
                  "11\r\n-21 +22e0 x\r\n31 32 33 junk\r\n",
                  -1,
                  false,
                  3,
                  {11, -21, 22, 31, 32, 33},
                  ""},
        text_case{"rows_repeat_on_a_later_line",
                  "11\n21\n22\n31 32\n2*33\n",
                  -1,
                  false,
                  3,
                  {11, 21, 22, 31, 32, 33},
                  ""},
        text_case{"bad_value_on_a_later_line", "11\n21\n x\n", -1, false, 0, {}, "attempting to read line 2"},
        text_case{"packed_order_10", packed_text(10, 55), 10, false, 10, triangle(10), ""},
        text_case{"packed_order_2", "11 21 22\n", 2, false, 2, {11, 21, 22}, ""},
        // A packed triangle that ends early is an error naming the values read.
        text_case{"packed_two_short", packed_text(10, 53), 10, false, 0, {}, "attempting to read line 53"},
        text_case{"packed_bad_value", "11 21 x\n", 2, false, 0, {}, "attempting to read line 2"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(GrmRead, PackedCutShortSaysHowManyValuesWereRead) {
  file("p.grm", packed_text(10, 50));
  error_handler eh;
  read_grm(eh, "p.grm", 10);
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has_message(eh, "read 50 of the 55 values of a packed matrix of order 10")) << messages(eh);
}

// ---- binary rows ----

template <class R> std::string binary_rows(i8b n, bool full_square, bool lead, i8b groups = -1) {
  std::string s;
  for (i8b i = 1; i <= n; ++i) {
    std::vector<R> row;
    for (i8b j = 1; j <= (full_square ? n : i); ++j)
      row.push_back(static_cast<R>(j <= i ? 10 * i + j : 10 * j + i));
    if (i == 1 && lead) {
      row.push_back(static_cast<R>(-2.5));
      s += record(bytes_of(row) + (groups >= 0 ? bytes_of(groups) : std::string()));
    } else {
      s += record(bytes_of(row));
    }
  }
  return s;
}

struct binary_case {
  const char *label;
  std::string ext;
  std::string contents;
  i8b order;
  wp ldet;   // job's: 1.5
  i8b group; // job's: 7
  std::string error;
};

class GrmBinaryBodies : public GrmRead, public ::testing::WithParamInterface<binary_case> {};

TEST_P(GrmBinaryBodies, RowsAndLeadRecord) {
  const binary_case &c = GetParam();
  file("b." + c.ext, c.contents);
  error_handler eh;
  read_grm(eh, "b." + c.ext);
  if (!c.error.empty()) {
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, c.error)) << messages(eh);
    return;
  }
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_FALSE(m_.diagonal);
  EXPECT_EQ(m_.order, c.order);
  EXPECT_EQ(first(m_.values, c.order * (c.order + 1) / 2), triangle(c.order));
  EXPECT_EQ(ldet_, c.ldet);
  EXPECT_EQ(group_, c.group);
}

std::string huge_record_claim() {
  // A record whose count claims an order-10^6 row, in a file of 100 bytes.
  std::string s = bytes_of(std::int32_t{8000000});
  s += std::string(92, '\1');
  s += bytes_of(std::int32_t{8000000});
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrmBinaryBodies,
    ::testing::Values(
        binary_case{"single_lead_groups", "sgrm", binary_rows<rp>(6, false, true, 3), 6, -2.5, 3, ""},
        binary_case{"bgrm_lead_no_groups", "bgrm", binary_rows<rp>(4, false, true), 4, -2.5, 7, ""},
        binary_case{"double_lead_groups", "dgrm", binary_rows<wp>(5, false, true, 0), 5, -2.5, 0, ""},
        binary_case{"double_no_lead", "dgrm", binary_rows<wp>(4, false, false), 4, 1.5, 7, ""},
        // Full-square rows without lead record: record 1 is row 1, A(1,2) is no
        // log-determinant.
        binary_case{"double_full_square_order_5", "dgrm", binary_rows<wp>(5, true, false), 5, 1.5, 7, ""},
        binary_case{"single_full_square_order_6", "sgrm", binary_rows<rp>(6, true, false), 6, 1.5, 7, ""},
        binary_case{"short_row", "dgrm",
                    binary_rows<wp>(2, false, false) + record(bytes_of(std::vector<wp>{1, 2})), 0, 1.5, 7,
                    "attempting to read line 3"},
        binary_case{"truncated_record", "dgrm",
                    binary_rows<wp>(2, false, false) +
                        record(bytes_of(std::vector<wp>{31, 32, 33})).substr(0, 20),
                    0, 1.5, 7, "unexpected format in file "},
        binary_case{"claims_order_one_million", "dgrm", huge_record_claim(), 0, 1.5, 7,
                    "unexpected format in file "}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- direct access ----

struct rgrm_case {
  const char *label;
  i8b n; // order of the triangle written
  std::vector<rp> header;
  iwb extra_bytes; // appended after the values
  i8b order;       // expected order
  wp ldet;
  i8b group;
  std::string error;
};

class GrmDirectAccess : public GrmRead, public ::testing::WithParamInterface<rgrm_case> {};

TEST_P(GrmDirectAccess, OrderFromSizeAndHeaderWords) {
  const rgrm_case &c = GetParam();
  std::vector<rp> words = c.header;
  for (wp x : triangle(c.n))
    words.push_back(static_cast<rp>(x));
  file("d.rgrm", bytes_of(words) + std::string(static_cast<std::size_t>(c.extra_bytes), '\0'));
  error_handler eh;
  read_grm(eh, "d.rgrm");
  if (!c.error.empty()) {
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, c.error)) << messages(eh);
    EXPECT_FALSE(m_.values.allocated());
    return;
  }
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(dense_, 3);
  EXPECT_EQ(m_.order, c.order);
  EXPECT_EQ(m_.values.size(), c.order * (c.order + 1) / 2);
  std::vector<wp> expected = triangle(c.order);
  for (wp &x : expected)
    x = static_cast<rp>(x);
  EXPECT_EQ(first(m_.values, m_.values.size()), expected);
  EXPECT_EQ(ldet_, c.ldet);
  EXPECT_EQ(group_, c.group);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrmDirectAccess,
    ::testing::Values(
        // 20,200 bytes: order 100, no header words; the job's log-determinant and groups give way to 0.
        rgrm_case{"order_100", 100, {}, 0, 100, 0.0, 0, ""},
        rgrm_case{"three_header_words", 100, {100.0f, 2.0f, -3.5f}, 0, 100, -3.5, 2, ""},
        rgrm_case{"one_header_word", 150, {150.0f}, 0, 150, 0.0, 0, ""},
        // Shorter than one record, and a triangle over several records.
        rgrm_case{"order_10", 10, {}, 0, 10, 0.0, 0, ""},
        rgrm_case{"three_records", 150, {150.0f, 1.0f}, 0, 150, 0.0, 1, ""},
        rgrm_case{"four_extra_words", 100, {100.0f, 2.0f, -3.5f}, 4, 0, 0, 0, "unexpected format in file "},
        rgrm_case{"first_word_not_the_order",
                  100,
                  {99.0f},
                  0,
                  0,
                  0,
                  0,
                  "expected 100 records, file claims to contain 99"},
        rgrm_case{"claims_order_one_million",
                  0,
                  {1e6f},
                  96,
                  0,
                  0,
                  0,
                  "expected 6 records, file claims to contain 1000000"},
        rgrm_case{"empty", 0, {}, 0, 0, 0, 0, "unable to read from file "}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(GrmRead, DirectAccessFileMissing) {
  error_handler eh;
  read_grm(eh, "none.rgrm");
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has_message(eh, "unable to read from file " + dir_ + "/none.rgrm")) << messages(eh);
}

// ---- large single-precision files: read by blocks ----

// The single-precision value of element (i, j): distinct, with low mantissa bits set.
rp large_element(i8b i, i8b j) {
  return static_cast<rp>(static_cast<wp>(i) * 1.000137 + static_cast<wp>(j) * 0.3713);
}

struct large_case {
  const char *label;
  std::string ext; // "sgrm" rows or "rgrm" words
  i8b n;
  bool header;          // a lead record (rows) or the three header words (direct access)
  i8b odd_every;        // rows: every this many rows 1 to 3 surplus bytes (0: none)
  iwb long_row_surplus; // rows: surplus words of the last row, past a read block when large
};

class GrmLargeSingle : public GrmRead, public ::testing::WithParamInterface<large_case> {};

// Files of several read blocks, records across block ends at any byte, a last record longer than a
// block, arrays on both sides of the size from which stores bypass the cache: every value in its
// place, bit for bit the single-precision value widened.
TEST_P(GrmLargeSingle, EveryValueWidenedInPlace) {
  const large_case &c = GetParam();
  std::string s;
  s.reserve(static_cast<std::size_t>(4 * c.n * (c.n + 1) / 2 + 12 * c.n + 4 * c.long_row_surplus + 64));
  if (c.ext == "rgrm") {
    if (c.header)
      s += bytes_of(std::vector<rp>{static_cast<rp>(c.n), 4.0f, -7.25f});
    // Written in place: a string per value made this the slowest case of the sanitized suite.
    std::size_t at = s.size();
    s.resize(at + static_cast<std::size_t>(4 * c.n * (c.n + 1) / 2));
    for (i8b i = 1; i <= c.n; ++i)
      for (i8b j = 1; j <= i; ++j, at += sizeof(rp)) {
        const rp v = large_element(i, j);
        std::memcpy(s.data() + at, &v, sizeof(rp));
      }
  } else {
    // The lead record holds A(1, 1), the log-determinant and the group count; rows follow from 2.
    if (c.header)
      s += record(bytes_of(std::vector<rp>{large_element(1, 1), -7.25f}) + bytes_of(std::int64_t{4}));
    std::vector<rp> row;
    for (i8b i = c.header ? 2 : 1; i <= c.n; ++i) {
      row.assign(static_cast<std::size_t>(i == c.n ? i + c.long_row_surplus : i), 1.0f);
      rp *r = row.data();
      for (i8b j = 1; j <= i; ++j)
        r[j - 1] = large_element(i, j);
      std::string body = bytes_of(row);
      if (c.odd_every > 0 && i % c.odd_every == 0)
        body += std::string(static_cast<std::size_t>(1 + i % 3), '\x7f');
      s += record(body);
    }
  }
  file("L." + c.ext, s);
  s = std::string();
  error_handler eh;
  read_grm(eh, "L." + c.ext);
  ASSERT_FALSE(eh.terminate) << messages(eh);
  ASSERT_EQ(m_.order, c.n);
  ASSERT_GE(m_.values.size(), static_cast<iwb>(c.n * (c.n + 1) / 2));
  // The packed triangle compared in place: copies of 8 million values dominated the sanitized run.
  const wp *got = m_.values.data();
  i8b wrong = 0;
  wp expected = 0.0;
  for (i8b i = 1; i <= c.n && wrong == 0; ++i)
    for (i8b j = 1; j <= i; ++j, ++got)
      if (*got != static_cast<wp>(large_element(i, j))) {
        wrong = i * (i - 1) / 2 + j;
        expected = large_element(i, j);
        break;
      }
  EXPECT_EQ(wrong, 0) << "value " << wrong << " is " << m_.values.data()[wrong - 1] << ", not " << expected;
  EXPECT_EQ(ldet_, c.header ? -7.25 : c.ext == "rgrm" ? 0.0 : 1.5);
  EXPECT_EQ(group_, c.header ? 4 : c.ext == "rgrm" ? 0 : 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrmLargeSingle,
                         ::testing::Values(
                             // 2 MB: over block ends, the values stored through the cache.
                             large_case{"rows_odd_surplus", "sgrm", 1000, false, 5, 0},
                             large_case{"rows_lead_record_long_row", "sgrm", 1000, true, 0, 400000},
                             // Over 64 MB of doubles: stored past the cache, the array's start misaligned by
                             // the value handed over from the lead record.
                             large_case{"rows_streamed", "sgrm", 4096, true, 7, 300000},
                             large_case{"direct_access_over_blocks", "rgrm", 1000, false, 0, 0},
                             large_case{"direct_access_streamed", "rgrm", 4096, true, 0, 0}),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- the GIV readers and the substitute ----

class GivRead : public GrmRead {
protected:
  void read_sparse(error_handler &eh, const std::string &name) {
    dense_ = 0;
    group_ = 7;
    l_getgiv_read_sparse_giv(eh, 1.5, dense_, group_, substituted_, 0, dir_ + "/" + name, ldet_, m_);
  }
  void read_dense(error_handler &eh, const std::string &name, i8b dense) {
    dense_ = dense;
    group_ = 7;
    l_getgiv_read_dense_giv(eh, 1.5, dense_, group_, substituted_, 0, dir_ + "/" + name, ldet_, m_);
  }
  bool substituted_ = false;
};

TEST_F(GivRead, MissingGivReadThroughItsGrmSubstitute) {
  file("x.grm", "1 1 4\n2 2 5\n");
  error_handler eh;
  read_sparse(eh, "x.giv");
  EXPECT_TRUE(substituted_);
  EXPECT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(m_.nnz, 0);
  error_handler eh2;
  read_grm(eh2, "x.giv");
  ASSERT_FALSE(eh2.terminate) << messages(eh2);
  EXPECT_EQ(m_.nnz, 2);
  EXPECT_EQ(m_.order, 2);
  EXPECT_EQ(save_, 2);
}

TEST_F(GivRead, SubstituteComesFromTheNamedFilesFolder) {
  std::filesystem::create_directories(dir_ + "/data");
  file("data/x.grm", "1 1 4\n2 2 5\n");
  file("x.grm", "1 1 9\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  error_handler eh;
  i8b dense = 0, group = 0, save = 0;
  wp ldet = 0;
  l_getgiv_read_grm(eh, 0.0, dense, group, save, 0, "data/x.giv", ldet, m_);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(m_.order, 2);
  EXPECT_EQ(m_.values(1), 4.0);
  EXPECT_TRUE(has_message(eh, "reading data/x.grm instead")) << messages(eh);
  for (i8b i = 1; i <= eh.message_count; ++i)
    EXPECT_TRUE(eh.msg(i).etype < ehs_warning || eh.msg(i).etype == ehs_continuation) << eh.msg(i).message;
}

TEST_F(GivRead, BinaryGivLeftToTheDenseReader) {
  file("x.sgiv", binary_rows<rp>(3, false, true, 2));
  error_handler eh;
  read_sparse(eh, "x.sgiv");
  EXPECT_EQ(dense_, 3);
  EXPECT_EQ(m_.nnz, 0);
  read_dense(eh, "x.sgiv", dense_);
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(m_.order, 3);
  EXPECT_EQ(first(m_.values, 6), triangle(3));
  EXPECT_EQ(ldet_, -2.5);
  EXPECT_EQ(group_, 2);
}

TEST_F(GivRead, DenseLookingTextLeftToTheDenseReader) {
  file("x.giv", "1 0.5\n2 3\n");
  error_handler eh;
  read_sparse(eh, "x.giv");
  EXPECT_EQ(dense_, -1);
  EXPECT_EQ(m_.nnz, 0);
  read_dense(eh, "x.giv", dense_);
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(m_.order, 2);
  EXPECT_EQ(first(m_.values, 3), (std::vector<wp>{1, 2, 3}));
  EXPECT_EQ(ldet_, 1.5);
}

TEST_F(GivRead, DenseReaderWithCodeZeroReadsNothing) {
  file("x.giv", "1\n2 3\n");
  error_handler eh;
  read_dense(eh, "x.giv", 0);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(m_.order, 0);
}

} // namespace
} // namespace getgiv_readers_test
} // namespace ondrel
