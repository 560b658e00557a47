/*
 * Checks one- and two-dimensional views that give an array, a vector or raw storage Fortran
 * subscripts with chosen lower bounds. The views share the elements they are made from, so a write
 * through one shows in the owner and the reverse. Two small kernels take views by value, which
 * also tests the implicit conversion at the call. Throwing on bad subscripts is tested only when
 * ONDREL_CHECKED is defined.
 */
#include "foundation/fspan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace fspan_test {
namespace {

// A kernel as the engine writes them: views in, Fortran subscripts inside.
double sum_of(fspan1<const double> a) {
  double s = 0.0;
  for (std::int64_t i = a.lbound(); i <= a.ubound(); ++i)
    s += a(i);
  return s;
}
void scale_column(fspan2<double> w, std::int64_t j, double f) {
  for (std::int64_t i = w.lbound(1); i <= w.ubound(1); ++i)
    w(i, j) *= f;
}

TEST(Fspan, ViewsKeepTheBoundsOfTheirArray) {
  farray1<double> a(0, 3);
  for (std::int64_t i = 0; i <= 3; ++i)
    a(i) = static_cast<double>(i);
  fspan1<double> v = a;
  EXPECT_EQ(v.lbound(), 0);
  EXPECT_EQ(v.size(), 4);
  v(2) = 7.0;
  EXPECT_EQ(a(2), 7.0);
  // 0 + 1 + 7 + 3 = 11: the 7 written through the view replaced the 2.
  EXPECT_EQ(sum_of(a), 11.0);
  const farray1<double> &ca = a;
  EXPECT_EQ(sum_of(ca), 11.0);
  EXPECT_EQ(sum_of(v), 11.0);
  farray1<double> none;
  EXPECT_EQ(fspan1<double>(none).size(), 0); // unallocated: empty

  fspan1<const double> s = v.section(1, 2, 5); // a(1..2) as subscripts 5..6
  EXPECT_EQ(s.lbound(), 5);
  EXPECT_EQ(s(6), 7.0);

  std::vector<double> list{1.0, 2.0};
  EXPECT_EQ(sum_of(list), 3.0);
  EXPECT_EQ(fspan1<double>(list)(2), 2.0);
}

TEST(Fspan, TwoDimensionsWithALeadingDimension) {
  farray2<double> m(1, 2, 0, 1);
  m(1, 0) = 1.0;
  m(2, 0) = 2.0;
  m(1, 1) = 3.0;
  m(2, 1) = 4.0;
  scale_column(m, 1, 10.0);
  EXPECT_EQ(m(2, 1), 40.0);
  EXPECT_EQ(m(2, 0), 2.0);

  std::vector<double> raw{1, 2, 99, 3, 4, 99}; // 2 x 2 inside a leading dimension of 3
  // Rows 1..2, columns 1..2, leading dimension 3, so w(2, 2) is raw[(2-1) + (2-1)*3] = raw[4],
  // which is 4.
  fspan2<double> w(raw.data(), 1, 2, 1, 2, 3);
  EXPECT_EQ(w(2, 2), 4.0);
  EXPECT_EQ(w.column(2)(1), 3.0);
  fspan2<const double> cw = w;
  EXPECT_EQ(cw.ld(), 3);
  EXPECT_EQ(cw(1, 2), 3.0);
}

#ifdef ONDREL_CHECKED
TEST(Fspan, CheckedBuildCatchesBadSubscripts) {
  std::vector<double> raw(6);
  fspan1<double> v(raw.data(), 1, 6);
  EXPECT_THROW(v(0), bounds_error);
  EXPECT_THROW(v(7), bounds_error);
  EXPECT_THROW(v.section(2, 7), bounds_error);
  EXPECT_THROW(v.require(7), bounds_error);
  fspan2<double> w(raw.data(), 1, 2, 1, 2, 3);
  EXPECT_THROW(w(3, 1), bounds_error); // inside the storage, outside the view
  EXPECT_THROW(w(1, 3), bounds_error);
  EXPECT_THROW(fspan1<double>()(1), bounds_error);
}
#endif

} // namespace
} // namespace fspan_test
} // namespace ondrel
