// Diagonal relationship matrices: reported, stored as a diagonal entry and inverted element by element.
#include "relationship_files/getgiv_diagonal.hpp"

#include "foundation/error_handler_type.hpp"
#include "grm_files.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace getgiv_diagonal_test {
namespace {

using namespace grm_test;

struct diagonal_run {
  error_handler eh;
  ainv_mtx entry;
  i8b severity = ehs_continuation;
  // The constructor makes the whole call, so a test reads the results straight from the members.
  // `add` is in millionths and is scaled in single precision first: 250000 gives 0.25. The name
  // passed carries trailing blanks, which the expected messages do not have.
  diagonal_run(const std::vector<wp> &v, i8b group = 0, i8b add = 0, wp tolerance = 1e-10) {
    farray1<wp> values(1, static_cast<i8b>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      values(static_cast<i8b>(i) + 1) = v[i];
    const wp add_value = static_cast<wp>(static_cast<float>(add) * 1e-6f);
    l_getgiv_create_and_invert_diagonal(eh, entry, static_cast<i8b>(v.size()), 9.5, values, group, add,
                                        tolerance, add_value, "d.grm  ", severity);
  }
  std::vector<wp> values() const { return {entry.AINV.begin(), entry.AINV.end()}; }
};

TEST(DiagonalMatrix, ReciprocalsLogDeterminantAndCounts) {
  diagonal_run r({2, 4, 0, 0.5, 8, 1});
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_EQ(r.entry.storage_type, storage_diagonal);
  EXPECT_EQ(r.entry.nrow, 6);
  // The reciprocals can be compared exactly because the non-zero inputs are powers of two. A zero
  // stays zero instead of being divided into 1.
  EXPECT_EQ(r.values(), (std::vector<wp>{0.5, 0.25, 0, 2, 0.125, 1}));
  // The log-determinant is that of the matrix as given, not of its inverse, with the zero left
  // out: 2 * 4 * 0.5 * 8 * 1 = 32.
  EXPECT_NEAR(r.entry.ldet, std::log(32.0), 1e-14);
  EXPECT_EQ(messages(r.eh),
            "1: diagonal matrix of 6 rows from from d.grm\n"
            "9999: values 2.0000, 4.0000, 0.0000, 0.50000,  ... 8.0000, 1.0000, \n"
            "9999: this matrix has 0 negative, 0 near zero and 1 zero values on the diagonal\n");
}

TEST(DiagonalMatrix, NearZeroNegativeAndMissingValues) {
  // Tolerance of "precision": 4; the missing value is an empty row: counted as zero and kept 0.
  diagonal_run r({0.00005, -2, missing_value}, 0, 0, 9.999999747378752e-05);
  // 0.00005 is below the tolerance of about 1e-4 and is counted as near zero, yet it is still
  // inverted, to 20000.
  EXPECT_EQ(r.values(), (std::vector<wp>{1.0 / 0.00005, -0.5, 0.0}));
  // The negative value enters by its size, as log(2), and the missing value adds nothing.
  EXPECT_NEAR(r.entry.ldet, std::log(0.00005) + std::log(2.0), 1e-12);
  EXPECT_EQ(messages(r.eh),
            "1: diagonal matrix of 3 rows from from d.grm\n"
            "9999: values 0.50000E-04, -2.0000, -0.10000E-36, \n"
            "9999: this matrix has 1 negative, 1 near zero and 1 zero values on the diagonal\n");
}

TEST(DiagonalMatrix, AddGrowsNonZeroValuesAndGroupsAreNotNegative) {
  diagonal_run r({1, 0}, -3, 250000);
  const wp add_value = static_cast<wp>(250000.0f * 1e-6f);
  // The addition comes before the inversion: 1 becomes 1.25 and then 0.8, whereas the zero is left
  // as it was.
  EXPECT_EQ(r.values(), (std::vector<wp>{1.0 / (1.0 + add_value), 0.0}));
  // The group count of -3 passed in is stored as 0.
  EXPECT_EQ(r.entry.ngroups, 0);
  EXPECT_EQ(messages(r.eh),
            "1: diagonal matrix of 2 rows from from d.grm\n"
            "9999: values 1.0000, 0.0000, \n"
            "9999: this matrix has 0 negative, 0 near zero and 1 zero values on the diagonal\n"
            "2: !ADD 250000 has instructed Ondrel to add 0.250000 to non-zero diagonal\n");
  diagonal_run grouped({1, 1}, 2);
  EXPECT_EQ(grouped.entry.ngroups, 2);
  EXPECT_EQ(grouped.eh.message_count, 2); // no counts line for a clean diagonal
}

} // namespace
} // namespace getgiv_diagonal_test
} // namespace ondrel
