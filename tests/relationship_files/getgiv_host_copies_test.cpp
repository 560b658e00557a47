// Matrices copied from host data sets: sparse triples from the last three variables, a packed
// triangle or a diagonal from one variable.
#include "relationship_files/getgiv_readers.hpp"

#include "foundation/error_handler_type.hpp"
#include "grm_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ondrel {
namespace getgiv_host_copies_test {
namespace {

using namespace grm_test;

// Copies the whole array, so a comparison fails on surplus elements as well as on wrong ones.
std::vector<i8b> ints(const farray1<i8b> &a) {
  return {a.begin(), a.end()};
}
std::vector<wp> reals(const farray1<wp> &a) {
  return {a.begin(), a.end()};
}

TEST(GrmHostCopies, SparseFromTheLastThreeVariables) {
  // Observations: (1,1,4), (2.5,1.4,0.5), (3,3,0): indices rounded halves away from zero, every
  // observation kept.
  host_set four(3, 4, {9, 9, 9, 1, 2.5, 3, 1, 1.4, 3, 4, 0.5, 0});
  // Values are laid out variable by variable: the first three are the row indices, the next three
  // the column indices, the last three the values.
  host_set three(3, 3, {1, 2.5, 3, 1, 1.4, 3, 4, 0.5, 0});
  struct copy_case {
    host_set *set;
    i8b first;
  };
  // Starting at variable 2 of four leaves the three that are needed. A start of 0 gives the same
  // result as a start of 1.
  for (const copy_case c : {copy_case{&four, 2}, copy_case{&three, 1}, copy_case{&three, 0}}) {
    error_handler eh;
    grm_matrix_read m;
    l_copy_sparse_from_udstore(eh, c.set->store, 1, c.first, m);
    ASSERT_FALSE(eh.terminate) << messages(eh);
    EXPECT_EQ(m.nnz, 3);
    EXPECT_EQ(m.order, 3);
    EXPECT_EQ(ints(m.rows), (std::vector<i8b>{1, 3, 3}));
    EXPECT_EQ(ints(m.cols), (std::vector<i8b>{1, 1, 3}));
    EXPECT_EQ(reals(m.values), (std::vector<wp>{4, 0.5, 0}));
  }
  error_handler eh;
  grm_matrix_read m;
  // Starting at variable 1 of the four-variable set leaves one column too many, which is refused
  // before the values are allocated.
  l_copy_sparse_from_udstore(eh, four.store, 1, 1, m);
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(
      has_message(eh, "was expecting 3 columns holding the row indices, the column indices and the values "
                      "(in that order), number of columns supplied in M was 4"))
      << messages(eh);
  EXPECT_FALSE(m.values.allocated());
}

TEST(GrmHostCopies, SparseIndexOutsideThe32BitRangeNamesTheObservation) {
  // The limits apply after rounding: 0.4 becomes 0, below the first index, and 3e10 exceeds the
  // largest 32-bit integer, 2147483647. Observation 1 is valid in each case, so the message must
  // name observation 2.
  for (const auto &[row, col, what] :
       {std::tuple{-1.0, 1.0, "row"}, std::tuple{2.0, 3e10, "column"}, std::tuple{0.4, 1.0, "row"}}) {
    host_set set(2, 3, {1, row, 1, col, 4, 2});
    error_handler eh;
    grm_matrix_read m;
    l_copy_sparse_from_udstore(eh, set.store, 1, 1, m);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, std::string("the ") + what + " index of observation 2 of M is "))
        << messages(eh);
  }
}

TEST(GrmHostCopies, DenseIsAPackedTriangleOrADiagonal) {
  struct dense_case {
    i8b nobs;
    i8b order;
    bool diagonal;
  };
  // Ten observations fit a triangle, 4*5/2 = 10, while 7 fits none and is taken as a diagonal. One
  // observation fits both and counts as a triangle.
  for (const dense_case c : {dense_case{10, 4, false}, dense_case{7, 7, true}, dense_case{1, 1, false}}) {
    std::vector<wp> values(static_cast<std::size_t>(2 * c.nobs));
    for (std::size_t k = 0; k < values.size(); ++k)
      values[k] = static_cast<wp>(k);
    // The values run on from variable 1 into variable 2, so reading the wrong variable shows: with
    // 10 observations variable 2 holds 10 to 19.
    host_set set(c.nobs, 2, values);
    error_handler eh;
    grm_matrix_read m;
    l_copy_dense_from_udstore(eh, set.store, 1, 2, m);
    ASSERT_FALSE(eh.terminate) << messages(eh);
    EXPECT_EQ(m.order, c.order);
    EXPECT_EQ(m.diagonal, c.diagonal);
    EXPECT_EQ(reals(m.values), std::vector<wp>(values.begin() + c.nobs, values.end()));
  }
}

} // namespace
} // namespace getgiv_host_copies_test
} // namespace ondrel
