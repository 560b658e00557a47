// The brief report on hand-built fit states: the dense listing with its T and T-prev rules, the three
// forms of the effects-fitted line, the warning on unidentified fixed effects, and the selection
// indexes against a dense inverse formed in the test by LAPACK.
#include "fit/reports/brief_report.hpp"

#include "../../foundation/captured_unit.hpp"
#include "../../foundation/scratch_dir.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/solution_table.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/output_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace brief_report_test {
namespace {

i8b count_of(const error_handler &eh, std::string_view text) {
  i8b n = 0;
  for (i8b i = 1; i <= eh.message_count; ++i)
    n += eh.msg(i).message == text;
  return n;
}

// A model term in equation order: number, name, equations, effects fitted, main effect, INTER column.
struct term {
  std::string name;
  i8b size, df, main, k1, k2, k3, k4;
};

class BriefReport : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ct.ct_reset(true);
    // Data field 1 is a labelled factor (North, South, East, West, Centre); field 0 is not.
    FCTRLL.allocate(1, 5);
    const char *labels[] = {"North", "South", "East", "West", "Centre"};
    for (i8b i = 1; i <= 5; ++i)
      FCTRLL(i) = labels[i - 1];
    FLLKEY.allocate(1, 5, 1, 1);
    FLLKEY.fill(0);
    FLLKEY(1, 1) = 0, FLLKEY(2, 1) = 5, FLLKEY(3, 1) = -1, FLLKEY(5, 1) = 1;
    FCLASS.allocate(0, 3);
    FCLASS.fill(0);
    FCLASS(1) = 1;
    labels_.labels.FCTRLL = fspan1<std::string>(FCTRLL);
    labels_.labels.FLLKEY = fspan2<const i8b>(FLLKEY);
    labels_.FCLASS = fspan1<const i2b>(FCLASS);
    base = dir_ + "/trial";
  }

  // Terms 1..n in equation order after the response row; the first `dense_terms` are dense.
  void model(const std::vector<term> &terms, i8b dense_terms) {
    const i8b n = static_cast<i8b>(terms.size());
    INTER.allocate(1, 4, 1, n);
    ids.clear(), sizes.clear(), dfs.clear(), MAINEFF.clear(), names.clear();
    neq = 1, ndense = 1;
    for (i8b t = 1; t <= n; ++t) {
      const term &c = terms[t - 1];
      INTER(1, t) = c.k1, INTER(2, t) = c.k2, INTER(3, t) = c.k3, INTER(4, t) = c.k4;
      ids.push_back(t), sizes.push_back(c.size), dfs.push_back(c.df), MAINEFF.push_back(c.main);
      names.push_back(c.name);
      neq += c.size;
      if (t <= dense_terms)
        ndense += c.size;
    }
    SOLN.assign(static_cast<std::size_t>(neq), 0.0);
    se.assign(static_cast<std::size_t>(neq), 1.0);
    dense.assign(static_cast<std::size_t>(packed_length(ndense)), 0.0);
  }
  wp &C(i8b i, i8b j) { return dense[static_cast<std::size_t>(packed_index(i, j) - 1)]; }

  aidrpt_state state() {
    aidrpt_state s;
    const i8b n = static_cast<i8b>(ids.size());
    s.terms = {.nterms = n,
               .term_id = fspan1<const i8b>(ids),
               .term_sizes = fspan1<const i8b>(sizes),
               .term_df = fspan1<const i8b>(dfs),
               .term_struct = {},
               .report_flag = {},
               .report_reference = 0,
               .names = fspan1<const std::string>(names),
               .INTER = fspan2<const i8b>(INTER),
               .neq = neq,
               .ndense = ndense};
    s.MAINEFF = fspan1<const i8b>(MAINEFF);
    s.dense_order = ndense;
    s.SOLN = fspan1<const wp>(SOLN);
    s.cinv_diag = fspan1<wp>(se);
    s.dense_cinv = fspan1<wp>(dense);
    s.sln_labels = &labels_;
    s.sigma2 = sigma2;
    s.base_name = base;
    s.position_text = position;
    s.reduced_output = reduced_output;
    s.inverse = {.keys = fspan1<const i8b>(keys), .values = fspan1<const wp>(values)};
    s.row_end = fspan1<const i8b>(row_end);
    s.sel_spec = fspan1<const wp>(request);
    return s;
  }

  // The report's lines and the handler after one brief report.
  std::string run(wp scale = 1.0) {
    test_support::captured_unit u(report_file_unit);
    const aidrpt_state s = state();
    l_aidrpt_brief_dump(eh, ct, s, {.scale = scale, .sqrt_scale = std::sqrt(scale), .gamma_param = false});
    return u.text();
  }

  communication ct;
  error_handler eh;
  farray1<std::string> FCTRLL;
  farray2<i8b> FLLKEY, INTER;
  farray1<i2b> FCLASS;
  sln_label_state labels_;
  std::vector<i8b> ids, sizes, dfs, MAINEFF, keys, row_end;
  std::vector<std::string> names;
  std::vector<wp> SOLN, se, dense, values, request;
  i8b neq = 0, ndense = 0, reduced_output = 0;
  wp sigma2 = 1.0;
  std::string base, position = "ASIS";
};

TEST_F(BriefReport, ListsDenseRowsAndCountsSparseEffects) {
  model({{"mu", 1, 1, 1, 0, 0, 0, 1},
         {"site", 4, 3, 1, 0, 0, 1, 4},
         {"gen", 4, 4, 1, 0, 0, 0, 4},
         {"plot", 2, 2, 1, 0, 0, 0, 2},
         {"rep", 1, 0, 1, 0, 0, 0, 1},
         {"blk", 2, 2, 1, 0, 0, 0, 2}},
        2);
  // mu: 10 with variance 4 (scale 1): SE 2, T 5.
  SOLN[1] = 10.0, C(2, 2) = 4.0;
  // site: rows 3..6; row 4 has a T-prev over the covariance 0.5; row 5 is aliased; so row 6 has none.
  SOLN[2] = 1.0, SOLN[3] = 2.0, SOLN[5] = 3.0;
  C(3, 3) = 1.0, C(4, 4) = 1.0, C(4, 3) = 0.5, C(6, 6) = 2.25, C(6, 5) = 7.0;
  // gen: two zero effects, one of them singular; plot: two zero effects, none singular.
  SOLN[6] = 0.5, SOLN[9] = -0.2, se[7] = 0.0, se[8] = 0.3;
  SOLN[12] = 1.0, SOLN[13] = 2.0, SOLN[14] = 3.0;
  EXPECT_EQ(run(), "\n"
                   "                     Solution       Standard Error    T-value     T-prev\n"
                   "   1 mu                            \n"
                   "                    1    10.0000        2.00000          5.00\n"
                   "   2 site                          \n"
                   " North               "
                   "    1.00000        1.00000          1.00\n"
                   " South               "
                   "    2.00000        1.00000          2.00      1.00\n"
                   " West                "
                   "    3.00000        1.50000          2.00\n"
                   "   3 gen                                   4 effects fitted (+       1 singular)\n"
                   "   4 plot                                  2 effects fitted (       2 are zero)\n"
                   "   6 blk                                   2 effects fitted\n");
  EXPECT_EQ(eh.message_count, 0);

  // The scale multiplies every variance; reduced output above 0 is the driver's business, below 0
  // lists whatever the dense size.
  const std::string scaled = run(4.0);
  EXPECT_NE(scaled.find("                    1    10.0000        4.00000          2.50\n"), std::string::npos)
      << scaled;
  ct.ct_reset(false);
  EXPECT_EQ(run(), "");
}

TEST_F(BriefReport, ManyUnidentifiedDenseRowsWarnFromElevenOn) {
  const std::string warning = "standard errors of fixed effects appear too large, it is possible that a "
                              "singularity was not detected, try adjusting the tolerance";
  for (const auto &[rows, warned] : std::vector<std::pair<i8b, bool>>{{10, false}, {11, true}}) {
    eh = error_handler{};
    model({{"A", rows + 1, rows + 1, 1, 0, 0, 0, rows + 1}}, 1);
    // One ordinary row, then rows with |T| below 0.001 and a variance above 1000.
    C(2, 2) = 1.0, SOLN[1] = 1.0;
    for (i8b i = 3; i <= rows + 2; ++i)
      C(i, i) = 2000.0, SOLN[static_cast<std::size_t>(i - 1)] = 0.04;
    const std::string text = run();
    EXPECT_EQ(count_of(eh, warning), warned ? 1 : 0) << rows;
    // From 11 dense rows on nothing is listed unless the job asks for it.
    EXPECT_EQ(text.find("T-prev") != std::string::npos, rows + 2 < 11) << text;
  }
  reduced_output = -1;
  EXPECT_NE(run().find("T-prev"), std::string::npos);
}

// Selection indexes on a term of 5 genotypes x 2 traits whose inverse block is dense and known.
class SelectionIndex : public BriefReport {
protected:
  // The term `gen.trait` (or `trait.gen`) as the only sparse term after mu; the selected inverse holds
  // every element of the term's lower triangle, the inverse of a random SPD matrix.
  void build(bool traits_second, i8b traits = 2) {
    L = 5, m = traits;
    const i8b n = L * m;
    model({{"mu", 1, 1, 1, 0, 0, 0, 1},
           {"gen", L, L, 1, 0, 0, 1, 4},
           {"trait", m, m, 1, 0, 0, 0, m},
           traits_second ? term{"gen.trait", n, n, 0, 2, 3, L, m} : term{"trait.gen", n, n, 0, 3, 2, m, L}},
          1);
    first = 3 + L + m; // after the response row, mu and the two main effects
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> B(static_cast<std::size_t>(n * n)), A(static_cast<std::size_t>(n * n), 0.0);
    for (double &x : B)
      x = u(rng);
    for (i8b i = 0; i < n; ++i)
      for (i8b j = 0; j < n; ++j) {
        for (i8b k = 0; k < n; ++k)
          A[static_cast<std::size_t>(i * n + j)] +=
              B[static_cast<std::size_t>(i * n + k)] * B[static_cast<std::size_t>(j * n + k)];
        if (i == j)
          A[static_cast<std::size_t>(i * n + j)] += 1.0;
      }
    const blas_int nn = static_cast<blas_int>(n);
    blas_int info = 0;
    dpotrf_("L", &nn, A.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    dpotri_("L", &nn, A.data(), &nn, &info, 1);
    ASSERT_EQ(info, 0);
    Cinv.assign(A.size(), 0.0);
    for (i8b i = 0; i < n; ++i)
      for (i8b j = 0; j <= i; ++j)
        Cinv[static_cast<std::size_t>(i * n + j)] = Cinv[static_cast<std::size_t>(j * n + i)] =
            A[static_cast<std::size_t>(j * n + i)];
    // Runs: rows before the term hold nothing; row e of the term holds e, e-1, .., first.
    keys.clear(), values.clear();
    row_end.assign(static_cast<std::size_t>(neq), 0);
    for (i8b e = first; e < first + n; ++e) {
      for (i8b o = e; o >= first; --o) {
        keys.push_back(o);
        values.push_back(cinv(e, o));
      }
      row_end[static_cast<std::size_t>(e - 1)] = static_cast<i8b>(keys.size());
    }
    for (i8b i = 0; i < n; ++i)
      SOLN[static_cast<std::size_t>(first - 1 + i)] = u(rng);
  }
  wp cinv(i8b e, i8b o) const {
    const i8b n = L * m;
    return Cinv[static_cast<std::size_t>((e - first) * n + (o - first))];
  }
  // Row of trait j at level l in the term's grouping.
  i8b row(bool traits_second, i8b l, i8b j) const {
    return traits_second ? first + (l - 1) * m + j - 1 : first + (j - 1) * L + l - 1;
  }
  // sigma2 a' C_l a and a' u_l by dense sums; `dropped` leaves one element (e, o) out.
  std::pair<wp, wp> dense_index(bool traits_second, const std::vector<wp> &a, i8b l,
                                std::pair<i8b, i8b> dropped = {0, 0}) const {
    wp v = 0.0, q = 0.0;
    for (i8b r = 1; r <= m; ++r) {
      v += a[static_cast<std::size_t>(r - 1)] * SOLN[static_cast<std::size_t>(row(traits_second, l, r) - 1)];
      for (i8b c = 1; c <= m; ++c) {
        const i8b e = row(traits_second, l, r), o = row(traits_second, l, c);
        if ((e == dropped.first && o == dropped.second) || (o == dropped.first && e == dropped.second))
          continue;
        q += a[static_cast<std::size_t>(r - 1)] * a[static_cast<std::size_t>(c - 1)] * cinv(e, o);
      }
    }
    return {v, sigma2 * q};
  }

  i8b L = 0, m = 0, first = 0;
  std::vector<wp> Cinv;
};

TEST_F(SelectionIndex, GetciiIsTheQuadraticFormOfTheLevelsBlock) {
  sigma2 = 2.5;
  for (const bool traits_second : {true, false}) {
    build(traits_second);
    const std::vector<wp> a{0.7, -1.3};
    const i8b stride = traits_second ? 1 : L;
    for (i8b l = 1; l <= L; ++l) {
      const wp got = getcii(fspan1<const wp>(a), m, l, stride, state().inverse, fspan1<const i8b>(row_end),
                            first, sigma2);
      EXPECT_NEAR(got, dense_index(traits_second, a, l).second, 1e-12) << traits_second << " level " << l;
    }
    // An element the store does not hold counts as 0: key the covariance of level 3 below the range.
    const i8b e = row(traits_second, 3, 2), o = row(traits_second, 3, 1);
    for (i8b p = row_end[static_cast<std::size_t>(e - 2)] + 1; p <= row_end[static_cast<std::size_t>(e - 1)];
         ++p)
      if (keys[static_cast<std::size_t>(p - 1)] == o)
        keys[static_cast<std::size_t>(p - 1)] = first - 1; // another term's equation: passed over
    EXPECT_NEAR(
        getcii(fspan1<const wp>(a), m, 3, stride, state().inverse, fspan1<const i8b>(row_end), first, sigma2),
        dense_index(traits_second, a, 3, {e, o}).second, 1e-12);
  }
}

TEST_F(SelectionIndex, IndexFileAndCoefficientListing) {
  sigma2 = 1.5;
  for (const bool traits_second : {true, false}) {
    eh = error_handler{};
    build(traits_second);
    // Two indexes over the 2 traits of term 4.
    request = {4.0, 4.0, 1.0, 0.5, -0.25, 2.0};
    const std::string report = run();
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    EXPECT_NE(report.find(" Coefficients for indexes written to " + base +
                          ".sli\n"
                          "     1   1.0000   0.5000\n"
                          "     2  -0.2500   2.0000\n"),
              std::string::npos)
        << report;
    const std::vector<std::string> lines = scratch_lines(scratch_read(base + ".sli"));
    ASSERT_EQ(lines.size(), 1u + static_cast<std::size_t>(L));
    // The heading names the component with more levels when the traits are the smaller one.
    EXPECT_EQ(lines[0], std::string(traits_second ? "gen" : "gen") + std::string(29, ' ') +
                            "   Index 1        SE   Index 2        SE");
    for (i8b l = 1; l <= L; ++l) {
      const std::string &line = lines[static_cast<std::size_t>(l)];
      EXPECT_EQ(line.substr(0, 32), std::string(FCTRLL(l)) + std::string(32 - FCTRLL(l).size(), ' '));
      std::istringstream values_of(line.substr(32));
      for (i8b j = 0; j < 2; ++j) {
        const std::vector<wp> a{request[static_cast<std::size_t>(2 + 2 * j)],
                                request[static_cast<std::size_t>(3 + 2 * j)]};
        const auto [value, variance] = dense_index(traits_second, a, l);
        wp v = 0.0, s = 0.0;
        ASSERT_TRUE(values_of >> v >> s) << line;
        EXPECT_NEAR(v, value, 5e-5);
        EXPECT_NEAR(s, std::sqrt(variance), 5e-5);
      }
    }
    // The term's effects-fitted line follows the indexes.
    EXPECT_NE(report.find("   4 " + std::string(traits_second ? "gen.trait" : "trait.gen")),
              std::string::npos);
  }
}

TEST_F(SelectionIndex, RequestsThatDoNotFitTheTerm) {
  const std::string failed = "selection Index calculation failed";
  struct request_case {
    std::vector<wp> request;
    i8b traits;
    bool main_effect;
    std::string position;
    bool file;            // a .sli file is written
    std::size_t lines;    // of the file
    std::size_t headings; // index headings in its first line
    bool listing;         // coefficients listed on the report
  };
  std::vector<wp> sixty_three{63.0, 4.0};
  for (i8b k = 1; k <= 63; ++k)
    sixty_three.push_back(0.1 * static_cast<wp>(k));
  const std::vector<request_case> cases{
      {{7.0, 4.0, 1, 2, 3, 4, 5, 6, 7}, 2, false, "ASIS", false, 0, 0, false}, // not a multiple of 2
      {{4.0, 4.0, 1, 2, 3}, 2, false, "ASIS", false, 0, 0, false},             // fewer than it says
      {{2.0, 4.0, 1, 2}, 2, true, "ASIS", false, 0, 0, false},                 // not an interaction
      {sixty_three, 3, false, "ASIS", true, 6, 20, true},                      // 21 indexes: 20 used
      {{2.0, 4.0, 1, 2}, 2, false, "APPEND", true, 5, 0, false},               // no heading, no listing
      {{2.0, 9.0, 1, 2}, 2, false, "ASIS", false, 0, 0, false},                // no such term: nothing
  };
  for (const request_case &c : cases) {
    eh = error_handler{};
    std::remove((base + ".sli").c_str());
    build(true, c.traits);
    if (c.main_effect)
      MAINEFF[3] = 1;
    request = c.request;
    position = c.position;
    const std::string report = run();
    const bool refused = !c.file && c.request[1] == 4.0;
    EXPECT_EQ(count_of(eh, failed), refused ? 1 : 0) << c.request[0];
    EXPECT_EQ(scratch_exists(base + ".sli"), c.file) << c.request[0];
    EXPECT_EQ(report.find("Coefficients for indexes") != std::string::npos, c.listing) << c.request[0];
    if (!c.file)
      continue;
    const std::vector<std::string> lines = scratch_lines(scratch_read(base + ".sli"));
    EXPECT_EQ(lines.size(), c.lines);
    std::size_t headings = 0;
    for (std::size_t at = lines[0].find("Index"); at != std::string::npos;
         at = lines[0].find("Index", at + 1))
      ++headings;
    EXPECT_EQ(headings, c.headings);
  }
}

} // namespace
} // namespace brief_report_test
} // namespace ondrel
