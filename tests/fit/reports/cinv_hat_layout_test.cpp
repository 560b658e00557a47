// Hat values against w' C^-1 w from a dense inverse formed in the test (LAPACK), with the equations
// split between the dense block and the selected-inverse store at two sizes; the C-inverse block
// tables and file; the equation layout text.
#include "fit/reports/cinv_hat_layout.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace cinv_hat_layout_test {
namespace {

const output_table *find(const output_table_store &s, const char *name) {
  const i8b p = s.otst_find_table(name);
  return p > 0 ? &s.table(p) : nullptr;
}
i8b ival(const output_table &t, const char *tag, i8b row) {
  return t.integer_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}
wp rval(const output_table &t, const char *tag, i8b row) {
  return t.real_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}
std::string sval(const output_table &t, const char *tag, i8b row) {
  return t.string_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos).elements(row).text.value_or("");
}

// Inverts the symmetric positive definite matrix a (order m, column-major) in place, full.
void invert(std::vector<wp> &a, blas_int m) {
  blas_int info = 0;
  dpotrf_("L", &m, a.data(), &m, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &m, a.data(), &m, &info, 1);
  ASSERT_EQ(info, 0);
  for (blas_int j = 0; j < m; ++j)
    for (blas_int i = 0; i < j; ++i)
      a[i + j * m] = a[j + i * m];
}

// A small mixed model: 8 records, an intercept, a 2-level fixed factor, a 3-level random factor and a
// covariate, as equations 2..8; C = W'W + 0.5 I over the random levels, inverted in the test.
class HatValues : public ::testing::Test {
protected:
  static constexpr i8b neq = 8; // equation 1 is the response row
  std::vector<std::vector<std::pair<i8b, wp>>> design;
  std::vector<wp> cinv; // over equations 2..neq, column-major, order neq - 1
  void SetUp() override {
    const int fixed[] = {0, 1, 0, 1, 0, 1, 1, 0}, random[] = {0, 0, 1, 1, 2, 2, 2, 0};
    const wp cov[] = {0.3, -1.2, 0.8, 2.0, -0.4, 1.1, 0.0, 0.6};
    for (int r = 0; r < 8; ++r) {
      std::vector<std::pair<i8b, wp>> row{{2, 1.0}, {3 + fixed[r], 1.0}, {5 + random[r], 1.0}};
      if (cov[r] != 0.0)
        row.push_back({8, cov[r]});
      design.push_back(row);
    }
    const blas_int m = neq - 1;
    cinv.assign(static_cast<std::size_t>(m * m), 0.0);
    for (const auto &row : design)
      for (const auto &[u, x] : row)
        for (const auto &[v, z] : row)
          cinv[(u - 2) + (v - 2) * m] += x * z;
    for (i8b e = 5; e <= 7; ++e)
      cinv[(e - 2) + (e - 2) * m] += 0.5;
    cinv[1 + 1 * m] += 1e-3; // the fixed factor and the intercept alias; a ridge keeps C positive definite
    invert(cinv, m);
  }
  wp C(i8b u, i8b v) const { return cinv[(u - 2) + (v - 2) * (neq - 1)]; }

  // The stores of the inverse with equations 1..q dense: the packed dense block, and the runs of the
  // sparse equations (keys decreasing, ending with a key-1 cell as the solver leaves it).
  struct stores {
    std::vector<wp> dense, values, reals;
    std::vector<i8b> keys, run_end, equations, start;
  };
  stores build(i8b q) const {
    stores s;
    s.dense.assign(static_cast<std::size_t>(q * (q + 1) / 2), 0.0);
    for (i8b r = 2; r <= q; ++r)
      for (i8b c = 2; c <= r; ++c)
        s.dense[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)] = C(r, c);
    s.run_end.assign(neq, 0);
    for (i8b e = q + 1; e <= neq; ++e) {
      for (i8b c = e; c >= 2; --c) {
        s.keys.push_back(c);
        s.values.push_back(C(e, c));
      }
      s.keys.push_back(1);
      s.values.push_back(0.0);
      s.run_end[static_cast<std::size_t>(e - 1)] = static_cast<i8b>(s.keys.size());
    }
    for (const auto &row : design) {
      s.start.push_back(static_cast<i8b>(s.reals.size()));
      s.reals.push_back(1.0); // the response
      s.equations.push_back(0);
      for (const auto &[u, x] : row) {
        s.reals.push_back(x);
        s.equations.push_back(u);
      }
      s.reals.push_back(0.0);
      s.equations.push_back(0);
    }
    return s;
  }
  // The expected hat: the pairs of every active entry with itself and the earlier entries.
  wp expected(const std::vector<std::pair<i8b, wp>> &row, const std::vector<wp> &activity) const {
    wp h = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (activity[static_cast<std::size_t>(row[k].first - 1)] == 0.0)
        continue;
      h += row[k].second * row[k].second * C(row[k].first, row[k].first);
      for (std::size_t l = 0; l < k; ++l)
        h += 2.0 * row[l].second * row[k].second * C(row[k].first, row[l].first);
    }
    return h;
  }
  void run(error_handler &eh, stores &s, i8b q, const std::vector<wp> &activity, std::vector<wp> &hats,
           std::vector<wp> &assoc, wp scale) {
    const design_rows_view rows{fspan1<const wp>(s.reals), fspan1<const i8b>(s.equations),
                                fspan1<const i8b>(s.start)};
    airhat(eh, static_cast<i8b>(design.size()), rows, q, fspan1<const wp>(activity), fspan1<wp>(assoc),
           fspan1<wp>(hats), scale, fspan1<const wp>(s.dense),
           {fspan1<const i8b>(s.keys), fspan1<const wp>(s.values)}, fspan1<const i8b>(s.run_end));
  }
};

TEST_F(HatValues, MatchDenseQuadraticFormsAtTwoDenseSizes) {
  const std::vector<wp> active(neq, 1.0);
  for (i8b q : {2, 4, 1}) {
    SCOPED_TRACE(q);
    stores s = build(q);
    error_handler eh;
    std::vector<wp> hats(design.size(), -5.0), assoc(design.size(), 7.0);
    run(eh, s, q, active, hats, assoc, 2.5);
    ASSERT_FALSE(eh.terminate);
    wp trace = 0.0;
    for (std::size_t r = 0; r < design.size(); ++r) {
      EXPECT_NEAR(hats[r], 2.5 * expected(design[r], active), 1e-10) << r;
      EXPECT_EQ(assoc[r], 7.0);
      trace += hats[r] / 2.5;
    }
    // Sum of the leverages: trace(C^-1 W'W) = rank-like quantity below the number of equations.
    EXPECT_GT(trace, 0.0);
    EXPECT_LT(trace, static_cast<wp>(neq - 1));
  }
}

TEST_F(HatValues, MissingResponseAndZeroActivity) {
  stores s = build(3);
  s.reals[static_cast<std::size_t>(s.start[2])] = missing_value; // record 3 has no response
  std::vector<wp> activity(neq, 1.0);
  activity[7] = 0.0; // the covariate (equation 8) takes no part
  activity[2] = 0.0; // nor the second fixed level (equation 3, dense)
  error_handler eh;
  std::vector<wp> hats(design.size(), -5.0), assoc(design.size(), 7.0);
  run(eh, s, 3, activity, hats, assoc, 1.0);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(hats[2], missing_value);
  EXPECT_EQ(assoc[2], missing_value);
  for (std::size_t r = 0; r < design.size(); ++r)
    if (r != 2) {
      EXPECT_NEAR(hats[r], expected(design[r], activity), 1e-10) << r;
    }

  // A record whose only entry is inactive has the hat 0.
  design = {{{8, 1.3}}};
  s = build(3);
  hats.assign(1, -5.0), assoc.assign(1, 0.0);
  run(eh, s, 3, activity, hats, assoc, 1.0);
  EXPECT_EQ(hats[0], 0.0);
}

TEST_F(HatValues, SparseEquationWithoutRunIsInternalError) {
  stores s = build(3);
  s.run_end[5] = 0; // equation 6
  error_handler eh;
  std::vector<wp> hats(design.size(), -5.0), assoc(design.size(), 0.0);
  run(eh, s, 3, std::vector<wp>(neq, 1.0), hats, assoc, 1.0);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message().find("unexpected value for LC") != std::string::npos, true);
  EXPECT_EQ(hats[4], -5.0); // record 5 is the first on level 2 and keeps its value
}

// Terms: "mu" (eq 2, dense), "G" (eqs 3-4, dense), "Animal" (eqs 5-7), "Site" (eqs 8-9); q = 4, n = 9.
class CinvBlock : public ::testing::Test {
protected:
  std::vector<i8b> sizes{1, 2, 3, 2}, marks{0, 0, 0, 0}, name_index{1, 2, 3, 4};
  std::vector<std::string> names{"mu", "G   ", "Animal", "Site"};
  std::vector<i8b> keys, run_end;
  std::vector<wp> values;
  communication ct;
  output_table_store otst;
  void SetUp() override {
    run_end.assign(9, 0);
    for (i8b e = 5; e <= 9; ++e) {
      for (i8b c = e; c >= 2; --c) {
        keys.push_back(c);
        values.push_back(e == 6 && c == 5 ? 0.0 : 10.0 * static_cast<wp>(e) + static_cast<wp>(c));
      }
      run_end[static_cast<std::size_t>(e - 1)] = static_cast<i8b>(keys.size());
    }
  }
  equation_terms terms() const {
    return {4, fspan1<const i8b>(sizes), fspan1<const i8b>(marks), fspan1<const i8b>(name_index),
            fspan1<const std::string>(names)};
  }
  void extract(error_handler &eh, i8b term, bool compact, std::string_view base = "job") {
    aircinv(eh, ct, otst, 9, 4, terms(), term, 2.0, {fspan1<const i8b>(keys), fspan1<const wp>(values)},
            fspan1<const i8b>(run_end), base, compact);
  }
};

TEST_F(CinvBlock, OneTermKeepsZerosWholeSparsePartDropsThem) {
  error_handler eh;
  extract(eh, 3, false);
  ASSERT_FALSE(eh.terminate);
  const output_table *info = find(otst, "TABLE_CINV_INFO"), *cinv = find(otst, "TABLE_CINV");
  ASSERT_TRUE(info && cinv);
  ASSERT_EQ(info->nrows, 1);
  EXPECT_EQ(ival(*info, "START", 1), 1);
  EXPECT_EQ(ival(*info, "END", 1), 3);
  EXPECT_EQ(sval(*info, "LABELS", 1), "Animal");
  EXPECT_EQ(ival(*info, "IDS", 1), 3);
  // Rows of the block's lower triangle, row by row, columns ascending.
  const std::vector<std::array<i8b, 2>> want{{1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}};
  ASSERT_EQ(cinv->nrows, 6);
  for (i8b k = 1; k <= 6; ++k) {
    const auto [r, c] = want[static_cast<std::size_t>(k - 1)];
    EXPECT_EQ(ival(*cinv, "ROWID", k), r);
    EXPECT_EQ(ival(*cinv, "COLID", k), c);
    const wp v = r == 2 && c == 1 ? 0.0 : 2.0 * (10.0 * static_cast<wp>(r + 4) + static_cast<wp>(c + 4));
    EXPECT_EQ(rval(*cinv, "VALUES", k), v);
  }

  otst.otst_reset();
  extract(eh, -1, false);
  info = find(otst, "TABLE_CINV_INFO"), cinv = find(otst, "TABLE_CINV");
  ASSERT_EQ(info->nrows, 2);
  EXPECT_EQ(ival(*info, "START", 2), 4);
  EXPECT_EQ(ival(*info, "END", 2), 5);
  EXPECT_EQ(sval(*info, "LABELS", 2), "Site");
  EXPECT_EQ(cinv->nrows, 14); // 15 elements of the lower triangle, one exact zero
}

TEST_F(CinvBlock, CompactNumberingSkipsMarkedTerms) {
  marks[0] = 1; // "mu" takes no numbers
  error_handler eh;
  extract(eh, -1, true);
  ASSERT_FALSE(eh.terminate);
  const output_table *info = find(otst, "TABLE_CINV_INFO"), *cinv = find(otst, "TABLE_CINV");
  EXPECT_EQ(ival(*info, "START", 1), 4); // G holds 2, 3
  EXPECT_EQ(ival(*info, "END", 1), 6);
  EXPECT_EQ(ival(*info, "START", 2), 7);
  EXPECT_EQ(ival(*info, "END", 2), 8);
  EXPECT_EQ(ival(*cinv, "ROWID", 1), 4);
  EXPECT_EQ(ival(*cinv, "COLID", 1), 4);
  EXPECT_EQ(ival(*cinv, "ROWID", 14), 8);

  otst.otst_reset();
  extract(eh, 4, true); // one term, compact: START is the term's compact start
  info = find(otst, "TABLE_CINV_INFO");
  EXPECT_EQ(ival(*info, "START", 1), 7);
  EXPECT_EQ(ival(*info, "END", 1), 8);
}

TEST_F(CinvBlock, DenseTermOrUnknownTermGivesNothing) {
  for (i8b term : {2, 0, 5}) {
    error_handler eh;
    extract(eh, term, false);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(otst.otst_find_table("TABLE_CINV"), 0);
  }
}

TEST_F(CinvBlock, FileNamedUpToFirstBlankWithNotices) {
  ct.output_to_file = true;
  const std::string dir = ::testing::TempDir();
  error_handler eh;
  extract(eh, -1, false, dir + "cinvjob extra words");
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  const std::string file = dir + "cinvjob.cii";
  std::ifstream in(file);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, 35), "     1       1      110.000000    \n") << text.str();
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "equations 1 to 3 in the " + file + " file pertain to Animal");
  EXPECT_EQ(eh.msg(2).message, "equations 4 to 5 in the " + file + " file pertain to Site");
  std::remove(file.c_str());

  error_handler bad;
  extract(bad, -1, false, "/no/such/dir/x");
  ASSERT_TRUE(bad.terminate);
  EXPECT_EQ(bad.eht_last_message(), "unable to open file /no/such/dir/x.cii for output");
  EXPECT_NE(otst.otst_find_table("TABLE_CINV"), 0); // the tables stay as built
}

TEST(Camat, LayoutGolden) {
  const std::vector<i8b> sizes{1, 3, 2}, marks{0, 1, 0}, idx{3, 1, 2};
  const std::vector<std::string> names{"Variety   ", "Block", "mu"};
  ASSERT_EQ(io_open_capture(report_file_unit), 0);
  error_handler eh;
  camat(eh, {3, fspan1<const i8b>(sizes), fspan1<const i8b>(marks), fspan1<const i8b>(idx),
             fspan1<const std::string>(names)});
  std::string text;
  io_captured_text(report_file_unit, text);
  io_close(report_file_unit);
  EXPECT_EQ(text, " Model Term Size      First:Last\n"
                  "         mu         1        2        2\n"
                  "      Block         2        6        7\n");
}

} // namespace
} // namespace cinv_hat_layout_test
} // namespace ondrel
