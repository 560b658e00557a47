// Diagnostics of a packed symmetric matrix: zero ranges, empty rows marked in matrix mode, overlarge
// covariances with their limits, negative diagonals and the summary figures.
#include "relationship_files/getgiv_matdis.hpp"

#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "grm_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace getgiv_matdis_test {
namespace {

using namespace grm_test;

// The packed triangle of a symmetric matrix given by its diagonal and a few off-diagonal elements.
struct packed {
  i8b n;
  std::vector<wp> v;
  // Elements are pushed row by row, each row ending with its diagonal, so v holds n(n+1)/2 values,
  // with every off-diagonal element set to off.
  explicit packed(std::vector<wp> diagonal, wp off = 0.0) : n(static_cast<i8b>(diagonal.size())) {
    for (i8b i = 1; i <= n; ++i) {
      for (i8b j = 1; j < i; ++j)
        v.push_back(off);
      v.push_back(diagonal[static_cast<std::size_t>(i - 1)]);
    }
  }
  // Indices are 1-based and need i >= j: at(6, 4) is v[6*5/2 + 4 - 1] = v[18]. With the indices
  // swapped the formula can hit another element, as at(1, 3) gives v[2], which is element (2, 2).
  wp &at(i8b i, i8b j) { return v[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]; }
};

struct matdis_run {
  error_handler eh;
  matdis_summary s;
  i8b severity = ehs_note;
  // The diagnostics run in the constructor, on the caller's own triangle. Marks written into p.v
  // therefore stay visible to the test through p after the run.
  matdis_run(packed &p, std::string_view label, wp add_value = 0.0) {
    l_matdis(eh, p.v, label, s, p.n, p.n, add_value, severity);
  }
};

TEST(MatrixDiagnostics, ZeroDiagonalsOfAnInverseReportedAsRanges) {
  packed p({1, 1, 0, 0, 0, 1, 1, 1, 0, 1});
  matdis_run r(p, matdis_inverse);
  // Neighbouring zero rows 3, 4 and 5 share one line and the isolated row 9 gets its own, yet both
  // counts below are by row: 3 + 1 = 4.
  EXPECT_EQ(messages(r.eh), "2: examining G  inverse\n"
                            "1: zero diagonal in rows 3 : 5\n"
                            "9999: zero diagonal in row 9\n");
  EXPECT_EQ(r.s.zero_diagonals, 4);
  EXPECT_EQ(r.s.problems, 4);
  // The whole triangle has been passed: 10*11/2 = 55 elements.
  EXPECT_EQ(r.s.position, 55);
  EXPECT_EQ(r.s.diag_min, 1.0);
  EXPECT_EQ(r.s.diag_max, 1.0);
  // Only the six non-zero diagonals enter the mean, and the expected sum carries a tiny addend on
  // top of their total of 6.
  EXPECT_DOUBLE_EQ(r.s.diag_mean, (6.0 + 9.999999717180685e-10) / 6.0);
  // The share is per thousand of all 45 covariances. Rows 1, 2, 6, 7, 8 and 10 hold 0+1+5+6+7+9 =
  // 28 of them, and 28/45 gives 622.
  EXPECT_EQ(r.s.zero_share, 622); // 28 zero covariances counted, in the rows with a positive diagonal
  EXPECT_EQ(p.at(3, 3), 0.0);     // the inverse is not marked
}

TEST(MatrixDiagnostics, EmptyRowsAreMarkedOnlyWhenRowAndColumnAreZero) {
  struct mode_case {
    const char *label;
    wp element64; // element (6, 4)
    std::string messages;
    i8b zero_diagonals;
    wp diagonal4_after;
  };
  // Element (6, 4) is stored in row 6 of the triangle, so row 4 alone looks empty in both cases.
  // Only a look down column 4 tells them apart: with 0.3 there, the diagonal stays 0 and is not
  // counted as a zero diagonal, though it is still a problem.
  for (const mode_case &c :
       {mode_case{"empty", 0.0, "2: examining G  matrix\n1: zero diagonal in row 4\n", 1, missing_value},
        mode_case{"column", 0.3,
                  "2: examining G  matrix\n1: zero diagonal in row 4 but non-zero element in column 6\n", 0,
                  0.0}}) {
    packed p({1, 1, 1, 0, 1, 1});
    p.at(6, 4) = c.element64;
    matdis_run r(p, matdis_matrix);
    EXPECT_EQ(messages(r.eh), c.messages) << c.label;
    EXPECT_EQ(r.s.zero_diagonals, c.zero_diagonals) << c.label;
    EXPECT_EQ(r.s.problems, 1) << c.label;
    EXPECT_EQ(p.at(4, 4), c.diagonal4_after) << c.label;
  }
}

TEST(MatrixDiagnostics, CorrelationOfOneIsOverlarge) {
  // The bound is met exactly, 2 = sqrt(1*4), so equality already counts as overlarge.
  packed p({1, 4});
  p.at(2, 1) = 2.0;
  matdis_run r(p, matdis_matrix);
  EXPECT_EQ(messages(r.eh), "2: examining G  matrix\n"
                            "1: overlarge covariance X[1,2] = ABS(2.000) > SQRT(1.000*4.000)\n");
  EXPECT_EQ(r.s.problems, 1);
  EXPECT_EQ(r.s.average_covariance, 2.0);
  EXPECT_EQ(r.s.zero_share, 0);
}

TEST(MatrixDiagnostics, OverlargeLinesStopAt99AndTheCountFollows) {
  // 18 rows with every covariance 1 on unit diagonals: 153 overlarge, three of them made 0.5.
  for (wp add_value : {0.0, 1e-6}) {
    packed p(std::vector<wp>(18, 1.0), 1.0);
    // All three exceptions lie in the last row, so they come after the 99 printed lines and change
    // only the total, 153 - 3 = 150.
    p.at(18, 1) = p.at(18, 2) = p.at(18, 3) = 0.5;
    matdis_run r(p, matdis_inverse, add_value);
    const std::vector<std::string> lines = scratch_lines(messages(r.eh));
    const bool hint = add_value == 0.0;
    // One heading, 99 detail lines and the total, plus the hint when no add value is in force.
    ASSERT_EQ(lines.size(), 1u + 99u + 1u + (hint ? 1u : 0u));
    EXPECT_EQ(lines[0], "2: examining G  inverse");
    EXPECT_EQ(lines[1], "1: overlarge covariance X[1,2] = ABS(1.000) > SQRT(1.000*1.000)");
    EXPECT_EQ(lines[2], "9999: overlarge covariance X[1,3] = ABS(1.000) > SQRT(1.000*1.000)");
    // Elements are visited in packed order and printed with the smaller index first. Rows 2 to 14
    // hold 91 covariances, so the 99th is the eighth of row 15.
    EXPECT_EQ(lines[99], "9999: overlarge covariance X[8,15] = ABS(1.000) > SQRT(1.000*1.000)");
    EXPECT_EQ(lines[100], "9999: 150 overlarge covariances detected");
    if (hint) {
      EXPECT_EQ(lines[101],
                "9999: if the number of negative diagonals in the inverse is large, try !ADD i to "
                "increase the diagonal to reduce the negatives");
    }
    // The count covers the overlarge covariances that were not printed and does not depend on the
    // add value.
    EXPECT_EQ(r.s.problems, 150);
  }
}

TEST(MatrixDiagnostics, NegativeDiagonalsAndTheInverseHint) {
  for (std::string_view label : {matdis_matrix, matdis_inverse}) {
    packed p({-2, 1, 0, -0.5});
    matdis_run r(p, label);
    const bool inverse = label == matdis_inverse;
    // Messages follow row order, with zero and negative diagonals interleaved. The two negative
    // diagonals and the zero one make the three problems expected below.
    std::string want = std::string("2: examining G  ") + (inverse ? "inverse" : "matrix") +
                       "\n9999: negative diagonal in row 1, value = -2.0000\n" +
                       "1: zero diagonal in row 3\n" + "9999: negative diagonal in row 4, value = -0.50000\n";
    // The hint belongs to the inverse only. Zero diagonals alone do not bring it up, as the range
    // test above shows.
    if (inverse)
      want += "9999: if the number of negative diagonals in the inverse is large, try !ADD i to increase the "
              "diagonal to reduce the negatives\n";
    EXPECT_EQ(messages(r.eh), want);
    EXPECT_EQ(r.s.problems, 3);
    EXPECT_EQ(r.s.zero_diagonals, 1);
    EXPECT_EQ(r.s.diag_min, -2.0); // negative diagonals enter the summary, zeros do not
  }
}

TEST(MatrixDiagnostics, SummaryOfTinyMatrices) {
  packed one({2.5});
  matdis_run r1(one, matdis_matrix);
  EXPECT_EQ(r1.s.diag_mean, 2.5 + 9.999999717180685e-10);
  // A matrix of order 1 has no covariances, so the average and the share must come out as 0
  // instead of a division by zero.
  EXPECT_EQ(r1.s.average_covariance, 0.0);
  EXPECT_EQ(r1.s.zero_share, 0);
  packed three({1, 2, 3});
  matdis_run r3(three, matdis_matrix);
  EXPECT_EQ(r3.s.average_covariance, 0.0);
  // All three covariances are zero, 3 of 3, which is 1000 per thousand. The average stays 0
  // because there is no non-zero covariance to average.
  EXPECT_EQ(r3.s.zero_share, 1000);
  EXPECT_DOUBLE_EQ(r3.s.diag_mean, (6.0 + 9.999999717180685e-10) / 3.0);
  // Without a problem not even the heading line is written.
  EXPECT_EQ(r3.eh.message_count, 0);
  // With order 0 no diagonal is seen, so the minimum keeps its starting value of 1e10.
  packed none({});
  matdis_run r0(none, matdis_inverse);
  EXPECT_EQ(r0.s.diag_min, 1e10);
  EXPECT_EQ(r0.eh.message_count, 0);
}

} // namespace
} // namespace getgiv_matdis_test
} // namespace ondrel
