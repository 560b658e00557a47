#include "job/summary/special_term_supports.hpp"

#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace special_term_supports_test {
namespace {

farray1<wp> vector_of(std::initializer_list<wp> v) {
  farray1<wp> out(1, static_cast<i8b>(v.size()));
  i8b i = 0;
  for (const wp x : v)
    out(++i) = x;
  return out;
}

TEST(SpecialTermSupports, RegisterEntryOfASplineSupport) {
  error_handler eh;
  i8b count = 1;
  farray2<i8b> reg(1, 4, 1, 1);
  reg(1, 1) = 9;
  const i8b e = add_spline_register_entry(eh, count, reg, 5, 2, 7, 3);
  ASSERT_EQ(e, 2);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(reg(1, 1), 9); // earlier entries kept
  EXPECT_EQ(reg(1, 2), 5);
  EXPECT_EQ(reg(2, 2), 14);
  EXPECT_EQ(reg(3, 2), 7 * 3 + 14);
}

TEST(SpecialTermSupports, RecordMapIsStoredReversed) {
  error_handler eh;
  ainv_mtx entry;
  entry.LAINV.allocate(1, 2);
  farray1<i8b> map(1, 5);
  for (i8b i = 1; i <= 5; ++i)
    map(i) = 10 * i;
  store_reversed_record_map(eh, entry, map, 4);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(entry.LAINV.size(), 4);
  EXPECT_EQ(entry.LAINV(1), 40);
  EXPECT_EQ(entry.LAINV(4), 10);

  store_reversed_record_map(eh, entry, map, 6); // the map is shorter than the records
  EXPECT_TRUE(eh.terminate);
}

TEST(SpecialTermSupports, ResultsFileListings) {
  // Two rows (keys 1 and 2), two columns.
  const farray1<wp> values = vector_of({1.0, 2.0, 0.5, 0.25, 0.75, 1.5});
  EXPECT_EQ(support_listing("spl(x,2)", -3, 2, 2, 0, values, 1),
            "spl(x,2) has 2 levels.  Z matrix standardized for scale.\n"
            "         1.00000   0.50000   0.75000\n"
            "         2.00000   0.25000   1.50000\n");
  // The listing limit keeps only the summary line.
  EXPECT_EQ(support_listing("spl(x,2)", -3, 2, 2, 0, values, 2),
            "spl(x,2) has 2 levels.  Z matrix standardized for scale.\n");
  EXPECT_EQ(support_listing("pol(x,2)", -7, 2, 2, 0, values, 2), " pol(x,2)  has  2  levels\n");
  // A fac() coded as a factor lists its first values, wide when the last two exceed 199.
  EXPECT_EQ(support_listing("fac(x)", -5, 0, 2, 2, values, 2),
            " Variate coded as factor  fac(x)\n         1.00000   2.00000\n");
  EXPECT_EQ(support_listing("fac(x)", -5, 0, 2, 2, vector_of({100.0, 150.0}), 2),
            " Variate coded as factor  fac(x)\n      100.0     150.0\n");
  EXPECT_EQ(support_listing("fac(x)", -5, 0, 2, 0, values, 2), " Variate coded as factor  fac(x)\n");
  // The lookup variant: sparsity from the table's count after its keys.
  EXPECT_EQ(support_listing("mbfl(x)", -34, 4, 2, 0, vector_of({1.0, 2.0, 10.0}), 1),
            "mbfl(x) has 4 levels. Sparsity% 75.0\n");
}

} // namespace
} // namespace special_term_supports_test
} // namespace ondrel
