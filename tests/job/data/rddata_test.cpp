// The pieces of text data reading taken one at a time: the normalisation of a line into tokens, dates
// and times, free-form numbers, fixed-format descriptions and the report of a record that failed; and
// plain lines cut directly against their normalisation.
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/aidfmt.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_coding.hpp"
#include "job/data/rddata.hpp"
#include "job/data/read_errors.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/directives/gtline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace rddata_test {
namespace {

std::vector<std::string> messages(const error_handler &eh) {
  std::vector<std::string> m;
  for (i8b k = 1; k <= eh.message_count; ++k)
    m.push_back(eh.msg(k).message);
  return m;
}

// The tokens a line becomes.
std::string normalised(error_handler &eh, std::string line, bool &csv, bool &semicolon, i8b record = 2) {
  std::string scratch;
  line += ' ';
  rddata_mod::l_process_line(eh, record, 3, 0, line, false, csv, semicolon, false, scratch);
  return line;
}

TEST(text_line, CsvFieldsBecomeBlankSeparatedTokens) {
  struct line_case {
    std::string line;
    std::string tokens;
  };
  const std::vector<line_case> cases = {
      {"1,,3", "1 * 3 "},          {",2,3", "* 2 3 "},
      {"1,2,", "1 2 * "},          {"1, ,3", "1 * 3 "},
      {"1,   ,3", "1 *   3 "},     {"ab  ,c", "ab   c "},
      {"1,ab cd,3", "1 ab_cd 3 "}, {"'a b, c',2", " a_b;_c  2 "},
      {"\"x y\",''", " x_y  *  "}, {"1,**,3", "1 *  3 "},
      {"1,#2,3", "1 _2 3 "},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.line);
    error_handler eh;
    bool csv = true, semicolon = false;
    EXPECT_EQ(normalised(eh, c.line, csv, semicolon), c.tokens);
    EXPECT_TRUE(csv);
  }
  // The embedded-blank notice is given once however many fields hold blanks.
  error_handler eh;
  bool csv = true, semicolon = false;
  normalised(eh, "a b,c d", csv, semicolon);
  normalised(eh, "e f,1", csv, semicolon);
  EXPECT_EQ(messages(eh),
            std::vector<std::string>{"Embedded blanks in data fields are converted to UNDERSCORE"});
}

TEST(text_line, TheFirstLineDecidesSemicolonsAndFreeFormat) {
  error_handler eh;
  bool csv = true, semicolon = false;
  // Semicolons beside a comma: still comma-separated.
  EXPECT_EQ(normalised(eh, "1;2,3", csv, semicolon, 1), "1;2 3 ");
  EXPECT_FALSE(semicolon);
  EXPECT_TRUE(messages(eh).empty());
  EXPECT_EQ(normalised(eh, "1;2;3", csv, semicolon, 1), "1 2 3 ");
  EXPECT_TRUE(semicolon);
  EXPECT_EQ(messages(eh).back(),
            "CSV file appears to be \";\" delimited by: 1;2;3, treated as DSV with , interpreted as .");
  EXPECT_EQ(normalised(eh, "1;2,5;3", csv, semicolon), "1 2.5 3 ");
  // Neither: read as free format from then on.
  csv = true;
  semicolon = false;
  EXPECT_EQ(normalised(eh, "1 2 'x y'", csv, semicolon, 1), "1 2 'x y' ");
  EXPECT_FALSE(csv);
  EXPECT_EQ(messages(eh).back(), "line [1 2 'x y' ...] does not have CSV structure as expected");
  // Free format: quotes, commas and comments.
  EXPECT_EQ(normalised(eh, "1,'a b' 3 # note", csv, semicolon), "1  a_b  3        ");
}

TEST(text_values, NumbersInFreeForm) {
  const std::vector<std::pair<std::string, double>> good = {
      {"12", 12.0}, {"-1.5e3", -1500.0}, {"3d-1", 0.3}, {"+.5", 0.5}, {"7.", 7.0}, {"1E+2", 100.0}};
  for (const auto &[text, value] : good) {
    wp x = 0.0;
    EXPECT_TRUE(rddata_mod::text_real(text, x)) << text;
    EXPECT_DOUBLE_EQ(x, value) << text;
  }
  for (const std::string text : {"nan", "inf", "-", "1e", "1.2.3", "12a", "0x10", "1,5", ".", "+", "-."}) {
    wp x = 0.0;
    EXPECT_FALSE(rddata_mod::text_real(text, x)) << text;
  }
}

// Decimals of every length up to 25 digits, the point anywhere: the value is the nearest double, as
// strtod gives it (the short ones are converted by one division, the long ones in full).
TEST(text_values, DecimalsRoundAsStrtod) {
  std::mt19937_64 gen(7);
  for (int n = 0; n < 200000; ++n) {
    const int digits = 1 + static_cast<int>(gen() % 25);
    std::string text = gen() % 3 == 0 ? "-" : "";
    const int point = static_cast<int>(gen() % static_cast<std::uint64_t>(digits + 2)) - 1; // -1: none
    for (int k = 0; k < digits; ++k) {
      if (k == point)
        text += '.';
      text += static_cast<char>('0' + gen() % 10);
    }
    if (point == digits)
      text += '.';
    wp x = 0.0;
    ASSERT_TRUE(rddata_mod::text_real(text, x)) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&x, &expected, sizeof x), 0) << text << " " << x << " " << expected;
  }
}

// Every day from 1 March 1900 to 31 December 2100 in the three orders, with "/", "-" and month names,
// and the ends of February and of every year to 2400, against the days since 30 December 1899: 2000
// and 2400 are leap years, 2100, 2200 and 2300 are not.
TEST(text_values, DatesAgainstTheCalendar) {
  using namespace std::chrono;
  const sys_days origin = year{1899} / December / 30;
  const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  error_handler eh;
  for (sys_days d = year{1900} / March / 1; d <= sys_days(year{2100} / December / 31); d += days{1}) {
    const year_month_day ymd(d);
    const int y = static_cast<int>(ymd.year()), m = static_cast<int>(static_cast<unsigned>(ymd.month())),
              dd = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const wp expected = static_cast<wp>((d - origin).count());
    const std::string Y = std::to_string(y), M = std::to_string(m), D = std::to_string(dd);
    ASSERT_EQ(rddata_mod::l_datetime(eh, D + "/" + M + "/" + Y + " ", -2), expected)
        << D << "/" << M << "/" << Y;
    ASSERT_EQ(rddata_mod::l_datetime(eh, Y + "-" + M + "-" + D + " ", -2), expected)
        << Y << "-" << M << "-" << D;
    ASSERT_EQ(rddata_mod::l_datetime(eh, M + "/" + D + "/" + Y + " ", -3), expected)
        << M << "/" << D << "/" << Y;
    ASSERT_EQ(rddata_mod::l_datetime(eh, D + "-" + names[m - 1] + "-" + Y + " ", -2), expected);
  }
  for (int y = 2101; y <= 2400; ++y)
    for (const sys_days d : {sys_days(year{y} / February / last), sys_days(year{y} / March / 1),
                             sys_days(year{y} / December / 31)}) {
      const year_month_day ymd(d);
      const std::string text = std::to_string(static_cast<unsigned>(ymd.day())) + "/" +
                               std::to_string(static_cast<unsigned>(ymd.month())) + "/" + std::to_string(y);
      ASSERT_EQ(rddata_mod::l_datetime(eh, text + " ", -2), static_cast<wp>((d - origin).count())) << text;
    }
  // One notice per form, not one per date.
  EXPECT_EQ(messages(eh),
            (std::vector<std::string>{"Using DATE format DD/MM/CCYY", "Using DATE format CCYY-MM-DD",
                                      "Using DATE format MM/DD/CCYY", "Using DATE format DD-MM-CCYY"}));
  EXPECT_FALSE(eh.terminate);
}

TEST(text_values, DateAndTimeEdgeCases) {
  struct date_case {
    std::string text;
    i8b kind;
    wp value; // missing: invalid
    std::string warning;
  };
  const wp M = missing_value;
  const std::vector<date_case> cases = {
      {"12-Mar-20", -2, 43902.0, ""},
      {"1/1/1900", -2, 1.0, ""},
      {"29/2/1900", -2, 60.0, ""},
      {"1/3/1900", -2, 61.0, ""},
      {"1/1/2000", -2, 36526.0, ""},
      {"01/03/2100", -2, 73110.0, ""},
      {"1/1/10000", -2, M, "Invalid DATE string 1/1/10000"},
      {"1/1/9999999999999999", -2, M, "Invalid DATE string 1/1/9999999999999999"},
      {"12/13/2020", -2, M, "Invalid DATE string 12/13/2020"},
      {"12/Foo/2020", -2, M, "Invalid DATE string 12/Foo/2020"},
      {"1/1/1850", -2, M, "Invalid DATE string 1/1/1850"},
      {"/1/2020", -2, M, "Invalid DATE string /1/2020"},
      {"1//2020", -2, M, "Invalid DATE string 1//2020"},
      {"3/x/2020", -2, M, "Invalid DATE string 3/x/2020"},
      {"10:30:15", -2, 37815.0, ""},
      {"25:00:00", -2, 90000.0, "Invalid TIME string 25:00:00"},
  };
  for (const date_case &c : cases) {
    SCOPED_TRACE(c.text);
    error_handler eh;
    const wp v = rddata_mod::l_datetime(eh, c.text + " ", c.kind);
    EXPECT_EQ(v, c.value);
    const std::vector<std::string> m = messages(eh);
    if (c.warning.empty())
      EXPECT_TRUE(m.empty() || m.back().rfind("Using DATE format", 0) == 0);
    else
      EXPECT_EQ(m.back(), c.warning);
  }
}

TEST(fixed_format, DescriptionsBecomeTables) {
  struct format_case {
    std::string text;
    i8b n;
    std::vector<i8b> table; // (1, 1), (2, 1), (1, 2), ...; empty: fails
    i4b id = 0;
  };
  const std::vector<format_case> cases = {
      {"(F8.2,A4,I3)", 3, {1, 802, 1, 80400, 1, 120300}},
      {"(3F5.1)", 3, {1, 501, 1, 50501, 1, 100501}},
      {"(2X,I4/I4)", 2, {1, 20400, 11, 400}},
      {"(BZ,I4)", 1, {0, 400}},
      {"(I4)", 3, {1, 400, 11, 400, 11, 400}},
      {"(T5,I2,2(I1,X))", 3, {1, 50200, 1, 70100, 1, 90100}},
      {"(f8.2, F8.2)", 1, {1, 802}},
      {"(F8.2, F8.2)", 2, {}, 2},
      {"(I4", 2, {}, 2},
      {"I4", 1, {}, 1},
      {"(F4.9)", 1, {}, 3},
      {"(2(I1,3(I2)))", 4, {}, 4},
      {"(I4,Q)", 2, {}, 5},
      {"()", 1, {}, 5},
      {"(21I99)", 21, {}, 6},
      {"(I100)", 1, {}, 7},
      {"(I4)", 501, {}, 1},
  };
  for (const format_case &c : cases) {
    SCOPED_TRACE(c.text + " for " + std::to_string(c.n));
    error_handler eh;
    std::string text = c.text;
    farray2<i8b> table;
    aidfmt(eh, text, table, c.n);
    if (c.table.empty()) {
      ASSERT_TRUE(eh.terminate);
      EXPECT_EQ(eh.msg(eh.message_count).message, "error parsing the format: " + c.text);
      EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_invalid_syntax);
      EXPECT_EQ(eh.msg(eh.message_count).id, c.id);
      continue;
    }
    ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
    std::vector<i8b> got;
    for (i8b i = 1; i <= c.n; ++i) {
      got.push_back(table(1, i));
      got.push_back(table(2, i));
    }
    EXPECT_EQ(got, c.table);
  }
}

// ---- the read-error report ------------------------------------------------------------------------

class read_error_report : public ::testing::Test {
protected:
  void SetUp() override {
    names.allocate(1, 12);
    for (i8b k = 1; k <= 12; ++k)
      names(k) = "v" + std::to_string(k);
    names(2) = "animal";
    names(3) = "herd";
    kinds.assign(12, 0);
    kinds[1] = slot_pedigree;
    kinds[2] = 1;
    declared.assign(12, 0);
    declared[2] = 25;
    FLLKEY.allocate(1, 5, 1, 2);
    FLLKEY.fill(0);
    FLLKEY(1, 1) = 0;
    FLLKEY(2, 1) = 40;
    FLLKEY(5, 1) = keyed_string_factor;
    labels.allocate(1, 50);
    for (i8b k = 1; k <= 50; ++k)
      labels(k) = "H" + std::to_string(k);
    row.assign(13, 0.0);
    for (i8b k = 1; k <= 12; ++k)
      row[static_cast<std::size_t>(k)] = static_cast<wp>(k) + 0.5;
    line = "1.5 A9 H41 4.5 5.5 6.5 7.5 8.5 9.5 10.5 11.5 xx ";
    ctx = read_error_context{.line = line,
                             .records_read = 2,
                             .lines_read = 5,
                             .lines_at_start = 2,
                             .NS = 12,
                             .field_names = &names,
                             .kinds = kinds,
                             .declared_levels = declared,
                             .FLLKEY = &FLLKEY,
                             .FCTRLL = &labels,
                             .row = row};
  }
  i8b column_of(std::string_view token) const { return static_cast<i8b>(line.find(token)) + 1; }

  farray1<std::string> names, labels;
  std::vector<i2b> kinds;
  std::vector<i8b> declared;
  farray2<i8b> FLLKEY;
  std::vector<wp> row;
  std::string line;
  read_error_context ctx;
};

// A faulty record 3 whose factor ran out of levels: the located message, the advice, the factor
// listing with its suggestion, the values before the fault and its context.
TEST_F(read_error_report, FaultyThirdRecord) {
  error_handler eh;
  read_error_counts counts;
  const i8b c = column_of("xx");
  EXPECT_EQ(report_data_reading_errors_and_warnings(eh, ctx, 12, c, counts), read_error_keep);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(messages(eh),
            (std::vector<std::string>{
                "error at field 12 [xx] of record 3 [line 3",
                "increase the number of levels declared for factor v12 and any other large factors",
                "herd                      40      25 H1               H40             ",
                "the delared number of levels for herd should be increased from 25 to about 44",
                "values read before read error:2 11 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5 10.5 11.5",
                "context of read error: 9 H41 4.5 5.5 6.5 7.5 8.5 9.5 10.5 11.5 xx ",
            }));
  EXPECT_EQ(eh.msg(1).ecode, ehc_io_error);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
}

TEST_F(read_error_report, FirstRecordColumnOneAndQuietEnd) {
  error_handler eh;
  read_error_counts counts;
  ctx.records_read = 0;
  EXPECT_EQ(report_data_reading_errors_and_warnings(eh, ctx, 1, 1, counts), read_error_keep);
  EXPECT_EQ(messages(eh), (std::vector<std::string>{
                              "error at field 1 [" + std::string(rtrim_view(line)) + "] of record 1 [line 3",
                              "since this is the first data record you may need to skip some header lines"}));
  // A negative record limit ends the data without a word.
  error_handler quiet;
  ctx.record_limit = -1;
  EXPECT_EQ(report_data_reading_errors_and_warnings(quiet, ctx, 1, 1, counts), read_error_end);
  EXPECT_EQ(quiet.message_count, 0);
}

// Nine unknown identities are reported and their records skipped; the tenth ends the job.
TEST_F(read_error_report, NineIdentityErrorsAreAcceptedTheTenthTerminates) {
  read_error_counts counts;
  const i8b c = column_of("A9");
  for (int k = 1; k <= 9; ++k) {
    error_handler eh;
    counts.pedigree_failures = 1;
    EXPECT_EQ(report_data_reading_errors_and_warnings(eh, ctx, 2, c, counts), read_error_skip) << k;
    EXPECT_FALSE(eh.terminate) << k;
    EXPECT_EQ(counts.pedigree_failures, 0);
    EXPECT_EQ(messages(eh).back(),
              "this identifier label for animal does not appear to be in the Pedigree file");
  }
  error_handler eh;
  EXPECT_EQ(report_data_reading_errors_and_warnings(eh, ctx, 2, c, counts), read_error_keep);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(counts.accepted, 10);
  EXPECT_EQ(messages(eh).back(), "context of read error: 1.5 A9 H41 4.5 5.5 6.5 7.5 8.5 9.5 ");
}

// ---- plain lines read directly against their normalisation ----------------------------------------

// Reads a whole file twice through the record reader, once cutting plain lines directly and once
// normalising every line, and compares records, coded levels, failures and messages.
class plain_lines : public ::testing::Test {
protected:
  void TearDown() override {
    for (const std::string &f : files)
      std::remove(f.c_str());
  }

  // One reading: everything the reader gives, as text (values by their bits).
  struct reading {
    std::vector<std::string> records, messages;
    std::vector<std::vector<wp>> rows; // the values of each record
    std::vector<std::string> labels;
    std::vector<i8b> values;
    i8b csv_completed = 0;
    i8b one_pass_records = 0;
  };

  // `width`: the label length. `kinds`: per field 1 a label factor, 2 an integer factor, 0 a real; by
  // default a label factor, two reals, an integer factor, a real.
  reading read(const std::string &contents, bool csv, bool direct, const std::string &filter = "",
               bool hash_is_normal = false, i8b width = 8, const std::vector<i2b> &kinds = {1, 0, 0, 2, 0}) {
    const std::string path = ::testing::TempDir() + "plain_lines_" + std::to_string(::getpid()) + "_" +
                             std::to_string(files.size()) + ".txt";
    files.push_back(path);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);

    farray2<i8b> FLLKEY(1, 5, 1, 3);
    FLLKEY.fill(0);
    FLLKEY(5, 1) = keyed_string_factor;
    FLLKEY(5, 2) = keyed_integer_factor;
    farray1<std::string> FCTRLL;
    FCTRLL.allocate(1, 1, fixed_label(label_end_mark, width));
    i8b capacity = 1;
    farray1<ragged_column> columns(1, 2);
    level_coder coder({.FLLKEY = &FLLKEY,
                       .FCTRLL = &FCTRLL,
                       .capacity = &capacity,
                       .field_factor_slot = kinds,
                       .level_columns = &columns,
                       .width = width,
                       .keyed_factors = 2});
    error_handler eh;
    gtline_data gd;
    i4b unit = -1;
    io_open_new_unit(unit, path,
                     {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old});
    text_input in{.gd = &gd,
                  .unit = &unit,
                  .file_name = path,
                  .hash_is_normal = hash_is_normal,
                  .plain_lines_direct = direct};
    const auto NF = static_cast<i8b>(kinds.size());
    const text_fields fields{.NF = NF, .kinds = kinds, .skips = {}, .format = nullptr, .FLLKEY = &FLLKEY};
    text_reading_state st;
    st.csv = csv;
    st.stored_fields = NF;
    const text_filter text_filter{.field = filter.empty() ? 0 : 1, .text = filter};
    reading r;
    std::vector<wp> row(kinds.size() + 1);
    for (i8b record = 1; record < 10000; ++record) {
      text_record out;
      std::fill(row.begin(), row.end(), 0.5);
      rddata(eh, in, fields, row, record, st, coder, {}, text_filter, out);
      if (out.fields_read == 0 || eh.terminate)
        break;
      std::string t = std::to_string(out.fields_read) + " " + std::to_string(out.extra_lines) + " " +
                      std::to_string(out.error_field) + " " + std::to_string(out.error_column) + " " +
                      std::to_string(out.filter_result) + ":";
      for (std::size_t k = 1; k < row.size(); ++k)
        t += " " + (is_missing_value(row[k]) ? std::string("M") : std::to_string(row[k]));
      // The read-error report shows the line as normalised.
      if (out.error_field != 0)
        t += " [" + st.line + "]";
      r.records.push_back(t);
      r.rows.push_back(row);
    }
    io_close(unit);
    r.messages = messages(eh);
    for (i8b k = 1; k <= FCTRLL.ubound(); ++k)
      r.labels.push_back(FCTRLL(k));
    for (i8b k = 1; k <= FLLKEY(2, 2); ++k)
      r.values.push_back(columns(2).values(k));
    r.csv_completed = st.csv_completed;
    r.one_pass_records = st.one_pass_records;
    return r;
  }

  // Both readings of `contents`; false when they differ (each difference reported).
  void same_both_ways(const std::string &contents, bool csv, const std::string &filter = "",
                      bool hash_is_normal = false, i8b width = 8, const std::vector<i2b> &kinds = {1, 0, 0, 2, 0}) {
    const reading a = read(contents, csv, true, filter, hash_is_normal, width, kinds);
    const reading b = read(contents, csv, false, filter, hash_is_normal, width, kinds);
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.messages, b.messages);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.csv_completed, b.csv_completed);
    EXPECT_EQ(a.rows, b.rows); // every value to its last bit (no value is a NaN)
    EXPECT_FALSE(a.records.empty());
  }

  std::vector<std::string> files;
};

// The lines normalisation changes beside plain ones: empty fields, trailing commas, blanks, asterisks,
// quotes of both kinds, missing-value tokens, exponents, labels that look like numbers, comments,
// continuation marks, fields that cannot be read and over-long lines.
const std::vector<std::string> tricky_lines = {
    "a,1,2,3,4",
    "b,1.5,-2.25,17,3e2",
    "c,,2,17,3",
    ",1,2,3,4",
    "d,1,2,3,",
    "d,1,2,3,,",
    ",,,,",
    ",",
    "e,1,2",
    "",
    "   ",
    "f, 1,2,3,4",
    "f ,1,2,3,4",
    "g h,1,2,3,4",
    "\"i j\",1,2,3,4",
    "\" i\",1,2,3,4",
    "\"k,l\",1,2,3,4",
    "\"k l\" ,1,2,3,4",
    "\"k ,l\",1,2,3,4",
    "\"k,,l\",1,2,3,4",
    "\"k,\",1,2,3,4",
    "'m n',1,2,3,4",
    "'m',1,2,3,4",
    "'ab,1,2,3,4",
    "\"\",1,2,3,4",
    "\"unclosed,1,2,3,4",
    "\"a\"b,1,2,3,4",
    "a\"b\",1,2,3,4",
    "O'Brien,1,2,3,4",
    "*,1,2,3,4",
    "**,1,*,3,***",
    "NA,NA,.,na,4",
    "x,1e3,2d-1,+.5,-7.",
    "x,.5,5.,-0,0.000000000000000000000001",
    "x,123456789012345678901234567890,9007199254740993,17,1",
    "12,1,2,3,4",
    "1.5,1,2,3,4",
    "abc,xyz,2,3,4",
    "y,1,2,3x,4",
    "z,1,2,99999999999,4",
    "z,1,2,999999999999,4",
    "q#r,1,2,3,4",
    "q,1,2,3,4 # note",
    "u,1,2,\"33\",4",
    "v,\"1.5\",2,3,4",
    "w,1,!,3,4",
    "5,6,7",
    "!,1,2,3,4",
    "w,1,2,3,!",
    "tab\there,1,2,3,4",
    "longer_label_here,1,2,3,4",
    "nan,inf,2,3,4",
    "h,1,2,-4,4",
    "h,1,2,+5,4",
    "semi;colon,1,2,3,4",
    "pad     ,1   ,  2,   3     ,4",
    "  pad,\"p q\"   ,2,  \"3\"  ,4",
    "pad   ,,2,3x,4",
    "pad,1   ,,3x,4",
    "pad,1,   ,3x,4",
    "pad,1   ,",
    "pad,1,   ,3,4",
    "   ,1,2,3,4",
    "pad   x,1,2,3,4",
    "end,1,2,3,4",
};

std::string joined(const std::vector<std::string> &lines, char separator) {
  std::string t;
  for (std::string line : lines) {
    if (separator != ',')
      std::replace(line.begin(), line.end(), ',', separator);
    t += line + "\n";
  }
  return t;
}

TEST_F(plain_lines, TrickyLinesReadAsNormalised) {
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    same_both_ways(joined(tricky_lines, csv ? ',' : ' '), csv);
    // Free format also separates by commas.
    if (!csv)
      same_both_ways(joined(tricky_lines, ','), csv);
    same_both_ways(joined(tricky_lines, csv ? ',' : ' '), csv, "c");
    same_both_ways(joined(tricky_lines, csv ? ',' : ' '), csv, "*");
    same_both_ways(joined(tricky_lines, csv ? ',' : ' '), csv, "", true);
  }
  // A long line comes in pieces from the line reader.
  std::string long_line = "long";
  for (int k = 0; k < 400; ++k)
    long_line += ",\"a b\",12.5";
  same_both_ways(joined({"a,1,2,3,4", long_line, "b,1,2,3,4", long_line + ",", "c,1,2,3,4"}, ','), true);
}

// The quoted blank before the embedded-blank notice was given: the notice comes from the first such
// line, whichever record it is in.
TEST_F(plain_lines, EmbeddedBlankNoticeOnce) {
  const std::string text = joined({"a,1,2,3,4", "b,1,2,3,4", "\"c d\",1,2,3,4", "\"e f\",1,2,3,4"}, ',');
  same_both_ways(text, true);
  const reading r = read(text, true, true);
  EXPECT_EQ(r.messages,
            std::vector<std::string>{"Embedded blanks in data fields are converted to UNDERSCORE"});
  EXPECT_EQ(r.labels[2].substr(0, 3), "c_d");
}

// Random lines from fields that exercise every rule, joined by commas or blanks.
TEST_F(plain_lines, RandomLinesReadAsNormalised) {
  const std::vector<std::string> pool = {"1",
                                         "22",
                                         "-3.5",
                                         "1e3",
                                         "4d1",
                                         "",
                                         " ",
                                         "*",
                                         "**",
                                         "NA",
                                         "na",
                                         ".",
                                         "abc",
                                         "a1",
                                         "7x",
                                         "\"q\"",
                                         "\"q r\"",
                                         "\"q,r\"",
                                         "'s'",
                                         "'s t'",
                                         "\"\"",
                                         "''",
                                         "#",
                                         "x#y",
                                         "!",
                                         "b c",
                                         " 5",
                                         "6 ",
                                         "\"u",
                                         "v\"",
                                         "w'",
                                         "100",
                                         "101",
                                         "+2",
                                         "-0",
                                         "0.125",
                                         "\"q ,r\"",
                                         "\"q,,r\"",
                                         "\"q,\"",
                                         "\" q\"",
                                         "8          ",
                                         "          9",
                                         "   \"t u\"    ",
                                         "  ab  ",
                                         "   ",
                                         "c d   "};
  std::mt19937 gen(91);
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    std::vector<std::string> lines;
    for (int n = 0; n < 600; ++n) {
      const int fields = static_cast<int>(gen() % 8);
      std::string line;
      for (int k = 0; k < fields; ++k) {
        if (k > 0)
          line += csv || gen() % 4 == 0 ? ',' : ' ';
        line += pool[gen() % pool.size()];
      }
      // Mostly plain lines, as in a real file.
      if (gen() % 3 != 0)
        line = "p" + std::to_string(gen() % 20) + ",1.25,-2," + std::to_string(gen() % 50) + ",\"r s\"";
      lines.push_back(line);
    }
    same_both_ways(joined(lines, ','), csv);
  }
}

// Numbers read a word at a time: short decimals (signs, points anywhere, up to 11 characters, at the
// line's end or inside it) equal strtod's value; short whole numbers of the integer factor (leading
// zeros, signs, up to 9 digits) code the level whose value strtoll gives.
TEST_F(plain_lines, ShortNumbersReadAsStrtod) {
  std::mt19937 gen(17);
  const auto number = [&](bool point) {
    std::string t = gen() % 5 == 0 ? "-" : (gen() % 9 == 0 ? "+" : "");
    const int digits = 1 + static_cast<int>(gen() % 9);
    const int at = point ? static_cast<int>(gen() % static_cast<unsigned>(digits + 1)) : -1;
    for (int k = 0; k < digits; ++k) {
      if (k == at)
        t += '.';
      t += static_cast<char>('0' + gen() % 10);
    }
    if (at == digits)
      t += '.';
    return t;
  };
  std::vector<std::vector<std::string>> fields;
  std::string text;
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::string> f = {"a", number(true), number(gen() % 2 == 0), number(false), number(true)};
    if (f[3][0] == '-' || f[3][0] == '+')
      f[3].erase(0, 1); // a level value is read without a sign
    text += f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "\n";
    fields.push_back(f);
  }
  const reading r = read(text, true, true);
  ASSERT_EQ(r.rows.size(), fields.size());
  for (std::size_t n = 0; n < fields.size(); ++n) {
    SCOPED_TRACE(r.records[n]);
    for (const std::size_t k : {1, 2, 4}) {
      const double expected = std::strtod(fields[n][k].c_str(), nullptr);
      EXPECT_EQ(std::memcmp(&r.rows[n][k + 1], &expected, sizeof expected), 0) << fields[n][k];
    }
    const auto level = static_cast<std::size_t>(r.rows[n][4]);
    ASSERT_GE(level, 1U);
    ASSERT_LE(level, r.values.size());
    EXPECT_EQ(r.values[level - 1], std::strtoll(fields[n][3].c_str(), nullptr, 10)) << fields[n][3];
  }
  same_both_ways(text, true);
}

// Records whose fields are mostly read in one pass over the line (known labels, quoted or not, known
// integer levels, decimals of up to 19 digits, CSV fields padded by blanks), mixed with fields that
// send the record to the general reading at any place in the line: each record reads as normalised.
TEST_F(plain_lines, OnePassRecordsReadAsNormalised) {
  const std::vector<std::string> labels = {
      "a",     "bb", "herd_12", "\"herd 12\"", "\"x,y\"", "lab_9", "\"q\"", "abcdefghij",
      "ab cd", "NA", "!",       "na",          "*",       "\"\"",  "7x",    "A_very_long_label_over_16"};
  const std::vector<std::string> reals = {"1.5",
                                          "-2.25",
                                          "123456.789",
                                          "1e3",
                                          "0.1",
                                          "9007199254740993",
                                          "12345678901234567890",
                                          "\"1.5\"",
                                          ".5",
                                          "-.5",
                                          "5.",
                                          "+0.125",
                                          "1.2.3",
                                          "\"1 5\"",
                                          "0.000000000000000001",
                                          "99999999.5"};
  const std::vector<std::string> integers = {"100",       "101", "007", "12345678",
                                             "123456789", "+5",  "x1",  "\"102\""};
  std::mt19937 gen(77);
  const auto pick = [&](const std::vector<std::string> &pool, unsigned common) {
    // The first `common` entries most of the time, so that most fields are known ones.
    return pool[gen() % 8 != 0 ? gen() % common : gen() % pool.size()];
  };
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    const auto separator = [&] {
      if (csv)
        return std::string(gen() % 6 == 0 ? "   " : "") + "," + (gen() % 6 == 0 ? "  " : "");
      return std::string(gen() % 4 == 0 ? "," : gen() % 4 == 0 ? "   " : " ");
    };
    // The embedded-blank notice comes first, from a record read in full.
    std::string text = "\"c d\",1,2,100,4\n";
    for (int n = 0; n < 3000; ++n) {
      std::vector<std::string> f = {pick(labels, 7), pick(reals, 3), pick(reals, 3), pick(integers, 4),
                                    pick(reals, 3)};
      if (gen() % 50 == 0)
        f.pop_back();
      if (gen() % 50 == 0)
        f.push_back(pick(reals, 3));
      std::string line = gen() % 20 == 0 ? "  " : "";
      for (std::size_t k = 0; k < f.size(); ++k)
        line += (k > 0 ? separator() : "") + f[k];
      text += line + (gen() % 30 == 0 ? "   " : "") + "\n";
    }
    if (!csv)
      std::replace(text.begin(), text.begin() + 9, ',', ' ');
    same_both_ways(text, csv);
  }
}

// Characters that sort below "-" and yet end no field ("!", "$", "%", "&", "(", ")", "+") and bytes
// above 127: the stops of such a line are then compared kind by kind. Each line reads as normalised,
// and in one pass (CSV's record 1 aside), with a field end neither lost nor made up.
TEST_F(plain_lines, OrdinaryCharactersBelowMinus) {
  const std::vector<std::string> lines = {"a(b),+1.5,2,3,4",       "50%,1,2,3,+4",  "x&y,1,-2.25,3,4",
                                          "Z\xc3\xbcrich,1,2,3,4", "a!b,1,2,3,4",   "r)s$,1,2,3,4",
                                          "\xe9t\xe9,1,2,17,0.5",  "pad   ,1,2,3,4"};
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    const std::string text = joined(lines, csv ? ',' : ' ');
    same_both_ways(text, csv);
    const reading r = read(text, csv, true);
    EXPECT_EQ(r.one_pass_records, static_cast<i8b>(lines.size()) - (csv ? 1 : 0));
    ASSERT_EQ(r.rows.size(), lines.size());
    EXPECT_EQ(r.rows[0][2], 1.5);
    EXPECT_EQ(r.rows[1][5], 4.0);
    EXPECT_EQ(r.rows[2][3], -2.25);
    EXPECT_EQ(r.labels[3].substr(0, 7), "Z\xc3\xbcrich");
  }
}

// Plain records of every form the one-pass reader takes (labels plain or in double quotes with blanks,
// and in free format commas, inside; new and known labels and integer levels; signed decimals short
// and long; CSV fields padded by blanks): each is read by it, not by the general reading after a
// conversion it got wrong, and gives the generator's values. Only CSV's record 1 (it decides the CSV
// structure) and the first record of each label in quotes holding blanks or commas (coded from the
// normalised text) are read in full.
TEST_F(plain_lines, OnePassReaderTakesPlainRecords) {
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    std::vector<std::string> labels = {"a", "bb", "\"herd 12\"", "lab_9", "\"q\"", "\"r s t\"", "abcdefgh"};
    if (!csv)
      labels.insert(labels.end(), {"\"x,y\"", "\"u, v\""});
    std::mt19937 gen(csv ? 5 : 6);
    std::set<std::string> seen;
    std::string text;
    i8b full = 0;
    std::vector<std::array<std::string, 5>> fields;
    for (int n = 0; n < 800; ++n) {
      // New labels and levels keep coming, and record 1 holds a quoted blank (CSV gives its notice there).
      std::string label = n == 0            ? "\"c d\""
                          : gen() % 10 == 0 ? "new" + std::to_string(n)
                                            : labels[gen() % labels.size()];
      const auto real = [&] {
        std::string t = gen() % 3 == 0 ? "-" : "";
        t += std::to_string(gen() % 100000);
        if (gen() % 4 != 0)
          t += "." + std::to_string(gen() % 1000);
        return gen() % 8 == 0 ? t + "12345" : t;
      };
      const std::array<std::string, 5> f = {label, real(), real(), std::to_string(100 + gen() % 300), real()};
      const bool fresh = seen.insert(label).second;
      if ((csv && n == 0) ||
          (fresh && label.front() == '"' && label.find_first_of(" ,") != std::string::npos))
        ++full;
      std::string line;
      for (std::size_t k = 0; k < f.size(); ++k) {
        const std::string pad = csv && gen() % 5 == 0 ? "   " : "";
        line += (k == 0 ? "" : csv ? pad + "," + pad : gen() % 3 == 0 ? "," : "  ") + f[k];
      }
      text += line + "\n";
      fields.push_back(f);
    }
    const reading r = read(text, csv, true);
    EXPECT_EQ(r.one_pass_records, static_cast<i8b>(fields.size()) - full);
    ASSERT_EQ(r.rows.size(), fields.size());
    for (std::size_t n = 0; n < fields.size(); ++n) {
      SCOPED_TRACE(r.records[n]);
      // The label as normalisation stores it: no quotes, blanks "_", commas ";".
      std::string label = fields[n][0];
      if (label.front() == '"')
        label = label.substr(1, label.size() - 2);
      std::replace(label.begin(), label.end(), ' ', '_');
      std::replace(label.begin(), label.end(), ',', ';');
      const auto level = static_cast<std::size_t>(r.rows[n][1]);
      ASSERT_GE(level, 1U);
      ASSERT_LE(level, r.labels.size());
      EXPECT_EQ(r.labels[level - 1].substr(0, label.size()), label);
      for (const std::size_t k : {1, 2, 4}) {
        const double expected = std::strtod(fields[n][k].c_str(), nullptr);
        EXPECT_EQ(r.rows[n][k + 1], expected) << fields[n][k];
      }
      const auto value = static_cast<std::size_t>(r.rows[n][4]);
      ASSERT_GE(value, 1U);
      ASSERT_LE(value, r.values.size());
      EXPECT_EQ(r.values[value - 1], std::stoll(fields[n][3]));
    }
    same_both_ways(text, csv);
  }
}

// Labels in double quotes whose blanks (and in free format commas) sit in either word of a label of up
// to 16 characters, at its first or last character or next to the word boundary: each record after
// the first of its label is read in one pass, and all read as normalised (the level of a converted
// label found in one pass is the one coded from the normalised text).
TEST_F(plain_lines, QuotedLabelsConvertedInBothWords) {
  const std::vector<std::string> common = {"\"a b\"",
                                           "\"abcdefg h\"",
                                           "\"abcdefgh i\"",
                                           "\"abcdefghijklmn o\"",
                                           "\" abcdefghijklmno\"",
                                           "\"abcdefghijklmno \"",
                                           "\"a  b   c\""};
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    std::vector<std::string> labels = common;
    if (!csv)
      labels.insert(labels.end(), {"\"abcdefg,h\"", "\"abcdefgh,i j\"", "\",abcdefghijklmn\""});
    // Record 1 gives the embedded-blank notice; each label comes three times.
    std::string text = "\"c d\",1,2,100,4\n";
    for (int round = 0; round < 3; ++round)
      for (const std::string &label : labels)
        text += label + (csv ? ",1.5,2,101,4\n" : " 1.5 2 101 4\n");
    if (!csv)
      std::replace(text.begin(), text.begin() + 15, ',', ' ');
    same_both_ways(text, csv, "", false, 16);
    const reading r = read(text, csv, true, "", false, 16);
    // In full: record 1 (a new label in quotes with a blank, and in CSV the record that decides the
    // structure) and the first record of each label (coded from the normalised text).
    EXPECT_EQ(r.one_pass_records, static_cast<i8b>(2 * labels.size()));
  }
}

// Awkward decimals in every pair of neighbouring real fields (the one-pass reader converts reals two
// at a time) and in a third one alone: each value has strtod's bits, and each record reads as the
// general reading reads it. Short ones with and without points, leading zeros and points, points
// alone, second points, signs and "-0", 16- to 20-digit mantissas beyond 2^53 (ties that round to
// even among them), exponents about 1e22 and 1e23 (the last power of ten a double holds exactly).
TEST_F(plain_lines, AwkwardDecimalsReadAsStrtodInPairs) {
  // Read in one pass: at most 19 digits, their integer at most 2^53.
  const std::vector<std::string> plain = {
      "0",  "00000000",  "7",    "99999999", "9999999.9", "1234.5678",  ".5",
      "5.", ".00000001", "0.1",  "0.3",      "1.005",     "0012.50",    "12345678.",
      "-0", "-0.0",      "+1.5", "-9.75",    "123456789", "1234567.89", "9007199254740992"};
  // Read by the full conversion.
  const std::vector<std::string> full = {"9007199254740993",
                                         "9007199254740995",
                                         "4503599627370496.5",
                                         "12345678901234567",
                                         "0.12345678901234567",
                                         "98765432109876543210",
                                         "1e22",
                                         "1e23",
                                         "9.999999999999999e22",
                                         "1E-7",
                                         "2.5e-3"};
  std::vector<std::string> valid = plain;
  valid.insert(valid.end(), full.begin(), full.end());
  const std::vector<std::string> invalid = {".", "1.2.3", "1..", "-", "+.", "1-2", "12a4"};
  std::vector<std::string> pool = valid;
  pool.insert(pool.end(), invalid.begin(), invalid.end());
  const auto number = [&](const std::string &t) {
    return std::find(invalid.begin(), invalid.end(), t) == invalid.end();
  };
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "free format");
    const std::string s = csv ? "," : " ";
    std::vector<std::array<std::string, 3>> fields;
    std::string text;
    for (std::size_t i = 0; i < pool.size(); ++i)
      for (std::size_t j = 0; j < pool.size(); ++j) {
        fields.push_back({pool[i], pool[j], valid[(i + j) % valid.size()]});
        text += "a" + s + pool[i] + s + pool[j] + s + "100" + s + fields.back()[2] + "\n";
      }
    const reading r = read(text, csv, true);
    ASSERT_EQ(r.rows.size(), fields.size());
    i8b one_pass = 0;
    for (std::size_t n = 0; n < fields.size(); ++n) {
      const std::array<std::string, 3> &f = fields[n];
      if (!number(f[0]) || !number(f[1]))
        continue;
      one_pass += std::all_of(f.begin(), f.end(), [&](const std::string &t) {
        return std::find(plain.begin(), plain.end(), t) != plain.end();
      });
      SCOPED_TRACE(r.records[n]);
      for (const auto &[k, t] : {std::pair{2, f[0]}, std::pair{3, f[1]}, std::pair{5, f[2]}}) {
        const double expected = std::strtod(t.c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&r.rows[n][static_cast<std::size_t>(k)], &expected, sizeof expected), 0) << t;
      }
    }
    // Records with a field that is no number end at it; those of plain decimals only are read in one
    // pass (CSV's record 1 aside).
    EXPECT_EQ(r.one_pass_records, one_pass - (csv ? 1 : 0));
    same_both_ways(text, csv);
  }
}

// Real fields in every place among the factors (the one-pass reader converts them two at a time: a pair
// may span factor fields, and the last of an odd count is read alone): awkward values in each, read in
// one pass and through the general reading, give the same bits, the same levels and the same messages;
// plain decimals in records read in one pass have strtod's bits.
TEST_F(plain_lines, RealsPairedAcrossFactorsReadAsGeneral) {
  const std::vector<std::vector<i2b>> layouts = {
      {0, 1, 0, 0, 2, 0}, {1, 0, 2, 0, 0, 0, 0}, {2, 0, 1}, {0, 0}, {1, 2, 0, 0, 0, 0, 0, 0, 0}};
  // The first ones most of the time, so that most records are read in one pass.
  const std::vector<std::string> reals = {"1.5",  "123.456", "-2.25", "0.1", "5.", ".5", "-0",
                                          "1e300", "3d-1",   "12345678901234567890", "9007199254740993",
                                          ".",    "NA",      "*",     "1.2.3", "0012.50"};
  const std::vector<std::string> labels = {"a", "bb", "\"c d\"", "\"e,f\"", "'g'", "h\"i", "\"\"", "NA"};
  const std::vector<std::string> integers = {"100", "101", "007", "x"};
  const auto plain_decimal = [](const std::string &t) {
    return !t.empty() && t.find_first_not_of("-0123456789.") == std::string::npos &&
           std::count(t.begin(), t.end(), '.') <= 1 && t.find_first_of("0123456789") != std::string::npos;
  };
  std::mt19937 gen(19);
  const auto pick = [&](const std::vector<std::string> &pool, unsigned common) {
    return pool[gen() % 6 != 0 ? gen() % common : gen() % pool.size()];
  };
  for (const std::vector<i2b> &kinds : layouts) {
    for (const bool csv : {true, false}) {
      SCOPED_TRACE(std::string(csv ? "csv, " : "free format, ") + std::to_string(kinds.size()) + " fields");
      std::vector<std::vector<std::string>> fields;
      // Record 1 gives the embedded-blank notice (the reading of later quoted blanks depends on it).
      std::string text;
      for (int n = 0; n < 400; ++n) {
        std::vector<std::string> f;
        for (const i2b c : kinds)
          f.push_back(n == 0 && c == 1 ? "\"c d\"" : c == 0 ? pick(reals, 4) : c == 1 ? pick(labels, 2) : pick(integers, 2));
        std::string line;
        for (std::size_t k = 0; k < f.size(); ++k)
          line += (k > 0 ? (csv ? "," : " ") : "") + f[k];
        text += line + "\n";
        fields.push_back(f);
      }
      // A record whose field cannot be read ends the reading: the fields past it are read by neither
      // reader, and what the row holds there is no value, so the rows are compared up to that field.
      const reading r = read(text, csv, true, "", false, 8, kinds);
      const reading general = read(text, csv, false, "", false, 8, kinds);
      EXPECT_EQ(r.messages, general.messages);
      EXPECT_EQ(r.labels, general.labels);
      EXPECT_EQ(r.values, general.values);
      EXPECT_GT(r.one_pass_records, 100);
      ASSERT_EQ(r.rows.size(), fields.size());
      ASSERT_EQ(general.rows.size(), fields.size());
      for (std::size_t n = 0; n < fields.size(); ++n) {
        // The counts, the failing field and its column, and the line the error report shows.
        const auto counts_and_line = [](const std::string &record) {
          const std::size_t line = record.find(" [");
          return record.substr(0, record.find(':')) + (line == std::string::npos ? "" : record.substr(line));
        };
        EXPECT_EQ(counts_and_line(r.records[n]), counts_and_line(general.records[n]));
        i8b fields_read = 0, extra = 0, error_field = 0;
        std::istringstream(r.records[n]) >> fields_read >> extra >> error_field;
        const auto read_to = static_cast<std::ptrdiff_t>(fields_read) + 1;
        EXPECT_EQ(std::memcmp(r.rows[n].data(), general.rows[n].data(), sizeof(wp) * static_cast<std::size_t>(read_to)), 0)
            << r.records[n];
        if (error_field != 0)
          continue;
        SCOPED_TRACE(r.records[n]);
        for (std::size_t k = 0; k < kinds.size(); ++k) {
          if (kinds[k] != 0 || !plain_decimal(fields[n][k]))
            continue;
          const double expected = std::strtod(fields[n][k].c_str(), nullptr);
          EXPECT_EQ(std::memcmp(&r.rows[n][k + 1], &expected, sizeof expected), 0) << fields[n][k];
        }
      }
    }
  }
}

} // namespace
} // namespace rddata_test
} // namespace ondrel
