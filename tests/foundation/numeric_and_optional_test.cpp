/*
 * Checks small numeric helpers and the choice between an optional argument and its default.
 * Rounding, the integer test and the order of a packed triangle are probed where doubles or
 * integers run out of range or precision; the missing-value test and the defaults are probed for
 * exactness. The tests share only the NaN and infinity constants and can run in any order.
 */
#include "foundation/is_missing_value.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/optional_argument_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace numeric_and_optional_test {

using namespace ondrel;

namespace {
constexpr wp nan_value = std::numeric_limits<wp>::quiet_NaN();
constexpr wp inf_value = std::numeric_limits<wp>::infinity();
} // namespace

TEST(ToNint, RoundsHalvesAwayFromZeroAndRefusesWhatDoesNotFit) {
  struct row {
    wp x;
    // Empty means the rounded value does not fit, which differs from a result of 0.
    std::optional<i8b> nint;
    std::optional<i4b> nint_i4b;
  };
  // 0.49999999999999994 is the largest double below one half; adding 0.5 and truncating would make
  // it 1. NaN yields 0 rather than an empty result, unlike the infinities. At the top of the
  // 64-bit range, 2^63 is refused and the double just below it, 2^63 - 1024, is kept.
  const row rows[] = {
      {2.5, 3, 3},
      {-2.5, -3, -3},
      {0.49999999999999994, 0, 0},
      {-0.0, 0, 0},
      {nan_value, 0, 0},
      {3e9, 3000000000, std::nullopt},
      {2147483647.4, 2147483647, 2147483647},
      {2147483647.5, 2147483648, std::nullopt},
      {-2147483648.4, -2147483648, -2147483647 - 1},
      {-2147483648.5, -2147483649, std::nullopt},
      {0x1p63, std::nullopt, std::nullopt},
      {-0x1p63, std::numeric_limits<i8b>::min(), std::nullopt},
      {0x1.fffffffffffffp62, 9223372036854774784, std::nullopt},
      {inf_value, std::nullopt, std::nullopt},
      {-inf_value, std::nullopt, std::nullopt},
  };
  for (const row &r : rows) {
    EXPECT_EQ(to_nint(r.x), r.nint) << r.x;
    EXPECT_EQ(to_nint_i4b(r.x), r.nint_i4b) << r.x;
  }
}

// 3.00000000001 is off by 1e-11 and passes, 3.0000001 by 1e-7 and fails. 3e9 is whole but too
// large, and NaN is refused although to_nint_i4b turns it into 0.
TEST(IsInt, WithinOneTenBillionthOfA32BitInteger) {
  EXPECT_TRUE(is_int(3.00000000001));
  EXPECT_FALSE(is_int(3.0000001));
  EXPECT_FALSE(is_int(3e9));
  EXPECT_FALSE(is_int(nan_value));
  EXPECT_FALSE(is_int(inf_value));
  EXPECT_TRUE(is_int(-2147483648.0));
  EXPECT_TRUE(is_int(-0.0));
  EXPECT_FALSE(is_int(2.5));
}

TEST(PackedMtxOrder, TriangularNumbersAndNearestOrders) {
  // Pairs of length n(n+1)/2 and order n. Other lengths go to the nearest order: 4 solves to about
  // 2.37, hence 2, and 5 to about 2.70, hence 3. The last product is halved beforehand, as 4e9 *
  // (4e9 + 1) would overflow 64 bits.
  const std::pair<i8b, i8b> rows[] = {{0, 0},
                                      {1, 1},
                                      {3, 2},
                                      {6, 3},
                                      {10, 4},
                                      {4, 2},
                                      {5, 3},
                                      // order 3 million: 4.5e12 elements
                                      {3000000LL * 3000001LL / 2, 3000000},
                                      // an order beyond 32 bits
                                      {2000000000LL * 4000000001LL, 4000000000LL}};
  for (const auto &[len, n] : rows)
    EXPECT_EQ(packed_mtx_order(len), n) << len;
  EXPECT_EQ(packed_mtx_order(-3), 0);
}

TEST(IsMissingValue, ExactEqualityOnly) {
  EXPECT_TRUE(is_missing_value(-1e-37));
  EXPECT_TRUE(is_missing_value(missing_value));
  EXPECT_FALSE(is_missing_value(-1.0000001e-37));
  // Even the neighbouring double is an ordinary value, so a missing value must be stored and
  // copied without arithmetic.
  EXPECT_FALSE(is_missing_value(std::nextafter(-1e-37, 0.0)));
  EXPECT_FALSE(is_missing_value(0.0));
  EXPECT_FALSE(is_missing_value(1e-37));
  EXPECT_FALSE(is_missing_value(nan_value));
}

TEST(OptionalValues, TheArgumentWhenGivenElseTheDefault) {
  EXPECT_EQ(get_optional_value_character(",", std::nullopt), ",");
  const std::string s = get_optional_value_character(",", "ab  ");
  EXPECT_EQ(s, "ab  ");
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(get_optional_value_character("x", ""), ""); // given and empty is not absent
  EXPECT_TRUE(get_optional_value_logical(true, std::nullopt));
  EXPECT_FALSE(get_optional_value_logical(true, false));
  EXPECT_EQ(get_optional_value_integer_i4b(7, std::nullopt), 7);
  EXPECT_EQ(get_optional_value_integer_i4b(7, 0), 0);
  // The marker passed as an argument counts as given and comes back unchanged.
  EXPECT_EQ(get_optional_value_integer_i8b(7, not_given), not_given);
  EXPECT_EQ(get_optional_value_real_wp(1.5, std::nullopt), 1.5);
  EXPECT_EQ(get_optional_value_real_wp(1.5, -0.0), 0.0);
  // -0.0 equals 0.0, so only the sign bit shows that the argument came through intact.
  EXPECT_TRUE(std::signbit(get_optional_value_real_wp(1.5, -0.0)));
}

} // namespace numeric_and_optional_test
