/*
 * Exercises one- and two-dimensional arrays with chosen lower bounds, comparing subscripted access
 * with the raw storage behind it. Every test builds its own arrays, and the tests of bad
 * subscripts are compiled in only when ONDREL_CHECKED is defined.
 */
#include "foundation/farray.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace farray_test {

using namespace ondrel;

TEST(Farray1, UnallocatedEmptyAndBoundsOtherThanOne) {
  farray1<double> a;
  EXPECT_FALSE(a.allocated());
  a.allocate(1, 0);
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.size(), 0);

  farray1<int> b(-2, 2);
  for (std::int64_t i = -2; i <= 2; ++i) b(i) = static_cast<int>(10 * i);
  EXPECT_EQ(b.lbound(), -2);
  EXPECT_EQ(b.ubound(), 2);
  EXPECT_EQ(b.data()[0], -20);
  EXPECT_EQ(b(0), 0);
  // Raising the upper bound keeps the elements already set, here 20 at subscript 2, and the last
  // added one reads as zero.
  b.resize_upper(4);
  EXPECT_EQ(b(2), 20);
  EXPECT_EQ(b(4), 0);
}

TEST(Farray2, ColumnMajorWithLowerBounds) {
  farray2<int> m(0, 2, 1, 2);
  int k = 0;
  for (std::int64_t j = 1; j <= 2; ++j)
    for (std::int64_t i = 0; i <= 2; ++i) m(i, j) = k++;
  for (int q = 0; q < 6; ++q) EXPECT_EQ(m.data()[q], q);
  // Column 1 holds three elements, so offset 1 in column 2 is storage position 4.
  EXPECT_EQ(m.column(2)[1], 4);
  EXPECT_EQ(m.extent(1), 3);
  EXPECT_EQ(m.ubound(2), 2);
}

TEST(Farray2, AdoptsElementsOfTheRightCount) {
  large_vector<int> v{1, 2, 3, 4, 5, 6};
  const int *first = v.data();
  farray2<int> m(1, 1, 1, 1);
  m.adopt(v, 1, 2, 0, 2);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(m.data(), first); // taken over, not copied
  EXPECT_EQ(m.extent(1), 2);
  EXPECT_EQ(m.lbound(2), 0);
  EXPECT_EQ(m(2, 0), 2);
  EXPECT_EQ(m(1, 2), 5);
  // Three elements cannot fill a 2 x 2 array: the call throws and leaves both the vector and the
  // array as they were.
  large_vector<int> odd{1, 2, 3};
  EXPECT_THROW(m.adopt(odd, 1, 2, 1, 2), std::length_error);
  EXPECT_EQ(odd.size(), 3u);
  EXPECT_EQ(m(1, 2), 5);
}

#ifdef ONDREL_CHECKED
TEST(Farray, CheckedBuildCatchesBadSubscripts) {
  farray1<int> a(0, 3);
  EXPECT_THROW(a(4), bounds_error);
  EXPECT_THROW(a(-1), bounds_error);
  farray1<int> none;
  EXPECT_THROW(none(1), bounds_error);
  farray2<int> m(1, 2, 1, 2);
  EXPECT_THROW(m(3, 1), bounds_error);
  EXPECT_THROW(m(1, 0), bounds_error);
}
#endif

} // namespace farray_test
