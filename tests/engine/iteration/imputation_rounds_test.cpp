// The kernels of the imputation rounds: a block step's working values, the round sums, the round
// files, the summary over the rounds (against means, deviations and variances computed here from the
// rounds' raw values) and the convergence chart read back from a parameter file (golden pages).
#include "engine/iteration/imputation_rounds.hpp"

#include "../../foundation/scratch_dir.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace imputation_rounds_test {

using namespace ondrel;

namespace {

template <class T> farray1<T> vec(std::vector<T> v) {
  farray1<T> a(1, static_cast<i8b>(v.size()));
  for (std::size_t k = 0; k < v.size(); ++k)
    a(static_cast<i8b>(k) + 1) = v[k];
  return a;
}

class imputation_files : public ScratchDir {
protected:
  i4b open_unit(const std::string &name) {
    i4b u = -1;
    EXPECT_EQ(io_open_new_unit(u, dir_ + "/" + name), io_ok);
    units_.push_back(u);
    return u;
  }
  std::string closed_text(i4b u, const std::string &name) {
    io_close(u);
    return scratch_read(dir_ + "/" + name);
  }
};

} // namespace

// Three records over five equations; the block is equation 3. Record 2 holds the missing-value code.
TEST(imputation_block_step, WorkingValuesAreValuesLessTheOtherEquations) {
  // Record r: header at starts(r) + 1, then (value, column) pairs until a column outside 2..n.
  farray1<wp> values = vec<wp>({0.0, 1.0, 2.0, 0.5, /**/ 9.0, 1.0, /**/ 0.0, 3.0, 1.0, 1.0});
  const farray1<i8b> columns = vec<i8b>({1, 2, 3, 5, /**/ 1, 4, /**/ 1, 3, 4, 2});
  const farray1<i8b> starts = vec<i8b>({0, 4, 6});
  const farray1<wp> y = vec<wp>({10.0, missing_value, -4.0});
  farray1<wp> sol = vec<wp>({0.0, 1.5, 7.0, -2.0, 4.0});
  farray2<i8b> saved(1, 2, 1, 3);
  saved.fill(0);
  farray1<i8b> codes = vec<i8b>({3, 5});
  k7vimpy(1, 2, 3, 5, y, values, columns, starts, sol, saved, codes, 1);
  EXPECT_EQ(sol(3), 0.0);
  EXPECT_EQ(sol(2), 1.5);
  EXPECT_DOUBLE_EQ(values(1), 10.0 - (1.0 * 1.5 + 2.0 * 0.0 + 0.5 * 4.0));
  EXPECT_EQ(values(5), 9.0); // the missing record keeps its header
  EXPECT_DOUBLE_EQ(values(7), -4.0 - (3.0 * 0.0 + 1.0 * -2.0 + 1.0 * 1.5));
  for (i8b b = 1; b <= 3; ++b) // round 1, block 1: every block starts from the codes
    EXPECT_EQ(saved(2, b), 5);
  saved(1, 2) = 8;
  k7vimpy(2, 3, 4, 5, y, values, columns, starts, sol, saved, codes, 1);
  EXPECT_EQ(codes(1), 8); // block 2 takes its own column
  EXPECT_EQ(sol(4), 0.0);
  EXPECT_DOUBLE_EQ(values(7), -4.0 - (1.5));
}

TEST(imputation_round_sums, AccumulateClearAndSkipAnEmptyRange) {
  const struct {
    i8b first, last;
    bool sum;
  } cases[] = {{2, 3, true}, {2, 3, false}, {3, 2, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.last << " " << c.sum);
    farray2<wp> X(1, 4, 1, 4);
    X.fill(1.0);
    farray1<wp> sol = vec<wp>({0.0, 2.0, -3.0, 5.0});
    const farray1<wp> draws = vec<wp>({0.0, 0.5, 0.0, 1.0}), P = vec<wp>({0.0, 0.1, 0.2, 0.3});
    k7vimpaccum(c.first, c.last, X, sol, draws, P, 2.0, c.sum);
    if (c.last < c.first) {
      EXPECT_EQ(sol(2), 2.0);
      EXPECT_EQ(X(2, 1), 1.0);
      continue;
    }
    EXPECT_EQ(X(2, 1), 2.5);
    EXPECT_EQ(X(3, 1), -3.0);
    EXPECT_EQ(sol(2), 0.0);
    EXPECT_EQ(sol(3), 0.0);
    EXPECT_EQ(sol(4), 5.0);
    EXPECT_EQ(X(4, 2), 1.0);
    EXPECT_EQ(X(2, 2), c.sum ? 3.0 : 1.0);
    EXPECT_EQ(X(3, 3), c.sum ? 10.0 : 1.0);
    EXPECT_DOUBLE_EQ(X(3, 4), c.sum ? 1.4 : 1.0);
  }
}

// The round files: the count line and zeros in round 1, the scale listed first when gamma(1) is 0,
// a parameter below 1e-20 never listed, five values a line, the drawn values; the move towards the
// target only past the burn-in.
TEST_F(imputation_files, RoundClosesListSumAndMove) {
  const i8b n = 4, q = 3, B = 1;
  imputation_lists lists{.list = true, .aiv_unit = open_unit("r.aiv"), .bui_unit = open_unit("r.bui")};
  farray2<wp> X(1, n, 1, 4);
  X.fill(0.0);
  farray1<wp> gamma = vec<wp>({0.0, 0.5, 1e-30}), target = vec<wp>({0.0, 1.5, 0.0});
  farray1<wp> G(1, 3 * q);
  G.fill(0.0);
  const farray1<wp> P = vec<wp>({0.0, 0.0, 0.0, 0.25});
  const farray1<wp> draws = vec<wp>({0.0, 0.0, 0.25, 0.0});
  i8b N = 0;
  const wp scale[] = {2.0, 3.0, 4.0};
  for (i8b k = 1; k <= 3; ++k) {
    const farray1<wp> sol = vec<wp>({0.0, 0.0, 0.0, static_cast<wp>(k)}); // equation 4 outside the blocks
    k7vimps(lists, k, n, sol, draws, X, P, B, k == 3 ? 50 : 0, N, target, gamma, G, scale[k - 1], q);
  }
  EXPECT_EQ(N, 2);
  EXPECT_DOUBLE_EQ(G(1), 7.0);
  EXPECT_DOUBLE_EQ(G(q + 1), 25.0);
  EXPECT_DOUBLE_EQ(G(2), 3.0 * 0.5 + 4.0 * 0.5);
  EXPECT_DOUBLE_EQ(G(q + 2), 2.25 + 4.0);
  EXPECT_EQ(G(3), 0.0);
  EXPECT_DOUBLE_EQ(gamma(2), 1.0); // moved half way in round 3, after its value was taken
  EXPECT_EQ(X(4, 2), 2.0 + 3.0);
  EXPECT_EQ(X(4, 3), 4.0 + 9.0);
  EXPECT_DOUBLE_EQ(X(4, 4), 3.0 * 0.25 + 4.0 * 0.25);
  EXPECT_EQ(closed_text(lists.aiv_unit, "r.aiv"), "     2\n"
                                                  "     0   0.00000       0.00000    \n"
                                                  "     1   3.00000       1.50000    \n"
                                                  "     2   4.00000       2.00000    \n");
  EXPECT_EQ(closed_text(lists.bui_unit, "r.bui"), "   1     3  0.250000    \n"
                                                  "   2     3  0.250000    \n"
                                                  "   3     3  0.250000    \n");
}

TEST_F(imputation_files, SevenValuesContinueOnASecondLine) {
  const i8b q = 7;
  imputation_lists lists{.list = true, .aiv_unit = open_unit("s.aiv")};
  farray2<wp> X(1, 2, 1, 4);
  X.fill(0.0);
  farray1<wp> gamma = vec<wp>({1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 1e7}), target = gamma;
  farray1<wp> G(1, 3 * q);
  G.fill(0.0);
  const farray1<wp> zero = vec<wp>({0.0, 0.0});
  i8b N = 0;
  k7vimps(lists, 1, 2, zero, zero, X, zero, 0, 0, N, target, gamma, G, 1.0, q);
  k7vimps(lists, 2, 2, zero, zero, X, zero, 0, 0, N, target, gamma, G, 1.0, q);
  EXPECT_EQ(closed_text(lists.aiv_unit, "s.aiv"), "     7\n"
                                                  "     1   0.00000       0.00000       0.00000       0.00000"
                                                  "       0.00000    \n"
                                                  "         0.00000       0.00000    \n"
                                                  "     2   1.00000       2.00000       3.00000       4.00000"
                                                  "       5.00000    \n"
                                                  "         6.00000      0.100000E+08\n");
}

// The summary of four summed rounds against means, deviations and variances from the raw rounds.
TEST(imputation_summary, MeansDeviationsAndSolutionVariances) {
  const i8b n = 4, q = 3, B = 1;
  imputation_lists lists;
  farray2<wp> X(1, n, 1, 4);
  X.fill(0.0);
  farray1<wp> gamma = vec<wp>({0.0, 0.4, 1e-30}), target = gamma;
  farray1<wp> G(1, 3 * q);
  G.fill(0.0);
  const farray1<wp> P = vec<wp>({0.0, 0.3, 0.2, 0.1});
  const std::vector<wp> s2 = {1.5, 2.0, 2.5, 1.8, 2.2};
  const std::vector<std::vector<wp>> w = {{0.0, 0.1, 0.2, 0.3},
                                          {0.0, 1.0, -2.0, 0.5},
                                          {0.0, 1.4, -1.0, 0.25},
                                          {0.0, 0.7, -1.5, 1.0},
                                          {0.0, 1.1, -1.2, 0.4}};
  i8b N = 0;
  for (i8b k = 1; k <= 5; ++k) {
    const std::vector<wp> &wk = w[static_cast<std::size_t>(k - 1)];
    farray1<wp> sol = vec<wp>(wk);
    const farray1<wp> draws = vec<wp>({0.0, 0.0, 0.0, 0.0});
    k7vimpaccum(2, 3, X, sol, draws, P, s2[static_cast<std::size_t>(k - 1)], k > B); // the block
    k7vimps(lists, k, n, sol, draws, X, P, B, 0, N, target, gamma, G, s2[static_cast<std::size_t>(k - 1)], q);
  }
  ASSERT_EQ(N, 4);
  error_handler eh;
  output_table table;
  farray1<wp> M(1, n), V(1, n);
  M.fill(-7.0);
  V.fill(-7.0);
  wp scale = s2.back();
  k7vimpt(eh, table, M, V, X, scale, n, N, gamma, G, q);
  ASSERT_FALSE(eh.terminate);
  // From the raw rounds 2..5.
  auto mean_sd = [](const std::vector<wp> &v) {
    const wp m = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<wp>(v.size());
    wp ss = 0.0;
    for (wp x : v)
      ss += (x - m) * (x - m);
    return std::pair{m, std::sqrt(ss / static_cast<wp>(v.size() - 1))};
  };
  std::vector<wp> sig(s2.begin() + 1, s2.end()), par;
  for (wp s : sig)
    par.push_back(0.4 * s);
  const auto [s_mean, s_sd] = mean_sd(sig);
  const auto [p_mean, p_sd] = mean_sd(par);
  EXPECT_NEAR(scale, s_mean, 1e-14);
  ASSERT_EQ(table.nrows, 1); // neither the zero nor the tiny parameter
  EXPECT_EQ(*table.name, "TABLE_VPARSUM");
  EXPECT_EQ(table.integer_col(1, 1), 2);
  EXPECT_NEAR(table.real_col(1, 1), p_mean, 1e-14);
  EXPECT_NEAR(table.real_col(2, 1), p_sd, 1e-12);
  EXPECT_NEAR(gamma(2), p_mean / s_mean, 1e-14);
  EXPECT_EQ(*table.titles(1).txt, "Variance parameter summary from 4 iterations");
  EXPECT_EQ(*table.footnotes(1).txt,
            "reported solutions are averages of 4 rounds of imputation with SE based on sampling variance");
  for (i8b i = 2; i <= n; ++i) {
    std::vector<wp> v;
    wp within = 0.0;
    for (std::size_t k = 1; k < w.size(); ++k) {
      v.push_back(w[k][static_cast<std::size_t>(i - 1)]);
      within += s2[k] * P(i);
    }
    const auto [m, sd] = mean_sd(v);
    EXPECT_NEAR(M(i), m, 1e-14) << i;
    EXPECT_NEAR(V(i), (sd * sd + within / 4.0) / s_mean, 1e-12) << i;
  }
  EXPECT_EQ(M(1), -7.0);
}

namespace {

// Eleven rounds, burn-in 3 (labels -2..8), two parameters of which the second is constant.
const char *eleven_rounds = "-2 0 0\n-1 1.0 4\n0 2.0 4\n1 1.5 4\n2 3.0 4\n3 2.5 4\n4 2.0 4\n5 2.2 4\n"
                            "6 1.8 4\n7 2.4 4\n8 2.1 4\n";

const char *eleven_chart = "Monitoring convergence of parameters under RUZEDOZ\n"
                           "with BURNIN of 3. Each column shows Min, Mean, Max of 5 rounds.\n"
                           "Parameter 1 [   1.50000       2.18750       3.00000    ]\n"
                           "  | \n  | \n  | \n  ^ \n  | \n  | \n  | \n  | \n  | \n  | \n  |^\n  | \n"
                           " -|-\n  |+\n  + \n  | \n  |_\n  | \n  | \n  | \n  | \n  | \n  _ \n";

} // namespace

TEST_F(imputation_files, ChartsGoldenShortFilesAndTheFloor) {
  const struct {
    const char *what;
    std::string aiv;
    std::string listing;
  } cases[] = {
      {"whole", std::string("2\n") + eleven_rounds, eleven_chart},
      // a count one too large: five rounds read before the end, past half of eleven, so re-read
      {"count too large", std::string("3\n") + eleven_rounds,
       std::string("Failed reading variances back:     8    11     6     3\n") + eleven_chart},
      {"half or less", "2\n-2 0 0\n-1 1 4\n0 2 4\n",
       "Failed reading variances back:     0    11     4     2\n"},
      {"floor", "1\n-2 0\n-1 1\n0 2\n1 1.5\n2 3\n3 2.5\n4 2\n5 2.2\n",
       "Failed reading variances back:     5    11     9     1\n"},
      {"no count", "", "Failed reading variances back:     0    11     0     0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    file("job.aiv", c.aiv);
    const i4b listing = open_unit("list.txt");
    error_handler eh;
    k7vimplt(eh, 2, 11, dir_ + "/job", listing);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(closed_text(listing, "list.txt"), c.listing);
  }
  // No summed round in the file (last label 0): the heading only.
  file("job.aiv", "1\n-2 0\n-1 1\n0 2\n");
  const i4b listing = open_unit("list.txt");
  error_handler eh;
  k7vimplt(eh, 0, 3, dir_ + "/job", listing);
  EXPECT_EQ(closed_text(listing, "list.txt"),
            "Monitoring convergence of parameters under RUZEDOZ\n"
            "with BURNIN of 3. Each column shows Min, Mean, Max of 5 rounds.\n");
  k7vimplt(eh, 0, 3, dir_ + "/none", -1);
  EXPECT_TRUE(eh.terminate);
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "unable to open file " + dir_ + "/none.aiv");
}

} // namespace imputation_rounds_test
