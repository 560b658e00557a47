// The pieces of text data reading taken one at a time: the normalisation of a line into tokens, dates
// and times, free-form numbers, fixed-format descriptions and the report of a record that failed.
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "job/data/aidfmt.hpp"
#include "job/data/job_data.hpp"
#include "job/data/rddata.hpp"
#include "job/data/read_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ondrel {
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
      {"1,,3", "1 * 3 "},
      {",2,3", "* 2 3 "},
      {"1,2,", "1 2 * "},
      {"1, ,3", "1 * 3 "},
      {"1,   ,3", "1 *   3 "},
      {"ab  ,c", "ab   c "},
      {"1,ab cd,3", "1 ab_cd 3 "},
      {"'a b, c',2", " a_b;_c  2 "},
      {"\"x y\",''", " x_y  *  "},
      {"1,**,3", "1 *  3 "},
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
  EXPECT_EQ(messages(eh), std::vector<std::string>{"Embedded blanks in data fields are converted to UNDERSCORE"});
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
  for (const std::string text : {"nan", "inf", "-", "1e", "1.2.3", "12a", "0x10", "1,5"}) {
    wp x = 0.0;
    EXPECT_FALSE(rddata_mod::text_real(text, x)) << text;
  }
}

// Every day from 1 March 1900 to 31 December 2099 in the three orders, with "/", "-" and month names,
// against the days since 30 December 1899.
TEST(text_values, DatesAgainstTheCalendar) {
  using namespace std::chrono;
  const sys_days origin = year{1899} / December / 30;
  const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  error_handler eh;
  for (sys_days d = year{1900} / March / 1; d <= sys_days(year{2099} / December / 31); d += days{1}) {
    const year_month_day ymd(d);
    const int y = static_cast<int>(ymd.year()), m = static_cast<int>(static_cast<unsigned>(ymd.month())),
              dd = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const wp expected = static_cast<wp>((d - origin).count());
    const std::string Y = std::to_string(y), M = std::to_string(m), D = std::to_string(dd);
    ASSERT_EQ(rddata_mod::l_datetime(eh, D + "/" + M + "/" + Y + " ", -2), expected) << D << "/" << M << "/" << Y;
    ASSERT_EQ(rddata_mod::l_datetime(eh, Y + "-" + M + "-" + D + " ", -2), expected) << Y << "-" << M << "-" << D;
    ASSERT_EQ(rddata_mod::l_datetime(eh, M + "/" + D + "/" + Y + " ", -3), expected) << M << "/" << D << "/" << Y;
    ASSERT_EQ(rddata_mod::l_datetime(eh, D + "-" + names[m - 1] + "-" + Y + " ", -2), expected);
  }
  // One notice per form, not one per date.
  EXPECT_EQ(messages(eh), (std::vector<std::string>{"Using DATE format DD/MM/CCYY", "Using DATE format CCYY-MM-DD",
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
  EXPECT_EQ(messages(eh), (std::vector<std::string>{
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
    EXPECT_EQ(messages(eh).back(), "this identifier label for animal does not appear to be in the Pedigree file");
  }
  error_handler eh;
  EXPECT_EQ(report_data_reading_errors_and_warnings(eh, ctx, 2, c, counts), read_error_keep);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(counts.accepted, 10);
  EXPECT_EQ(messages(eh).back(), "context of read error: 1.5 A9 H41 4.5 5.5 6.5 7.5 8.5 9.5 ");
}

} // namespace
} // namespace ondrel
