/*
 * Checks small independent helpers: date text, version number, column lookup, zeroing, tag filling
 * and marker data. The date tests can swap in a fixed clock through a test hook, which makes the
 * exact text predictable; the other tests need no shared state.
 */
#include "foundation/test_hooks.hpp"
#include "json_access/marker_data_type.hpp"
#include "json_access/misc_utilities.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <regex>
#include <span>
#include <vector>

namespace ondrel {
namespace misc_utilities_test {
namespace {

clock_reading fixed_clock() {
  return {2024, 3, 5, 14, 7, 9, 123};
}
// Zero and one-digit fields show the padding: 5 milliseconds must print as "005".
clock_reading new_year_clock() {
  return {2023, 12, 31, 0, 0, 0, 5};
}

class Dtetme : public ::testing::Test {
protected:
  // Removes the replacement clock even after a failed check, so that the system clock test does
  // not depend on test order.
  void TearDown() override { test_hooks::set_dtetme_clock(nullptr); }
};

TEST_F(Dtetme, TextAndSecondsFromTheClock) {
  test_hooks::set_dtetme_clock(fixed_clock);
  std::string text;
  rp seconds = -1;
  get_dtetme(text, &seconds);
  EXPECT_EQ(text, "05 Mar 2024 14:07:09.123");
  // Seconds since midnight: 50400 + 420 + 9 + 0.123 = 50829.123.
  EXPECT_FLOAT_EQ(seconds, static_cast<rp>(14 * 3600 + 7 * 60 + 9) + 0.123f);

  test_hooks::set_dtetme_clock(new_year_clock);
  get_dtetme(text);
  EXPECT_EQ(text, "31 Dec 2023 00:00:00.005");
}

TEST_F(Dtetme, SystemClockGivesTheLayout) {
  std::string text;
  rp seconds = -1;
  get_dtetme(text, &seconds);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                R"(\d{4} \d\d:\d\d:\d\d\.\d{3})")))
      << text;
  EXPECT_GE(seconds, 0.0f);
  EXPECT_LT(seconds, 86400.0f);
}

TEST(Getversion, Is420) {
  i8b v = 0;
  getversion(v);
  EXPECT_EQ(v, 420);
}

// The column is cut to an integer before use, so 2.9 reads column 2 and 3.99 column 3. Columns
// outside 1..n give 0, which also keeps the 1e300 in column 4 from being rounded to an integer.
// The huge and NaN columns give 0 too.
TEST(Groupfac, ColumnAndRounding) {
  const std::vector<wp> row = {7.4, 2.5, -2.5, 1e300};
  struct Case {
    wp col;
    i8b n;
    i8b expected;
  };
  const Case cases[] = {
      {2.9, 3, 3},  // column 2, 2.5 rounds away from zero
      {3.0, 3, -3}, // -2.5 likewise
      {1.0, 3, 7},   {0.5, 3, 0},  {-1.0, 3, 0},
      {4.0, 3, 0}, // outside 1..n
      {3.99, 3, -3}, {1e30, 3, 0}, {std::numeric_limits<wp>::quiet_NaN(), 3, 0},
  };
  // The same row with bounds 1..4 must give the same answers as the vector.
  farray1<wp> frow(1, 4);
  std::copy(row.begin(), row.end(), frow.begin());
  for (const Case &c : cases) {
    EXPECT_EQ(groupfac(c.col, row, c.n), c.expected) << c.col;
    EXPECT_EQ(groupfac(c.col, frow, c.n), c.expected) << c.col;
  }
}

TEST(K7vzro, ZeroesTheFirstN) {
  std::vector<wp> v = {1, 2, 3};
  k7vzro(v, -1);
  k7vzro(v, 0);
  EXPECT_EQ(v, (std::vector<wp>{1, 2, 3}));
  k7vzro(v, 2);
  EXPECT_EQ(v, (std::vector<wp>{0, 0, 3}));
}

TEST(Gettag, CutOrPadded) {
  std::string slot(5, '?');
  gettag(slot, "ab");
  EXPECT_EQ(slot, "ab   ");
  gettag(slot, "abcdefgh");
  EXPECT_EQ(slot, "abcde");
  char fixed[4];
  gettag(std::span<char>(fixed), "xy");
  // The array has no terminating null, so the length is passed explicitly.
  EXPECT_EQ(std::string(fixed, 4), "xy  ");
}

TEST(MarkerData, SinglePrecisionValuesInTheLowWord) {
  marker_data md;
  md.ids = 3;
  md.rdata.allocate(1, 2, 1, 3);
  const float values[] = {1.5f, -0.25f, 3e-5f};
  for (i8b j = 1; j <= 3; ++j) {
    // Keeps the bit pattern of the float rather than its value.
    const auto low = static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(values[j - 1]));
    md.rdata(2, j) = static_cast<i8b>(low | (0xDEADBEEFull << 32)); // the high word is not read
  }
  EXPECT_EQ(md.get_rdata_element(2, 1), 1.5);
  // 3e-5 is not exact in binary, so the expected value is the widened float, not the double
  // literal.
  EXPECT_EQ(md.get_rdata_element(2, 3), static_cast<wp>(3e-5f));

  farray1<wp> v;
  v.allocate(1, 3, 9.0);
  md.get_rdata_vec(2, v);
  EXPECT_EQ(v(2), -0.25);

  // With no ids the vector must keep its old contents instead of being zeroed.
  md.ids = 0;
  farray1<wp> untouched;
  untouched.allocate(1, 2, 9.0);
  md.get_rdata_vec(2, untouched);
  EXPECT_EQ(untouched(1), 9.0);
}

} // namespace
} // namespace misc_utilities_test
} // namespace ondrel
