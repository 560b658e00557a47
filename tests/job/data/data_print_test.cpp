// The print lines of stored records: labels, integer levels, identities and numbers, a record split
// over lines of 1000 characters, and the internal error of an unknown label kind.
#include "../../foundation/scratch_dir.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "job/data/data_print.hpp"
#include "job/data/job_data.hpp"
#include "matrices/data_store_type.hpp"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace data_print_test {
namespace {

class print_lines : public ScratchDir {
protected:
  // Factor 1 text labels A, B; factor 2 integer levels 10, 20, 30; field codes: variate, factor 1,
  // factor 2, pedigree.
  void SetUp() override {
    ScratchDir::SetUp();
    FLLKEY.allocate(1, 5, 1, 3);
    FLLKEY.fill(0);
    FLLKEY(1, 1) = 0;
    FLLKEY(2, 1) = 2;
    FLLKEY(5, 1) = keyed_string_factor;
    FLLKEY(2, 2) = 3;
    FLLKEY(5, 2) = keyed_integer_factor;
    FCTRLL.allocate(1, 3);
    FCTRLL(1) = "A       ";
    FCTRLL(2) = "B       ";
    FCTRLL(3) = "NA1NA1XX";
    columns.allocate(1, 2);
    i8b n = 0;
    for (i8b v : {10, 20, 30})
      columns(2).rct_insert_integer_i8b_indx(eh, v, n, true);
    keys = {501, 502, 777};
    t = {.identity_mode = 1,
         .identity_keys = keys,
         .identity_base = 1,
         .identities = 3,
         .level_columns = &columns,
         .FCTRLL = &FCTRLL,
         .FLLKEY = &FLLKEY,
         .field_factor_slot = slots};
  }
  // The lines `aidprt` writes for one record.
  std::vector<std::string> print(const std::vector<wp> &values, i8b first = 1, i8b last = -1) {
    const std::string path = dir_ + "/p.oxp";
    i4b unit = -1;
    EXPECT_EQ(io_open_new_unit(unit, path, {.form = io_form::formatted, .status = io_file_status::replace}), io_ok);
    aidprt(eh, unit, first, last < 0 ? static_cast<i8b>(values.size()) : last, values, t);
    io_close(unit);
    std::istringstream in(scratch_read(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  farray2<i8b> FLLKEY;
  farray1<std::string> FCTRLL;
  farray1<ragged_column> columns;
  std::vector<i8b> keys;
  std::vector<i2b> slots = {0, 1, 2, slot_pedigree, 0};
  print_tables t;
  error_handler eh;
};

TEST_F(print_lines, FieldsAsTheJobUnderstoodThem) {
  struct line_case {
    std::vector<wp> values;
    std::string line;
  };
  const std::vector<line_case> cases = {
      {{0.0, missing_value, 0.0, missing_value, 3.25}, "0,*,0,*,3.25"},
      {{2.0, 2.0, 2.0, 3.0, 0.1}, "2,B,20,777,0.1"},
      {{-1.5e-12, 1.0, 3.0, 1.0, 1e300}, "-1.5e-12,A,30,501,1e+300"},
      // Levels outside the labels, values and identities print as numbers.
      {{7.0, 3.0, 4.0, 4.0, 2.5}, "7,3,4,4,2.5"},
      {{1.0, 1.5, 0.5, 1.25, 1.0}, "1,1.5,0.5,1.25,1"},
  };
  for (const line_case &c : cases) {
    const std::vector<std::string> lines = print(c.values);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
  EXPECT_TRUE(print({1.0, 2.0}, 2, 1).empty()); // a first field above the last
  EXPECT_EQ(print({1.0, 2.0, 3.0, 1.0, 5.0}, 2, 3), (std::vector<std::string>{"B,30"}));
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(print_lines, NumbersReadBackToTheSameDouble) {
  std::mt19937_64 rng(112);
  std::vector<wp> values(5);
  slots.assign(5, 0);
  t.field_factor_slot = slots;
  for (int k = 0; k < 200; ++k) {
    for (wp &v : values) {
      v = std::ldexp(static_cast<wp>(rng() >> 11) * 0x1.0p-53, static_cast<int>(rng() % 200) - 100);
      if (rng() % 2 == 0)
        v = -v;
    }
    const std::vector<std::string> lines = print(values);
    ASSERT_EQ(lines.size(), 1u);
    std::istringstream in(lines[0]);
    std::string item;
    for (const wp v : values) {
      ASSERT_TRUE(std::getline(in, item, ','));
      EXPECT_EQ(std::strtod(item.c_str(), nullptr), v) << item;
    }
  }
}

// 300 fields of "0.123456789" fill more than three lines: each line but the last ends with a comma,
// every split adds the notice, and the fields come back in order. A label longer than a line gets a
// line of its own.
TEST_F(print_lines, LongRecordsGoOverSeveralLines) {
  slots.assign(300, 0);
  t.field_factor_slot = slots;
  const std::vector<std::string> lines = print(std::vector<wp>(300, 0.123456789));
  ASSERT_EQ(lines.size(), 4u);
  std::string joined;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_LE(lines[k].size(), 1000u);
    EXPECT_EQ(lines[k].back() == ',', k + 1 < lines.size()) << k;
    joined += lines[k];
  }
  std::string want;
  for (int k = 0; k < 300; ++k)
    want += (k > 0 ? "," : "") + std::string("0.123456789");
  EXPECT_EQ(joined, want);
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(eh.msg(1).message, "Long record written to .oxp file written over multiple lines");
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);

  eh = error_handler{};
  FCTRLL(2) = std::string(1200, 'Q');
  slots = {0, 1, 0};
  t.field_factor_slot = slots;
  const std::vector<std::string> own = print({1.0, 2.0, 3.0});
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0], "1,");
  EXPECT_EQ(own[1], std::string(1200, 'Q') + ",");
  EXPECT_EQ(own[2], "3");
}

TEST_F(print_lines, UnknownLabelKindIsAnInternalError) {
  FLLKEY(5, 1) = 7;
  EXPECT_TRUE(print({1.0, 2.0, 1.0}).empty());
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "Unknown label_type");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(eh.msg(1).iv, 7);
}

} // namespace
} // namespace data_print_test
} // namespace ondrel
